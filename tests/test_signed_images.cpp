// Signed update files end to end: stb-update-cli with trusted release keys against the box
// emulator. Keys and signatures come from the real minisign. Every refusal comes before the box
// sees a byte (the emulator logs no search request); a signed file is flashed, and its signer
// and trusted comment are in the record.
#include "emulator_process.h"
#include "image_builder.h"
#include "shell_command.h"
#include "minisign_tool.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <ostream>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using minisigntool::KeyPair;

using RunResult = ShellRun;

// The arguments are pasted into a shell command as they are, so callers quote each path with Q.
// Stderr is folded into stdout, so one search of the output covers both messages and errors.
RunResult RunCli(const std::string& args) {
    const std::string command = std::string("'") + STB_CLI_PATH + "' " + args + " 2>&1";
    return RunShellCommand(command);
}

// Matches a whole line, not a fragment. The newline put in front of the output lets its first line
// match too; a last line without its newline does not count.
bool HasLine(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// Quotes one word for the shell. The text must not hold a single quote itself, since that would
// end the quoting early.
std::string Q(const std::string& text) {
    return "'" + text + "'";
}

// The record file holds one JSON object per line. Blank lines are skipped; a malformed line makes
// parse throw, which fails the test.
std::vector<nlohmann::json> Records(const std::string& path) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(minisigntool::ReadText(path));
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty()) {
            records.push_back(nlohmann::json::parse(line));
        }
    }
    return records;
}

// Each test builds its own, so a case may damage the image, signature or key file without
// disturbing another. Only `file` is ever given to the front end; `second` is there to be signed
// in its place.
struct World {
    World() {
        release = minisigntool::MakeKey(dir.Path(), "release");
        other = minisigntool::MakeKey(dir.Path(), "other");
        ImageRecipe recipe;
        recipe.payload = PatternPayload(9000, 5);
        file = dir.Write("fw.bin", BuildImage(recipe));
        // Only the payload's size and pattern change, so the second image is as well formed as the
        // first but has other content.
        recipe.payload = PatternPayload(7000, 9);
        second = dir.Write("fw2.bin", BuildImage(recipe));
    }
    TempDir dir;
    KeyPair release;
    KeyPair other;
    std::string file;
    std::string second;
};

// The options a case gives the front end beyond the port and the file.
struct CliCase {
    // Also the lookup key in kReasons and the last part of the test's name, so it must be unique.
    const char* name;
    // Runs after the keys and images exist and before the emulator and front end start. It may
    // sign or damage files on the way to returning its options.
    std::function<std::string(World&)> make; // the key (and signature) options
    int exitCode;
    const char* line;             // a line of the output
    // Left null, the case expects a refusal, and the test takes its other branch.
    const char* signer = nullptr; // flashed: "release" or "other"
};

// Signs with the given key but always trusts the release key, so passing `other` gives a sound
// signature from an unknown signer. No --signature option is returned: the front end has to find
// the .minisig beside the image.
std::string SignedBy(World& w, const KeyPair& key, bool legacy, const std::string& comment) {
    EXPECT_TRUE(minisigntool::Sign(key, w.file, legacy, comment));
    return "--trusted-key " + Q(w.release.pub);
}

void Edit(const std::string& path, const std::function<void(std::string&)>& change) {
    std::string text = minisigntool::ReadText(path);
    change(text);
    minisigntool::WriteText(path, text);
}

const CliCase kCases[] = {
    {"SignedPrehashedIsFlashed",
     [](World& w) { return SignedBy(w, w.release, false, "fw 3.2.1 release"); }, 0,
     "Update Successful !!", "release"},
    {"SignedLegacyIsFlashed",
     [](World& w) { return SignedBy(w, w.release, true, "fw 3.2.1 release"); }, 0,
     "Update Successful !!", "release"},
    {"NoSignature", [](World& w) { return "--trusted-key " + Q(w.release.pub); }, 1,
     "Open File Failed !!"},
    {"SignatureOfAnotherFile",
     [](World& w) {
         // The signature is genuine and from the trusted key, but covers fw2.bin. --signature is
         // needed here because it does not lie beside fw.bin.
         EXPECT_TRUE(minisigntool::Sign(w.release, w.second));
         return "--trusted-key " + Q(w.release.pub) + " --signature " + Q(w.second + ".minisig");
     },
     1, "Open File Failed !!"},
    {"ImageChangedAfterSigning",
     [](World& w) {
         // Signing has to come before the change; the other way round the signature would cover
         // the changed bytes and the file would be accepted.
         const std::string options = SignedBy(w, w.release, false, "fw 3.2.1 release");
         std::vector<std::uint8_t> bytes = ReadFileBytes(w.file);
         bytes[bytes.size() - 10] ^= 0x01; // past the header: its CRCs do not see it changed
         // Overwrites the image under its own name, leaving the earlier signature beside it.
         w.dir.Write("fw.bin", bytes);
         return options;
     },
     1, "Open File Failed !!"},
    {"TrustedCommentChanged",
     [](World& w) {
         const std::string options = SignedBy(w, w.release, false, "fw 3.2.1 release");
         // Swaps five characters for five in the comment alone. The image still matches its own
         // signature, so only minisign's second signature, which covers the trusted comment, can
         // reveal the edit.
         Edit(w.file + ".minisig", [](std::string& t) { t.replace(t.find("3.2.1"), 5, "9.9.9"); });
         return options;
     },
     1, "Open File Failed !!"},
    {"KeyIdUnknown", [](World& w) { return SignedBy(w, w.other, false, "fw 3.2.1 release"); }, 1,
     "Open File Failed !!"},
    {"SignatureTruncated",
     [](World& w) {
         const std::string options = SignedBy(w, w.release, false, "fw 3.2.1 release");
         Edit(w.file + ".minisig", [](std::string& t) { t.resize(t.size() / 3); });
         return options;
     },
     1, "Open File Failed !!"},
    {"SignatureNotBase64",
     [](World& w) {
         const std::string options = SignedBy(w, w.release, false, "fw 3.2.1 release");
         // The second line of a .minisig is the base64 signature. The newline's position plus 1 is
         // that line's first character, so plus 5 is its fifth; '#' is outside the base64
         // alphabet.
         Edit(w.file + ".minisig", [](std::string& t) { t[t.find('\n') + 5] = '#'; });
         return options;
     },
     1, "Open File Failed !!"},
    {"PublicKeyFileMalformed",
     [](World& w) {
         const std::string options = SignedBy(w, w.release, false, "fw 3.2.1 release");
         // Here the signature stays good and the trusted key is cut short, so the expected exit
         // code is 64, as for a bad option, and not the 1 of a refused file.
         Edit(w.release.pub, [](std::string& t) { t.resize(t.size() - 8); });
         return options;
     },
     64, nullptr},
    {"TwoTrustedKeysTheSecondSigns",
     [](World& w) {
         // The signer is the key named second, so a search that gave up after the first trusted
         // key would fail this case.
         EXPECT_TRUE(minisigntool::Sign(w.other, w.file, false, "fw 4.0.0 release"));
         return "--trusted-key " + Q(w.release.pub) + " --trusted-key " + Q(w.other.pub);
     },
     0, "Update Successful !!", "other"},
};

// The reason each refusal gives, on the line under "Open File Failed !!".
const std::map<std::string, std::string> kReasons = {
    {"NoSignature", "not signed: its signature"},
    {"SignatureOfAnotherFile", "does not match the file"},
    {"ImageChangedAfterSigning", "does not match the file"},
    {"TrustedCommentChanged", "the trusted comment of the signature"},
    {"KeyIdUnknown", "which is not a trusted key"},
    {"SignatureTruncated", "not a minisign signature"},
    {"SignatureNotBase64", "not base64"},
    {"PublicKeyFileMalformed", "not a public key file"},
};

// Tests are named by their case; so are their parameters in ctest's list.
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << c.name;
}

class SignedSingleRun : public ::testing::TestWithParam<CliCase> {};

// Plays one row of kCases against a fresh emulator. A row without a signer must give its reason,
// leave the box unasked and write no record; a row with one must flash and be recorded under that
// key.
TEST_P(SignedSingleRun, RefusedBeforeTheBoxSeesAByteOrFlashed) {
    const CliCase& c = GetParam();
    World world;
    ASSERT_FALSE(world.release.pub.empty()) << "minisign could not make a key";
    // Comes before the emulator starts, so a case that changes fw.bin gives box and front end the
    // same changed file, and the refusal can only come from the signature check.
    const std::string keyOptions = c.make(world);
    EmulatorProcess box({"--image", world.file, "--progress-interval-ms", "10"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    const std::string records = world.dir.Path() + "/records.jsonl";
    const RunResult run = RunCli("--port " + box.PtyPath() + " --record " + Q(records) + " " +
                                 keyOptions + " " + Q(world.file));
    EXPECT_EQ(run.status, c.exitCode) << run.output;
    if (c.line != nullptr) {
        EXPECT_TRUE(HasLine(run.output, c.line)) << run.output;
    }
    if (c.signer == nullptr) {
        const auto reason = kReasons.find(c.name);
        // A new refusal row needs an entry in kReasons as well; without one the test stops here
        // rather than dereference end().
        ASSERT_NE(reason, kReasons.end());
        EXPECT_NE(run.output.find(reason->second), std::string::npos) << run.output;
        std::this_thread::sleep_for(300ms); // a request would have reached the box by now
        EXPECT_EQ(box.Output().find("search request"), std::string::npos) << box.Output();
        EXPECT_TRUE(Records(records).empty());
        return;
    }
    // The emulator ends by itself with code 0 once the update is through; the wait also keeps a
    // stuck box from hanging the test.
    EXPECT_EQ(box.Wait(10s), 0) << box.Output();
    // The signer is a char pointer, so it is made a string first; a bare == would compare
    // addresses.
    const KeyPair& signer = std::string(c.signer) == "other" ? world.other : world.release;
    // The id is read from the public key file, independently of what the front end printed or
    // recorded.
    const std::string id = minisigntool::KeyIdOf(signer.pub);
    const std::vector<nlohmann::json> written = Records(records);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["outcome"], "ok");
    EXPECT_EQ(written[0]["signer_key_id"], id);
    // Must agree with the comments signed in kCases: the row signed by `other` uses 4.0.0, the
    // rows signed by `release` use 3.2.1.
    EXPECT_EQ(written[0]["signed_comment"],
              signer.pub == world.other.pub ? "fw 4.0.0 release" : "fw 3.2.1 release");
    EXPECT_NE(run.output.find("The update file is signed by key " + id + ": "), std::string::npos)
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(Table, SignedSingleRun, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CliCase>& param) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // case names cannot hold spaces or dashes.
                             return std::string(param.param.name);
                         });

TEST(SignedImages, WithoutKeysAnUnsignedFileIsFlashedAndRecordedAsUnchecked) {
    World world;
    EmulatorProcess box({"--image", world.file, "--progress-interval-ms", "10"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    const std::string records = world.dir.Path() + "/records.jsonl";
    const RunResult run =
        RunCli("--port " + box.PtyPath() + " --record " + Q(records) + " " + Q(world.file));
    EXPECT_EQ(run.status, 0) << run.output;
    // Looks for the bare word, so "unsigned" anywhere in the output would fail this as well.
    EXPECT_EQ(run.output.find("signed"), std::string::npos) << run.output;
    const std::vector<nlohmann::json> written = Records(records);
    ASSERT_EQ(written.size(), 1u);
    // Both fields must be present and null, not left out: on a const object, operator[] requires
    // the key to exist.
    EXPECT_TRUE(written[0]["signer_key_id"].is_null());
    EXPECT_TRUE(written[0]["signed_comment"].is_null());
}

TEST(SignedImages, StationRefusesToStartWithAnUnsignedFile) {
    World world;
    EmulatorProcess box({"--image", world.file, "--progress-interval-ms", "10"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    // The plural option takes a folder of keys. The temporary folder itself serves, as both key
    // pairs were made in it.
    const RunResult run = RunCli("--station --once --port " + box.PtyPath() + " --trusted-keys " +
                                 Q(world.dir.Path()) + " " + Q(world.file));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("not signed: its signature"), std::string::npos) << run.output;
    // Gives a wrongly sent request time to reach the emulator's log before the log is searched.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(box.Output().find("search request"), std::string::npos) << box.Output();
}

TEST(SignedImages, StationFlashesASignedFileAndRecordsItsSigner) {
    World world;
    ASSERT_TRUE(minisigntool::Sign(world.release, world.file, false, "fw 3.2.1 release"));
    const std::string keys = world.dir.Path() + "/keys";
    // The station gets a folder of its own holding just the two public keys, so it has to pick the
    // signer's key by itself.
    ASSERT_EQ(std::system(("mkdir " + Q(keys) + " && cp " + Q(world.release.pub) + " " +
                           Q(world.other.pub) + " " + Q(keys))
                              .c_str()),
              0);
    // From the config file, as a line's station has it.
    const std::string config = world.dir.Path() + "/station.ini";
    // The path is not quoted, as no shell reads this file. Trusted keys and the single run come
    // from here alone; port, record file and image come from the command line.
    minisigntool::WriteText(config, "trusted_keys = " + keys + "\nonce = true\n");
    EmulatorProcess box({"--image", world.file, "--progress-interval-ms", "10"});
    ASSERT_FALSE(box.PtyPath().empty()) << box.Output();
    const std::string records = world.dir.Path() + "/records.jsonl";
    const RunResult run = RunCli("--station --config " + Q(config) + " --port " + box.PtyPath() +
                                 " --record " + Q(records) + " " + Q(world.file));
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string id = minisigntool::KeyIdOf(world.release.pub);
    EXPECT_NE(run.output.find("  file: signed by key " + id + ": fw 3.2.1 release"),
              std::string::npos)
        << run.output;
    const std::vector<nlohmann::json> written = Records(records);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["signer_key_id"], id);
    EXPECT_EQ(written[0]["signed_comment"], "fw 3.2.1 release");
}

// No emulator is started and x.minisig is never created: the combination of options is itself
// refused, with 64 rather than the 1 of a refused file.
TEST(SignedImages, SignatureWithoutKeysIsAUsageError) {
    World world;
    const RunResult run = RunCli("--port /dev/null --signature x.minisig " + Q(world.file));
    EXPECT_EQ(run.status, 64) << run.output;
}

} // namespace
