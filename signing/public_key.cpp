/*
 * Reads, writes and loads 42-byte public keys, and supplies the base64 and libsodium start that
 * the signature code shares. LoadPublicKeys collects file names, then sends each file through
 * ReadSmallFile and ParsePublicKey, which trims the lines and decodes the one that holds the key.
 * PublicKeyFileText goes the opposite way. The only state kept is the outcome of InitSodium, fixed
 * at its first call.
 */
#include "public_key.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace signing {

namespace {

// Algorithm mark, key id and key: 42 decoded bytes, or 56 base64 characters without padding.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kMaxKeyFile = 4096; // a key file is two short lines
const char kCommentPrefix[] = "untrusted comment:";

std::string TrimLine(std::string line) {
    // getline leaves the '\r' of a "\r\n" line end in place, and DecodeBase64 would refuse it.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    std::size_t first = 0;
    while (first < line.size() && (line[first] == ' ' || line[first] == '\t')) {
        ++first;
    }
    return line.substr(first);
}

bool ReadSmallFile(const std::string& path, std::string& text, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    // The extra byte tells a file of exactly 4096 bytes, which passes, from a longer one, which
    // comes back as 4097.
    text.assign(kMaxKeyFile + 1, '\0');
    in.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxKeyFile) {
        error = path + ": too large for a public key file";
        return false;
    }
    return true;
}

} // namespace

bool InitSodium() {
    // sodium_init gives 0 the first time, 1 when already started and -1 on failure. The static
    // keeps the first outcome, so a failure is not tried again, and concurrent first calls wait
    // for one start.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string KeyIdText(const KeyId& id) {
    std::string text;
    char digits[3];
    // Runs from the last byte to the first; testing before the decrement lets the unsigned index
    // stop at 0. Bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
    for (std::size_t i = id.size(); i-- > 0;) {
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(id[i]));
        text += digits;
    }
    return text;
}

std::string EncodeBase64(const unsigned char* data, std::size_t size) {
    // The macro's length includes the terminating zero: 42 bytes need 57, and the resize below
    // leaves 56.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(&text[0], text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating zero
    return text;
}

bool DecodeBase64(const std::string& text, std::vector<unsigned char>& bytes) {
    // Three bytes per four characters plus a spare group, so the buffer is never too small: 56
    // characters get 45 bytes and decode to 42.
    bytes.assign(text.size() / 4 * 3 + 3, 0);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and can still report
    // success, so `end` must be compared with the text's end.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        bytes.clear();
        return false;
    }
    bytes.resize(length);
    return true;
}

bool ParsePublicKey(const std::string& text, CPublicKey& key, std::string& error) {
    std::istringstream lines(text);
    std::string line;
    std::string encoded;
    bool comment = false;
    while (std::getline(lines, line)) {
        line = TrimLine(line);
        if (line.empty()) {
            continue;
        }
        // One comment line is skipped, and only ahead of the key. A second one is taken for the
        // key line, and one after the key ends in "more than one key line".
        if (!comment && encoded.empty() && line.rfind(kCommentPrefix, 0) == 0) {
            comment = true;
            continue;
        }
        if (!encoded.empty()) {
            error = "more than one key line";
            return false;
        }
        encoded = line;
    }
    if (encoded.empty()) {
        error = "no key line";
        return false;
    }
    std::vector<unsigned char> bytes;
    if (!DecodeBase64(encoded, bytes)) {
        error = "the key line is not base64";
        return false;
    }
    if (bytes.size() != kKeyBytes) {
        error = "the key is " + std::to_string(bytes.size()) + " bytes, not " +
                std::to_string(kKeyBytes);
        return false;
    }
    if (bytes[0] != 'E' || bytes[1] != 'd') {
        error = "not an Ed25519 key";
        return false;
    }
    // `key` is written only here, after the checks, so a failed parse leaves it as it was.
    // `source` is left to the caller.
    std::copy(bytes.begin() + 2, bytes.begin() + 10, key.keyId.begin());
    std::copy(bytes.begin() + 10, bytes.end(), key.key.begin());
    return true;
}

std::string PublicKeyFileText(const CPublicKey& key, const std::string& comment) {
    std::array<unsigned char, kKeyBytes> bytes{};
    bytes[0] = 'E';
    bytes[1] = 'd';
    std::copy(key.keyId.begin(), key.keyId.end(), bytes.begin() + 2);
    std::copy(key.key.begin(), key.key.end(), bytes.begin() + 10);
    return std::string(kCommentPrefix) + " " + comment + "\n" +
           EncodeBase64(bytes.data(), bytes.size()) + "\n";
}

// Keys are appended to `keys`, and those read before a failing file stay in it. Growth can move
// the elements, so pointers to earlier keys must not be kept across this call.
bool LoadPublicKeys(const std::string& path, std::vector<CPublicKey>& keys, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> files;
    if (fs::is_directory(path, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
            if (entry.path().extension() == ".pub" && entry.is_regular_file(ec)) {
                files.push_back(entry.path().string());
            }
        }
        if (ec) {
            error = path + ": cannot be read";
            return false;
        }
        if (files.empty()) {
            error = path + ": holds no public key file (*.pub)";
            return false;
        }
        // Directory order is unspecified; sorting fixes which of two keys with the same id comes
        // first, and so which one a lookup finds.
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path);
    }
    for (const std::string& file : files) {
        std::string text;
        if (!ReadSmallFile(file, text, error)) {
            return false;
        }
        CPublicKey key;
        std::string why;
        if (!ParsePublicKey(text, key, why)) {
            error = file + ": not a public key file: " + why;
            return false;
        }
        key.source = file;
        keys.push_back(key);
    }
    return true;
}

} // namespace signing
