// Records: SHA-256 against published vectors, the update file's digest in every record, the
// chain per station against a table of tampering, torn last lines mended by a real station run,
// and --report against a fixture worked out by hand, against files of two stations, two
// firmwares and the earlier release's records, and against a million records.
#include "cli_process.h"
#include "emulator_process.h"
#include "image_builder.h"
#include "measured_run.h"
#include "record_canonical.h"
#include "record_chain.h"
#include "record_fixture.h"
#include "record_reader.h"
#include "run_record.h"
#include "sha256.h"
#include "temp_dir.h"
#include "update_dlg.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

using namespace station;
using namespace std::chrono_literals;
using nlohmann::json;

// One row of the digest table. The input is a std::string and not a C string because one row holds
// NUL bytes, and the digest is compared as text, so it must be written in lower-case hex as the
// hasher gives it.
struct Sha256Case {
    const char* name;
    std::string input;
    std::size_t piece; // fed in pieces this big; 0: in one call
    const char* digest;
};

// FIPS 180-2's examples, a million 'a' in odd pieces, and bytes that are not text.
std::vector<Sha256Case> Sha256Cases() {
    // The 256 byte values are appended one by one because the first is NUL: a string built from a
    // char pointer would end there and the row would hash nothing. The row proves that bytes from
    // 0x80 upward are hashed as they are, whatever the sign of char.
    std::string binary;
    for (int i = 0; i < 256; ++i) {
        binary += static_cast<char>(i);
    }
    // The 56-character input needs two blocks, because the padding byte and the eight length bytes
    // no longer fit behind it in 64. The piece sizes are chosen off the block grid: 4093 does not
    // divide 1000000, so the pieces straddle block ends and the last one has 1308 bytes, and 7
    // splits 256 bytes into 36 pieces and a rest of 4.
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

// Rows with piece 0 go through the one-call function, the others through a hasher fed bit by bit.
// The same text stands in the table both ways, so a fault in the buffering between two Update
// calls shows as a difference between two rows with one digest.
TEST(Sha256, DigestsMatchPublishedVectorsInOneCallAndInPieces) {
    for (const Sha256Case& c : Sha256Cases()) {
        SCOPED_TRACE(c.name);
        if (c.piece == 0) {
            EXPECT_EQ(Sha256Hex(c.input), c.digest);
            continue;
        }
        CSha256 hasher;
        // The step is the piece size, and the last piece is cut to what is left: with 256 bytes in
        // pieces of 7, the last call starts at 252 and passes 4 bytes. An empty input would run no
        // Update at all, which is why the empty row is hashed in one call.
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
    // The expected digest is taken over the built image in memory, and the same bytes are written
    // to disk, so the two ways FileFacts can get at them, from held bytes and from the path, are
    // measured against one value.
    ImageRecipe recipe;
    recipe.payload = PatternPayload(70000, 3);
    const std::vector<std::uint8_t> bytes = BuildImage(recipe);
    const std::string path = dir.Write("fw.bin", bytes);
    const std::string expected = Sha256Hex(bytes.data(), bytes.size());

    CLoadedImage held;
    // The size counts the file's bytes and not the four behind them. A digest taken over the whole
    // buffer would include the filler and differ from the expected one, so the first check below
    // fails if FileFacts goes by the allocation and not by nSize.
    held.nSize = static_cast<std::int32_t>(bytes.size());
    // As the loader holds it: the file and four filler bytes, which are not the file's.
    std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[bytes.size() + 4]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    std::fill(copy.get() + bytes.size(), copy.get() + bytes.size() + 4, std::uint8_t{0xFF});
    held.pBytes = copy;
    // The path names no existing file, so a right digest can only come from the held bytes. If
    // FileFacts went to the disk although the image is in memory, this check would fail.
    EXPECT_EQ(FileFacts(held, "/nowhere/fw.bin").sha256, expected);

    // This image has a size but no bytes, so the digest has to come from reading the path. When
    // that file is missing too, the digest is an empty text and no error is thrown; callers can
    // tell by it that the file could not be hashed.
    CLoadedImage described;
    described.nSize = held.nSize;
    EXPECT_EQ(FileFacts(described, path).sha256, expected);
    EXPECT_EQ(FileFacts(described, dir.Path() + "/missing.bin").sha256, "");
}

// ---- The chain ----

// The chain is SHA-256 over the previous chain's hex digits and the record's canonical text:
// written out here by hand, so that the writer and the verifier cannot drift together.
TEST(RecordChain, IsTheHashOfThePreviousChainAndTheSortedCompactRecord) {
    // The input has its keys out of order, also inside phase_s, and already carries a chain. The
    // canonical text sorts both levels, drops the chain, since a hash cannot cover itself, keeps
    // the null slot and leaves the umlauts as plain UTF-8 without escapes.
    const json record = json::parse(R"({"outcome":"ok","chain":"x","attempts":2,
        "phase_s":{"stream":12.5,"flash":3.25},"station":"pc7","slot":null,"message":"Grüße"})");
    const std::string canonical = R"({"attempts":2,"message":"Grüße","outcome":"ok",)"
                                  R"("phase_s":{"flash":3.25,"stream":12.5},"slot":null,)"
                                  R"("station":"pc7"})";
    EXPECT_EQ(CanonicalRecord(record), canonical);
    // A station's first record has no predecessor. Its previous chain is the empty text, so its
    // chain is the plain hash of its canonical text, with no special marker hashed in front.
    EXPECT_EQ(ChainOf("", canonical), Sha256Hex(canonical));
    const std::string previous(64, 'a');
    EXPECT_EQ(ChainOf(previous, canonical), Sha256Hex(previous + canonical));
    // The line in the file parses back to the same canonical text.
    EXPECT_EQ(CanonicalRecord(json::parse(RecordLine(record))), canonical);
}

// The check of record files writes each line's canonical text straight from the line; the
// document's dump (CanonicalRecord) is what the station chained, so every line must give the same
// bytes and the same reading both ways. `direct`: the straight route must take the line itself
// (not hand it to the document).
struct CanonicalCase {
    const char* name;
    std::string line;
    bool direct;
};

// Builds the table both readings are held against. A new kind of line belongs here with its direct
// flag; the flag says which route must be able to take the line, not whether the line is a record.
// A line without an id, for example, is direct and still no record.
std::vector<CanonicalCase> CanonicalCases() {
    // A piece of a record with chain, key id and signature, ending in a comma so that it can be
    // put in front of a further member. The seal rows then differ in their seq alone: the largest
    // 64-bit number, zero, minus zero, a fraction, one too big, and a text.
    const std::string sealed = R"("chain":"c1","key_id":"0123456789ABCDEF","sig":"s1",)";
    // An object whose member nests 1100 arrays. It is valid JSON with id, outcome and chain, so
    // the document reads it as a chained record; the row shows that the reader falls back to the
    // document at this depth and does not drop the line.
    std::string deep = R"({"id":1,"outcome":"ok","chain":"c","deep":)";
    for (int i = 0; i < 1100; ++i) {
        deep += "[";
    }
    for (int i = 0; i < 1100; ++i) {
        deep += "]";
    }
    deep += "}";
    // Rows with direct false are of two sorts. Some are records the document can read but the
    // straight route may hand over, such as a number of 24 digits, or 18446744073709551616 as seq,
    // one more than 64 bits hold. The others are no JSON object at all, such as prose, a cut line,
    // a bad escape or a byte order mark, and must come out as no record from both readings.
    return {
        {"station_line",
         R"({"attempts":1,)" + sealed + R"("id":"a","outcome":"ok",)" +
             R"("phase_s":{"digest":0.5,"flash":4.5,"search":1.25,"stream":30.5},)" +
             R"("port_stable":null,"seq":7,"station":"pc7"})",
         true},
        {"keys_out_of_order",
         R"({"station":"pc7","outcome":"ok","id":"b","chain":"c","b":1,"a":2,"B":3,"":4})", true},
        {"nested_phases_out_of_order",
         R"({"id":"c","outcome":"ok","chain":"c","phase_s":{"stream":12.5,"flash":3.25,)"
         R"("search":null,"digest":{"y":1,"x":[2,{"q":1,"p":0}]}}})",
         true},
        {"non_ascii_keys_sort_bytewise",
         "{\"id\":1,\"outcome\":\"ok\",\"chain\":\"c\",\"z\":1,\"\xc3\xa9\":2,\"Z\":3,\"a\":4}",
         true},
        {"unicode_escapes_decoded",
         R"({"id":1,"outcome":"ok","chain":"c","message":"Gr\u00fc\u00dfe \ud83d\ude00",)"
         "\"raw\":\"Gr\xc3\xbc\xc3\x9f"
         "e\",\"m\\u0065ssage\":\"key escaped\"}",
         true},
        {"control_characters_and_escapes",
         R"({"id":1,"outcome":"ok","chain":"c","m":"\u0001\b\f\n\r\t\"\\\/\u007f\u001F",)"
         R"("n":"\u0000","k\"ey":"q"})",
         true},
        {"numbers",
         R"({"id":1,"outcome":"ok","chain":"c","a":1.0,"b":1e3,"c":1E3,"d":-0,"e":-0.0,)"
         R"("f":0.1,"g":1e-7,"i":18446744073709551615,)"
         R"("j":-9223372036854775808,"l":1.7976931348623157e308,)"
         R"("m":5e-324,"n":1e-400,"o":0.30000000000000004,"p":0.00047000000000000004,)"
         R"("q":1e16,"r":1e15,"s":-1e-400,"t":12.50,"u":2.5e+2,"v":0,"w":-12})",
         true},
        {"numbers_the_document_reads",
         R"({"id":1,"outcome":"ok","chain":"c","h":123456789012345678901234,)"
         R"("k":-9223372036854775809,"x":0.184467440737095516165,"y":1234567890.123456789,)"
         R"("z":100000000000000000000.0})",
         false},
        {"nulls_booleans_arrays_empties",
         R"({"id":null,"outcome":null,"chain":"c","a":[1,[2,{"b":1,"a":2}],"x",null,true],)"
         R"("b":false,"c":{},"d":[],"e":[[]]})",
         true},
        {"repeated_keys_keep_the_last",
         R"({"id":1,"outcome":"ok","chain":"a","chain":"b","station":"x","station":"y","z":1,)"
         R"("z":{"b":1,"b":2},"sig":"s","sig":"t","key_id":"k","seq":3,"seq":4})",
         true},
        {"station_repeated_as_a_number",
         R"({"id":1,"outcome":"ok","chain":"c","station":"x","station":2})", true},
        {"whitespace_around_everything",
         " \t{ \"id\" : 1 ,\"outcome\":\"ok\" , \"chain\" :\"c\",\"a\" : [ 1 , 2 ] , "
         "\"b\" : { \"y\" : 1.5 , \"x\" : null } }\t \r",
         true},
        {"seal_whole", R"({"id":1,"outcome":"ok",)" + sealed + R"("seq":18446744073709551615})",
         true},
        {"seal_seq_zero", R"({"id":1,"outcome":"ok",)" + sealed + R"("seq":0})", true},
        {"seal_seq_minus_zero", R"({"id":1,"outcome":"ok",)" + sealed + R"("seq":-0})", true},
        {"seal_seq_fraction", R"({"id":1,"outcome":"ok",)" + sealed + R"("seq":1.0})", true},
        {"seal_seq_too_big",
         R"({"id":1,"outcome":"ok",)" + sealed + R"("seq":18446744073709551616})", false},
        {"seal_seq_text", R"({"id":1,"outcome":"ok",)" + sealed + R"("seq":"5"})", true},
        {"seal_without_sig", R"({"id":1,"outcome":"ok","chain":"c","key_id":"k","seq":5})", true},
        {"seal_key_id_number",
         R"({"id":1,"outcome":"ok","chain":"c","key_id":5,"sig":"s","seq":5})", true},
        {"seal_sig_only", R"({"id":1,"outcome":"ok","chain":"c","sig":"s"})", true},
        {"chain_not_text", R"({"id":1,"outcome":"ok","chain":5})", true},
        {"chain_repeated_last_not_text", R"({"id":1,"outcome":"ok","chain":"c","chain":null})",
         true},
        {"no_chain", R"({"id":1,"outcome":"ok","station":"pc7"})", true},
        {"no_id", R"({"outcome":"ok","chain":"c"})", true},
        {"no_outcome", R"({"id":1,"chain":"c"})", true},
        {"array_line", R"([{"id":1,"outcome":"ok","chain":"c"}])", false},
        {"scalar_line", "42", false},
        {"empty_line", "", false},
        {"prose", "station pc7 started", false},
        {"trailing_text", R"({"id":1,"outcome":"ok","chain":"c"} x)", false},
        {"two_objects", R"({"id":1,"outcome":"ok","chain":"c"}{"id":2})", false},
        {"cut_short", R"({"id":1,"outcome":"ok","chain":"c","a":[1,2)", false},
        {"lone_surrogate", R"({"id":1,"outcome":"ok","chain":"c","m":"\ud800"})", false},
        {"bad_escape", R"({"id":1,"outcome":"ok","chain":"c","m":"\x41"})", false},
        {"number_out_of_range", R"({"id":1,"outcome":"ok","chain":"c","n":1e400})", false},
        {"number_leading_zero", R"({"id":1,"outcome":"ok","chain":"c","n":012})", false},
        {"number_bare_point", R"({"id":1,"outcome":"ok","chain":"c","n":1.})", false},
        {"invalid_utf8", "{\"id\":1,\"outcome\":\"ok\",\"chain\":\"c\",\"m\":\"\xff\"}", false},
        {"raw_control_character", "{\"id\":1,\"outcome\":\"ok\",\"chain\":\"c\",\"m\":\"a\x01\"}",
         false},
        {"byte_order_mark", "\xef\xbb\xbf{\"id\":1,\"outcome\":\"ok\",\"chain\":\"c\"}", false},
        {"deeper_than_the_fast_parser_goes", deep, false},
    };
}

// The reading the check made of a line before it had the straight route: a document of it.
records::CParsedLine DocumentReading(std::uint64_t number, const std::string& line) {
    // Serves as the reference for both parsers: it goes through a full JSON document and picks the
    // fields out of it. It is slow but plain, and a change in what counts as a record has to be
    // made here as well as in the parser, or the comparisons fail.
    records::CParsedLine parsed;
    parsed.number = number;
    // Parsing with exceptions off turns bad JSON into a discarded value, which is not an object.
    // So broken lines, arrays and numbers leave by the same return as objects without id or
    // outcome, with the kind still at its default and just the line number filled in.
    const json record = json::parse(line, nullptr, false);
    if (!record.is_object() || !record.contains("id") || !record.contains("outcome")) {
        return parsed;
    }
    // A record without a textual chain returns before its station is read. An unchained line
    // therefore has an empty station, canonical text and seal in both readings, and
    // ExpectSameReading holds the parser to that.
    if (!record.contains("chain") || !record["chain"].is_string()) {
        parsed.kind = records::CParsedLine::Kind::Unchained;
        return parsed;
    }
    parsed.kind = records::CParsedLine::Kind::Chained;
    // A station that is not text counts as no station. For a line with "station":"x" followed by
    // "station":2 the document keeps the last value, a number, so the station stays empty and the
    // earlier "x" must not shine through in the parser either.
    if (record.contains("station") && record["station"].is_string()) {
        parsed.station = record["station"].get<std::string>();
    }
    parsed.chain = record["chain"].get<std::string>();
    parsed.canonical = CanonicalRecord(record);
    // ReadSeal gives back whether the record is sealed, fills the seal and reports damage through
    // the last argument. All three results go into the parsed line, because the comparison checks
    // sealed and damaged apart from each other.
    parsed.sealed = records::ReadSeal(record, parsed.seal, &parsed.damaged);
    return parsed;
}

// Compares field by field so that a failure names the field that differs. The kind is cast to int
// so that it prints as a number. A field added to the parsed line must be added here too;
// otherwise a difference in it goes unnoticed in the table test, the station test and the random
// edits.
void ExpectSameReading(const records::CParsedLine& got, const records::CParsedLine& want) {
    EXPECT_EQ(got.number, want.number);
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind));
    EXPECT_EQ(got.station, want.station);
    EXPECT_EQ(got.chain, want.chain);
    EXPECT_EQ(got.canonical, want.canonical);
    EXPECT_EQ(got.sealed, want.sealed);
    EXPECT_EQ(got.damaged, want.damaged);
    EXPECT_EQ(got.seal.keyId, want.seal.keyId);
    EXPECT_EQ(got.seal.seq, want.seal.seq);
    EXPECT_EQ(got.seal.chain, want.seal.chain);
    EXPECT_EQ(got.seal.sig, want.seal.sig);
}

// One parser reads the whole table in a row, as it does with the lines of a file, so text or a
// seal left over from one line would show up in the next one's reading. Parse has to match the
// document for each row; ParseDirect is asked only where the row demands it.
TEST(RecordCanonical, LineGivesTheDocumentsTextAndReadingByteForByte) {
    records::CCanonicalParser parser;
    std::uint64_t number = 0;
    for (const CanonicalCase& c : CanonicalCases()) {
        SCOPED_TRACE(c.name);
        ++number;
        const records::CParsedLine want = DocumentReading(number, c.line);
        ExpectSameReading(parser.Parse(number, c.line), want);
        // Rows with direct false are not checked for refusal: the straight route may learn to take
        // more lines without breaking the test, as long as Parse still gives the document's
        // reading. The assertion comes first because a refused line leaves nothing worth
        // comparing.
        if (c.direct) {
            records::CParsedLine direct;
            ASSERT_TRUE(parser.ParseDirect(number, c.line, direct));
            ExpectSameReading(direct, want);
        }
    }
    // The table holds records of every kind, so that a reading that drops one shows.
    int kinds[3] = {0, 0, 0};
    for (const CanonicalCase& c : CanonicalCases()) {
        ++kinds[static_cast<int>(DocumentReading(0, c.line).kind)];
    }
    EXPECT_GT(kinds[0], 0);
    EXPECT_GT(kinds[1], 0);
    EXPECT_GT(kinds[2], 0);
}

// Nesting deeper than the JSON parser's own limit, in a member of ours, in phase_s and in a member
// that is not ours: the reader takes each line as a document of it does (a record, or not one),
// and never goes past the parser's limit.
TEST(RecordReader, DeepLinesAreReadAsADocumentReadsThem) {
    // Gives so many opening brackets followed by as many closing ones, so the text is balanced and
    // valid at whatever depth is asked. A line made with it can only be refused for its depth, not
    // for its form.
    const auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '[') +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    const std::string head = R"({"id":"a","outcome":"ok",)";
    // The deep value is put where the reader treats it differently: in a text field, inside a
    // phase, in an unknown member and one level below an unknown member. The last line nests 40
    // deep and shows that ordinary nesting in an unknown member is passed over without harm.
    const std::vector<std::string> lines = {
        head + R"("message":)" + nested(1100) + "}",
        head + R"("phase_s":{"flash":)" + nested(1100) + "}}",
        head + R"("extra":)" + nested(1100) + "}",
        head + R"("extra":{"a":)" + nested(2000) + "}}",
        head + R"("extra":)" + nested(40) + "}",
    };
    records::CLineParser parser;
    records::CLineFields fields;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 60));
        const json document = json::parse(line, nullptr, false);
        // What is expected comes from the document and not from a constant, so the test says that
        // the reader agrees with it and not which depth is allowed. Where the line is an object,
        // the id in front of the deep member must still be readable after the parser has dealt
        // with the depth.
        EXPECT_EQ(parser.Parse(line, fields), document.is_object());
        EXPECT_EQ(fields.IsObject(), document.is_object());
        if (fields.IsObject()) {
            EXPECT_EQ(fields.Text(records::Field::Id), "a");
        }
    }
}

// Runs the console front end to its end; its output (standard output and error together).
struct CRun {
    int exitCode = -1;
    std::string output;
};
// Puts the program's path in front of the arguments, waits for its end and then takes the output,
// so the text is that of the finished run. Standard error is mixed in, which is why tests that
// need clean rows use MeasureRun. Runs with an emulated box pass a longer limit than the default
// minute.
CRun Cli(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    args.insert(args.begin(), STB_CLI_PATH);
    CliProcess cli(args);
    CRun run;
    run.exitCode = cli.Wait(limit);
    run.output = cli.Output();
    return run;
}

// A record as a station writes it, with every field a record has.
json StationRecord(const std::string& station, int n) {
    // The number sets minutes, seconds and milliseconds together: 61 gives 07:01:01.061. It also
    // varies the port over four names, the attempts from 1 to 3 and the outcome, where a remainder
    // of 4 by 5 is a version error. Tests that change a record rely on knowing which outcome it
    // has.
    char time[40];
    std::snprintf(time, sizeof time, "2026-12-16T07:%02d:%02d.%03dZ", n / 60 % 60, n % 60, n);
    // The large constant keeps the last group of the id at twelve digits for the numbers used
    // here: 7 gives 100000000007. Two records with the same number share their id even when their
    // stations differ, so a caller that needs distinct ids has to use separate ranges.
    return {{"id", "0194c2a0-0000-7000-8000-" + std::to_string(100000000000 + n)},
            {"tool_version", "1.1.0"},
            {"time_start", time},
            {"time_end", time},
            {"host", "pc7"},
            {"station", station},
            {"port", "/dev/ttyUSB" + std::to_string(n % 4)},
            {"port_stable", nullptr},
            {"file", "/srv/fw/fw.bin"},
            {"file_size", 12029},
            {"file_sha256", std::string(64, 'e')},
            {"header_crc", "0badcafe"},
            {"image_crc", "12345678"},
            {"target_id", "01020304050607"},
            {"outcome", n % 5 == 4 ? "version-error" : "ok"},
            {"message", "Update Successful !!"},
            {"attempts", 1 + n % 3},
            {"stream_bytes", 12004},
            {"phase_s", {{"search", 1.25}, {"digest", 0.5}, {"stream", 10.0 + n}, {"flash", 4.5}}}};
}

// Chains records as a station does: each after its station's previous one.
class CChainWriter {
public:
    // Takes the record by value, chains it and remembers the new chain for the next record of the
    // same station. The order of calls is therefore the order of the chain, and the record must
    // carry its station as text, because the station picks the chain to go on from.
    std::string Line(json record) {
        // A station not seen before gets an empty text from the map, which is the previous chain
        // of a first record. The reference lets the next statement read the old chain and store
        // the new one in the same place.
        std::string& previous = m_last[record["station"].get<std::string>()];
        previous = ChainOf(previous, CanonicalRecord(record));
        record["chain"] = previous;
        return RecordLine(record);
    }
    // A record chained after the given chain, as whoever forges one would do it.
    static std::string LineAfter(const std::string& previous, json record) {
        // Works without the writer's memory: a record made here has a right hash over the given
        // chain, but the writer's next Line still follows the station's old record. That is how a
        // test gets two records claiming the same predecessor, or one appended by another program.
        record["chain"] = ChainOf(previous, CanonicalRecord(record));
        return RecordLine(record);
    }

private:
    // The last chain of each station by its name. Stations are kept apart here, so interleaving
    // them in one file changes neither one's chain.
    std::map<std::string, std::string> m_last;
};

// Nine records of two stations, interleaved: pc7 on lines 1 2 4 5 7 9, pc8 on 3 6 8.
std::vector<std::string> TwoStations() {
    CChainWriter writer;
    std::vector<std::string> lines;
    int pc7 = 0;
    int pc8 = 100;
    for (const char* who : {"pc7", "pc7", "pc8", "pc7", "pc7", "pc8", "pc7", "pc8", "pc7"}) {
        lines.push_back(writer.Line(StationRecord(who, who[2] == '7' ? ++pc7 : ++pc8)));
    }
    return lines;
}

// Records as a station writes them, every field and value it writes, through both routes.
TEST(RecordCanonical, StationRecordsReadTheSameBothWays) {
    records::CCanonicalParser parser;
    CChainWriter writer;
    // Each round changes the number forms in the record: sevenths need many digits, n * 1e-5 and n
    // * 1e17 reach very small and very large values, and even rounds have no flash time at all.
    // The writer's number text and the parser's must agree to the last digit, or the chain
    // computed from the line would differ.
    for (int n = 0; n < 500; ++n) {
        json record = StationRecord(n % 3 == 0 ? "pc8" : "pc7", n);
        // Seconds of every size the clock gives, a message a technician may type, the seal.
        record["phase_s"]["stream"] = n / 7.0;
        record["phase_s"]["search"] = n * 1e-5;
        record["phase_s"]["flash"] = n % 2 == 0 ? json(nullptr) : json(n * 1e17);
        // The message needs escapes for its quotes, its tab and its backslash, and it holds
        // characters outside ASCII. Decoding and writing them again must give the same bytes as
        // the document's dump, since the chain is hashed over these bytes.
        record["message"] = "Gr\u00fc\u00dfe \"box " + std::to_string(n) + "\"\t\\ done";
        record["seq"] = n + 1;
        record["key_id"] = "0123456789ABCDEF";
        record["sig"] = std::string(88, 's');
        const std::string line = writer.Line(record);
        SCOPED_TRACE(line);
        records::CParsedLine direct;
        // A plain station line must be taken by the straight route itself. Had it been handed to
        // the document, the readings would still agree and only the speed would be lost, so the
        // comparison alone could not show it.
        ASSERT_TRUE(parser.ParseDirect(1, line, direct));
        ExpectSameReading(direct, DocumentReading(1, line));
    }
}

// Station lines with random edits in the places JSON cares about (brackets, quotes, escapes,
// digits, signs, exponents, repeated keys): whatever the line becomes, both routes read it alike,
// and most of the lines that are still JSON go the straight route.
TEST(RecordCanonical, EditedLinesReadTheSameBothWays) {
    // The pieces range from single structural characters to whole members. The members repeat keys
    // the reading depends on, such as a second chain or a seq, and some give them another type,
    // such as a sig or an id that is a number; among the rest are a lone surrogate, a number out
    // of range and a byte that is not UTF-8.
    static const char* const kPieces[] = {"{",          "}",
                                          "[",          "]",
                                          "\"",         ",",
                                          ":",          "\\",
                                          "\\\"",       "\\\\",
                                          "\\n",        "\\u00e9",
                                          "\\u0000",    "\\ud83d\\ude00",
                                          "\\ud800",    "0",
                                          "1",          "9",
                                          "-",          "+",
                                          ".",          "e",
                                          "E",          "1e308",
                                          "1e999",      "-0",
                                          "0.1",        "18446744073709551616",
                                          " ",          "null",
                                          "true",       "\xc3\xa9",
                                          "\xff",       "\"chain\":\"x\",",
                                          "\"sig\":1,", "\"seq\":2,",
                                          "\"id\":3,",  "\"station\":\"pc9\","};
    // The seed is fixed and the values are taken with a remainder and not through a distribution,
    // whose results the standard leaves to the library. The same edits are thus made in each run,
    // and a failing line can be had again.
    std::mt19937 random(20261218);
    records::CCanonicalParser parser;
    CChainWriter writer;
    int direct = 0;
    int valid = 0;
    for (int n = 0; n < 20000; ++n) {
        json record = StationRecord(n % 2 == 0 ? "pc7" : "pc8", n);
        record["seq"] = n + 1;
        record["key_id"] = "0123456789ABCDEF";
        record["sig"] = "c2ln";
        std::string line = writer.Line(record);
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may be the end of the line. There an insertion appends, a replacement
            // takes nothing away and so appends as well, and an erasure does nothing; the lengths
            // below are cut to what is left so that none reaches past the end.
            const std::size_t at = random() % (line.size() + 1);
            const std::string piece = kPieces[random() % std::size(kPieces)];
            switch (random() % 3) {
            case 0:
                line.insert(at, piece);
                break;
            case 1:
                // Replaces a single character by the whole piece, so the line can grow or keep its
                // length. An edit may also hit what an earlier edit put in, for instance the
                // middle of a two-byte character, which leaves broken UTF-8 for the readers to
                // agree on.
                line.replace(at, std::min<std::size_t>(1, line.size() - at), piece);
                break;
            default:
                line.erase(at, std::min<std::size_t>(1 + random() % 4, line.size() - at));
                break;
            }
        }
        SCOPED_TRACE(line);
        records::CParsedLine fast;
        // The straight route's answer is counted here and its reading is not compared; the
        // comparison goes through Parse, which has to be right by whichever route it took. The
        // count of lines that are still JSON comes from the document library, independent of our
        // parser.
        direct += parser.ParseDirect(1, line, fast) ? 1 : 0;
        valid += json::accept(line) ? 1 : 0;
        ExpectSameReading(parser.Parse(1, line), DocumentReading(1, line));
        // Stops at the first line the readings disagree on. The trace has already named that line,
        // and going on could repeat the same fault for thousands of others.
        if (HasFailure()) {
            break;
        }
    }
    // Guards the test itself. If too few edited lines were still JSON, the rounds would mostly
    // compare refusals and prove little about values.
    EXPECT_GT(valid, 2000);
    // At least nine tenths of the valid lines must go the straight route: with 5000 valid ones,
    // more than 4500. A parser that hands nearly everything to the document would pass each
    // comparison above and fail here.
    EXPECT_GT(direct, valid * 9 / 10);
}

// Writes each line with its line feed and then, when a tail is given, that tail without one, which
// makes the file end in a torn line. The default tail is a mark for none and is not written. With
// no lines at all the tail is left out too, so an empty list gives an empty file.
std::string WriteLines(const TempDir& dir, const std::string& name,
                       const std::vector<std::string>& lines, const std::string& after = "\n") {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    if (!text.empty() && after != "\n") {
        text += after;
    }
    return dir.Write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Parses the whole line for one member and returns a copy, because the document it comes from ends
// with the statement. A missing member gives null, and a line that is not JSON throws, so it is
// meant for lines known to be records.
json Field(const std::string& line, const char* name) {
    return json::parse(line)[name];
}

// Changes one member and leaves the stored chain as it was. The record stays well formed but its
// content no longer hashes to its chain, which is the simplest form of tampering.
std::string Changed(const std::string& line, const char* field, const json& value) {
    json record = json::parse(line);
    record[field] = value;
    return RecordLine(record);
}

// A station's chain goes on from what the file holds: its own last record, found from the end,
// also when another program of the same name appended since, and from the start again when
// the file was replaced by a shorter one.
TEST(RecordChain, StationFindsItsLastChainInTheFile) {
    TempDir dir;
    const std::string path = dir.Path() + "/records.jsonl";
    // Opens and closes the file in one statement, so the text is on its way to the file before the
    // next Refresh looks at it. The file is opened anew each time, as another program sharing it
    // would do.
    const auto append = [&path](const std::string& text) {
        std::ofstream(path, std::ios::app | std::ios::binary) << text;
    };
    CChainTail tail;
    tail.Reset(path, "pc7");
    EXPECT_EQ(tail.Refresh(), ""); // no file yet: a first record

    const std::vector<std::string> lines = TwoStations();
    for (const std::string& line : lines) {
        append(line + "\n");
    }
    // pc8's records come after pc7's last but one: the last one of pc7 is what counts.
    EXPECT_EQ(tail.Refresh(), Field(lines[8], "chain"));
    // Lines long enough to span several blocks read backward, none of them pc7's.
    CChainWriter other;
    // Four hundred messages of 300 characters put more than 120000 bytes of another station behind
    // pc7's last record. Whoever looks for it from the end has to pass them all and must not take
    // the nearest record for its own.
    for (int n = 0; n < 400; ++n) {
        json record = StationRecord("pc9", n);
        record["message"] = std::string(300, 'x');
        append(other.Line(record) + "\n");
    }
    EXPECT_EQ(tail.Refresh(), Field(lines[8], "chain"));
    // The first tail had already seen the file before these lines came; this one starts with
    // nothing and has to find the record by itself. Both must give the same chain, so what a tail
    // remembers may save work but not change the answer.
    CChainTail fresh;
    fresh.Reset(path, "pc7");
    EXPECT_EQ(fresh.Refresh(), Field(lines[8], "chain"));

    // Another program of the same name appended one: the next record follows it.
    const std::string theirs =
        CChainWriter::LineAfter(Field(lines[8], "chain"), StationRecord("pc7", 50));
    append(theirs + "\n");
    EXPECT_EQ(tail.Refresh(), Field(theirs, "chain"));
    // A torn line at the end is no record.
    append(theirs.substr(0, 100));
    // The appended piece has no line feed and does not count, although it is the start of a line
    // of the same station. The chain stays that of the last whole record, so the next one follows
    // what a verifier can read.
    EXPECT_EQ(tail.Refresh(), Field(theirs, "chain"));

    // Replaced by a shorter file without pc7: a new chain begins.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << lines[2] << "\n";
    // The file now holds one line of pc8. The chain remembered from the longer file must be given
    // up, because a record following it would point to a predecessor that this file does not have.
    EXPECT_EQ(tail.Refresh(), "");
}

// One way of altering the nine lines together with the verdict expected for it. The line number is
// counted in the altered file, from 1, while the change functions use indices from 0. Where the
// chains hold, line, station and problem are left empty and are not looked at.
struct Tampering {
    const char* name;
    std::function<void(std::vector<std::string>&)> change;
    bool holds;
    std::uint64_t line; // the first line named (0: none)
    const char* station;
    const char* problem;
    std::uint64_t records; // lines that are records
    std::uint64_t skipped; // lines that are not
};

// Lets the test framework print a parameter by its name. Without it a failure would show the bytes
// of the struct, which say nothing and can differ between runs.
void PrintTo(const Tampering& t, std::ostream* os) {
    *os << t.name;
}

std::vector<Tampering> Tamperings() {
    using Lines = std::vector<std::string>;
    return {
        {"untouched", [](Lines&) {}, true, 0, "", "", 9, 0},
        {"one_field_changed", [](Lines& l) { l[3] = Changed(l[3], "outcome", "version-error"); },
         false, 4, "pc7", "changed", 9, 0},
        {"a_number_changed", [](Lines& l) { l[5] = Changed(l[5], "attempts", 7); }, false, 6, "pc8",
         "changed", 9, 0},
        {"last_record_changed",
         [](Lines& l) { l[8] = Changed(l[8], "message", "Update Successful !"); }, false, 9, "pc7",
         "broken", 9, 0},
        {"a_line_removed", [](Lines& l) { l.erase(l.begin() + 3); }, false, 4, "pc7", "changed", 8,
         0},
        {"the_first_line_removed", [](Lines& l) { l.erase(l.begin()); }, false, 1, "pc7", "changed",
         8, 0},
        {"a_copy_inserted",
         [](Lines& l) {
             l.insert(l.begin() + 5, Changed(l[3], "id", "0194c2a0-0000-7000-8000-999999999999"));
         },
         false, 6, "pc7", "inserted", 10, 0},
        {"a_forged_record_chained_in",
         [](Lines& l) {
             json forged = json::parse(l[4]);
             forged.erase("chain");
             forged["id"] = "0194c2a0-0000-7000-8000-999999999999";
             l.insert(l.begin() + 5, CChainWriter::LineAfter(Field(l[4], "chain"), forged));
         },
         false, 6, "pc7", "inserted", 10, 0},
        {"two_lines_swapped", [](Lines& l) { std::swap(l[3], l[4]); }, false, 4, "pc7",
         "out-of-order", 9, 0},
        {"other_station_interleaved_elsewhere",
         [](Lines& l) {
             // pc8's lines moved to the front: each station's order is unchanged.
             std::stable_partition(l.begin(), l.end(), [](const std::string& line) {
                 // The partition keeps the order within both groups, so pc8's three lines come
                 // first and pc7's six after them. Since a chain runs per station and not per
                 // file, the verdict must be that nothing is wrong.
                 return Field(line, "station") == "pc8";
             });
         },
         true, 0, "", "", 9, 0},
        {"foreign_lines",
         [](Lines& l) {
             // Three lines that are no records: prose, an object without id and outcome, and an
             // empty line. The second index counts the line already inserted before it. They are
             // counted as skipped, and the chains run on across them.
             l.insert(l.begin() + 2, "Tue Dec 16 07:40:01 station restarted");
             l.insert(l.begin() + 6, R"({"note":"not a record"})");
             l.push_back("");
         },
         true, 0, "", "", 9, 3},
    };
}

class RecordTamperingTest : public ::testing::TestWithParam<Tampering> {};

// Checks the same file twice, as text for people and as JSON, because both must give the same
// verdict and exit code: 0 when the chains hold and 1 when they do not.
TEST_P(RecordTamperingTest, VerdictAndFirstLineNamed) {
    const Tampering& t = GetParam();
    TempDir dir;
    std::vector<std::string> lines = TwoStations();
    t.change(lines);
    const std::string path = WriteLines(dir, "records.jsonl", lines);

    const CRun text = Cli({"--verify-records", path});
    EXPECT_EQ(text.exitCode, t.holds ? 0 : 1) << text.output;
    const CRun run = Cli({"--verify-records", path, "--json"});
    EXPECT_EQ(run.exitCode, t.holds ? 0 : 1) << run.output;
    // Parses without exceptions so that output that is no JSON ends in the assertion, which prints
    // it, and not in an exception that hides what the program said.
    const json result = json::parse(run.output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << run.output;
    const json& file = result["files"][0];
    EXPECT_EQ(result["ok"], t.holds);
    EXPECT_EQ(file["skipped"], t.skipped);
    EXPECT_EQ(file["records"], t.records);
    if (t.holds) {
        EXPECT_TRUE(file["problems"].empty()) << run.output;
        // Unsigned chains can be recomputed by anyone: never said to hold.
        EXPECT_NE(text.output.find("the chains are unbroken, but only the chains were checked"),
                  std::string::npos)
            << text.output;
        return;
    }
    ASSERT_FALSE(file["problems"].empty()) << run.output;
    const json& first = file["problems"][0];
    EXPECT_EQ(first["line"], t.line) << run.output;
    EXPECT_EQ(first["station"], t.station) << run.output;
    EXPECT_EQ(first["problem"], t.problem) << run.output;
    // One change is one problem: the records after it are not blamed for it.
    EXPECT_EQ(file["problems"].size(), 1u) << run.output;
    // Plain text names it as file:line.
    const std::string named = path + ":" + std::to_string(t.line) + ": station " + t.station;
    EXPECT_NE(text.output.find(named), std::string::npos) << text.output;
}

INSTANTIATE_TEST_SUITE_P(Table, RecordTamperingTest, ::testing::ValuesIn(Tamperings()),
                         [](const ::testing::TestParamInfo<Tampering>& param) {
                             // The row's name becomes part of the test's name. The framework
                             // accepts letters, digits and underscores there and needs the names
                             // to be distinct, so a new row's name has to keep to that.
                             return std::string(param.param.name);
                         });

TEST(RecordVerify, TornLastLineIsReportedAndUnreadableFilesFail) {
    TempDir dir;
    const std::vector<std::string> lines = TwoStations();
    const std::string torn = lines[8].substr(0, 57);
    const std::string path = WriteLines(dir, "torn.jsonl", {lines.begin(), lines.end() - 1}, torn);
    const CRun run = Cli({"--verify-records", path, "--json"});
    // A record lost to a power cut is no forgery: the chains before it hold.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const json result = json::parse(run.output);
    EXPECT_EQ(result["files"][0]["torn_last_line"]["line"], 9);
    EXPECT_EQ(result["files"][0]["torn_last_line"]["bytes"], 57);
    EXPECT_EQ(result["files"][0]["records"], 8);
    const CRun text = Cli({"--verify-records", path});
    EXPECT_NE(text.output.find(path + ":9: the last line is torn"), std::string::npos)
        << text.output;

    // A readable file beside a missing one still ends in failure. A file that could not be checked
    // must not be covered by the good result of another.
    const CRun missing = Cli({"--verify-records", path, dir.Path() + "/missing.jsonl"});
    EXPECT_EQ(missing.exitCode, 1) << missing.output;
    EXPECT_NE(missing.output.find("missing.jsonl: cannot be read"), std::string::npos)
        << missing.output;
}

// Reading records takes no port, no update file and no station option, and the report's own
// options go with --report only: each slip is a usage error that says what is wrong.
TEST(RecordOptions, SlipsAreUsageErrors) {
    TempDir dir;
    const std::string path = WriteLines(dir, "records.jsonl", TwoStations());
    struct Slip {
        std::vector<std::string> args;
        const char* says;
    };
    // Each row has one mistake and a part of the message expected for it. The times cover a month
    // 13, an offset of 25 hours and an offset on a date without a time. The option --station has
    // two meanings: with --report it takes a name, while a station run uses it bare, so a missing,
    // empty or swallowed name has to be caught.
    const Slip slips[] = {
        {{"--verify-records", path, "--by", "day"}, "are --report options"},
        {{"--verify-records", path, "--report", path}, "exclude each other"},
        {{"--report", path, "--csv", "--json"}, "--csv and --json exclude each other"},
        {{"--report", path, "--port", "COM1"}, "read record files only"},
        {{"--report", path, "--record", path}, "read record files only"},
        {{"--verify-records", path, "--station-name", "pc7"}, "read record files only"},
        {{"--report", path, "--by", "week"}, "--by"},
        {{"--report", path, "--until", "2026-13-01"}, "--until needs a time"},
        {{"--report", path, "--since", "2026-12-16T08:00+25:00"}, "--since needs a time"},
        {{"--report", path, "--until", "2026-12-16+01:00"}, "--until needs a time"},
        {{"--report", path, "--station", ""}, "--station needs a station's name"},
        {{"--report", path, "--station"}, "--station"},
        {{"--station", "--report", path}, "--station takes a station's name"},
        {{"--since", "2026-12-16", "--port", "COM1", "f.bin"}, "are --report options"},
        {{"--station-name", "pc7", "--port", "COM1", "f.bin"}, "is a station option"},
    };
    for (const Slip& slip : slips) {
        // The trace shows the first and third argument, as the second is often just the path. A
        // new row therefore needs at least three arguments.
        SCOPED_TRACE(slip.args[0] + " " + slip.args[2]);
        const CRun run = Cli(slip.args);
        EXPECT_EQ(run.exitCode, 64) << run.output;
        EXPECT_NE(run.output.find(slip.says), std::string::npos) << run.output;
    }
}

// A record file holds serials and operators' names: created for its user and group only,
// whatever the umask leaves (and narrower when the umask says so). The file is made at the
// start, before the port is tried.
TEST(RecordFile, IsCreatedForItsUserAndGroupOnly) {
    TempDir dir;
    const std::string file = dir.Write("flash.bin", std::vector<std::uint8_t>(64, 0xFF));
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // The mode is 0640 less the bits of the umask: 0077 leaves 0600, while 0022 and 0002 take
    // nothing more away. The row with umask 0 matters most, for there the program alone keeps
    // other users out.
    const Case cases[] = {{0022, 0640}, {0002, 0640}, {0000, 0640}, {0077, 0600}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        // Each case gets a file name of its own, because the mode is set when a file is created; a
        // file left by the case before would keep the mode it had.
        const std::string record = dir.Path() + "/records-" + std::to_string(++n) + ".jsonl";
        // The umask belongs to the whole process and is inherited by the program started next. It
        // is put back straight after the run, before a check can leave the test, so that other
        // files made by the tests are not affected.
        const mode_t saved = ::umask(c.umask);
        const CRun run = Cli({"--port", dir.Path() + "/no-such-port", "--record", record, file});
        ::umask(saved);
        EXPECT_EQ(run.exitCode, 5) << run.output;
        struct stat st {};
        ASSERT_EQ(::stat(record.c_str(), &st), 0) << run.output;
        // The mask takes off the bits for the file's type and keeps the permissions with the
        // set-id and sticky bits, so an extra bit among those would fail the test as well.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

// ---- Records written by a real station ----

class StationRecordsTest : public ::testing::Test {
protected:
    // Builds a real update image and keeps its bytes beside the file, so the digest in the records
    // can be compared with one computed here from the same bytes.
    void SetUp() override {
        ImageRecipe recipe;
        recipe.payload = PatternPayload(12000, 5);
        m_image = BuildImage(recipe);
        m_file = m_dir.Write("flash.bin", m_image);
    }

    // One station run with --once on one box, to its end.
    CRun OneBox(const std::string& name, const std::string& record) {
        // The emulated box is started first, and its link in the temporary folder is the port the
        // station is given. Each call needs another name for the link, while the state folder and
        // the station's name stay the same, so that two calls are two runs of one station.
        const std::string link = m_dir.Path() + "/" + name;
        EmulatorProcess box({"--serve", "--boxes", "1", "--image", m_file, "--link", link,
                             "--progress-interval-ms", "20"});
        // The checks here do not stop the function, since the framework's fatal ones can be used
        // only where nothing is returned. The box's output goes with them, as it tells best why a
        // run failed.
        EXPECT_FALSE(box.PtyPath().empty()) << box.Output();
        CRun run = Cli({"--station", "--port", link, "--once", "--record", record, "--station-name",
                        "line-3", "--state-dir", m_dir.Path() + "/state", m_file},
                       120s);
        // The station's run has ended by now, and the box must end by itself and without an error.
        // This shows that the update was complete from the box's side too, not just by the
        // station's word.
        EXPECT_EQ(box.Wait(30s), 0) << box.Output();
        return run;
    }

    TempDir m_dir;
    std::vector<std::uint8_t> m_image;
    std::string m_file;
};

TEST_F(StationRecordsTest, TornLineIsMendedAndTheStationsChainHoldsAcrossRuns) {
    // Another station's records, then a write cut short by a power cut.
    const std::vector<std::string> earlier = TwoStations();
    // The first 80 characters of pc7's last record are left at the end without a line feed. The
    // station under test has another name, so it has to mend a line that is not its own before it
    // can append.
    const std::string torn = earlier[8].substr(0, 80);
    const std::string record =
        WriteLines(m_dir, "records.jsonl", {earlier.begin(), earlier.end() - 1}, torn);

    const CRun first = OneBox("a", record);
    EXPECT_EQ(first.exitCode, 0) << first.output;
    EXPECT_NE(first.output.find("ended in a torn line"), std::string::npos) << first.output;
    const CRun second = OneBox("b", record);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    // Mended once: the second station found the file whole.
    EXPECT_EQ(second.output.find("torn line"), std::string::npos) << second.output;

    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Eight whole lines, the torn one and two new records. Ten lines would mean that the first new
    // record was written onto the torn piece and lost with it.
    ASSERT_EQ(lines.size(), 11u);
    // The torn part kept as it was, on a line of its own, never glued to the next record.
    EXPECT_EQ(lines[8], torn);
    for (std::size_t i : {9u, 10u}) {
        const json r = json::parse(lines[i], nullptr, false);
        ASSERT_TRUE(r.is_object()) << lines[i];
        EXPECT_EQ(r["station"], "line-3");
        EXPECT_EQ(r["outcome"], "ok");
        EXPECT_EQ(r["file_sha256"], Sha256Hex(m_image.data(), m_image.size()));
        EXPECT_EQ(r["chain"].get<std::string>().size(), 64u);
    }
    // The second run went on from the first one's record, not from a fresh start.
    EXPECT_EQ(Field(lines[10], "chain"),
              ChainOf(Field(lines[9], "chain"), CanonicalRecord(json::parse(lines[10]))));

    const CRun verify = Cli({"--verify-records", record, "--json"});
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    const json file = json::parse(verify.output)["files"][0];
    // pc7 has five records here and not six, because its last one is the torn piece. That piece
    // now ends in a line feed, so it moves from being a torn last line to being a skipped line.
    EXPECT_EQ(file["stations"], (json{{"line-3", 2}, {"pc7", 5}, {"pc8", 3}}));
    EXPECT_EQ(file["skipped"], 1); // the torn part
    EXPECT_TRUE(file["torn_last_line"].is_null());

    // A record of this station changed afterwards is found.
    lines[9] = Changed(lines[9], "outcome", "version-error");
    const std::string changed = WriteLines(m_dir, "changed.jsonl", lines);
    const CRun caught = Cli({"--verify-records", changed});
    EXPECT_EQ(caught.exitCode, 1) << caught.output;
    EXPECT_NE(caught.output.find(changed + ":10: station line-3"), std::string::npos)
        << caught.output;
}

// ---- Reports ----

// Six boxes on two stations, worked out by hand below. Local time is CET (UTC+1): the last two
// boxes end after midnight local time, on the 17th, though still on the 16th in UTC.
constexpr char kZone[] = "CET-1CEST,M3.5.0,M10.5.0/3";
// The records differ where a report has to decide something: r4 repeats r3, r3 has null for the
// phases it did not reach and r5 has zeros, r5 has no slot member while r6 has a null one, and r6
// has no operator. The line of prose is to be counted as skipped.
const char* const kReportFixture[] = {
    R"({"id":"r1","station":"A","slot":"A1","port":"/dev/ttyUSB0","operator":"anna","file":"/fw/v1.bin","outcome":"ok","repeat_of":null,"time_start":"2026-12-16T07:00:00.000Z","time_end":"2026-12-16T07:01:00.000Z","phase_s":{"search":2,"digest":1,"stream":40,"flash":10}})",
    R"({"id":"r2","station":"A","slot":"A2","port":"/dev/ttyUSB1","operator":"anna","file":"/fw/v1.bin","outcome":"ok","repeat_of":null,"time_start":"2026-12-16T07:00:30.000Z","time_end":"2026-12-16T07:02:00.000Z","phase_s":{"search":4,"digest":1,"stream":50,"flash":10}})",
    "station restarted by the night shift",
    R"({"id":"r3","station":"A","slot":"A1","port":"/dev/ttyUSB0","operator":"anna","file":"/fw/v1.bin","outcome":"version-error","repeat_of":null,"time_start":"2026-12-16T07:02:00.000Z","time_end":"2026-12-16T07:02:10.000Z","phase_s":{"search":10,"digest":null,"stream":null,"flash":null}})",
    R"({"id":"r4","station":"A","slot":"A1","port":"/dev/ttyUSB0","operator":"ben","file":"/fw/v1.bin","outcome":"ok","repeat_of":"r3","time_start":"2026-12-16T07:03:00.000Z","time_end":"2026-12-16T07:04:00.000Z","phase_s":{"search":3,"digest":1,"stream":45,"flash":12}})",
    R"({"id":"r5","station":"B","port":"/dev/ttyUSB0","operator":"ben","file":"/fw/v2.bin","outcome":"digest-error","time_start":"2026-12-16T23:10:00.000Z","time_end":"2026-12-16T23:10:30.000Z","phase_s":{"search":5,"digest":2,"stream":0,"flash":0}})",
    R"({"id":"r6","station":"B","slot":null,"port":"/dev/ttyUSB0","operator":null,"file":"/fw/v2.bin","outcome":"ok","time_start":"2026-12-16T23:20:00.000Z","time_end":"2026-12-16T23:22:00.000Z","phase_s":{"search":6,"digest":1,"stream":90,"flash":20}})",
};

// Runs the report under a fixed time zone, since days and hours are formed in local time. The zone
// is set in the test's own environment and put back afterwards, so the results do not depend on
// the machine.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // The old value is copied before the variable is set anew, as the pointer may no longer be
        // good after that. Whether there was a value is kept apart, because an unset variable and
        // an empty one do not mean the same zone and must be restored differently.
        m_savedZone = zone != nullptr ? zone : "";
        m_hadZone = zone != nullptr;
        // The child inherits it.
        setenv("TZ", kZone, 1);
        std::vector<std::string> lines(std::begin(kReportFixture), std::end(kReportFixture));
        // And a record cut short at the end.
        m_path = WriteLines(m_dir, "records.jsonl", lines, R"({"id":"r7","station":"B","out)");
    }
    void TearDown() override {
        if (m_hadZone) {
            setenv("TZ", m_savedZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }

    // Runs the report as JSON over whichever file m_path names at the moment and demands exit code
    // 0. Reports that should be refused have to be run through Cli.
    json Report(std::vector<std::string> extra) {
        std::vector<std::string> args = {"--report", m_path, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const CRun run = Cli(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        json report = json::parse(run.output, nullptr, false);
        EXPECT_TRUE(report.is_object()) << run.output;
        return report;
    }

    TempDir m_dir;
    std::string m_path;
    std::string m_savedZone;
    bool m_hadZone = false;
};

TEST_F(ReportTest, TotalsOfTheFixture) {
    const json report = Report({});
    EXPECT_EQ(report["skipped_lines"], 1);
    EXPECT_EQ(report["torn_files"], 1);
    const json& all = report["total"];
    EXPECT_EQ(all["boxes"], 6);
    EXPECT_EQ(all["good"], 4);
    EXPECT_EQ(all["failed"], 2);
    EXPECT_EQ(all["failed_by_outcome"], (json{{"digest-error", 1}, {"version-error", 1}}));
    EXPECT_EQ(all["repeats"], 1);
    // Four good boxes of six are 66.666... percent, given with two decimals. The output's text
    // reads back as the same number as the constant, so an exact comparison works where the
    // quantiles need a margin.
    EXPECT_DOUBLE_EQ(all["yield_percent"].get<double>(), 66.67);
    // 6 boxes from 07:00:00 to 23:22:00: 16 h 22 min.
    EXPECT_NEAR(all["boxes_per_hour"].get<double>(), 6 / (16 + 22 / 60.0), 0.01);
    // search 2 3 4 5 6 10: the 3rd and the 6th of six; stream 40 45 50 90 (0 and null are
    // phases not reached): the 2nd and the 4th; digest 1 1 1 1 2.
    const json& phases = all["phase_s"];
    // The median is the value at half the count, rounded up, and p95 that at 95 percent: for six
    // values the 3rd and the 6th, so 4 and 10, with no averaging of neighbours. The margins are
    // one percent of the value, so an exact match is not demanded.
    EXPECT_NEAR(phases["search"]["median"].get<double>(), 4.0, 0.04);
    EXPECT_NEAR(phases["search"]["p95"].get<double>(), 10.0, 0.1);
    EXPECT_EQ(phases["stream"]["count"], 4);
    EXPECT_NEAR(phases["stream"]["median"].get<double>(), 45.0, 0.45);
    EXPECT_NEAR(phases["stream"]["p95"].get<double>(), 90.0, 0.9);
    EXPECT_NEAR(phases["digest"]["median"].get<double>(), 1.0, 0.01);
    EXPECT_NEAR(phases["digest"]["p95"].get<double>(), 2.0, 0.02);
    // The first time is the start of r1, 07:00 UTC, and the last the end of r6, 23:22 UTC. With
    // one hour added the last one falls on the next day.
    EXPECT_EQ(report["first"], "2026-12-16 08:00:00"); // local time
    EXPECT_EQ(report["last"], "2026-12-17 00:22:00");
}

struct Grouping {
    const char* by;
    // group (empty: records without the field) -> boxes, good, repeats
    std::map<std::string, std::array<int, 3>> groups;
};

void PrintTo(const Grouping& g, std::ostream* os) {
    *os << g.by;
}

class ReportByTest : public ReportTest, public ::testing::WithParamInterface<Grouping> {};

// Turns the groups into a map and compares it whole, so a group too many or too few fails as well
// as a wrong count. Failed boxes have no place in the table because they must be the rest of boxes
// less good.
TEST_P(ReportByTest, GroupsCountTheirBoxes) {
    const Grouping& g = GetParam();
    const json report = Report({"--by", g.by});
    std::map<std::string, std::array<int, 3>> groups;
    for (const json& group : report["groups"]) {
        // Boxes without the field come as a group named null. It is stored under the empty text,
        // which the table uses for it: with the operator as the field, that is r6 alone.
        const std::string key = group["group"].is_null() ? "" : group["group"].get<std::string>();
        groups[key] = {group["boxes"].get<int>(), group["good"].get<int>(),
                       group["repeats"].get<int>()};
        EXPECT_EQ(group["failed"], group["boxes"].get<int>() - group["good"].get<int>());
    }
    EXPECT_EQ(groups, g.groups) << report.dump(1);
    EXPECT_EQ(report["total"]["boxes"], 6);
}

// Station A's four boxes end within the local hour from 08:00, and B's two in the hour after
// midnight, so day and hour cut at the same place. Slot B/- takes in both the box without a slot
// member and the one with null. Port ttyUSB0 was used on both stations and counts five boxes,
// three of them good.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportByTest,
    ::testing::Values(
        Grouping{"day", {{"2026-12-16", {4, 3, 1}}, {"2026-12-17", {2, 1, 0}}}},
        Grouping{"hour", {{"2026-12-16 08:00", {4, 3, 1}}, {"2026-12-17 00:00", {2, 1, 0}}}},
        Grouping{"station", {{"A", {4, 3, 1}}, {"B", {2, 1, 0}}}},
        // Two stations: a slot is named with its station's.
        Grouping{"slot", {{"A/A1", {3, 2, 1}}, {"A/A2", {1, 1, 0}}, {"B/-", {2, 1, 0}}}},
        Grouping{"port", {{"/dev/ttyUSB0", {5, 3, 1}}, {"/dev/ttyUSB1", {1, 1, 0}}}},
        Grouping{"outcome",
                 {{"ok", {4, 4, 1}}, {"version-error", {1, 0, 0}}, {"digest-error", {1, 0, 0}}}},
        Grouping{"file", {{"/fw/v1.bin", {4, 3, 1}}, {"/fw/v2.bin", {2, 1, 0}}}},
        Grouping{"operator", {{"anna", {3, 2, 0}}, {"ben", {2, 1, 1}}, {"", {1, 1, 0}}}}),
    [](const ::testing::TestParamInfo<Grouping>& param) { return std::string(param.param.by); });

TEST_F(ReportTest, PeriodInLocalTimeOrUtc) {
    struct Period {
        std::vector<std::string> args;
        int boxes;
    };
    // A box belongs to the period by its end: r3 began at 07:02:00 but ended at 07:02:10, and
    // until 07:02:05 leaves r1 and r2. In the last row r1 ends exactly on the lower bound and r3
    // exactly on the upper one, and two boxes are counted, so the two bounds are not treated
    // alike.
    const Period periods[] = {
        // Midnight local time is 23:00 UTC the day before.
        {{"--since", "2026-12-17"}, 2},
        {{"--since", "2026-12-17T00:00Z"}, 0},
        {{"--until", "2026-12-16T07:02:05Z"}, 2},
        {{"--since", "2026-12-16 08:01:00", "--until", "2026-12-16T08:02:10"}, 2},
    };
    for (const Period& p : periods) {
        SCOPED_TRACE(p.args[1]);
        const json report = Report(p.args);
        EXPECT_EQ(report["total"]["boxes"], p.boxes);
        // Boxes outside the period are counted and not dropped in silence; together with those
        // inside they must make up the six of the fixture.
        EXPECT_EQ(report["outside_period"], 6 - p.boxes);
    }
    const CRun bad = Cli({"--report", m_path, "--since", "yesterday"});
    EXPECT_EQ(bad.exitCode, 64) << bad.output;
    EXPECT_NE(bad.output.find("--since needs a time"), std::string::npos) << bad.output;
}

// Records written otherwise (spaces, escapes where none are needed) report the same as the
// compact lines a station writes.
TEST_F(ReportTest, RecordsWrittenOtherwiseReportTheSame) {
    std::vector<std::string> spaced;
    for (std::string line : kReportFixture) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"\":", "\": "},
                                       std::pair<std::string, std::string>{",\"", ", \""}}) {
            // The search goes on behind the replacement. The new text contains the old one, so
            // looking again at the same place would find it once more and never end.
            for (std::size_t at = line.find(from); at != std::string::npos;
                 at = line.find(from, at + to.size())) {
                line.replace(at, from.size(), to);
            }
        }
        // An escape where none is needed is the same text.
        const std::string plain = R"("station": "A")";
        // Looks for the text with the space in it, as the spaces were put in just before. Only
        // station A's lines are changed, so its name stands as an escape while the report must
        // still show A and form one group of its boxes.
        const std::size_t station = line.find(plain);
        if (station != std::string::npos) {
            line.replace(station, plain.size(), R"("station": "\u0041")");
        }
        spaced.push_back(line);
    }
    const std::string compact = m_path;
    const std::string other =
        WriteLines(m_dir, "spaced.jsonl", spaced, R"({"id":"r7","station":"B","out)");
    for (const auto& [by, groups] : {std::pair<const char*, std::size_t>{"station", 2},
                                     {"day", 2},
                                     {"slot", 3},
                                     {"operator", 3}}) {
        SCOPED_TRACE(by);
        // The helper reads the file m_path names, so it is switched to the spaced file and back
        // within each round. The whole reports are compared, including the counts of skipped and
        // torn lines, which is why both files end in the same torn piece.
        m_path = other;
        const json parsed = Report({"--by", by});
        m_path = compact;
        const json scanned = Report({"--by", by});
        EXPECT_EQ(parsed, scanned);
        EXPECT_EQ(parsed["total"]["boxes"], 6);
        EXPECT_EQ(parsed["groups"].size(), groups);
    }
}

TEST_F(ReportTest, TextAndCsv) {
    const CRun text = Cli({"--report", m_path, "--by", "day"});
    EXPECT_EQ(text.exitCode, 0) << text.output;
    for (const char* expected :
         {"6 boxes from 2026-12-16 08:00:00 to 2026-12-17 00:22:00 (local time)",
          "1 line not a record skipped, 1 torn last line", "day 2026-12-17",
          "boxes 2, good 1, failed 1 (digest-error 1)", "yield 66.7 %", "1 repeats"}) {
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
    }
    // Standard output alone: the rows.
    const CMeasured csv = MeasureRun({STB_CLI_PATH, "--report", m_path, "--by", "station", "--csv"},
                                     m_dir.Path() + "/report.csv");
    EXPECT_EQ(csv.exitCode, 0) << csv.output;
    std::istringstream in(csv.output);
    std::vector<std::string> rows;
    for (std::string row; std::getline(in, row);) {
        rows.push_back(row);
    }
    // The header, stations A and B, and the row for all. Notes on skipped lines would make more
    // rows here, and whatever reads the table would take them for data.
    ASSERT_EQ(rows.size(), 4u) << csv.output;
    EXPECT_EQ(rows[0].rfind("station,boxes,good,failed,yield_percent,boxes_per_hour,repeats,", 0),
              0u)
        << rows[0];
    // Every outcome's column, in the order of the outcomes, whether the file has it or not.
    const std::string failed = ",failed_file-rejected,failed_not-found,failed_version-error,"
                               "failed_digest-error,failed_transfer-error,failed_flash-timeout,"
                               "failed_port-lost,failed_stopped,failed_unknown,failed_other";
    EXPECT_EQ(rows[0].substr(rows[0].size() - failed.size()), failed) << rows[0];
    EXPECT_EQ(rows[1].rfind("A,4,3,1,75.00,", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("B,2,1,1,50.00,", 0), 0u) << rows[2];
    EXPECT_EQ(rows[3].rfind("all,6,4,2,66.67,", 0), 0u) << rows[3];
    // Ten outcome columns with one digit each take twenty characters, a comma and a digit per
    // column. A's one failure is a version error, the third column, and B's a digest error, the
    // fourth.
    EXPECT_EQ(rows[1].substr(rows[1].size() - 20), ",0,0,1,0,0,0,0,0,0,0") << rows[1];
    EXPECT_EQ(rows[2].substr(rows[2].size() - 20), ",0,0,0,1,0,0,0,0,0,0") << rows[2];
}

// ---- Reports per station and per firmware ----

const std::string kShaA(64, 'a');
// Two made-up digests of the right length, different from the first character on, so that the
// shortened form in the text output tells them apart as well.
const std::string kShaB(64, 'b');

// A box as this release records it, ending 50 s after it began, `minute` minutes after 07:00 UTC.
json BoxRecord(const std::string& station, const std::string& slot, const char* outcome, int minute,
               const std::string& file = "/srv/fw/image.bin", const json& sha256 = kShaA) {
    // Minutes of 60 and more run over into the next hour: 66 gives 08:06. Start and end share the
    // minute, with 50 seconds between them, so a time limit on a full minute never falls on the
    // end of a box.
    char start[40];
    char end[40];
    std::snprintf(start, sizeof start, "2026-12-16T%02d:%02d:00.000Z", 7 + minute / 60,
                  minute % 60);
    std::snprintf(end, sizeof end, "2026-12-16T%02d:%02d:50.000Z", 7 + minute / 60, minute % 60);
    // The digest is passed as JSON so that it can be null for a file that could not be read. The
    // stream time has four decimals on purpose for the test of rounding, where a value with three
    // would pass unrounded.
    return {{"id", "0194c2a0-0000-7000-8000-" + std::to_string(100000000000 + minute)},
            {"tool_version", "1.2.0"},
            {"time_start", start},
            {"time_end", end},
            {"host", "pc-" + station},
            {"station", station},
            {"slot", slot},
            {"serial", nullptr},
            {"repeat_of", nullptr},
            {"operator", nullptr},
            {"port", "/dev/ttyUSB0"},
            {"port_stable", nullptr},
            {"file", file},
            {"file_size", 12029},
            {"file_sha256", sha256},
            {"header_crc", "0badcafe"},
            {"image_crc", "12345678"},
            {"target_id", "01020304050607"},
            {"outcome", outcome},
            {"message", "Update Successful !!"},
            {"attempts", 1},
            {"stream_bytes", 12004},
            {"phase_s", {{"search", 1.2}, {"digest", 0.7}, {"stream", 40.1234}, {"flash", 10.3}}},
            {"chain", std::string(64, '0')}};
}

// UTC as records give it.
std::string UtcText(std::time_t t, int ms) {
    // Breaks the seconds down in UTC, so the result does not depend on the time zone of the test.
    // The library counts years from 1900 and months from 0, which the format corrects, and the
    // milliseconds are given apart because time_t has none.
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

// A record of the earlier release: no id, chain, station, slot, serial, operator or digest.
json EarlierRecord(int i) {
    const std::time_t start = 1797328800 + i * 6; // 2026-12-15T10:00:00Z
    // A record every 6 seconds, each 5.25 seconds long, so they do not overlap. One in ten fails,
    // beginning with number 3; those numbers are all odd, so the failures fall on the ports 1 and
    // 3 alone.
    return {{"time_start", UtcText(start, 0)},
            {"time_end", UtcText(start + 5, 250)},
            {"host", "pc7"},
            {"port", "/dev/ttyUSB" + std::to_string(i % 4)},
            {"port_stable", nullptr},
            {"file", "/srv/fw/image.bin"},
            {"file_size", 12029},
            {"header_crc", "0badcafe"},
            {"image_crc", "12345678"},
            {"target_id", "01020304050607"},
            {"outcome", i % 10 == 3 ? "version-error" : "ok"},
            {"message", i % 10 == 3 ? json("STB Version Error!!") : json()},
            {"attempts", 1},
            {"stream_bytes", 12004},
            {"phase_s", {{"search", 1.5}, {"digest", 0.5}, {"stream", 3.0}, {"flash", 0.25}}}};
}

// Files a report reads: two stations with the same slot names, one firmware under two names
// and two firmwares under one, and the earlier release's records.
class ReportFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // north 07:00-07:40 every 5 minutes, south 08:00-08:06 every minute; A3 is 1 of 4 on
        // north and 5 of 5 on south.
        std::vector<std::string> stations;
        const std::pair<const char*, const char*> north[] = {{"A1", "ok"},
                                                             {"A1", "ok"},
                                                             {"A1", "ok"},
                                                             {"A2", "ok"},
                                                             {"A2", "digest-error"},
                                                             {"A3", "ok"},
                                                             {"A3", "version-error"},
                                                             {"A3", "version-error"},
                                                             {"A3", "version-error"}};
        int minute = 0;
        for (const auto& [slot, outcome] : north) {
            stations.push_back(RecordLine(BoxRecord("north", slot, outcome, minute)));
            minute += 5;
        }
        // Two of the lines that are no records stand among the good ones, so reading has to go on
        // after them. With the three added below, an object without an outcome, an end that is no
        // time and an outcome that is a number, five lines are to be skipped.
        stations.insert(stations.begin() + 2, "station restarted by the night shift");
        stations.insert(stations.begin() + 4, "[1,2,3]");
        stations.push_back(R"({"note":"not a record"})");
        stations.push_back(R"({"outcome":"ok","time_end":"yesterday"})");
        stations.push_back(R"({"outcome":7,"time_end":"2026-12-16T07:00:00.000Z"})");
        for (int i = 0; i < 7; ++i) {
            // South uses the slot names A1 and A3 too, with two and five good boxes. North has one
            // good box of four on its A3, so a report that joined slots by name alone would show
            // six of nine and hide the bad place.
            stations.push_back(RecordLine(BoxRecord("south", i < 2 ? "A1" : "A3", "ok", 60 + i)));
        }
        m_files["stations"] =
            WriteLines(m_dir, "stations.jsonl", stations, R"({"id":"r9","station":"south","outco)");

        // Seven boxes for the grouping by firmware: three and one with the same digest from two
        // paths, two with another digest from the first path, and one without a digest. Neither
        // the path nor the digest alone would sort them rightly.
        std::vector<std::string> firmware;
        for (int i = 0; i < 3; ++i) {
            firmware.push_back(RecordLine(BoxRecord("north", "A1", "ok", i)));
        }
        firmware.push_back(
            RecordLine(BoxRecord("north", "A1", "ok", 3, "/media/usb/image.bin", kShaA)));
        for (int i = 4; i < 6; ++i) {
            firmware.push_back(RecordLine(
                BoxRecord("north", "A1", "transfer-error", i, "/srv/fw/image.bin", kShaB)));
        }
        // The file could not be read again for its digest.
        firmware.push_back(
            RecordLine(BoxRecord("north", "A1", "ok", 6, "/srv/fw/image.bin", nullptr)));
        m_files["firmware"] = WriteLines(m_dir, "firmware.jsonl", firmware);

        std::vector<std::string> earlier;
        for (int i = 0; i < 5000; ++i) {
            earlier.push_back(EarlierRecord(i).dump());
        }
        m_files["earlier"] = WriteLines(m_dir, "earlier.jsonl", earlier);
        m_files["empty"] = WriteLines(m_dir, "empty.jsonl", {});
    }

    // Turns the short names of the files into paths and puts the options after them. An unknown
    // name throws, so a slip in a table row does not become a report over fewer files.
    std::vector<std::string> Args(const std::vector<std::string>& files,
                                  const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--report"};
        for (const std::string& name : files) {
            args.push_back(m_files.at(name));
        }
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    json Report(const std::vector<std::string>& files, const std::vector<std::string>& options) {
        std::vector<std::string> args = Args(files, options);
        args.push_back("--json");
        const CRun run = Cli(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        json report = json::parse(run.output, nullptr, false);
        EXPECT_TRUE(report.is_object()) << run.output;
        return report;
    }

    // Standard output alone, standard error left out.
    std::string Csv(const std::vector<std::string>& files,
                    const std::vector<std::string>& options) {
        // MeasureRun takes the whole command line, so the program's path is added here, whereas
        // Cli adds it itself. Both helpers start from the same arguments, so the CSV and the JSON
        // of one call describe the same report.
        std::vector<std::string> args = Args(files, options);
        args.insert(args.begin(), STB_CLI_PATH);
        args.push_back("--csv");
        const CMeasured run = MeasureRun(args, m_dir.Path() + "/report.csv");
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return run.output;
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_files;
};

// A report call and its counts. Every record read is found in one place: among the boxes, outside
// the period or with the other stations. For north since 07:30 these are 3, 6 and 7, together the
// 16 records of the file.
struct ReportCase {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> options;
    int boxes;
    int good;
    int skipped;
    int torn;
    int outside;
    int otherStations;
    // group (empty: records without the field) -> boxes, good
    std::map<std::string, std::array<int, 2>> groups;
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.name;
}

class ReportCaseTest : public ReportFilesTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportCaseTest, CountsAndGroups) {
    const ReportCase& c = GetParam();
    const json report = Report(c.files, c.options);
    EXPECT_EQ(report["total"]["boxes"], c.boxes);
    EXPECT_EQ(report["total"]["good"], c.good);
    EXPECT_EQ(report["skipped_lines"], c.skipped);
    EXPECT_EQ(report["torn_files"], c.torn);
    EXPECT_EQ(report["outside_period"], c.outside);
    EXPECT_EQ(report["other_stations"], c.otherStations);
    std::map<std::string, std::array<int, 2>> groups;
    for (const json& group : report["groups"]) {
        const std::string key = group["group"].is_null() ? "" : group["group"].get<std::string>();
        // A group named twice would overwrite its first entry in the map and might go unnoticed,
        // so it is looked for before the entry is made.
        EXPECT_EQ(groups.count(key), 0u) << key << " twice";
        groups[key] = {group["boxes"].get<int>(), group["good"].get<int>()};
    }
    EXPECT_EQ(groups, c.groups) << report["groups"].dump(1);
}

// Slots carry their station's name when several stations are reported and stand alone when one is
// chosen; records with neither become -/-. Skipped and torn lines are counted whatever station is
// asked for, as such lines cannot be assigned to one. Without a digest the path makes the group,
// so the 5000 earlier records and the one unread file come together as 5001.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportCaseTest,
    ::testing::Values(
        ReportCase{"earlier_release_counted", {"earlier"}, {}, 5000, 4500, 0, 0, 0, 0, {}},
        ReportCase{"earlier_release_by_port",
                   {"earlier"},
                   {"--by", "port"},
                   5000,
                   4500,
                   0,
                   0,
                   0,
                   0,
                   // Every tenth box from the 4th failed: on odd ports, 250 each.
                   {{"/dev/ttyUSB0", {1250, 1250}},
                    {"/dev/ttyUSB1", {1250, 1000}},
                    {"/dev/ttyUSB2", {1250, 1250}},
                    {"/dev/ttyUSB3", {1250, 1000}}}},
        // A3 is 25 % on north and 100 % on south, never 66.7 % together.
        ReportCase{"slots_of_two_stations",
                   {"stations"},
                   {"--by", "slot"},
                   16,
                   12,
                   5,
                   1,
                   0,
                   0,
                   {{"north/A1", {3, 3}},
                    {"north/A2", {2, 1}},
                    {"north/A3", {4, 1}},
                    {"south/A1", {2, 2}},
                    {"south/A3", {5, 5}}}},
        ReportCase{"slots_of_one_station",
                   {"stations"},
                   {"--by", "slot", "--station", "south"},
                   7,
                   7,
                   5,
                   1,
                   0,
                   9,
                   {{"A1", {2, 2}}, {"A3", {5, 5}}}},
        ReportCase{"earlier_records_beside_slots",
                   {"stations", "earlier"},
                   {"--by", "slot"},
                   5016,
                   4512,
                   5,
                   1,
                   0,
                   0,
                   {{"-/-", {5000, 4500}},
                    {"north/A1", {3, 3}},
                    {"north/A2", {2, 1}},
                    {"north/A3", {4, 1}},
                    {"south/A1", {2, 2}},
                    {"south/A3", {5, 5}}}},
        ReportCase{"stations_named",
                   {"stations", "earlier"},
                   {"--station", "north", "--station", "south", "--by", "station"},
                   16,
                   12,
                   5,
                   1,
                   0,
                   5000,
                   {{"north", {9, 5}}, {"south", {7, 7}}}},
        ReportCase{"every_station",
                   {"stations", "earlier"},
                   {"--by", "station"},
                   5016,
                   4512,
                   5,
                   1,
                   0,
                   0,
                   {{"", {5000, 4500}}, {"north", {9, 5}}, {"south", {7, 7}}}},
        ReportCase{"station_not_there", {"stations"}, {"--station", "east"}, 0, 0, 5, 1, 0, 16, {}},
        ReportCase{"period_of_one_station",
                   {"stations"},
                   {"--station", "north", "--since", "2026-12-16T07:30:00Z", "--by", "slot"},
                   3,
                   0,
                   5,
                   1,
                   6,
                   7,
                   {{"A3", {3, 0}}}},
        // 09:00 at UTC+1 is 08:00 UTC: south's boxes only.
        ReportCase{"since_with_offset",
                   {"stations"},
                   {"--since", "2026-12-16T09:00:00+01:00", "--by", "station"},
                   7,
                   7,
                   5,
                   1,
                   9,
                   0,
                   {{"south", {7, 7}}}},
        ReportCase{"since_with_compact_offset",
                   {"stations"},
                   {"--since", "2026-12-16T09:00:00.000+0100"},
                   7,
                   7,
                   5,
                   1,
                   9,
                   0,
                   {}},
        ReportCase{"until_with_offset_west",
                   {"stations"},
                   {"--until", "2026-12-16T03:00-05:00", "--by", "station"},
                   9,
                   5,
                   5,
                   1,
                   7,
                   0,
                   {{"north", {9, 5}}}},
        // One firmware under two names is one group; two under one name are two.
        ReportCase{"firmwares_by_digest",
                   {"firmware"},
                   {"--by", "file"},
                   7,
                   5,
                   0,
                   0,
                   0,
                   0,
                   {{kShaA, {4, 4}}, {kShaB, {2, 0}}, {"/srv/fw/image.bin", {1, 1}}}},
        ReportCase{"earlier_release_by_file",
                   {"earlier", "firmware"},
                   {"--by", "file"},
                   5007,
                   4505,
                   0,
                   0,
                   0,
                   0,
                   {{kShaA, {4, 4}}, {kShaB, {2, 0}}, {"/srv/fw/image.bin", {5001, 4501}}}}),
    [](const ::testing::TestParamInfo<ReportCase>& param) {
        return std::string(param.param.name);
    });

// A firmware group has two parts, its digest and the names it was used under. The test follows one
// grouping through JSON, text and CSV, because each of them shows these parts in its own way.
TEST_F(ReportFilesTest, FirmwaresShowTheirNamesAndDigests) {
    const json report = Report({"firmware"}, {"--by", "file"});
    ASSERT_EQ(report["groups"].size(), 3u) << report.dump(1);
    // In the order of their names: the unnamed digest's group, then /srv/fw/image.bin's two.
    const json& both = report["groups"][0];
    EXPECT_EQ(both["file_sha256"], kShaA);
    // Three boxes used one path and one box the other, and each path is listed once, in sorted
    // order. The groups are sorted by these names, which puts the group with the /media path
    // first; of the two groups with equal names the one without a digest comes before the other.
    EXPECT_EQ(both["files"], (json{"/media/usb/image.bin", "/srv/fw/image.bin"}));
    const json& unread = report["groups"][1];
    EXPECT_TRUE(unread["file_sha256"].is_null());
    EXPECT_EQ(unread["files"], (json{"/srv/fw/image.bin"}));
    const json& other = report["groups"][2];
    EXPECT_EQ(other["file_sha256"], kShaB);
    EXPECT_EQ(other["failed_by_outcome"], (json{{"transfer-error", 2}}));

    const CRun text = Cli(Args({"firmware"}, {"--by", "file"}));
    EXPECT_EQ(text.exitCode, 0) << text.output;
    // The text shows the first twelve characters of a digest and says so when there is none. The
    // expected pieces include the line with the counts, so a right name over the wrong group's
    // numbers fails.
    for (const std::string expected :
         {"file /media/usb/image.bin, /srv/fw/image.bin (sha256 aaaaaaaaaaaa)\n  boxes 4, good 4",
          "file /srv/fw/image.bin (sha256 bbbbbbbbbbbb)\n  boxes 2, good 0",
          "file /srv/fw/image.bin (no sha256)\n  boxes 1, good 1"}) {
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
    }

    const std::string csv = Csv({"firmware"}, {"--by", "file"});
    EXPECT_EQ(csv.rfind("file,file_sha256,boxes,good,", 0), 0u) << csv;
    // The two names are joined by a comma, so the cell has to be quoted or the row would have a
    // column too many. The search texts begin with a line feed, which ties them to the start of a
    // row.
    EXPECT_NE(csv.find("\n\"/media/usb/image.bin, /srv/fw/image.bin\"," + kShaA + ",4,4,0,"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\n/srv/fw/image.bin," + kShaB + ",2,0,2,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\n/srv/fw/image.bin,,1,1,0,"), std::string::npos) << csv;
}

std::vector<std::string> CsvRows(const std::string& csv) {
    std::vector<std::string> rows;
    std::istringstream in(csv);
    for (std::string row; std::getline(in, row);) {
        rows.push_back(row);
    }
    return rows;
}

// Splits at each comma and knows nothing of quotes, and an empty last cell is lost. It fits rows
// of plain names and numbers; rows grouped by file, whose names can be quoted, must not be given
// to it.
std::vector<std::string> CsvCells(const std::string& row) {
    std::vector<std::string> cells;
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, ',');) {
        cells.push_back(cell);
    }
    return cells;
}

// The same columns whatever the files hold, each outcome's among them; the counts of what was
// not a record go to standard error, never among the rows.
TEST_F(ReportFilesTest, CsvColumnsAreTheSameForEveryInput) {
    // The header of one input is the measure for the others, among them a file without a single
    // record. A program reading the table can then rely on the columns even on a day without
    // boxes.
    const std::string header = CsvRows(Csv({"stations"}, {"--by", "slot"})).at(0);
    for (const char* files : {"earlier", "firmware", "empty"}) {
        SCOPED_TRACE(files);
        const std::vector<std::string> rows = CsvRows(Csv({files}, {"--by", "slot"}));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], header);
    }
    const std::vector<std::string> columns = CsvCells(header);
    // The outcomes are listed by hand, all but success, and their names come from the same
    // function the records use. A new outcome has to be added here, or nothing shows that its
    // column is missing.
    for (const RunOutcome outcome :
         {RunOutcome::FileRejected, RunOutcome::NotFound, RunOutcome::VersionError,
          RunOutcome::Digest, RunOutcome::Transfer, RunOutcome::FlashLimit, RunOutcome::PortLost,
          RunOutcome::Stopped, RunOutcome::None}) {
        const std::string column = std::string("failed_") + OutcomeName(outcome);
        EXPECT_EQ(std::count(columns.begin(), columns.end(), column), 1) << column;
    }
    EXPECT_EQ(std::count(columns.begin(), columns.end(), "failed_ok"), 0);

    // Only the rows: a header, five slots and all.
    const std::vector<std::string> rows = CsvRows(Csv({"stations"}, {"--by", "slot"}));
    ASSERT_EQ(rows.size(), 7u);
    // Finds a column by its name, so the checks below survive a new column. A name that is not in
    // the header gives the index behind the last cell, so only names the header has may be asked
    // for.
    const auto column = [&columns](const char* name) {
        return std::find(columns.begin(), columns.end(), name) - columns.begin();
    };
    // Row 0 is the header and the slots follow in order, north's A1, A2 and A3, so this is A3: one
    // good box of four, 25.00 percent, and three version errors. The size is checked before cells
    // are taken by index.
    const std::vector<std::string> a3 = CsvCells(rows[3]);
    ASSERT_EQ(a3.size(), columns.size()) << rows[3];
    EXPECT_EQ(a3[0], "north/A3");
    EXPECT_EQ(a3[column("boxes")], "4");
    EXPECT_EQ(a3[column("yield_percent")], "25.00");
    EXPECT_EQ(a3[column("failed_version-error")], "3");
    EXPECT_EQ(a3[column("failed_digest-error")], "0");

    const CRun both = Cli(Args({"stations"}, {"--by", "slot", "--csv"}));
    EXPECT_EQ(both.exitCode, 0) << both.output;
    // This run has standard error in its output, and there the counts must appear. Together with
    // the exact number of rows above it shows that they went to the one stream and not to the
    // other.
    EXPECT_NE(both.output.find("report: 5 lines not records skipped, 1 torn last line\n"),
              std::string::npos)
        << both.output;
}

// Phase times in milliseconds, yield and boxes per hour in hundredths: no digits beyond.
TEST_F(ReportFilesTest, JsonRoundsToMilliseconds) {
    const json report = Report({"stations"}, {"--by", "station"});
    std::vector<json> groups(report["groups"].begin(), report["groups"].end());
    groups.push_back(report["total"]);
    // Counts the characters behind the point in the number as it is written out: 40.123 gives 3, a
    // whole number gives 0. A value that was not rounded, such as 40.1234, shows by its fourth
    // digit.
    const auto decimals = [](const json& number) {
        const std::string text = number.dump();
        const std::size_t point = text.find('.');
        return point == std::string::npos ? 0u : text.size() - point - 1;
    };
    for (const json& g : groups) {
        for (const char* phase : {"search", "digest", "stream", "flash"}) {
            for (const char* q : {"median", "p95"}) {
                const json& value = g["phase_s"][phase][q];
                // The type is checked first because a null would be written without a point, count
                // as having no decimals and pass.
                ASSERT_TRUE(value.is_number()) << phase << " " << q;
                EXPECT_LE(decimals(value), 3u) << phase << " " << q << " " << value;
            }
        }
        EXPECT_LE(decimals(g["yield_percent"]), 2u) << g["yield_percent"];
        EXPECT_LE(decimals(g["boxes_per_hour"]), 2u) << g["boxes_per_hour"];
    }
    EXPECT_EQ(report["total"]["phase_s"]["digest"]["median"], 0.7);
    // Each record of this file has a stream time of 40.1234 seconds, so the median is that value
    // cut to milliseconds. This pins the rounding itself, where the loop above only limits the
    // number of digits.
    EXPECT_EQ(report["total"]["phase_s"]["stream"]["median"], 40.123);
}

// ---- A million records ----

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
// The flag is a constant and not a condition around the test, so the test is compiled in both
// builds and, in a sanitizer build, is reported as skipped with its reason.
constexpr bool kSanitizerBuild = false;
#endif

TEST(RecordsAtScale, AMillionRecordsReportAndVerifyInBoundedMemory) {
    if (kSanitizerBuild) {
        // A sanitizer's shadow memory and its slowdown would be measured, not the readers; the
        // same readers run under the sanitizers in the smaller cases above.
        GTEST_SKIP() << "a million records are read in the plain build";
    }
    TempDir dir;
    const std::string path = dir.Path() + "/million.jsonl";
    constexpr int kRecords = 1000000;
    ASSERT_TRUE(WriteStationRecords(path, kRecords));
    const std::string out = dir.Path() + "/out.txt";
    const CMeasured report =
        MeasureRun({STB_CLI_PATH, "--report", path, "--by", "station", "--json"}, out);
    // Stops here when the report failed, because parsing an error message as JSON would throw and
    // hide it.
    ASSERT_EQ(report.exitCode, 0) << report.output;
    const json result = json::parse(report.output);
    EXPECT_EQ(result["total"]["boxes"], kRecords);
    // One record in fifty is a version error, so 20000 are expected. The exact count over a
    // million lines shows that no record is lost or counted twice where the reader goes from one
    // block of the file to the next.
    EXPECT_EQ(result["total"]["failed_by_outcome"]["version-error"], kRecords / 50);
    EXPECT_EQ(result["skipped_lines"], 0);
    EXPECT_NEAR(result["total"]["phase_s"]["stream"]["median"].get<double>(), 39.5, 0.4);
    // The output file is used again for the second program. The first one's text has already been
    // taken into its result, so nothing of it is lost.
    const CMeasured verify = MeasureRun({STB_CLI_PATH, "--verify-records", path}, out);
    EXPECT_EQ(verify.exitCode, 0) << verify.output;
    // The two stations' counts add up to the million, and all of them are named as unsigned. The
    // message has to say this beside the unbroken chains, since a chain without a signature can be
    // computed anew by whoever changes a record.
    EXPECT_NE(verify.output.find("1000000 records (chained: pc7 666666, pc8 333334), 1000000 "
                                 "chained but unsigned (an earlier release): the chains are "
                                 "unbroken"),
              std::string::npos)
        << verify.output;
    std::printf("a million records (%lld MB): --report %.1f s (CPU %.1f s), %ld MiB at most; "
                "--verify-records %.1f s (CPU %.1f s), %ld MiB at most\n",
                static_cast<long long>(std::ifstream(path, std::ios::ate).tellg() >> 20),
                report.seconds, report.cpuSeconds, report.maxRssKiB / 1024, verify.seconds,
                verify.cpuSeconds, verify.maxRssKiB / 1024);
    // Memory does not follow the file's size (several hundred MB here): only its longest line
    // and the groups are held.
    EXPECT_LT(report.maxRssKiB, 64 * 1024);
    // The limit is 64 MiB, given in KiB as the measurement is, and it holds for both programs.
    // Checking a chain needs the last one of each station and not the records before it, so a
    // growing file must not raise this figure.
    EXPECT_LT(verify.maxRssKiB, 64 * 1024);
}

} // namespace
