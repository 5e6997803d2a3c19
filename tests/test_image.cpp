// The update file: CRC-32 and the loader's acceptance and rejection of built files.
#include "afxconsole.h"
#include "crc32.h"
#include "image_builder.h"
#include "other_program.h"
#include "temp_dir.h"
#include "update_dlg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace {

constexpr char kHeadCrcMessage[] = "Check Head CRC Failed !!\n";
constexpr char kFileCrcMessage[] = "Check File CRC Failed !!\n";

std::vector<std::string> MessageBoxes() {
    std::vector<std::string> texts;
    for (const auto& e : afxconsole::Events()) {
        if (e.kind == afxconsole::Event::MessageBox) {
            texts.push_back(e.text.Str());
        }
    }
    return texts;
}

TEST(Crc32, KnownVectors) {
    struct Case {
        std::string data;
        std::uint32_t crc;
    };
    // Values from zlib's crc32, which implements the same CRC independently.
    const Case cases[] = {
        {"123456789", 0xCBF43926u},
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
        {std::string(32, '\xFF'), 0xFF6CAB0Bu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crc32(reinterpret_cast<const std::uint8_t*>(c.data.data()),
                        static_cast<std::uint32_t>(c.data.size())),
                  c.crc)
            << "input of " << c.data.size() << " bytes";
    }
    std::uint8_t all[256];
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    EXPECT_EQ(Crc32(all, 256), 0x29058C73u);
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
}

class LoadUpdateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        afxconsole::SetObserver([](const afxconsole::Event&) {});
        afxconsole::ClearEvents();
    }
    void TearDown() override { afxconsole::SetObserver(nullptr); }

    int Load(const std::vector<std::uint8_t>& bytes, const std::string& name = "update.bin") {
        m_dlg.m_strFile = m_dir.Write(name, bytes).c_str();
        return m_dlg.LoadUpdateFile();
    }

    TempDir m_dir;
    CUpdateDlg m_dlg;
};

TEST_F(LoadUpdateFileTest, AcceptsWellFormedFileAndDecodesHeader) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(1000);
    const auto file = BuildImage(recipe);

    ASSERT_NE(Load(file), 0);
    EXPECT_TRUE(MessageBoxes().empty());
    ASSERT_NE(m_dlg.m_pImage, nullptr);
    EXPECT_EQ(m_dlg.m_nImageSize, static_cast<std::int32_t>(file.size()));
    EXPECT_EQ(std::memcmp(m_dlg.m_pImage.get(), file.data(), file.size()), 0);
    // The four filler bytes after the file data go to the box: they are zero, not heap garbage.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m_dlg.m_pImage[file.size() + i], 0) << "filler byte " << i;
    }
    EXPECT_EQ(m_dlg.m_nHeaderLast, 28);
    EXPECT_EQ(m_dlg.m_targetId.nByte, 0x01);
    EXPECT_EQ(m_dlg.m_targetId.nWords[0], 0x0203);
    EXPECT_EQ(m_dlg.m_targetId.nWords[1], 0x0405);
    EXPECT_EQ(m_dlg.m_targetId.nWords[2], 0x0607);
    EXPECT_EQ(m_dlg.m_nRangeStart, GetBigEndian32(file, 9));
    EXPECT_EQ(m_dlg.m_nRangeEnd, GetBigEndian32(file, 13));
    EXPECT_EQ(m_dlg.m_nRangeEnd - m_dlg.m_nRangeStart, 1000u);
    EXPECT_EQ(m_dlg.m_nImageCrc, Crc32(recipe.payload.data(), 1000));
}

// Each case is a built file changed in one way, and what the loader must make of it.
struct LoadCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> build;
    bool accepted;
    const char* message; // the loader's own message box, or null for none
    const char* reason;  // the line under "Open File Failed !!"; empty for none
};

std::vector<std::uint8_t> Valid(std::uint8_t headerLast = 28, std::size_t payload = 300) {
    ImageRecipe recipe;
    recipe.headerLast = headerLast;
    recipe.payload = PatternPayload(payload);
    return BuildImage(recipe);
}

std::vector<std::uint8_t> WithRange(std::uint32_t start, std::uint32_t end, std::size_t payload) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(payload);
    recipe.explicitRange = true;
    recipe.rangeStart = start;
    recipe.rangeEnd = end;
    return BuildImage(recipe);
}

const LoadCase kLoadCases[] = {
    {"H=28 smallest header", [] { return Valid(28); }, true, nullptr, ""},
    {"H=255 header of 256 bytes",
     [] {
         auto f = Valid(255);
         EXPECT_EQ(GetBigEndian32(f, 19), Crc32(f.data() + 256, 300));
         return f;
     },
     true, nullptr, ""},
    {"H=27 rejected before any CRC",
     [] {
         auto f = Valid(28);
         f[0] = 27;
         FixHeaderCrc(f);
         return f;
     },
     false, nullptr, "declares a 28-byte header; the smallest is 29 bytes"},
    {"H=0 rejected",
     [] {
         auto f = Valid(28);
         f[0] = 0;
         return f;
     },
     false, nullptr, "declares a 1-byte header; the smallest is 29 bytes"},
    {"byte 24 is covered by no CRC",
     [] {
         auto f = Valid(28);
         f[24] ^= 0xFF;
         return f;
     },
     true, nullptr, ""},
    {"payload byte changed",
     [] {
         auto f = Valid(28);
         f[29 + 150] ^= 0x01;
         return f;
     },
     false, kFileCrcMessage, ""},
    {"image CRC field wrong",
     [] {
         auto f = Valid(28);
         f[22] ^= 0x80;
         FixHeaderCrc(f);
         return f;
     },
     false, kFileCrcMessage, ""},
    {"empty range with zero CRC", [] { return WithRange(0x1000, 0x1000, 64); }, true, nullptr, ""},
    {"empty range with non-zero CRC",
     [] {
         auto f = WithRange(0x1000, 0x1000, 64);
         PutBigEndian32(f, 19, 0x12345678);
         FixHeaderCrc(f);
         return f;
     },
     false, kFileCrcMessage, ""},
    {"payload longer than the range", [] { return WithRange(0, 100, 500); }, true, nullptr, ""},
    {"empty payload and empty range", [] { return WithRange(7, 7, 0); }, true, nullptr, ""},
    // Files too short for what they declare, and impossible ranges: rejected without reading
    // past the file, with no message of the loader's own.
    {"empty file", [] { return std::vector<std::uint8_t>(); }, false, nullptr,
     "too short for its header"},
    {"one byte", [] { return std::vector<std::uint8_t>{28}; }, false, nullptr,
     "too short for its header"},
    {"22 bytes",
     [] {
         auto f = Valid(28);
         f.resize(22);
         return f;
     },
     false, nullptr, "too short for its header"},
    {"shorter than its header",
     [] {
         auto f = Valid(200, 0);
         f.resize(150);
         return f;
     },
     false, nullptr, "too short for its header"},
    {"range longer than the payload", [] { return WithRange(0, 301, 300); }, false, nullptr,
     "its range does not lie within the file"},
    {"range end below range start", [] { return WithRange(10, 5, 300); }, false, nullptr,
     "its range does not lie within the file"},
    {"range of almost 4 GiB", [] { return WithRange(0, 0xFFFFFFFFu, 300); }, false, nullptr,
     "its range does not lie within the file"},
};

TEST_F(LoadUpdateFileTest, CaseTable) {
    for (const auto& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        afxconsole::ClearEvents();
        const auto bytes = c.build();
        const int result = Load(bytes);
        EXPECT_EQ(result != 0, c.accepted);
        const auto boxes = MessageBoxes();
        EXPECT_EQ(m_dlg.m_strLoadError.Str(), c.reason);
        if (c.message != nullptr) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0], c.message);
        } else {
            EXPECT_TRUE(boxes.empty());
        }
        // After a failure no buffer remains; after success the buffer holds the file + 4.
        if (c.accepted) {
            ASSERT_NE(m_dlg.m_pImage, nullptr);
            EXPECT_EQ(m_dlg.m_nImageSize, static_cast<std::int32_t>(bytes.size()));
        } else {
            EXPECT_EQ(m_dlg.m_pImage, nullptr);
        }
        m_dlg.m_pImage.reset();

        // The same bytes from memory: the same verdict, message, reason and decoded header.
        afxconsole::ClearEvents();
        CUpdateDlg fromMemory;
        EXPECT_EQ(fromMemory.LoadUpdateImage(bytes.data(), bytes.size()) != 0, c.accepted);
        EXPECT_EQ(MessageBoxes(), boxes);
        EXPECT_EQ(fromMemory.m_strLoadError.Str(), c.reason);
        EXPECT_EQ(fromMemory.m_pImage != nullptr, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(std::memcmp(fromMemory.m_pImage.get(), bytes.data(), bytes.size()), 0);
            EXPECT_EQ(fromMemory.m_nHeaderLast, m_dlg.m_nHeaderLast);
            EXPECT_EQ(fromMemory.m_nRangeStart, m_dlg.m_nRangeStart);
            EXPECT_EQ(fromMemory.m_nRangeEnd, m_dlg.m_nRangeEnd);
            EXPECT_EQ(fromMemory.m_nImageCrc, m_dlg.m_nImageCrc);
        }
    }
}

TEST_F(LoadUpdateFileTest, EveryCoveredHeaderByteIsChecked) {
    // H = 28: offsets 1 to 23 are covered by the header CRC, 25 to 28 are the CRC itself.
    const auto good = Valid(28);
    for (std::size_t offset = 1; offset <= 28; ++offset) {
        if (offset == 24) {
            continue;
        }
        SCOPED_TRACE("offset " + std::to_string(offset));
        afxconsole::ClearEvents();
        auto f = good;
        f[offset] ^= 0x40;
        EXPECT_EQ(Load(f), 0);
        EXPECT_EQ(MessageBoxes(), std::vector<std::string>{kHeadCrcMessage});
        EXPECT_EQ(m_dlg.m_pImage, nullptr);
    }
}

TEST_F(LoadUpdateFileTest, SizeLimitIsFourMebibytes) {
    constexpr std::size_t kLimit = 4194304;
    const std::size_t headerSize = 29;

    const auto atLimit = WithRange(0, 1000, kLimit - headerSize);
    ASSERT_EQ(atLimit.size(), kLimit);
    EXPECT_NE(Load(atLimit, "limit.bin"), 0);
    m_dlg.m_pImage.reset();

    auto over = WithRange(0, 1000, kLimit - headerSize + 1);
    ASSERT_EQ(over.size(), kLimit + 1);
    const std::string path = m_dir.Write("over.bin", over);
    m_dlg.m_strFile = path.c_str();
    EXPECT_EQ(m_dlg.LoadUpdateFile(), 0);
    EXPECT_EQ(m_dlg.m_strLoadError.Str(),
              "is 4,194,305 bytes; the largest update file is 4,194,304");
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(m_dlg.m_pImage, nullptr);
    // The file is not held afterwards: another program can take and remove it at once.
    EXPECT_TRUE(OtherProgramCanTake(path));
    EXPECT_TRUE(std::filesystem::remove(path));
}

TEST_F(LoadUpdateFileTest, UnreadableNamesAreRejectedWithTheirReason) {
    // A buffer from an earlier load stays as it was when the file cannot even be opened.
    ASSERT_NE(Load(Valid()), 0);
    const std::uint8_t* held = m_dlg.m_pImage.get();

    struct Case {
        const char* name;
        std::function<std::string()> make; // the name to load; empty when the OS cannot make it
        const char* reason;
    };
    const std::string dir = m_dir.Path();
    const Case cases[] = {
        {"missing file", [&] { return dir + "/missing.bin"; }, "no such file"},
        {"missing folder", [&] { return dir + "/missing/flash.bin"; }, "no such file"},
        // A folder or a FIFO is no update file; neither may hang the loader.
        {"folder", [&] { return dir; }, "is a directory"},
        {"not a regular file", [&] { return MakeNonRegularFile(dir); }, "is not a regular file"},
        // Sparse: the size is what counts, not the bytes on the disk.
        {"5 GB file",
         [&] {
             const std::string path = m_dir.Write("huge.bin", Valid());
             std::filesystem::resize_file(path, 5000000000u);
             return path;
         },
         "is 5,000,000,000 bytes; the largest update file is 4,194,304"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        afxconsole::ClearEvents();
        const std::string path = c.make();
        ASSERT_FALSE(path.empty());
        m_dlg.m_strFile = path.c_str();
        EXPECT_EQ(m_dlg.LoadUpdateFile(), 0);
        EXPECT_EQ(m_dlg.m_strLoadError.Str(), c.reason);
        EXPECT_EQ(m_dlg.m_pImage.get(), held);
        EXPECT_TRUE(MessageBoxes().empty());
    }
}

TEST_F(LoadUpdateFileTest, FileTheUserMayNotReadIsRejected) {
    const std::string path = m_dir.Write("secret.bin", Valid());
    std::filesystem::permissions(path, std::filesystem::perms::none);
    // An administrator (root on CI containers, any user on Windows' own permissions) reads it
    // anyway: nothing to check then.
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        GTEST_SKIP() << "this user reads files without read permission";
    }
    m_dlg.m_strFile = path.c_str();
    EXPECT_EQ(m_dlg.LoadUpdateFile(), 0);
    EXPECT_EQ(m_dlg.m_strLoadError.Str(), "permission denied");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST_F(LoadUpdateFileTest, FileLockedByAnotherProgramIsRejected) {
    const std::string path = m_dir.Write("locked.bin", Valid());
    m_dlg.m_strFile = path.c_str();
    {
        const OtherProgramHold hold(path);
        ASSERT_TRUE(hold.Holds());
        EXPECT_EQ(m_dlg.LoadUpdateFile(), 0);
        EXPECT_EQ(m_dlg.m_strLoadError.Str(), "locked by another program");
        EXPECT_TRUE(MessageBoxes().empty());
    }
    EXPECT_NE(m_dlg.LoadUpdateFile(), 0);
    EXPECT_TRUE(m_dlg.m_strLoadError.IsEmpty());
}

TEST_F(LoadUpdateFileTest, LoadAfterFailureStartsClean) {
    auto bad = Valid();
    bad[5] ^= 1;
    EXPECT_EQ(Load(bad, "bad.bin"), 0);
    EXPECT_EQ(m_dlg.m_pImage, nullptr);
    // The same file again, then another one: no second release of the old buffer.
    EXPECT_EQ(Load(bad, "bad.bin"), 0);
    const auto good = Valid(60, 5000);
    ASSERT_NE(Load(good, "good.bin"), 0);
    EXPECT_EQ(m_dlg.m_nHeaderLast, 60);
    EXPECT_EQ(m_dlg.m_nImageSize, static_cast<std::int32_t>(good.size()));
    // A further load replaces the held buffer.
    ASSERT_NE(Load(Valid(), "other.bin"), 0);
    EXPECT_EQ(m_dlg.m_nHeaderLast, 28);
    EXPECT_EQ((MessageBoxes()), (std::vector<std::string>{kHeadCrcMessage, kHeadCrcMessage}));
}

TEST_F(LoadUpdateFileTest, LoaderNeverWritesTheFile) {
    const auto bytes = Valid();
    const std::string path = m_dir.Write("ro.bin", bytes);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    const auto before = std::filesystem::last_write_time(path);
    m_dlg.m_strFile = path.c_str();
    EXPECT_NE(m_dlg.LoadUpdateFile(), 0);
    EXPECT_EQ(std::filesystem::last_write_time(path), before);
    // Writable again, so that the folder can be removed (Windows keeps read-only files).
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    EXPECT_EQ(ReadFileBytes(path), bytes);
}

} // namespace
