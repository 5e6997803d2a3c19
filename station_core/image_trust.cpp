/*
 * Checks minisign signatures of update files against a set of trusted public keys, and gives a
 * reason and a failure kind for a refusal. Load remembers the key files and folders, and Reload
 * reads them into a new key set that replaces the old one under the mutex. A check copies the
 * pointer to the current set and works on it without the lock. VerifyPath and VerifyImage supply
 * the bytes, VerifyFile reads the signature, and VerifyText decides. Built without
 * STB_HAVE_SIGNING, the same functions exist, but no key is loaded and every check fails.
 */
#include "image_trust.h"

#include <filesystem>
#include <fstream>

#ifdef STB_HAVE_SIGNING
#include "minisign.h"
#include "public_key.h"
#endif

namespace station {

namespace {

// A single run reads the whole file to check it; nothing this large is an update file (they are
// at most 4 MiB).
constexpr std::uintmax_t kMaxCheckedFile = 64u * 1024u * 1024u;

// The failure kind is optional for callers: null means that only the result and the reason are
// wanted.
void Fail(TrustFailure* failure, TrustFailure what) {
    if (failure != nullptr) {
        *failure = what;
    }
}

// u8string() gives a std::string up to C++17; from C++20 it is a type of its own and this return
// would not compile.
std::string FileName(const std::string& path) {
    return std::filesystem::u8path(path).filename().u8string();
}

} // namespace

#ifdef STB_HAVE_SIGNING
struct CImageTrust::CKeys {
    std::vector<signing::CPublicKey> keys;
};
#else
// Without signing the list stays empty; it exists so that KeyCount compiles unchanged in both
// builds.
struct CImageTrust::CKeys {
    std::vector<std::string> keys;
};
#endif

// A signature path given by the caller wins; otherwise "fw.bin" is looked up as "fw.bin.minisig".
std::string SignaturePathFor(const std::string& file, const std::string& signature) {
    return signature.empty() ? file + ".minisig" : signature;
}

// An empty key id means there is no signer to name, so the text is empty too. The colon appears
// only when there is a comment.
std::string SignedByText(const std::string& keyId, const std::string& comment) {
    if (keyId.empty()) {
        return std::string();
    }
    return "signed by key " + keyId + (comment.empty() ? std::string() : ": " + comment);
}

std::string RefusedFileMessage(const std::string& reason) {
    return "Open File Failed !!\n" + reason;
}

// The key set starts empty but not null, and is only ever replaced by another set, so the readers
// use the pointer without a test.
CImageTrust::CImageTrust() : m_keys(std::make_shared<CKeys>()) {}
CImageTrust::~CImageTrust() = default;

// The copy shares the key set instead of duplicating it. That works because a set is not changed
// once it is in m_keys: a Reload of either object puts in a new one. The mutex is not copied; each
// object has its own.
CImageTrust::CImageTrust(const CImageTrust& other) {
    std::lock_guard<std::mutex> lock(other.m_mutex);
    m_files = other.m_files;
    m_dirs = other.m_dirs;
    m_keys = other.m_keys;
}

CImageTrust& CImageTrust::operator=(const CImageTrust& other) {
    if (this != &other) {
        std::shared_ptr<const CKeys> keys;
        std::vector<std::string> files;
        std::vector<std::string> dirs;
        {
            // The other object's lock is released before this one's is taken. Holding both could
            // deadlock when two threads assign two objects to each other.
            std::lock_guard<std::mutex> lock(other.m_mutex);
            keys = other.m_keys;
            files = other.m_files;
            dirs = other.m_dirs;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keys = keys;
        m_files = files;
        m_dirs = dirs;
    }
    return *this;
}

// The sources are stored and the keys emptied before anything is read. If Reload then fails,
// Enabled() is true with no key, so files are refused instead of going unchecked or being checked
// with the former keys.
bool CImageTrust::Load(const std::vector<std::string>& keyFiles,
                       const std::vector<std::string>& keyDirs, std::string& error) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files = keyFiles;
        m_dirs = keyDirs;
        m_keys = std::make_shared<CKeys>();
    }
    return Reload(error);
}

// The sources are copied so that the lock is not held while files are read. Unlike after Load, a
// failure here leaves the keys in use as they were.
bool CImageTrust::Reload(std::string& error) {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        files = m_files;
        dirs = m_dirs;
    }
    if (files.empty() && dirs.empty()) {
        return true;
    }
#ifdef STB_HAVE_SIGNING
    if (!signing::InitSodium()) {
        error = "the signature library (libsodium) cannot be started";
        return false;
    }
    // The new set is filled aside and counts only as a whole: one unreadable source drops it,
    // together with the keys already read.
    auto keys = std::make_shared<CKeys>();
    for (const std::string& file : files) {
        std::error_code ec;
        // LoadPublicKeys takes folders as well, as the loop below shows, so a folder given as a
        // key file has to be caught here.
        if (std::filesystem::is_directory(std::filesystem::u8path(file), ec)) {
            error = file + ": a folder, not a public key file (--trusted-keys takes folders)";
            return false;
        }
        if (!signing::LoadPublicKeys(file, keys->keys, error)) {
            return false;
        }
    }
    for (const std::string& dir : dirs) {
        std::error_code ec;
        if (!std::filesystem::is_directory(std::filesystem::u8path(dir), ec)) {
            error = dir + ": not a folder (--trusted-key takes a key file)";
            return false;
        }
        if (!signing::LoadPublicKeys(dir, keys->keys, error)) {
            return false;
        }
    }
    // A check already under way holds the old set through its own pointer and finishes with it;
    // the next one sees the new keys.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keys = keys;
    return true;
#else
    error = "this build cannot check signatures (it has no libsodium), so it trusts no key";
    return false;
#endif
}

// This looks at the sources, not at the keys: it stays true when they could not be read.
bool CImageTrust::Enabled() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_files.empty() || !m_dirs.empty();
}

std::size_t CImageTrust::KeyCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys->keys.size();
}

// The id must be written exactly as KeyIdText writes it. This only looks up an id; it checks no
// signature.
bool CImageTrust::Trusts(const std::string& keyId) const {
    std::shared_ptr<const CKeys> keys;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keys = m_keys;
    }
#ifdef STB_HAVE_SIGNING
    for (const signing::CPublicKey& key : keys->keys) {
        if (signing::KeyIdText(key.keyId) == keyId) {
            return true;
        }
    }
#else
    (void)keyId;
#endif
    return false;
}

// This only parses: the key id and the comment are what the signature says of itself, and nothing
// here compares them with a file or a trusted key. VerifyText does that.
bool ReadSignatureText(const std::string& text, CSignedBy& named, std::string& reason) {
#ifdef STB_HAVE_SIGNING
    signing::CSignature signature;
    if (!signing::ParseSignature(text, signature, reason)) {
        return false;
    }
    named.keyId = signing::KeyIdText(signature.keyId);
    named.comment = signature.trustedComment;
    return true;
#else
    (void)text;
    (void)named;
    reason = "this build cannot read signatures";
    return false;
#endif
}

std::vector<std::string> CImageTrust::KeyLines() const {
    std::shared_ptr<const CKeys> keys;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keys = m_keys;
    }
    std::vector<std::string> lines;
#ifdef STB_HAVE_SIGNING
    for (const signing::CPublicKey& key : keys->keys) {
        lines.push_back("key " + signing::KeyIdText(key.keyId) + " (" + key.source + ")");
    }
#endif
    return lines;
}

// The signer is cleared first and filled in only on success, so after a refusal `by` never names
// one, not even from an earlier call.
bool CImageTrust::VerifyText(const std::uint8_t* data, std::size_t size,
                             const std::string& signatureText, CSignedBy& by, std::string& reason,
                             TrustFailure* failure) const {
    by = CSignedBy();
    Fail(failure, TrustFailure::None);
#ifdef STB_HAVE_SIGNING
    std::shared_ptr<const CKeys> keys;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        keys = m_keys;
    }
    signing::CSignature signature;
    std::string why;
    if (!signing::ParseSignature(signatureText, signature, why)) {
        Fail(failure, TrustFailure::BadSignature);
        reason = "not a minisign signature: " + why;
        return false;
    }
    const std::string keyId = signing::KeyIdText(signature.keyId);
    switch (signing::VerifySignature(data, size, signature, keys->keys)) {
    case signing::VerifyResult::Ok:
        by.keyId = keyId;
        by.comment = signature.trustedComment;
        return true;
    case signing::VerifyResult::UnknownKey:
        Fail(failure, TrustFailure::UnknownKey);
        reason = "signed by key " + keyId + ", which is not a trusted key";
        return false;
    case signing::VerifyResult::FileMismatch:
        Fail(failure, TrustFailure::FileMismatch);
        reason = "the signature by key " + keyId +
                 " does not match the file (the signature of another file, or the file was "
                 "changed after signing)";
        return false;
    // In minisign the trusted comment is covered by a second signature, so the file may match
    // while the comment was altered. It is refused all the same.
    case signing::VerifyResult::CommentMismatch:
        Fail(failure, TrustFailure::CommentMismatch);
        reason = "the trusted comment of the signature by key " + keyId +
                 " does not match its signature (changed after signing)";
        return false;
    }
    // A result without a case above counts as a refusal.
    return false;
#else
    (void)data;
    (void)size;
    (void)signatureText;
    Fail(failure, TrustFailure::NoChecks);
    reason = "this build cannot check signatures";
    return false;
#endif
}

bool CImageTrust::VerifyFile(const std::uint8_t* data, std::size_t size,
                             const std::string& signaturePath, CSignedBy& by, std::string& reason,
                             TrustFailure* failure) const {
    by = CSignedBy();
#ifdef STB_HAVE_SIGNING
    std::string text;
    bool missing = false;
    std::string why;
    if (!signing::ReadSignatureFile(signaturePath, text, missing, why)) {
        // A signature that is not there is told apart from one that cannot be read, so that a
        // caller can tell an unsigned file from a damaged signature.
        Fail(failure, missing ? TrustFailure::NoSignature : TrustFailure::BadSignature);
        reason = missing ? "not signed: its signature " + signaturePath + " does not exist"
                         : "the signature " + why;
        return false;
    }
    if (!VerifyText(data, size, text, by, reason, failure)) {
        // The signature file's name goes in front, as in "fw.bin.minisig: signed by key K, which
        // is not a trusted key".
        reason = FileName(signaturePath) + ": " + reason;
        return false;
    }
    return true;
#else
    // The path stands where the signature text belongs; in this build VerifyText ignores it and
    // only reports that it cannot check.
    return VerifyText(data, size, signaturePath, by, reason, failure);
#endif
}

bool CImageTrust::VerifyImage(const CLoadedImage& image, const std::string& signaturePath,
                              CSignedBy& by, std::string& reason, TrustFailure* failure) const {
    // The bytes already in memory are checked, not the file on disk read again, so the verdict
    // holds for exactly what was loaded. pBytes must hold nSize bytes.
    return VerifyFile(image.pBytes.get(), static_cast<std::size_t>(image.nSize), signaturePath, by,
                      reason, failure);
}

bool CImageTrust::VerifyPath(const std::string& file, const std::string& signaturePath,
                             CSignedBy& by, std::string& reason, TrustFailure* failure) const {
    by = CSignedBy();
    const std::filesystem::path path = std::filesystem::u8path(file);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // The size is tested before memory is taken for it: 67108864 bytes still pass, one more is
    // refused. If the size could not be had, its value means nothing, which is why the reason
    // below looks at the error first.
    if (ec || !in || size > kMaxCheckedFile) {
        Fail(failure, TrustFailure::BadSignature);
        reason = ec || !in ? file + " cannot be read to check its signature"
                           : file + " is too large to be an update file (" + std::to_string(size) +
                                 " bytes)";
        return false;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after its size was taken gives fewer bytes. The rest of the buffer would
    // be zeros, so it is refused here and not checked as if it were the file.
    if (static_cast<std::uintmax_t>(in.gcount()) != size) {
        Fail(failure, TrustFailure::BadSignature);
        reason = file + " cannot be read to check its signature";
        return false;
    }
    return VerifyFile(bytes.data(), bytes.size(), signaturePath, by, reason, failure);
}

} // namespace station
