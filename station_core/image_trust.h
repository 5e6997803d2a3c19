// The release keys a station or a single run trusts, and the check that an update file was
// signed by one of them (minisign's format) before any byte of it goes to a box. With no key
// given nothing is checked: the file is taken as it always was.
#pragma once

#include "update_dlg.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace station {

// Who signed an update file: the key id (16 upper-case hex digits, as minisign prints it) and
// the trusted comment it signed. Both empty: the file was not checked (no key trusted).
struct CSignedBy {
    std::string keyId;
    std::string comment;
    bool Signed() const { return !keyId.empty(); }
};

// Why a file was refused, for tests and faces that tell the cases apart.
enum class TrustFailure {
    None,
    NoSignature,     // no signature file beside it (or where --signature said)
    BadSignature,    // the signature file is cut short, not base64, not minisign's
    UnknownKey,      // signed by a key that is not trusted
    FileMismatch,    // the signature is not of this file (another file, or changed since)
    CommentMismatch, // the trusted comment was changed since it was signed
    NoChecks,        // this build cannot check signatures
};

// The signature file of an update file: `signature` when given, else FILE.minisig.
std::string SignaturePathFor(const std::string& file, const std::string& signature = {});

class CImageTrust {
public:
    CImageTrust();
    ~CImageTrust();
    CImageTrust(const CImageTrust&);
    CImageTrust& operator=(const CImageTrust&);

    // Reads the keys: each of `keyFiles` a minisign public key file, each of `keyDirs` a folder
    // whose every *.pub is one. False with the reason (naming the file) when one cannot be read
    // or is not a key, or a folder holds none. With neither, no key is trusted (nothing checked).
    bool Load(const std::vector<std::string>& keyFiles, const std::vector<std::string>& keyDirs,
              std::string& error);
    // Reads the same files and folders again (a key added to or removed from a folder counts
    // from now on: keys change without a stop); on failure the keys stay as they were.
    bool Reload(std::string& error);
    // Whether any key is trusted: then every file must be signed by one of them.
    bool Enabled() const;
    // The trusted keys' ids and files, for the start's lines ("key 1A2B... (release.pub)").
    std::vector<std::string> KeyLines() const;
    std::size_t KeyCount() const;
    // Whether the key of this id (16 hex digits, as KeyIdText gives it) is trusted.
    bool Trusts(const std::string& keyId) const;

    // Checks `size` bytes at `data` (the update file as loaded) against the signature file's
    // text. True with `by` set when a trusted key signed exactly these bytes and the trusted
    // comment; false with `reason` (one line) and `failure` otherwise.
    bool VerifyText(const std::uint8_t* data, std::size_t size, const std::string& signatureText,
                    CSignedBy& by, std::string& reason, TrustFailure* failure = nullptr) const;
    // The same with the signature read from `signaturePath` (a missing file is NoSignature).
    bool VerifyFile(const std::uint8_t* data, std::size_t size, const std::string& signaturePath,
                    CSignedBy& by, std::string& reason, TrustFailure* failure = nullptr) const;
    // An image loaded by the station (its bytes are the file's).
    bool VerifyImage(const CLoadedImage& image, const std::string& signaturePath, CSignedBy& by,
                     std::string& reason, TrustFailure* failure = nullptr) const;
    // A file as it is on disk now (a single run checks it before any port is opened).
    bool VerifyPath(const std::string& file, const std::string& signaturePath, CSignedBy& by,
                    std::string& reason, TrustFailure* failure = nullptr) const;

private:
    struct CKeys;
    std::vector<std::string> m_files;
    std::vector<std::string> m_dirs;
    mutable std::mutex m_mutex;
    std::shared_ptr<const CKeys> m_keys;
};

// Who a signature file's text names (its key id and trusted comment), read but not checked;
// false with the reason when it is not a minisign signature.
bool ReadSignatureText(const std::string& text, CSignedBy& named, std::string& reason);

// "signed by key 1A2B3C4D5E6F7A8B: fw 3.2.1 release", as the faces show it; empty when unsigned.
std::string SignedByText(const std::string& keyId, const std::string& comment);

// The message a refused file ends its run with: "Open File Failed !!\nnot signed: REASON".
std::string RefusedFileMessage(const std::string& reason);

} // namespace station
