// libsodium as the programs link it: Ed25519 signatures over a message and BLAKE2b against its
// published test vector. Natively this is Debian's library; in the Windows build, the static one
// compiled from Debian's source package, run under Wine.
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// sodium_bin2hex writes two digits per byte and a terminating NUL, so the buffer holds size * 2 +
// 1 characters: 129 for a 64-byte hash. Dropping the last one leaves the 128 digits that a string
// comparison needs.
std::string to_hex(const unsigned char* data, std::size_t size) {
    std::string hex(size * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), data, size);
    hex.pop_back();
    return hex;
}

class Sodium : public ::testing::Test {
protected:
    // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
    // failure. Each test calls it again in the same process, so 1 must pass too.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Sodium, SignatureOfAFreshKeyPairVerifiesAndAChangedByteDoesNot) {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    ASSERT_EQ(crypto_sign_keypair(pk.data(), sk.data()), 0);

    const std::string text = "update image 1.1.0 for box model 7, 262144 bytes";
    std::vector<unsigned char> message(text.begin(), text.end());
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    unsigned long long sig_len = 0;
    ASSERT_EQ(crypto_sign_detached(sig.data(), &sig_len, message.data(), message.size(), sk.data()),
              0);
    EXPECT_EQ(sig_len, crypto_sign_BYTES);
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()),
              0);

    // One byte of the message changed.
    std::vector<unsigned char> changed = message;
    // Index 7 is the 'i' of "image"; flipping its lowest bit gives 'h', so the length stays the
    // same and only the content differs.
    changed[7] ^= 0x01;
    EXPECT_NE(crypto_sign_verify_detached(sig.data(), changed.data(), changed.size(), pk.data()),
              0);

    // One byte of the signature changed.
    std::array<unsigned char, crypto_sign_BYTES> bad_sig = sig;
    bad_sig[10] ^= 0x80;
    EXPECT_NE(
        crypto_sign_verify_detached(bad_sig.data(), message.data(), message.size(), pk.data()), 0);

    // Another key pair's public key.
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> other_pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> other_sk{};
    ASSERT_EQ(crypto_sign_keypair(other_pk.data(), other_sk.data()), 0);
    // Were both key pairs equal, the check below would say nothing about a wrong key.
    EXPECT_NE(other_pk, pk);
    EXPECT_NE(
        crypto_sign_verify_detached(sig.data(), message.data(), message.size(), other_pk.data()),
        0);
}

TEST_F(Sodium, Blake2b512OfAbcIsThePublishedVector) {
    const unsigned char abc[] = {'a', 'b', 'c'};
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    // The output length is an input to BLAKE2b, so a shorter hash would not be a prefix of this
    // vector. The null key of length 0 below selects the unkeyed hash.
    ASSERT_EQ(hash.size(), 64U);
    ASSERT_EQ(crypto_generichash(hash.data(), hash.size(), abc, sizeof abc, nullptr, 0), 0);
    EXPECT_EQ(to_hex(hash.data(), hash.size()),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST_F(Sodium, Base64RoundTripsAndRejectsWhatIsNotBase64) {
    // Five bytes leave a group of two, which forces one '='. The first three encode to "APv/",
    // whose '/' tells the original alphabet from the URL-safe one.
    const std::array<unsigned char, 5> bytes{0x00, 0xfb, 0xff, 0x10, 0x7e};
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The encoded length counts the NUL: 8 characters and 1 here, cut back to 8 below.
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.resize(text.find('\0'));
    EXPECT_EQ(text, "APv/EH4=");

    std::array<unsigned char, 16> back{};
    std::size_t back_len = 0;
    // With no end pointer given, unparsed trailing characters make the decoding fail rather than
    // being left over.
    ASSERT_EQ(sodium_base642bin(back.data(), back.size(), text.data(), text.size(), nullptr,
                                &back_len, nullptr, variant),
              0);
    ASSERT_EQ(back_len, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin()));

    // The '*' stands where 'v' was; no characters to ignore are passed, so it cannot be skipped.
    const std::string not_base64 = "AP*/EH4=";
    EXPECT_NE(sodium_base642bin(back.data(), back.size(), not_base64.data(), not_base64.size(),
                                nullptr, &back_len, nullptr, variant),
              0);
}

} // namespace
