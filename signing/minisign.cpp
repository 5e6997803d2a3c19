/*
 * Turns the text of a detached signature into a CSignature and checks data against it with
 * libsodium. The path runs from ReadSignatureFile, which bounds and loads the text, through
 * ParseSignature, which fills the struct, to VerifySignature, which picks a key by its id and
 * checks two signatures with it. Nothing is kept between calls; results travel through reference
 * parameters. Parsing settles only the form, and whether a listed key signed the data is decided
 * in VerifySignature alone.
 */
#include "minisign.h"

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace signing {

namespace {

// Counts decoded bytes, not characters: 74, which base64 with padding writes as 100 characters.
constexpr std::size_t kSignatureLine = 2 + 8 + 64;
const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string> Lines(const std::string& text) {
    // A line end closes a line and opens no new one: "a\n" gives one line, "a\n\nb" gives three
    // with an empty second, and empty text gives none.
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        // Steps over the line end; after a last line without one this lands past text.size() and
        // ends the loop.
        begin = end + 1;
    }
    return lines;
}

bool StartsWith(const std::string& text, const char* prefix) {
    // With position 0 rfind can match only at the very start, so the rest of the line is not
    // searched.
    return text.rfind(prefix, 0) == 0;
}

} // namespace

const char* AlgorithmName(SignatureAlgorithm algorithm) {
    return algorithm == SignatureAlgorithm::Legacy ? "Ed" : "ED";
}

// The algorithm, key id and signature are stored before the third and fourth lines are checked, so
// `signature` is complete only after true.
bool ParseSignature(const std::string& text, CSignature& signature, std::string& error) {
    if (text.size() > kMaxSignatureFile) {
        error = "too large for a signature file";
        return false;
    }
    std::vector<std::string> lines = Lines(text);
    // Blank lines after the fourth are the file's end, nothing else may follow.
    while (lines.size() > 4 && lines.back().empty()) {
        lines.pop_back();
    }
    if (lines.empty() || !StartsWith(lines[0], kUntrustedPrefix)) {
        error = "no \"untrusted comment:\" line first";
        return false;
    }
    if (lines.size() < 2 || lines[1].empty()) {
        error = "no signature line (the file is cut short)";
        return false;
    }
    std::vector<unsigned char> bytes;
    if (!DecodeBase64(lines[1], bytes)) {
        error = "the signature line is not base64";
        return false;
    }
    // The size must be settled before the fixed offsets below are used: 0-1 algorithm, 2-9 key id,
    // 10-73 signature. A longer decode would be copied past the end of the 64-byte array.
    if (bytes.size() != kSignatureLine) {
        error = "the signature line is " + std::to_string(bytes.size()) + " bytes, not " +
                std::to_string(kSignatureLine);
        return false;
    }
    if (bytes[0] == 'E' && bytes[1] == 'D') {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else if (bytes[0] == 'E' && bytes[1] == 'd') {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else {
        error = "an unknown signature algorithm (neither Ed25519 nor Ed25519 of a BLAKE2b hash)";
        return false;
    }
    std::copy(bytes.begin() + 2, bytes.begin() + 10, signature.keyId.begin());
    std::copy(bytes.begin() + 10, bytes.end(), signature.signature.begin());
    if (lines.size() < 3 || !StartsWith(lines[2], kTrustedPrefix)) {
        error = lines.size() < 3 ? "no \"trusted comment:\" line (the file is cut short)"
                                 : "no \"trusted comment:\" line third";
        return false;
    }
    // sizeof counts the literal's terminating zero, so minus one gives the prefix's 17 characters.
    // The rest is kept byte for byte because the global signature covers it.
    const std::string trusted = lines[2].substr(sizeof kTrustedPrefix - 1);
    for (char c : trusted) {
        // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative
        // and count as below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            error = "the trusted comment holds a control character";
            return false;
        }
    }
    if (lines.size() < 4 || lines[3].empty()) {
        error = "no global signature line (the file is cut short)";
        return false;
    }
    if (lines.size() > 4) {
        error = "more than four lines";
        return false;
    }
    if (!DecodeBase64(lines[3], bytes)) {
        error = "the global signature line is not base64";
        return false;
    }
    if (bytes.size() != signature.globalSignature.size()) {
        error = "the global signature is " + std::to_string(bytes.size()) + " bytes, not 64";
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), signature.globalSignature.begin());
    signature.trustedComment = trusted;
    signature.untrustedComment = lines[0].substr(sizeof kUntrustedPrefix - 1);
    return true;
}

bool ReadSignatureFile(const std::string& path, std::string& text, bool& missing,
                       std::string& error) {
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::u8path(path);
    missing = !std::filesystem::exists(file, ec);
    if (missing) {
        error = path + " does not exist";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in || std::filesystem::is_directory(file, ec)) {
        error = path + " cannot be read";
        return false;
    }
    // One byte more than the limit is asked for: 16385 bytes read means too large, without loading
    // the rest of a huge file.
    text.assign(kMaxSignatureFile + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A file shorter than the buffer sets eofbit and failbit, the normal case here; only badbit
    // means that the read itself broke.
    if (in.bad()) {
        error = path + " cannot be read";
        return false;
    }
    if (text.size() > kMaxSignatureFile) {
        error = path + " is too large for a signature file";
        return false;
    }
    return true;
}

VerifyResult VerifySignature(const unsigned char* data, std::size_t size,
                             const CSignature& signature, const std::vector<CPublicKey>& keys,
                             const CPublicKey** signer) {
    // The id selects a key and proves nothing by itself. If two keys share an id, the first one in
    // `keys` is used.
    const auto found = std::find_if(keys.begin(), keys.end(), [&](const CPublicKey& key) {
        return key.keyId == signature.keyId;
    });
    // Set before the checks, so the caller can name the key even when verification then fails. The
    // pointer goes into `keys` and holds only while that vector is unchanged.
    if (signer != nullptr) {
        *signer = found == keys.end() ? nullptr : &*found;
    }
    if (found == keys.end()) {
        return VerifyResult::UnknownKey;
    }
    const unsigned char* pk = found->key.data();
    int verified = -1;
    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_state state;
        // The output length is a parameter of BLAKE2b, so signer and verifier must both use the
        // full 64 bytes; a shorter hash is not a prefix of this one.
        crypto_generichash_init(&state, nullptr, 0, sizeof hash);
        crypto_generichash_update(&state, data, size);
        crypto_generichash_final(&state, hash, sizeof hash);
        verified = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, pk);
    } else {
        verified = crypto_sign_verify_detached(signature.signature.data(), data, size, pk);
    }
    if (verified != 0) {
        return VerifyResult::FileMismatch;
    }
    // The signed message is the 64 signature bytes directly followed by the comment, so a 10-byte
    // comment makes 74 bytes. This ties the comment to one signature: a comment taken from another
    // file's signature fails here.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                    pk) != 0) {
        return VerifyResult::CommentMismatch;
    }
    return VerifyResult::Ok;
}

} // namespace signing
