// Signed update files, checked as the station and the single run check them: keys and
// signatures made by the real minisign (prehashed and legacy), and one table of every way a file
// is refused, each with its own reason.
#include "image_trust.h"
#include "minisign_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace {

using minisigntool::KeyPair;
using station::TrustFailure;

// What a case gives the check: the trusted keys, the file and its signature.
struct Given {
    std::vector<std::string> keyFiles;
    std::vector<std::string> keyDirs;
    std::string file;
    std::string signature; // empty: FILE.minisig
};

// A world is made anew for each test that needs one, with its own folder, two key pairs and two
// files, so a case may spoil a key, a file or a signature and the next test still starts from
// whole ones.
class TrustWorld {
public:
    TrustWorld() {
        release = minisigntool::MakeKey(dir.Path(), "release");
        other = minisigntool::MakeKey(dir.Path(), "other");
        std::vector<std::uint8_t> bytes(70000);
        // The pattern is fixed, so a changed byte can be worked out by hand: i = 0 gives 3, i = 37
        // gives 262, which the cast cuts to 6.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
        }
        file = dir.Write("fw.bin", bytes);
        second = dir.Write("fw2.bin", std::vector<std::uint8_t>(5000, 0x42));
    }
    // Declared first, so it is built before the other members and destroyed after them; the
    // constructor body then puts the keys and files into it.
    TempDir dir;
    KeyPair release;
    KeyPair other;
    std::string file;
    std::string second;
};

// The make function runs inside the test body, not when the table is built, so a row holds
// functions and texts but no files. The last field has a default, and a row leaves it out unless
// the second key's signature is meant to pass.
struct TrustCase {
    const char* name;
    std::function<Given(TrustWorld&)> make;
    bool loads;                 // the keys load
    TrustFailure failure;       // None: the file passes
    // Searched for as a part of the message, so a row quotes just the telling words. Passing rows
    // give an empty text, which the test does not look at.
    const char* reason;         // in the refusal (or the load's error)
    bool signedByOther = false; // passes with the second key
};

Given Signed(TrustWorld& w, bool legacy) {
    // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this function has
    // to return a Given. The comment text is relied on elsewhere: the test compares it with what
    // the check reports, and TrustedCommentChanged edits the version in it.
    EXPECT_TRUE(minisigntool::Sign(w.release, w.file, legacy, "fw 3.2.1 release"));
    return {{w.release.pub}, {}, w.file, ""};
}

const TrustCase kCases[] = {
    {"SignedPrehashed", [](TrustWorld& w) { return Signed(w, false); }, true, TrustFailure::None,
     ""},
    {"SignedLegacy", [](TrustWorld& w) { return Signed(w, true); }, true, TrustFailure::None, ""},
    {"NoSignature",
     [](TrustWorld& w) {
         // Nothing is signed here and the world is new, so no signature lies beside the file.
         return Given{{w.release.pub}, {}, w.file, ""};
     },
     true, TrustFailure::NoSignature, "not signed: its signature"},
    {"SignatureOfAnotherFile",
     [](TrustWorld& w) {
         // The signature is a good one by a trusted key, but over fw2.bin; giving its path
         // explicitly is what pairs it with fw.bin.
         EXPECT_TRUE(minisigntool::Sign(w.release, w.second));
         return Given{{w.release.pub}, {}, w.file, w.second + ".minisig"};
     },
     true, TrustFailure::FileMismatch, "does not match the file"},
    {"ImageChangedAfterSigning",
     [](TrustWorld& w) {
         Given g = Signed(w, false);
         std::vector<std::uint8_t> bytes = ReadFileBytes(w.file);
         // One bit of one byte: byte 12345 is 86418 cut to 0x92, and it becomes 0x93. The size
         // stays 70000, so the content alone gives the change away.
         bytes[12345] ^= 0x01;
         w.dir.Write("fw.bin", bytes);
         return g;
     },
     true, TrustFailure::FileMismatch, "does not match the file"},
    {"LegacyImageChangedAfterSigning",
     [](TrustWorld& w) {
         Given g = Signed(w, true);
         std::vector<std::uint8_t> bytes = ReadFileBytes(w.file);
         bytes[0] ^= 0x80;
         w.dir.Write("fw.bin", bytes);
         return g;
     },
     true, TrustFailure::FileMismatch, "does not match the file"},
    {"TrustedCommentChanged",
     [](TrustWorld& w) {
         Given g = Signed(w, false);
         std::string text = minisigntool::ReadText(w.file + ".minisig");
         // Five characters replace five and fw.bin is left alone, so the refusal has to come from
         // the comment. The text must occur in the signature file: without a match, replace throws
         // out_of_range.
         const std::size_t at = text.find("3.2.1");
         text.replace(at, 5, "3.2.2");
         minisigntool::WriteText(w.file + ".minisig", text);
         return g;
     },
     true, TrustFailure::CommentMismatch, "trusted comment"},
    {"KeyIdUnknown",
     [](TrustWorld& w) {
         EXPECT_TRUE(minisigntool::Sign(w.other, w.file));
         return Given{{w.release.pub}, {}, w.file, ""};
     },
     true, TrustFailure::UnknownKey, "which is not a trusted key"},
    {"SignatureTruncated",
     [](TrustWorld& w) {
         Given g = Signed(w, false);
         const std::string text = minisigntool::ReadText(w.file + ".minisig");
         minisigntool::WriteText(w.file + ".minisig", text.substr(0, text.size() / 2));
         return g;
     },
     true, TrustFailure::BadSignature, "not a minisign signature"},
    {"SignatureNotBase64",
     [](TrustWorld& w) {
         Given g = Signed(w, false);
         std::string text = minisigntool::ReadText(w.file + ".minisig");
         // The signature line starts after the first newline, below the untrusted comment. The '*'
         // is outside the base64 alphabet and takes the place of a character, so the line keeps
         // its length.
         const std::size_t line = text.find('\n') + 1;
         text[line + 10] = '*';
         minisigntool::WriteText(w.file + ".minisig", text);
         return g;
     },
     true, TrustFailure::BadSignature, "the signature line is not base64"},
    {"PublicKeyFileMalformed",
     [](TrustWorld& w) {
         Given g = Signed(w, false);
         // The key file is spoiled after signing, so the case ends at Load and its failure value
         // is not compared.
         minisigntool::WriteText(w.release.pub, "untrusted comment: x\nnot-a-key!\n");
         return g;
     },
     false, TrustFailure::None, "not a public key file"},
    {"TwoTrustedKeysTheSecondSigns",
     [](TrustWorld& w) {
         // The signer is listed second, so a check that stopped at the first key would refuse this
         // file.
         EXPECT_TRUE(minisigntool::Sign(w.other, w.file, false, "fw 4.0.0 release"));
         return Given{{w.release.pub, w.other.pub}, {}, w.file, ""};
     },
     true, TrustFailure::None, "", true},
    {"KeyFolderHoldsTheSigner",
     [](TrustWorld& w) {
         EXPECT_TRUE(minisigntool::Sign(w.other, w.file, false, "fw 4.0.0 release"));
         const std::string keys = w.dir.Path() + "/keys";
         // Both public keys go into the folder and keyFiles stays empty, so the signer can be
         // found through the folder alone. The quotes keep a path with spaces in one piece.
         EXPECT_EQ(std::system(("mkdir '" + keys + "' && cp '" + w.release.pub + "' '" +
                                w.other.pub + "' '" + keys + "/'")
                                   .c_str()),
                   0);
         return Given{{}, {keys}, w.file, ""};
     },
     true, TrustFailure::None, "", true},
};

// Tests are named by their case; so are their parameters in ctest's list.
void PrintTo(const TrustCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageTrustTable : public ::testing::TestWithParam<TrustCase> {};

TEST_P(ImageTrustTable, RefusedWithItsReasonOrPassed) {
    const TrustCase& c = GetParam();
    TrustWorld world;
    ASSERT_FALSE(world.release.pub.empty()) << "minisign could not make a key";
    // This has to come before Load, since a case may still rewrite a key file or fill a key
    // folder.
    const Given given = c.make(world);
    station::CImageTrust trust;
    std::string error;
    const bool loaded = trust.Load(given.keyFiles, given.keyDirs, error);
    ASSERT_EQ(loaded, c.loads) << error;
    if (!loaded) {
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        return;
    }
    EXPECT_TRUE(trust.Enabled());
    station::CSignedBy by;
    std::string reason;
    // No row expects NoChecks, so if VerifyPath left the value unset the comparison below would
    // fail.
    TrustFailure failure = TrustFailure::NoChecks;
    const bool ok = trust.VerifyPath(
        given.file, station::SignaturePathFor(given.file, given.signature), by, reason, &failure);
    EXPECT_EQ(failure, c.failure) << reason;
    if (c.failure == TrustFailure::None) {
        ASSERT_TRUE(ok) << reason;
        const KeyPair& signer = c.signedByOther ? world.other : world.release;
        EXPECT_EQ(by.keyId, minisigntool::KeyIdOf(signer.pub));
        EXPECT_EQ(by.comment, c.signedByOther ? "fw 4.0.0 release" : "fw 3.2.1 release");
        EXPECT_EQ(station::SignedByText(by.keyId, by.comment),
                  "signed by key " + by.keyId + ": " + by.comment);
    } else {
        EXPECT_FALSE(ok);
        // A refusal must not leave a signer behind that a caller could show as if the file had
        // passed.
        EXPECT_FALSE(by.Signed());
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    }
}

INSTANTIATE_TEST_SUITE_P(Signatures, ImageTrustTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrustCase>& param) {
                             // GoogleTest needs these names to be unique and free of spaces and
                             // punctuation, so a new row's name has to be too.
                             return std::string(param.param.name);
                         });

TEST(ImageTrust, NoKeyChecksNothing) {
    station::CImageTrust trust;
    std::string error;
    // Having no keys is not an error: the load succeeds and the check is simply off.
    ASSERT_TRUE(trust.Load({}, {}, error)) << error;
    EXPECT_FALSE(trust.Enabled());
    EXPECT_EQ(trust.KeyCount(), 0u);
}

TEST(ImageTrust, AKeyPutIntoTheFolderCountsAfterAReload) {
    TrustWorld w;
    const std::string keys = w.dir.Path() + "/keys";
    ASSERT_EQ(
        std::system(("mkdir '" + keys + "' && cp '" + w.release.pub + "' '" + keys + "/'").c_str()),
        0);
    station::CImageTrust trust;
    std::string error;
    ASSERT_TRUE(trust.Load({}, {keys}, error)) << error;
    // Signed before its key is trusted; the same file and signature are refused first and pass
    // after the reload, so the folder's content is the one thing that changes.
    ASSERT_TRUE(minisigntool::Sign(w.other, w.file, false, "next key"));
    station::CSignedBy by;
    std::string reason;
    EXPECT_FALSE(trust.VerifyPath(w.file, w.file + ".minisig", by, reason));
    EXPECT_FALSE(trust.Trusts(minisigntool::KeyIdOf(w.other.pub)));
    ASSERT_EQ(std::system(("cp '" + w.other.pub + "' '" + keys + "/'").c_str()), 0);
    // Reload gets no paths, so it has to go back to the folder that Load was given.
    ASSERT_TRUE(trust.Reload(error)) << error;
    EXPECT_EQ(trust.KeyCount(), 2u);
    EXPECT_TRUE(trust.VerifyPath(w.file, w.file + ".minisig", by, reason)) << reason;
    EXPECT_EQ(by.keyId, minisigntool::KeyIdOf(w.other.pub));
    // A folder given as a key file (and a file as a folder) is refused, naming it.
    station::CImageTrust wrong;
    EXPECT_FALSE(wrong.Load({keys}, {}, error));
    EXPECT_NE(error.find("--trusted-keys takes folders"), std::string::npos) << error;
    EXPECT_FALSE(wrong.Load({}, {w.release.pub}, error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
}

TEST(ImageTrust, ReadsWhoASignatureNamesWithoutCheckingIt) {
    TrustWorld w;
    ASSERT_TRUE(minisigntool::Sign(w.release, w.file, false, "fw 3.2.1 release"));
    station::CSignedBy named;
    std::string reason;
    ASSERT_TRUE(
        station::ReadSignatureText(minisigntool::ReadText(w.file + ".minisig"), named, reason))
        << reason;
    EXPECT_EQ(named.keyId, minisigntool::KeyIdOf(w.release.pub));
    EXPECT_EQ(named.comment, "fw 3.2.1 release");
    // A comment line with no signature line after it names nobody, so the reading fails.
    EXPECT_FALSE(station::ReadSignatureText("untrusted comment: x\n", named, reason));
}

} // namespace
