// Public keys as minisign writes them: a key pair made by the real minisign is read with the
// id minisign names it by, a key written by us is read back, and every malformed key file is
// refused with its reason.
#include "public_key.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A key pair from minisign itself (no password); the public key file's path.
std::string MakeMinisignKey(const TempDir& dir, const std::string& name) {
    const std::string pub = dir.Path() + "/" + name + ".pub";
    const std::string sec = dir.Path() + "/" + name + ".key";
    const std::string command =
        "minisign -G -W -p '" + pub + "' -s '" + sec + "' >/dev/null 2>&1 </dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return pub;
}

TEST(PublicKey, KeyOfMinisignIsReadWithTheIdItIsKnownBy) {
    ASSERT_TRUE(signing::InitSodium());
    TempDir dir;
    const std::string pub = MakeMinisignKey(dir, "release");
    const std::string text = ReadText(pub);
    std::smatch id;
    // minisign leaves out the id's leading zeros; we always give its 16 digits.
    ASSERT_TRUE(std::regex_search(text, id, std::regex("minisign public key ([0-9A-F]{1,16})")))
        << text;
    signing::CPublicKey key;
    std::string error;
    ASSERT_TRUE(signing::ParsePublicKey(text, key, error)) << error;
    EXPECT_EQ(signing::KeyIdText(key.keyId),
              std::string(16 - id[1].str().size(), '0') + id[1].str());
    // The key line alone, as minisign -P takes it, is the same key.
    const std::string line = text.substr(text.find('\n') + 1);
    signing::CPublicKey bare;
    ASSERT_TRUE(signing::ParsePublicKey(line, bare, error)) << error;
    EXPECT_EQ(bare.key, key.key);
    EXPECT_EQ(bare.keyId, key.keyId);
    // Written by us and read back, also by minisign's own key id.
    const std::string ours = signing::PublicKeyFileText(key, "station L1-S2");
    EXPECT_EQ(ours.rfind("untrusted comment: station L1-S2\n", 0), 0u) << ours;
    signing::CPublicKey again;
    ASSERT_TRUE(signing::ParsePublicKey(ours, again, error)) << error;
    EXPECT_EQ(again.key, key.key);
    EXPECT_EQ(again.keyId, key.keyId);
}

TEST(PublicKey, MalformedKeyFilesAreRefusedWithTheirReason) {
    ASSERT_TRUE(signing::InitSodium());
    TempDir dir;
    const std::string good = ReadText(MakeMinisignKey(dir, "good"));
    const std::string line = good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) -
                                                                  good.find('\n') - 1);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(signing::DecodeBase64(line, bytes));
    std::vector<unsigned char> other = bytes;
    other[1] = 'D'; // "ED": a signature's algorithm, never a key's
    const struct {
        const char* name;
        std::string text;
        const char* reason;
    } cases[] = {
        {"empty", "", "no key line"},
        {"comment only", "untrusted comment: nothing\n", "no key line"},
        {"not base64", "untrusted comment: x\n" + line.substr(0, 20) + "*!" + line.substr(22),
         "not base64"},
        {"cut short", "untrusted comment: x\n" + line.substr(0, 41), "not base64"},
        {"too short", signing::EncodeBase64(bytes.data(), bytes.size() - 3), "39 bytes, not 42"},
        {"another algorithm", signing::EncodeBase64(other.data(), other.size()),
         "not an Ed25519 key"},
        {"two keys", good + line + "\n", "more than one key line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signing::CPublicKey key;
        std::string error;
        EXPECT_FALSE(signing::ParsePublicKey(c.text, key, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(PublicKey, KeysComeFromAFileOrEveryPubFileOfAFolder) {
    ASSERT_TRUE(signing::InitSodium());
    TempDir dir;
    const std::string keys = dir.Path() + "/keys";
    ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
    std::vector<signing::CPublicKey> loaded;
    std::string error;
    EXPECT_FALSE(signing::LoadPublicKeys(keys, loaded, error));
    EXPECT_NE(error.find("holds no public key file"), std::string::npos) << error;

    TempDir made;
    WriteText(keys + "/b.pub", ReadText(MakeMinisignKey(made, "b")));
    WriteText(keys + "/a.pub", ReadText(MakeMinisignKey(made, "a")));
    WriteText(keys + "/notes.txt", "not a key, not read");
    ASSERT_TRUE(signing::LoadPublicKeys(keys, loaded, error)) << error;
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].source, keys + "/a.pub");
    EXPECT_EQ(loaded[1].source, keys + "/b.pub");
    EXPECT_NE(loaded[0].keyId, loaded[1].keyId);

    // One file; a bad one in a folder names itself; a missing one says so.
    loaded.clear();
    ASSERT_TRUE(signing::LoadPublicKeys(keys + "/b.pub", loaded, error)) << error;
    EXPECT_EQ(loaded.size(), 1u);
    WriteText(keys + "/c.pub", "untrusted comment: broken\nAAAA\n");
    EXPECT_FALSE(signing::LoadPublicKeys(keys, loaded, error));
    EXPECT_NE(error.find(keys + "/c.pub: not a public key file"), std::string::npos) << error;
    EXPECT_FALSE(signing::LoadPublicKeys(dir.Path() + "/missing.pub", loaded, error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
}

} // namespace
