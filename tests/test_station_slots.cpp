// Slots, unit serials and the operator in the station core, on headless channel windows against
// box emulators: a slot follows its socket's link to whatever device it leads to at each open,
// a serial goes to the box on the line or the next one, --require-serial holds the search until
// it is given, and a serial with an earlier ok record points to it.
#include "afxconsole.h"
#include "emulator_process.h"
#include "headless_channel.h"
#include "image_builder.h"
#include "port_link.h"
#include "pty_pair.h"
#include "slot.h"
#include "station_core.h"
#include "temp_dir.h"
#include "update_dlg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using station::CStationCore;
using station::CStationEvent;
using station::EventKind;

constexpr auto kLimit = 90s; // generous: a loaded two-core machine
// Longer than the station's 2 s absence rule, with room for a loaded machine.
constexpr char kSwapMs[] = "4000";

std::vector<json> ReadRecords(const std::string& path) {
    std::vector<json> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        json record = json::parse(line, nullptr, false);
        // The station's own records: lines put there before it are not among them.
        if (record.is_object() && record.contains("tool_version")) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

class StationSlotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ImageRecipe recipe;
        recipe.payload = PatternPayload(12000, 5);
        m_file = m_dir.Write("flash.bin", BuildImage(recipe));
    }

    std::unique_ptr<EmulatorProcess> Boxes(std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "--serve", "--image", m_file, "--swap-ms", kSwapMs, "--progress-interval-ms", "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto box = std::make_unique<EmulatorProcess>(args);
        EXPECT_FALSE(box->PtyPath().empty()) << box->Output();
        return box;
    }

    void Begin(station::CStationSetup setup) {
        CUpdateDlg loader;
        loader.m_strFile = m_file.c_str();
        ASSERT_TRUE(loader.LoadUpdateFile());
        setup.image = loader.ShareLoadedImage();
        setup.file = m_file;
        setup.recordPath = Records();
        m_core = std::make_unique<CStationCore>(setup, MakeHeadlessWindow,
                                                [this](const CStationEvent& e) {
                                                    std::lock_guard<std::mutex> lock(m_mutex);
                                                    m_events.push_back(e);
                                                });
        std::string reason;
        ASSERT_TRUE(m_core->Begin(reason)) << reason;
    }

    // Drives the station until `done` holds; false after the limit.
    bool TickUntil(const std::function<bool(const station::CStationSnapshot&)>& done,
                   std::chrono::steady_clock::duration limit = kLimit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            m_core->Tick();
            if (done(m_core->Snapshot())) {
                return true;
            }
            afxconsole::PumpMessages(20ms);
        }
        return false;
    }

    void End() {
        m_core->Stop();
        EXPECT_TRUE(
            TickUntil([this](const station::CStationSnapshot&) { return m_core->Ended(); }));
        m_core.reset();
    }

    std::vector<CStationEvent> Events(EventKind kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<CStationEvent> of;
        for (const CStationEvent& e : m_events) {
            if (e.kind == kind) {
                of.push_back(e);
            }
        }
        return of;
    }

    std::string Records() const { return m_dir.Path() + "/records.jsonl"; }

    TempDir m_dir;
    std::string m_file;
    std::unique_ptr<CStationCore> m_core;
    std::mutex m_mutex;
    std::vector<CStationEvent> m_events;
};

// The adapter of socket A1 is pulled and comes back as another device: the slot's link leads
// there, and the channel follows it.
TEST_F(StationSlotsTest, SlotFollowsItsSocketAcrossAReplug) {
    auto first = Boxes({"--boxes", "1"});
    const std::string socket = m_dir.Path() + "/pci-0000:00:14.0-usb-0:3:1.0-port0";
    PointLink(socket, first->PtyPath());
    // A plain --port channel beside it keeps its name as given, and no slot.
    const auto plain = Boxes({"--boxes", "1", "--link", m_dir.Path() + "/plain"});
    station::CStationSetup setup;
    setup.ports = {m_dir.Path() + "/plain", socket};
    setup.slotNames = {"", "A1"};
    setup.operatorName = "Ann";
    Begin(setup);

    ASSERT_TRUE(TickUntil([](const station::CStationSnapshot& s) { return s.total.good >= 2; }))
        << m_core->Snapshot().total.Text();
    // Unplugged: the link is gone with the device; it comes back leading to another one. The
    // link goes first: once the device is gone its number is free for any other program's
    // pseudo-terminal, which a link still there would lead the station to.
    std::remove(socket.c_str());
    EXPECT_EQ(first->Wait(30s), 0) << first->Output();
    ASSERT_TRUE(TickUntil([](const station::CStationSnapshot& s) {
        return s.channels[1].view.state == station::ChannelState::PortMissing;
    })) << m_core->Snapshot().channels[1].words;
    // The freed pseudo-terminal is taken, so that the adapter comes back as another one. Its
    // box answers only after the station has seen the line silent for its absence rule: a box
    // that answers at once is taken for the one updated before the line was lost.
    const PtyPair taken;
    auto second = Boxes({"--boxes", "1", "--first-box-after-ms", "9000"});
    ASSERT_NE(second->PtyPath(), first->PtyPath());
    PointLink(socket, second->PtyPath());
    ASSERT_TRUE(TickUntil([](const station::CStationSnapshot& s) { return s.total.good >= 3; }))
        << m_core->Snapshot().total.Text() << "; " << m_core->Snapshot().channels[1].words << "; "
        << second->Output();
    const station::CStationSnapshot s = m_core->Snapshot();
    EXPECT_EQ(s.channels[1].slot, "A1");
    EXPECT_EQ(s.channels[1].port, second->PtyPath());
    // The port as given stays what names the channel.
    EXPECT_EQ(s.channels[1].given, socket);
    EXPECT_EQ(s.channels[0].slot, "");
    EXPECT_EQ(s.channels[0].port, m_dir.Path() + "/plain");
    EXPECT_EQ(s.channels[0].given, m_dir.Path() + "/plain");
    // No name given: the station is its host.
    EXPECT_EQ(s.station, s.host);
    EXPECT_FALSE(s.station.empty());
    EXPECT_EQ(m_core->FindChannel("a1"), 1);
    EXPECT_EQ(m_core->FindChannel(m_dir.Path() + "/plain"), 0);
    EXPECT_EQ(m_core->FindChannel("B1"), -1);
    End();

    std::vector<std::pair<json, json>> slotPorts;
    for (const json& r : ReadRecords(Records())) {
        EXPECT_EQ(r["operator"], "Ann");
        EXPECT_EQ(r["outcome"], "ok");
        EXPECT_TRUE(r["serial"].is_null());
        slotPorts.emplace_back(r["slot"], r["port"]);
    }
    const std::vector<std::pair<json, json>> expected = {
        {json(), m_dir.Path() + "/plain"},
        {"A1", first->PtyPath()},
        {"A1", second->PtyPath()},
    };
    // The two channels' first boxes may end in either order.
    ASSERT_EQ(slotPorts.size(), 3u);
    EXPECT_TRUE(std::is_permutation(slotPorts.begin(), slotPorts.begin() + 2, expected.begin()));
    EXPECT_EQ(slotPorts[2], expected[2]);
    // Every event of the slot's channel carries its name.
    for (const CStationEvent& e : Events(EventKind::BoxRecord)) {
        EXPECT_EQ(e.Json()["slot"], e.channel == 1 ? json("A1") : json());
    }
}

// --require-serial: no box is searched for until its serial is given; a serial that has an ok
// record in the file (or gets one during the shift) points to it.
TEST_F(StationSlotsTest, RequiredSerialsHoldTheSearchAndRepeatsPointToTheirRecord) {
    {
        std::ofstream before(Records());
        before << R"({"id":"earlier-ok","outcome":"ok","serial":"SN1"})"
               << "\n"
               << R"({"id":"earlier-failed","outcome":"version-error","serial":"SN2"})"
               << "\n"
               << "a torn line\n";
    }
    auto boxes = Boxes({"--boxes", "3", "--link", m_dir.Path() + "/a"});
    station::CStationSetup setup;
    setup.ports = {m_dir.Path() + "/a"};
    setup.slotNames = {"A1"};
    setup.requireSerial = true;
    Begin(setup);

    const auto words = [](const char* w) {
        return [w](const station::CStationSnapshot& s) { return s.channels[0].words == w; };
    };
    // The box is on the line, but nothing is searched for while the serial is missing.
    ASSERT_TRUE(TickUntil(words("scan serial")));
    EXPECT_FALSE(TickUntil(
        [](const station::CStationSnapshot& s) {
            return s.channels[0].view.state != station::ChannelState::Waiting;
        },
        3s))
        << m_core->Snapshot().channels[0].words;
    EXPECT_TRUE(Events(EventKind::BoxArrived).empty());

    std::string error;
    EXPECT_EQ(m_core->SetSerial("B7", "SN1", &error), station::SerialResult::NoSuchChannel);
    EXPECT_EQ(m_core->SetSerial(0, " SN1", &error), station::SerialResult::Invalid);
    EXPECT_FALSE(error.empty());
    const std::vector<std::string> serials = {"SN1", "SN2", "SN2"};
    for (std::size_t box = 0; box < serials.size(); ++box) {
        SCOPED_TRACE(box);
        ASSERT_TRUE(TickUntil(words("scan serial"))) << m_core->Snapshot().channels[0].words;
        ASSERT_EQ(m_core->SetSerial("a1", serials[box]), station::SerialResult::Taken);
        ASSERT_TRUE(TickUntil([box](const station::CStationSnapshot& s) {
            return s.total.boxes > static_cast<int>(box);
        })) << m_core->Snapshot().channels[0].words;
    }
    End();
    EXPECT_EQ(boxes->Wait(30s), 0) << boxes->Output();

    const std::vector<json> records = ReadRecords(Records());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["serial"], "SN1");
    EXPECT_EQ(records[0]["repeat_of"], "earlier-ok");
    EXPECT_EQ(records[1]["serial"], "SN2");
    EXPECT_TRUE(records[1]["repeat_of"].is_null()) << "a failed record is no earlier update";
    EXPECT_EQ(records[2]["serial"], "SN2");
    EXPECT_EQ(records[2]["repeat_of"], records[1]["id"]);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i]["slot"], "A1");
        EXPECT_TRUE(records[i]["operator"].is_null());
    }
    // Each serial was told with its earlier record.
    const std::vector<CStationEvent> told = Events(EventKind::Serial);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0].Json()["repeat_of"], "earlier-ok");
    EXPECT_EQ(told[0].Json()["slot"], "A1");
    EXPECT_TRUE(told[1].Json()["repeat_of"].is_null());
    EXPECT_EQ(told[2].Json()["repeat_of"], records[1]["id"]);
}

// Without --require-serial a serial given while a box is updated is that box's; one more goes
// to the next box.
TEST_F(StationSlotsTest, SerialGoesToTheBoxOnTheLineElseTheNext) {
    auto boxes = Boxes({"--boxes", "1", "--link", m_dir.Path() + "/a"});
    station::CStationSetup setup;
    setup.ports = {m_dir.Path() + "/a"};
    Begin(setup);
    ASSERT_TRUE(TickUntil([](const station::CStationSnapshot& s) {
        return s.channels[0].view.state == station::ChannelState::Sending ||
               s.channels[0].view.state == station::ChannelState::Flashing;
    }));
    ASSERT_EQ(m_core->SetSerial(0, "SN-ON-LINE"), station::SerialResult::Taken);
    ASSERT_TRUE(TickUntil(
        [](const station::CStationSnapshot& s) {
            return s.channels[0].view.serial == "SN-ON-LINE";
        },
        10s));
    ASSERT_EQ(m_core->SetSerial(0, "SN-NEXT"), station::SerialResult::Taken);
    ASSERT_TRUE(TickUntil([](const station::CStationSnapshot& s) { return s.total.boxes >= 1; }));
    EXPECT_TRUE(TickUntil(
        [](const station::CStationSnapshot& s) { return s.channels[0].view.serial == "SN-NEXT"; },
        5s));
    End();
    const std::vector<json> records = ReadRecords(Records());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["serial"], "SN-ON-LINE");
    EXPECT_TRUE(records[0]["slot"].is_null());
}

// A box that still answers after its update (left on the line, or another one put in before the
// line fell silent) is taken for the box just updated: its row says "remove box" and no update
// starts; a serial other than the last box's (with --require-serial, any) says it is another box,
// and it is updated at once.
struct BoxStays {
    const char* name;
    std::vector<std::string> emulator;
    bool requireSerial;
    bool sameSerialArms; // the last box's serial given again takes the box
};

class StationBoxStaysTest : public StationSlotsTest,
                            public ::testing::WithParamInterface<BoxStays> {};

TEST_P(StationBoxStaysTest, RowSaysRemoveBoxUntilANewSerialTakesTheBox) {
    const BoxStays& p = GetParam();
    std::vector<std::string> args = {"--serve",
                                     "--boxes",
                                     "2",
                                     "--image",
                                     m_file,
                                     "--answer-every-search",
                                     "--progress-interval-ms",
                                     "60",
                                     "--link",
                                     m_dir.Path() + "/a"};
    args.insert(args.end(), p.emulator.begin(), p.emulator.end());
    auto boxes = std::make_unique<EmulatorProcess>(args);
    ASSERT_FALSE(boxes->PtyPath().empty()) << boxes->Output();
    station::CStationSetup setup;
    setup.ports = {m_dir.Path() + "/a"};
    setup.slotNames = {"A1"};
    setup.requireSerial = p.requireSerial;
    Begin(setup);
    // The first box's serial: for the box to come (its search may be held for it).
    ASSERT_EQ(m_core->SetSerial("A1", "SN-1"), station::SerialResult::Taken);

    const auto removeBox = [](const station::CStationSnapshot& s) {
        return s.channels[0].view.state == station::ChannelState::RemoveBox;
    };
    ASSERT_TRUE(TickUntil(removeBox)) << m_core->Snapshot().channels[0].words;
    const station::CStationSnapshot stays = m_core->Snapshot();
    EXPECT_EQ(stays.channels[0].words, "remove box");
    EXPECT_EQ(stays.channels[0].view.result, "OK - remove box") << "the verdict stays in the view";
    EXPECT_EQ(stays.total.boxes, 1);
    bool told = false;
    for (const CStationEvent& e : Events(EventKind::Channel)) {
        told = told || (e.text == "remove box" && e.Json()["slot"] == "A1");
    }
    EXPECT_TRUE(told) << "the row's change is an event";

    // The box on the line keeps answering: it is not taken, however long it stays.
    const auto leavesRemoveBox = [&removeBox](const station::CStationSnapshot& s) {
        return !removeBox(s) || s.total.boxes > 1;
    };
    EXPECT_FALSE(TickUntil(leavesRemoveBox, 4s)) << m_core->Snapshot().channels[0].words;
    if (!p.sameSerialArms) {
        // Scanned again, the box just updated is still that box.
        ASSERT_EQ(m_core->SetSerial("A1", "SN-1"), station::SerialResult::Taken);
        EXPECT_FALSE(TickUntil(leavesRemoveBox, 3s)) << m_core->Snapshot().channels[0].words;
    }
    const std::string next = p.sameSerialArms ? "SN-1" : "SN-2";
    ASSERT_EQ(m_core->SetSerial("A1", next), station::SerialResult::Taken);
    ASSERT_TRUE(TickUntil([](const station::CStationSnapshot& s) { return s.total.boxes >= 2; }))
        << m_core->Snapshot().channels[0].words;
    End();
    EXPECT_EQ(boxes->Wait(30s), 0) << boxes->Output();

    const std::vector<json> records = ReadRecords(Records());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["serial"], "SN-1");
    EXPECT_EQ(records[1]["serial"], next);
    for (const json& r : records) {
        EXPECT_EQ(r["outcome"], "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(
    BoxStays, StationBoxStaysTest,
    ::testing::Values(BoxStays{"LeftOnTheLine", {}, false, false},
                      BoxStays{"SwappedInTooSoon", {"--swap-ms", "500"}, false, false},
                      BoxStays{"LeftOnTheLineSerialRequired", {}, true, true},
                      BoxStays{"SwappedInTooSoonSerialRequired", {"--swap-ms", "500"}, true, true}),
    [](const ::testing::TestParamInfo<BoxStays>& c) { return std::string(c.param.name); });

TEST(SlotTest, SlotArgumentsAndSerials) {
    struct Case {
        const char* text;
        bool ok;
        const char* name;
        const char* port;
    };
    const Case cases[] = {
        {"A1=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", true, "A1",
         "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
        {"line_2-b=COM7", true, "line_2-b", "COM7"},
        {"A1=/dev/a=b", true, "A1", "/dev/a=b"},
        {"A1", false, "", ""},
        {"=/dev/ttyUSB0", false, "", ""},
        {"A 1=/dev/ttyUSB0", false, "", ""},
        {"A1/x=/dev/ttyUSB0", false, "", ""},
        {"A1=", false, "", ""},
        {"A1=--once", false, "", ""},
        {"A1=/dev/ttyUSB0,/dev/ttyUSB1", false, "", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456=/dev/ttyUSB0", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        station::CSlot slot;
        std::string error;
        ASSERT_EQ(station::ParseSlot(c.text, slot, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(slot.name, c.name);
            EXPECT_EQ(slot.port, c.port);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    EXPECT_TRUE(station::SameSlotName("a1", "A1"));
    EXPECT_FALSE(station::SameSlotName("A1", "A10"));

    std::string error;
    EXPECT_TRUE(station::ValidSerial("SN-4711/B", error));
    EXPECT_FALSE(station::ValidSerial("", error));
    EXPECT_FALSE(station::ValidSerial("SN 1 ", error));
    EXPECT_FALSE(station::ValidSerial("SN\x01", error));
    EXPECT_FALSE(station::ValidSerial(std::string(65, '7'), error));
    EXPECT_EQ(station::TrimSerial(" SN1\r\n"), "SN1");
}

// What a serial and a name in a record may hold. Control characters would rewrite the lines
// of a terminal or a log that shows them: neither takes one. A serial is printable ASCII
// without spaces at its ends; a name may hold any other character, letters with accents too.
TEST(SlotTest, SerialsAndNamesRefuseControlCharacters) {
    struct Case {
        const char* name;
        std::string text;
        bool serial;
        bool recordName;
    };
    const Case cases[] = {
        {"plain", "SN-4711/B", true, true},
        {"a space inside", "Ann Lee", true, true},
        {"a space at the end", "Ann ", false, true},
        {"an accented letter (UTF-8)", "J\xC3\xB6rg", false, true},
        {"an escape sequence", "SN\x1B[2J", false, false},
        {"a line feed", "SN1\nSN2", false, false},
        {"a carriage return", "SN1\rSN2", false, false},
        {"a tab", "SN1\tSN2", false, false},
        {"a NUL", std::string("SN1\0SN2", 7), false, false},
        {"DEL", "SN\x7F", false, false},
        {"C1 CSI as UTF-8",
         "SN\xC2\x9B"
         "2J",
         false, false},
        {"C1 NEL as UTF-8", "SN\xC2\x85", false, false},
        {"a no-break space (not a control)", "Ann\xC2\xA0Lee", false, true},
        {"a bell", "SN\a", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(station::ValidSerial(c.text, error), c.serial) << error;
        error.clear();
        EXPECT_EQ(station::ValidRecordName(c.text, "--operator", error), c.recordName);
        if (!c.recordName) {
            EXPECT_EQ(error.rfind("--operator: ", 0), 0u) << error;
            EXPECT_NE(error.find("control character"), std::string::npos) << error;
        }
    }
    // No name at all is no name: the record says null.
    std::string error;
    EXPECT_TRUE(station::ValidRecordName("", "--station-name", error));
}

} // namespace
