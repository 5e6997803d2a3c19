// A station's key pair: made, written, read back, and its signatures made and checked.
#include "station_key.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace signing {

namespace {

// Differs from the "Ed" of a public key file. Both kinds decode to 42 bytes, so this mark is what
// keeps Parse from taking a public key for a seed, and ParsePublicKey from taking a seed for a
// public key.
constexpr char kAlgorithm[2] = {'S', 't'};
constexpr std::size_t kSecretBytes = 2 + 8 + 32;
constexpr char kSecretComment[] = "untrusted comment: stb-update station secret key";

} // namespace

// sodium_memzero is used because a plain memset of memory about to die may be optimised away. The
// public half needs no wiping.
CStationKey::~CStationKey() {
    sodium_memzero(m_seed.data(), m_seed.size());
    sodium_memzero(m_secret.data(), m_secret.size());
}

// Hashes to 32 bytes and keeps the first 8. Asking BLAKE2b for 8 bytes directly would give a
// different id, as its output length enters the hash.
KeyId StationKeyId(const PublicKeyBytes& key) {
    unsigned char hash[32];
    crypto_generichash(hash, sizeof hash, key.data(), key.size(), nullptr, 0);
    KeyId id{};
    std::memcpy(id.data(), hash, id.size());
    return id;
}

// `seed` must point to 32 readable bytes, and libsodium must have started. The id is derived last
// because it depends on the public key made here.
bool CStationKey::FromSeed(const unsigned char* seed) {
    std::memcpy(m_seed.data(), seed, m_seed.size());
    if (crypto_sign_seed_keypair(m_public.key.data(), m_secret.data(), m_seed.data()) != 0) {
        return false;
    }
    m_public.keyId = StationKeyId(m_public.key);
    return true;
}

bool CStationKey::Make(std::string& error) {
    if (!InitSodium()) {
        error = "libsodium cannot start";
        return false;
    }
    std::array<unsigned char, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    const bool made = FromSeed(seed.data());
    // Wiped before the result is looked at, so the local copy goes on failure too; m_seed keeps
    // the one still needed.
    sodium_memzero(seed.data(), seed.size());
    if (!made) {
        error = "a key pair cannot be made";
    }
    return made;
}

bool CStationKey::Parse(const std::string& text, std::string& error) {
    if (!InitSodium()) {
        error = "libsodium cannot start";
        return false;
    }
    // The base64 line is the last line that is not blank; a comment line before it is optional.
    std::string line;
    // Comment lines are skipped wherever they stand and however many there are, but a second line
    // of another kind is refused. With `<=` a text ending in "\n" gets one more, empty piece,
    // which is ignored.
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string piece = text.substr(at, end - at);
        while (!piece.empty() && (piece.back() == '\r' || piece.back() == ' ')) {
            piece.pop_back();
        }
        if (!piece.empty() && piece.rfind("untrusted comment:", 0) != 0) {
            if (!line.empty()) {
                error = "more than one key line (not a station's secret key file)";
                return false;
            }
            line = piece;
        }
        at = end + 1;
    }
    std::vector<unsigned char> bytes;
    const bool decoded = DecodeBase64(line, bytes);
    // The size test stands before memcmp so that two bytes are there to compare.
    if (!decoded || bytes.size() != kSecretBytes || std::memcmp(bytes.data(), kAlgorithm, 2) != 0) {
        sodium_memzero(bytes.data(), bytes.size());
        error = "not a station's secret key file";
        return false;
    }
    KeyId stored{};
    std::memcpy(stored.data(), bytes.data() + 2, stored.size());
    const bool made = FromSeed(bytes.data() + 10);
    sodium_memzero(bytes.data(), bytes.size());
    // The id is derived again from the seed and compared with the stored one, so damage to either
    // shows. On a mismatch the object already holds the derived pair; use it only after true.
    if (!made || stored != m_public.keyId) {
        error = "the key id does not belong to the key (the file is damaged)";
        return false;
    }
    return true;
}

// The seed is enough to store, since FromSeed makes the whole pair from it again. The returned
// text is itself secret, and wiping it is up to the caller.
std::string CStationKey::SecretFileText() const {
    std::array<unsigned char, kSecretBytes> bytes{};
    std::memcpy(bytes.data(), kAlgorithm, 2);
    std::memcpy(bytes.data() + 2, m_public.keyId.data(), m_public.keyId.size());
    std::memcpy(bytes.data() + 10, m_seed.data(), m_seed.size());
    std::string text =
        std::string(kSecretComment) + "\n" + EncodeBase64(bytes.data(), bytes.size()) + "\n";
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

// Needs an earlier successful Make or Parse. Ed25519 takes no random input, so the same key and
// message give the same text: 64 bytes, 88 base64 characters.
std::string CStationKey::Sign(const std::string& message) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), m_secret.data());
    return EncodeBase64(signature, sizeof signature);
}

bool VerifySignature(const CPublicKey& key, const std::string& message,
                     const std::string& signature) {
    std::vector<unsigned char> bytes;
    // libsodium is started here as well because a checker may never have made a CStationKey. The
    // length matters because the verify call takes no signature size and reads 64 bytes.
    if (!InitSodium() || !DecodeBase64(signature, bytes) || bytes.size() != crypto_sign_BYTES) {
        return false;
    }
    return crypto_sign_verify_detached(bytes.data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key.key.data()) == 0;
}

} // namespace signing
