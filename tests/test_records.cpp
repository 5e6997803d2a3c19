// Records: SHA-256 against published vectors, the update file's digest in every record.
#include "image_builder.h"
#include "run_record.h"
#include "sha256.h"
#include "temp_dir.h"
#include "update_dlg.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace station;

struct Sha256Case {
    const char* name;
    std::string input;
    std::size_t piece; // fed in pieces this big; 0: in one call
    const char* digest;
};

// FIPS 180-2's examples, a million 'a' in odd pieces, and bytes that are not text.
std::vector<Sha256Case> Sha256Cases() {
    std::string binary;
    for (int i = 0; i < 256; ++i) {
        binary += static_cast<char>(i);
    }
    return {
        {"empty", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 0,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"two_blocks_bytewise", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million_a", std::string(1000000, 'a'), 4093,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"all_byte_values", binary, 7,
         "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
    };
}

TEST(Sha256, DigestsMatchPublishedVectorsInOneCallAndInPieces) {
    for (const Sha256Case& c : Sha256Cases()) {
        SCOPED_TRACE(c.name);
        if (c.piece == 0) {
            EXPECT_EQ(Sha256Hex(c.input), c.digest);
            continue;
        }
        CSha256 hasher;
        for (std::size_t at = 0; at < c.input.size(); at += c.piece) {
            hasher.Update(c.input.data() + at, std::min(c.piece, c.input.size() - at));
        }
        EXPECT_EQ(hasher.HexDigest(), c.digest);
        // The hasher has ended: it gives no second, different digest.
        EXPECT_EQ(hasher.HexDigest(), "");
    }
}

// The file's digest is the whole file's, whether the image's bytes are held or the file is read.
TEST(Sha256, FileFactsHashTheWholeUpdateFile) {
    TempDir dir;
    ImageRecipe recipe;
    recipe.payload = PatternPayload(70000, 3);
    const std::vector<std::uint8_t> bytes = BuildImage(recipe);
    const std::string path = dir.Write("fw.bin", bytes);
    const std::string expected = Sha256Hex(bytes.data(), bytes.size());

    CLoadedImage held;
    held.nSize = static_cast<std::int32_t>(bytes.size());
    // As the loader holds it: the file and four filler bytes, which are not the file's.
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + 4]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    std::fill(copy.get() + bytes.size(), copy.get() + bytes.size() + 4, std::uint8_t{0xFF});
    held.pBytes = copy;
    EXPECT_EQ(FileFacts(held, "/nowhere/fw.bin").sha256, expected);

    CLoadedImage described;
    described.nSize = held.nSize;
    EXPECT_EQ(FileFacts(described, path).sha256, expected);
    EXPECT_EQ(FileFacts(described, dir.Path() + "/missing.bin").sha256, "");
}

} // namespace
