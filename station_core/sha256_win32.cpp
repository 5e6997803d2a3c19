// SHA-256 on Windows: the CNG primitives (BCrypt), with a hash object of our own allocation.
#include "sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <vector>

namespace station {

namespace {

constexpr ULONG kDigestSize = 32; // bytes

struct CAlgorithmCloser {
    void operator()(void* h) const { BCryptCloseAlgorithmProvider(h, 0); }
};
struct CHashDestroyer {
    void operator()(void* h) const { BCryptDestroyHash(h); }
};

} // namespace

struct CSha256::CState {
    // Declared in this order so that the hash goes before its object buffer and its provider.
    std::unique_ptr<void, CAlgorithmCloser> algorithm;
    std::vector<UCHAR> object;
    std::unique_ptr<void, CHashDestroyer> hash;
    bool ok = false;
};

CSha256::CSha256() : m_pState(std::make_unique<CState>()) {
    CState& s = *m_pState;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return;
    }
    s.algorithm.reset(algorithm);
    DWORD objectSize = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&objectSize), sizeof objectSize,
                                          &got, 0))) {
        return;
    }
    s.object.resize(objectSize);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptCreateHash(algorithm, &hash, s.object.data(), objectSize, nullptr, 0, 0))) {
        return;
    }
    s.hash.reset(hash);
    s.ok = true;
}

CSha256::~CSha256() = default;

void CSha256::Update(const void* data, std::size_t size) {
    CState& s = *m_pState;
    // BCryptHashData takes a ULONG count: large inputs go in pieces.
    const auto* p = static_cast<const UCHAR*>(data);
    while (s.ok && size > 0) {
        const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        s.ok = BCRYPT_SUCCESS(BCryptHashData(s.hash.get(), const_cast<PUCHAR>(p), piece, 0));
        p += piece;
        size -= piece;
    }
}

std::string CSha256::HexDigest() {
    CState& s = *m_pState;
    if (!s.ok) {
        return std::string();
    }
    s.ok = false;
    UCHAR digest[kDigestSize];
    if (!BCRYPT_SUCCESS(BCryptFinishHash(s.hash.get(), digest, kDigestSize, 0))) {
        return std::string();
    }
    return HexBytes(digest, kDigestSize);
}

} // namespace station
