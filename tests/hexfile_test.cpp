// HEX reader and frame preparation: accepted layouts, every way a record can be
// refused (with the line it begins on), end-of-file handling, addressing, hand-made
// layouts and files written by objcopy and srec_cat checked against objcopy's
// binary of the same file, and single-run tool files against the frames and
// split lines of a loader that opened a window at each write no window held.
#include "hexfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "memmap.h"
#include "pages.h"
#include "protocol.h"
#include "support.h"

using namespace std::string_literals;

namespace {

constexpr unsigned NO_LINE = 0xDEADu;  // fault.line before a call; must change only on a bad record

// Short, for the tables of records below.
std::string rec(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    return hexRecord(type, offset, data);
}

// The upper half goes into the data high byte first and becomes bits 16 to 31 of later addresses:
// after ela(0x1234) a data record at offset 0x0010 lands at 0x12340010.
std::string ela(uint16_t upper) {
    return rec(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}

// The segment is counted in steps of 16 bytes, so esa(0x1234) sets the base 0x12340 and a record
// at offset 0x0010 lands at 0x12350.
std::string esa(uint16_t segment) {
    return rec(2, 0, {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)});
}

// The bytes before the checksum add up to 0x31C, so the checksum is 0x100 - 0x1C = 0xE4. The
// bad-checksum cases below end the same record in E5.
const std::string R = ":0410A000ABCDEF01E4";  // AB CD EF 01 at 0x10A0
const std::string E = ":00000001FF";          // end of file

// Bytes at an address; an expected image lists them in rising address order.
struct Run {
    // Runs must not overlap and must rise, because flatten cuts or pads the image to where the
    // next run begins.
    uint32_t address;
    std::vector<uint8_t> bytes;
};
using Runs = std::vector<Run>;

const Runs kR = {{0x10A0, {0xAB, 0xCD, 0xEF, 0x01}}};

// The image the runs make: from the first address to the last, 0xFF between.
std::vector<uint8_t> flatten(const Runs& runs) {
    std::vector<uint8_t> image;
    for (const Run& r : runs) {
        // Pads up to the run's place relative to the first one. For runs at 0xF800 (one byte) and
        // 0x10010 the second resize gives 0x810 = 2064 bytes, so the image is 2065 bytes long. A
        // run that began inside the previous one would cut off the bytes already laid down.
        image.resize(r.address - runs.front().address, 0xFF);
        image.insert(image.end(), r.bytes.begin(), r.bytes.end());
    }
    return image;
}

// Checks the frames against an image that begins at low: its pages, each
// starting 1024 bytes after the last.
void expectFrames(const MemMap& map, uint32_t low, const std::vector<uint8_t>& image) {
    // The ASSERT macros return from this helper alone, so a caller goes on after a failure here
    // and must not rely on the frames being right.
    const auto pages = mapPages(map);
    const std::vector<Page> expected = pagesOf(image);
    ASSERT_EQ(pages.size(), expected.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_EQ(pages[i]->start, low + i * MEM_PAGE_SIZE);
        // The used length is compared apart from the data, since the comparison below runs over
        // the full page, padding included, and could not tell a short last page from one that
        // really ends in 0xFF.
        ASSERT_EQ(pages[i]->end - pages[i]->start, expected[i].length);
        ASSERT_TRUE(
            std::equal(pages[i]->data, pages[i]->data + MEM_PAGE_SIZE, expected[i].data.begin()));
    }
    // The list's tail pointer must agree with the pages reached by walking it, and be null when
    // there are none.
    EXPECT_EQ(map.last, pages.empty() ? nullptr : pages.back());
}

// Fixture for tests that read a HEX file: it holds one page map, the fault record and a scratch
// directory. A test calls one of the load functions, which start from a cleared map and a marked
// fault, and then checks what the reader left in both.
class HexFileTest : public testing::Test {
   protected:
    void SetUp() override {
        // The map is set up before the assertion because googletest runs TearDown even after a
        // fatal failure in SetUp, and TearDown hands the map to mmapDelete.
        mmapInit(&map);
        ASSERT_FALSE(dir.path().empty()) << "mkdtemp: " << std::strerror(errno);
    }
    void TearDown() override {
        mmapDelete(&map);
    }

    // A file of the test's scratch directory.
    std::string scratchPath(const std::string& name) const {
        return (dir.path() / name).string();
    }
    // Writes a file of the scratch directory; returns its path.
    template <typename Bytes>
    std::string writeScratch(const std::string& name, const Bytes& bytes) {
        const std::string path = scratchPath(name);
        // ASSERT macros need a function that returns void, so a failed write is recorded with
        // EXPECT and the path is returned regardless; the load that follows then fails too.
        EXPECT_TRUE(writeFile(path, bytes)) << path;
        return path;
    }
    // A file that a tool was to write; "" (and a failed test) when it did not.
    std::string readBack(const std::string& path) {
        const std::optional<std::string> text = readFile(path);
        EXPECT_TRUE(text.has_value()) << path << " was not written";
        return text.value_or("");
    }

    // Loads a file; the page map's split messages are kept out of the test log.
    int load(const std::string& path) {
        return loadPath(path.c_str());
    }
    // Takes a plain pointer, unlike load, so that a test can pass null, from which a std::string
    // must not be made.
    int loadPath(const char* path) {
        // Drops what an earlier load in the same test left, so the checks see this file's pages
        // alone.
        mmapDelete(&map);
        // Puts the marker back before the call. A test can then tell a reader that left the line
        // alone from one that wrote a line number, 0 included.
        fault = {NO_LINE, 0, 0};
        // googletest allows one stdout capture at a time, so each start needs its
        // GetCapturedStdout before the next load. Nothing between the two may return early.
        testing::internal::CaptureStdout();
        const int result = readHexFile(path, &map, &fault);
        printed = testing::internal::GetCapturedStdout();
        return result;
    }
    int loadText(const std::string& text) {
        return load(writeScratch("in.hex", text));
    }

    // Checks the list ends, the lookup by start address and the record of runs separately, because
    // a partial clean-up could empty one and leave another pointing at freed or stale pages.
    void expectEmptyMap() {
        EXPECT_EQ(map.first, nullptr);
        EXPECT_EQ(map.last, nullptr);
        EXPECT_TRUE(map.byStart.empty());
        EXPECT_TRUE(map.runs.empty());
    }

    // Needs at least one run: the first run's address is taken as the start of frame 0. Frames
    // therefore begin at the lowest byte of the file, not at a multiple of 1024.
    void expectImage(const Runs& runs) {
        expectFrames(map, runs.front().address, flatten(runs));
    }

    ScratchDir dir{"korrin-hex"};
    MemMap map;
    HexFault fault{};
    std::string printed;
};

// ---------------------------------------------------------------------------
// Files that load

struct LoadCase {
    // Becomes part of the test's name, for which googletest accepts letters, digits and
    // underscores, and which must be unique within its table.
    const char* name;
    std::string text;
    Runs image;
};

// googletest finds this overload through the type's namespace and prints the name in place of a
// dump of the object's bytes. It has to stay in the same namespace as the struct.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

// Built from R, E and kR when the program starts, in the order of their definitions in this file,
// so those three must stay above it. Addresses go on past a 64 KiB edge instead of wrapping within
// it: 16 bytes at offset 0xFFF8 fill 0xFFF8 to 0x10007, and with segment 0x0001 the same record
// begins at 0x10 + 0xFFF8 = 0x10008. After an end-of-file record good records still count, while
// the first unreadable one quietly ends the reading.
const std::vector<LoadCase> kLoads = {
    // Layouts of the same one record.
    {"Lf", R + "\n" + E + "\n", kR},
    {"CrLf", R + "\r\n" + E + "\r\n", kR},
    {"LowerCase", ":0410a000abcdef01e4\n" + E, kR},
    {"MixedCase", ":0410a000AbCdeF01e4\n" + E, kR},
    {"NoFinalNewline", R + "\n" + E, kR},
    {"NoEndRecord", R + "\n", kR},
    {"NoEndRecordNoNewline", R, kR},
    {"BlankLinesAround", "\n\n" + R + "\n\n\n" + E + "\n\n", kR},
    {"LeadingWhitespace", "  \t\r\n\v\f" + R + "\n" + E, kR},
    {"BlanksBetweenFields", ": 04 10A0 00 AB CD EF 01 E4\n" + E, kR},
    {"OtherWhitespaceBetweenFields", ":\t04\v10A0\f00 AB\tCD  EF\r01 \t E4\n" + E, kR},
    {"LineBreaksInsideRecord", ":04\n10A0\r\n00\nABCDEF01\n\nE4\n" + E, kR},
    {"RecordsWithoutSeparator", R + E, kR},
    {"ByteOrderMark", "\xEF\xBB\xBF" + R + "\r\n" + E + "\r\n", kR},
    {"ByteOrderMarkThenBlankLines", "\xEF\xBB\xBF\r\n\r\n  " + R + "\n" + E, kR},
    {"WhitespaceAfterEnd", R + "\n" + E + "\n  \t\n\n", kR},
    {"EndRecordFirst", E + "\n" + R + "\n", kR},
    {"OtherTypesPassedOver",
     rec(3, 0, {0, 0, 0x10, 0}) + rec(5, 0, {8, 0, 0, 0}) + rec(6, 0, {1}) + rec(0xFF, 0x1234, {}) +
         "\n" + R,
     kR},

    // Addressing.
    {"BareOffsetBeforeAnyEla", rec(0, 0x0010, {1, 2, 3, 4}), {{0x10, {1, 2, 3, 4}}}},
    {"ElaThenData",
     ela(0x1234) + "\n" + rec(0, 0x0010, {1, 2, 3, 4}),
     {{0x12340010, {1, 2, 3, 4}}}},
    {"ElaPersists",
     ela(0x0800) + rec(0, 0x0000, {1, 2}) + rec(0, 0x8000, {3, 4}),
     {{0x08000000, {1, 2}}, {0x08008000, {3, 4}}}},
    {"ElaPersistsPastEndRecord",
     ela(0x0800) + rec(0, 0x0000, {1, 2}) + E + rec(0, 0x4000, {3, 4}),
     {{0x08000000, {1, 2}}, {0x08004000, {3, 4}}}},
    {"ElaReplaced",
     ela(0x0001) + rec(0, 0x0010, {1}) + ela(0x0000) + rec(0, 0xF800, {2}),
     {{0xF800, {2}}, {0x00010010, {1}}}},
    {"ElaUsesFirstTwoBytes",
     rec(4, 0, {0x12, 0x34, 0x56}) + rec(0, 0x0010, {1}),
     {{0x12340010, {1}}}},
    {"ElaOffsetFieldIgnored",
     rec(4, 0x5555, {0x00, 0x02}) + rec(0, 0x0010, {1}),
     {{0x00020010, {1}}}},
    {"Segment", esa(0x1000) + rec(0, 0x0010, {1}), {{0x00010010, {1}}}},
    {"SegmentNotOnSixtyFourKiB", esa(0x1234) + rec(0, 0x0010, {1}), {{0x00012350, {1}}}},
    {"SegmentUsesFirstTwoBytes",
     rec(2, 0x5555, {0x00, 0x20, 0x77}) + rec(0, 0x0001, {1}),
     {{0x201, {1}}}},
    {"ZeroSegment", esa(0) + rec(0, 0x0010, {1}), {{0x10, {1}}}},
    // The latest of the two kinds sets the base.
    {"SegmentReplacesEla", ela(0x0800) + esa(0x1000) + rec(0, 0x0010, {1}), {{0x00010010, {1}}}},
    {"ElaReplacesSegment",
     esa(0xF000) + rec(0, 0x0000, {1}) + ela(0x000F) + rec(0, 0x0004, {2}),
     {{0x000F0000, {1}}, {0x000F0004, {2}}}},
    {"SegmentPastOffsetFFFFGoesOn",
     esa(0x0001) + rec(0, 0xFFF8, ramp(0x40, 16)),
     {{0x00010008, ramp(0x40, 16)}}},
    {"CrossesSixtyFourKiB", rec(0, 0xFFF8, ramp(0x40, 16)), {{0xFFF8, ramp(0x40, 16)}}},
    {"CrossesSixtyFourKiBUnderEla",
     ela(0x0002) + rec(0, 0xFFF8, ramp(0x40, 16)),
     {{0x2FFF8, ramp(0x40, 16)}}},
    {"CrossesSixtyFourKiBAndFrame",
     rec(0, 0xFC00, {0x11}) + rec(0, 0xFFF8, ramp(0x40, 16)),
     {{0xFC00, {0x11}}, {0xFFF8, ramp(0x40, 16)}}},
    {"LastFrameOfAddressSpace",
     ela(0xFFFF) + rec(0, 0xFC00, {1, 2}) + rec(0, 0xFFFE, {3}),
     {{0xFFFFFC00, {1, 2}}, {0xFFFFFFFE, {3}}}},
    {"UnalignedNearTopOfAddressSpace", ela(0xFFFF) + rec(0, 0xFC01, {1}), {{0xFFFFFC01, {1}}}},
    {"LongestRecord", rec(0, 0x0100, ramp(0, 255)), {{0x100, ramp(0, 255)}}},
    {"LaterRecordOverwrites",
     rec(0, 0x0010, {1, 2, 3, 4}) + rec(0, 0x0012, {9, 9}),
     {{0x10, {1, 2, 9, 9}}}},
    // objcopy ignores a data record without bytes, and so does the reader.
    {"EmptyDataRecordAmongData", R + rec(0, 0x8000, {}) + rec(0, 0x0000, {}), kR},

    // After an end-of-file record.
    {"TextAfterEnd", R + "\n" + E + "\nthis is no record\n", kR},
    {"BadChecksumAfterEnd", R + "\n" + E + "\n:0410A000ABCDEF01E5\n", kR},
    {"CutShortAfterEnd", R + "\n" + E + "\n:0410A000AB", kR},
    {"ShortFieldAfterEnd", R + "\n" + E + "\n:4\n", kR},
    {"DataAfterEndLoaded",
     R + "\n" + E + "\n" + rec(0, 0x2000, {5, 6}) + "\n",
     {kR[0], {0x2000, {5, 6}}}},
    {"ConcatenatedFiles",
     ela(0x0800) + "\n" + rec(0, 0, {1, 2}) + "\n" + E + "\n" + ela(0x0801) + "\n" +
         rec(0, 0, {3}) + "\n" + E + "\n",
     {{0x08000000, {1, 2}}, {0x08010000, {3}}}},
    {"ReadingStopsAtTextAfterEnd", R + "\n" + E + "\njunk\n" + rec(0, 0x2000, {5, 6}) + "\n", kR},
    {"ReadingStopsAtBadChecksumAfterEnd",
     R + "\n" + E + "\n:0410A000ABCDEF01E5\n" + rec(0, 0x2000, {5, 6}) + "\n", kR},
};

class HexLoads : public HexFileTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(HexLoads, Image) {
    // Fatal, because the image check below would only add noise about a map that was not filled.
    ASSERT_EQ(loadText(GetParam().text), HEX_LOADED);
    EXPECT_EQ(fault.line, NO_LINE);
    expectImage(GetParam().image);
}

INSTANTIATE_TEST_SUITE_P(Table, HexLoads, testing::ValuesIn(kLoads),
                         [](const testing::TestParamInfo<LoadCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Bad records

struct BadCase {
    const char* name;
    std::string text;
    // Counted from 1, and it names the line on which the refused record begins, not the one where
    // the mistake sits.
    unsigned line;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<BadCase> kBad = {
    {"BadChecksum", ":0410A000ABCDEF01E5\n" + E, 1},
    {"DataByteChanged", ":0410A000ABCDEF02E4\n" + E, 1},
    {"BadChecksumOnThirdLine", R + "\n" + rec(0, 0x2000, {1}) + "\n:0410A000ABCDEF01E5\n" + E, 3},
    {"NonHexInCount", ":0G10A000ABCDEF01E4\n", 1},
    {"NonHexInOffset", ":0410G000ABCDEF01E4\n", 1},
    {"NonHexInType", ":0410A0X0ABCDEF01E4\n", 1},
    {"NonHexInData", ":0410A000ABCDEZ01E4\n", 1},
    {"NonHexInChecksum", ":0410A000ABCDEF01EZ\n", 1},
    {"SignInField", ":+410A000ABCDEF01E4\n", 1},
    // The bytes add up if the non-digit were read as F or left out, so only the digit check refuses
    // these.
    {"NonHexSecondDigitOfData", ":01000000FG00\n" + E, 1},
    {"NonHexChecksumAfterMatchingByte", ":02000000FE000Z\n" + E, 1},
    {"ShortCountField", ":4 10A0 00 ABCDEF01 E4\n", 1},
    {"BlankInsideOffset", ":04 10 A0 00 ABCDEF01 E4\n", 1},
    {"BlankInsideDataByte", ":0410A000A BCDEF01E4\n", 1},
    {"NewlineInsideChecksum", ":0410A000ABCDEF01E\n4\n", 1},
    {"NoColon", "0410A000ABCDEF01E4\n", 1},
    {"TextLine", R + "\nhello\n" + E, 2},
    {"CommentAfterBlankLines", R + "\n\n\n# comment\n" + E, 4},
    {"CutShortByEndOfFile", R + "\n:0410A000ABCD", 2},
    {"ColonOnly", R + "\n:", 2},
    {"NoChecksumBeforeNextRecord", ":0410A000ABCDEF01\n" + E, 1},
    {"CountLargerThanData", ":0510A000ABCDEF01E4\n" + E, 1},
    {"BeginsAfterBlankLines", R + "\r\n\r\n:04\n10A0\n00\nABCDEF01\nE5\n", 3},
    {"CrLfCounted", R + "\r\n" + R + "\r\n" + "bad\r\n", 3},
    {"LinesInsideRecordCounted", ":04\n10A0\n00\nABCDEF01\nE4\nbad\n", 6},
    {"NulByte", R + "\n\0\n"s, 2},
    {"NonAscii", R + "\n\xC3\xA9\n", 2},
    {"TextBeforeAnyRecord", "\n\n junk", 3},
    {"ShortEla", rec(4, 0, {0x12}) + "\n" + R, 1},
    {"ShortSegment", rec(2, 0, {0x00}) + "\n" + R, 1},
    {"EmptySegment", R + "\n" + rec(2, 0, {}) + "\n" + R, 2},
    {"ShortSegmentAfterEnd", R + "\n" + E + "\n" + rec(2, 0, {0x10}) + "\n", 3},
    {"CrOnlyLinesCounted", R + "\r" + R + "\rbad\r", 3},
    {"MixedLineEndsCounted", R + "\r\n" + R + "\r" + R + "\n\n" + "bad\n", 5},
    {"EmptyEla", R + "\n" + rec(4, 0, {}) + "\n" + R, 2},
    {"ShortElaAfterEnd", R + "\n" + E + "\n" + rec(4, 0, {0x12}) + "\n", 3},
    {"WriteReachesTop", ela(0xFFFF) + "\n" + rec(0, 0xFFFF, {1}) + "\n", 2},
    {"WriteReachesTopAfterEnd",
     ela(0xFFFF) + rec(0, 0xFF00, {1}) + "\n" + E + "\n" + rec(0, 0xFFFE, {1, 2}) + "\n", 3},
    {"PartOfByteOrderMark", "\xEF\xBB" + R + "\n", 1},
    {"FirstByteOfByteOrderMark", "\xEF" + R + "\n", 1},
    {"ByteOrderMarkAfterBlank", " \xEF\xBB\xBF" + R + "\n", 1},
    {"TwoByteOrderMarks", "\xEF\xBB\xBF\xEF\xBB\xBF" + R + "\n", 1},
    {"ByteOrderMarkOnSecondRecord", R + "\n\xEF\xBB\xBF" + R + "\n", 2},
};

class HexBadRecord : public HexFileTest, public testing::WithParamInterface<BadCase> {};

// Several cases put good records before the bad one, so an empty map here shows that pages already
// filled are thrown away and a caller cannot send half an image.
TEST_P(HexBadRecord, LineAndEmptyMap) {
    EXPECT_EQ(loadText(GetParam().text), HEX_BAD_RECORD);
    EXPECT_EQ(fault.line, GetParam().line);
    expectEmptyMap();
}

INSTANTIATE_TEST_SUITE_P(Table, HexBadRecord, testing::ValuesIn(kBad),
                         [](const testing::TestParamInfo<BadCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Files without a data byte

struct NoDataCase {
    const char* name;
    std::string text;
};

void PrintTo(const NoDataCase& c, std::ostream* os) {
    *os << c.name;
}

// A file can be well formed and still hold nothing to send. That has a result of its own, so it is
// mistaken neither for a loaded image nor for a bad record; text after the end record does not
// change it.
const std::vector<NoDataCase> kNoData = {
    {"EmptyFile", ""},
    {"OnlyWhitespace", " \r\n\t\n\v\f"},
    {"OnlyByteOrderMark", "\xEF\xBB\xBF"},
    {"OnlyEndRecord", E + "\n"},
    {"ElaAndEnd", ela(0x0800) + "\n" + E + "\n"},
    {"EmptyDataRecords", rec(0, 0x0010, {}) + "\n" + rec(0, 0x0800, {}) + "\n" + E + "\n"},
    {"OtherTypesOnly", rec(2, 0, {0, 0}) + rec(3, 0, {0, 0, 0, 0}) + rec(5, 0, {0, 0, 0, 0}) + E},
    {"TextAfterEnd", E + "\nnothing here\n"},
};

class HexNoData : public HexFileTest, public testing::WithParamInterface<NoDataCase> {};

TEST_P(HexNoData, ResultAndEmptyMap) {
    EXPECT_EQ(loadText(GetParam().text), HEX_NO_DATA);
    // No record is at fault, so the line must still hold the marker set before the call.
    EXPECT_EQ(fault.line, NO_LINE);
    expectEmptyMap();
}

INSTANTIATE_TEST_SUITE_P(Table, HexNoData, testing::ValuesIn(kNoData),
                         [](const testing::TestParamInfo<NoDataCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Files that cannot be read

TEST_F(HexFileTest, NullPathNotOpened) {
    // Goes to loadPath directly, since load takes a std::string.
    EXPECT_EQ(loadPath(nullptr), HEX_NOT_OPENED);
    expectEmptyMap();
}

TEST_F(HexFileTest, MissingFileNotOpened) {
    EXPECT_EQ(load(scratchPath("absent.hex")), HEX_NOT_OPENED);
    expectEmptyMap();
}

// On Linux a directory can be opened for reading and it is the read that fails, with EISDIR. That
// makes it a simple way to reach the read-error result without a faulty disk.
TEST_F(HexFileTest, DirectoryIsReadError) {
    const std::string sub = scratchPath("sub.hex");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(load(sub), HEX_READ_ERROR);
    expectEmptyMap();
}

// ---------------------------------------------------------------------------
// Larger files: line counting and fields across the reader's buffer refills

class HexLargeFile : public HexFileTest {
   protected:
    // 32-byte records from 0x08000000, bytes valued (address mod 251).
    static std::string records(unsigned count) {
        // One address record covers the whole text, and the offset is cut to 16 bits, so count may
        // be at most 2048: 2048 * 32 = 65536 bytes. The 2000 used below end at offset 63999.
        std::string text = ela(0x0800) + "\n";
        for (unsigned r = 0; r < count; ++r) {
            std::vector<uint8_t> data(32);
            for (unsigned k = 0; k < 32; ++k)
                data[k] = static_cast<uint8_t>((r * 32 + k) % 251);
            // 251 is prime and does not divide the page size, so neighbouring pages begin with
            // different values (page 1 with 1024 mod 251 = 20) and a page that is shifted or
            // swapped shows up.
            text += rec(0, static_cast<uint16_t>(r * 32), data) + "\r\n";
        }
        return text;
    }
};

TEST_F(HexLargeFile, LoadsAcrossBufferRefills) {
    constexpr unsigned COUNT = 2000;  // 64000 bytes in ~150 KB of text
    ASSERT_EQ(loadText(records(COUNT) + E + "\n"), HEX_LOADED);
    const auto pages = mapPages(map);
    // Rounds up: 64000 bytes need 62 full pages and one more, 63 in all.
    ASSERT_EQ(pages.size(), (COUNT * 32 + PAGE - 1) / PAGE);
    for (size_t i = 0; i < pages.size(); ++i) {
        ASSERT_EQ(pages[i]->start, 0x08000000 + i * PAGE);
        // The last page is part full: 64000 - 62 * 1024 = 512 bytes.
        const uint32_t used =
            std::min<uint32_t>(PAGE, COUNT * 32 - static_cast<uint32_t>(i) * PAGE);
        ASSERT_EQ(pages[i]->end - pages[i]->start, used);
        for (uint32_t k = 0; k < used; ++k)
            ASSERT_EQ(pages[i]->data[k], (i * PAGE + k) % 251) << "page " << i << " byte " << k;
    }
}

// The bad record comes after some 64000 bytes have been taken in, so this checks both that the
// line count survives the refills and that a large map is emptied on refusal.
TEST_F(HexLargeFile, BadRecordLineAfterBufferRefills) {
    constexpr unsigned COUNT = 2000;
    EXPECT_EQ(loadText(records(COUNT) + ":0410A000ABCDEF01E5\r\n" + E), HEX_BAD_RECORD);
    EXPECT_EQ(fault.line, COUNT + 2);  // after the ELA line and COUNT data lines
    expectEmptyMap();
}

// ---------------------------------------------------------------------------
// CRC and frames

struct CrcCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // Separate from the buffer's size, so that a case can ask for fewer bytes than it supplies,
    // for none, or for a negative number.
    int count;
    uint16_t crc;
};

void PrintTo(const CrcCase& c, std::ostream* os) {
    *os << c.name;
}

// 0x31C3 is the well-known check value of CRC-16/XMODEM for the digits 1 to 9. The last case adds
// a tenth byte outside the count and must give the same value. With a count of zero or below no
// byte is read and the result is the start value, 0.
const std::vector<CrcCase> kCrc = {
    {"CheckString", {'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 9, 0x31C3},
    {"ErasedWindow", std::vector<uint8_t>(PAGE, 0xFF), PAGE, 0xC084},
    {"NoBytes", {0x12}, 0, 0x0000},
    {"NegativeCount", {0x12}, -1, 0x0000},
    {"OneByte", {'A'}, 1, 0x58E5},
    {"CountShorterThanBuffer", {'1', '2', '3', '4', '5', '6', '7', '8', '9', 'X'}, 9, 0x31C3},
};

class Crc16 : public testing::TestWithParam<CrcCase> {};

TEST_P(Crc16, KnownValue) {
    EXPECT_EQ(crc16(GetParam().bytes.data(), GetParam().count), GetParam().crc);
}

INSTANTIATE_TEST_SUITE_P(Table, Crc16, testing::ValuesIn(kCrc),
                         [](const testing::TestParamInfo<CrcCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(Crc16Random, MatchesTableCrc) {
    // A fixed seed makes the rounds repeat from run to run, so the round number in a failure
    // message is enough to find the buffer again.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // At least one byte, and up to 1500, so lengths on both sides of a 1024-byte page are
        // tried.
        std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(1, 1500)(rng));
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        ASSERT_EQ(crc16(bytes.data(), static_cast<int>(bytes.size())),
                  crc16Xmodem(bytes.data(), bytes.size()))
            << "round " << round;
    }
}

// Fills the map through mmapPut without a HEX file. The tests that write anything call mmapFinish
// after the last put and before fillPacket, and that order has to be kept.
class FillPacket : public testing::Test {
   protected:
    void SetUp() override {
        mmapInit(&map);
    }
    void TearDown() override {
        mmapDelete(&map);
    }
    void put(uint32_t address, const std::vector<uint8_t>& bytes) {
        // The assertion leaves this helper only. A test that went on after a failed put would then
        // trip over the frame count.
        ASSERT_EQ(mmapPut(&map, address, static_cast<uint32_t>(bytes.size()), bytes.data()),
                  MMAP_OK);
    }
    MemMap map;
};

TEST_F(FillPacket, EmptyMap) {
    EXPECT_EQ(fillPacket(&map), 0);
    EXPECT_EQ(map.first, nullptr);
}

// 300 frames: the sequence wraps; every frame but the last is full; the CRC
// covers the erased rest of the last one and the erased frames of a gap.
TEST_F(FillPacket, SequenceLengthAndCrcOfEveryFrame) {
    std::mt19937 rng(3);
    // 299 full frames and 100 bytes: 306276 bytes, which makes 300 frames.
    std::vector<uint8_t> bytes(299 * PAGE + 100);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(rng());
    put(0x01000000, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100 * PAGE));
    // Leaves out frames 100 and 101. The second write begins at frame 102, and the frame count
    // below holds only if the two missing frames are made as well.
    put(0x01000000 + 102 * PAGE, std::vector<uint8_t>(bytes.begin() + 102 * PAGE, bytes.end()));
    ASSERT_EQ(mmapFinish(&map), MMAP_OK);

    EXPECT_EQ(fillPacket(&map), 0);
    const auto pages = mapPages(map);
    ASSERT_EQ(pages.size(), 300u);
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        // Sequence numbers are one byte and begin at 0 here: frame 255 has 255, frame 256 has 0
        // again and frame 299 has 43.
        EXPECT_EQ(pages[i]->seq, i < 256 ? i : i - 256);
        // The length counts the used bytes, 100 in the last frame, while the CRC below runs over
        // the full 1024 bytes of each frame.
        EXPECT_EQ(pages[i]->length, i < 299 ? PAGE : 100);
        EXPECT_EQ(pages[i]->crc, crc16Xmodem(pages[i]->data, PAGE));
    }
    // The same value as the ErasedWindow case above: 1024 bytes of 0xFF.
    EXPECT_EQ(pages[100]->crc, 0xC084);  // a frame of the gap: erased
}

// Frames follow address order, not the order of the writes.
TEST_F(FillPacket, SequenceFollowsAddressOrder) {
    put(0x0800, {1});
    put(0x0400, {2});
    put(0x0000, {3});
    ASSERT_EQ(mmapFinish(&map), MMAP_OK);
    fillPacket(&map);
    const auto pages = mapPages(map);
    ASSERT_EQ(pages.size(), 3u);
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i]->start, i * PAGE);
        EXPECT_EQ(pages[i]->seq, i);
        // The writes went from high to low, so the values fall as the addresses rise: frame 0
        // holds 3, frame 1 holds 2 and frame 2 holds 1.
        EXPECT_EQ(pages[i]->data[0], 3 - i);
    }
}

// ---------------------------------------------------------------------------
// Against objcopy: hand-made layouts, and files that objcopy and srec_cat
// write from random binaries, each compared with what
// `objcopy -I ihex -O binary --gap-fill=0xff` makes of the same file.

std::string findTool(const std::string& name) {
    // PATH may be unset, in which case two usual directories are searched. An empty entry in it
    // stands for the current directory. The empty result tells the caller that the tool was not
    // found, and the tests then skip themselves.
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string d;
    while (std::getline(dirs, d, ':')) {
        const std::string candidate = (d.empty() ? "." : d) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// What the layout checks expect besides the bytes.
struct Expect {
    // The defaults describe a file that loads, rises in address and has no gap over a frame
    // boundary, so a table entry may leave the whole struct out.
    int result = HEX_LOADED;
    // Set when bytes are missing across a frame boundary. In StraddlingGap 0x3F8 to 0x407 is
    // missing and 0x400 lies within; in GapInsideFrame 0x100 to 0x13F stays inside frame 0 and the
    // flag stays false. Boundaries count from the file's lowest address.
    bool gapped = false;
    // Set when a record goes back below an earlier one, which includes writing again over bytes
    // already given, as RewriteInsidePage does.
    bool reordered = false;
};

class HexAgainstObjcopy : public HexFileTest {
   protected:
    // objcopy's binary of the HEX file and the address it starts at.
    bool objcopyImage(const std::string& file, std::vector<uint8_t>* image, uint32_t* low) {
        const std::string objcopy = findTool("objcopy");
        const std::string bin = scratchPath("objcopy.bin");
        // The gap fill has to match the 0xFF that the loader puts between runs; objcopy would
        // otherwise fill gaps with zeros and the comparison would fail.
        const std::string cmd = objcopy + " -I ihex -O binary --gap-fill=0xff " + file + " " + bin;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const std::string text = readBack(bin);
        image->assign(text.begin(), text.end());
        // objcopy tells the start address only through the sections; the
        // lowest is the image's first byte.
        const std::string lma = scratchPath("lma.txt");
        // A raw binary carries no addresses, so the start has to come from the section table. The
        // test looks for objcopy alone, as objdump comes in the same Debian package.
        const std::string list = findTool("objdump") + " -h " + file + " > " + lma;
        EXPECT_EQ(std::system(list.c_str()), 0) << list;
        std::stringstream sections(readBack(lma));
        *low = UINT32_MAX;
        for (std::string line; std::getline(sections, line);) {
            std::stringstream words(line);
            std::string idx, name, size, vma, lmaText;
            // A section line holds an index, the name, the size, the VMA and then the LMA.
            // objcopy's HEX reader names its sections .sec1, .sec2 and so on, so the name test
            // drops the heading and the flag lines, on which fewer or other words stand.
            if (words >> idx >> name >> size >> vma >> lmaText && name.rfind(".sec", 0) == 0)
                *low = std::min<uint32_t>(*low,
                                          static_cast<uint32_t>(std::stoul(lmaText, nullptr, 16)));
        }
        // HasFailure looks at the whole test so far, so an earlier non-fatal failure also makes
        // this false and ends the comparison.
        return !HasFailure();
    }

    void expectSameAsObjcopy(const std::string& file, const Expect& e) {
        if (findTool("objcopy").empty())
            GTEST_SKIP() << "objcopy is not installed (Debian package binutils)";
        ASSERT_EQ(load(file), e.result);
        // A file that is refused has no frames to compare, so objcopy is not run for it; what
        // counts is that the map was left empty.
        if (e.result != HEX_LOADED) {
            expectEmptyMap();
            return;
        }
        std::vector<uint8_t> image;
        uint32_t low = 0;
        if (!objcopyImage(file, &image, &low))
            return;
        EXPECT_EQ(map.low, low);
        // high is the address of the last byte, not of the one after it: 5000 bytes from address 0
        // have high 4999, and 4999 + 1 - 0 gives 5000. The sum is done in 64 bits so that it
        // cannot wrap near the top of the address space.
        EXPECT_EQ(uint64_t{map.high} + 1 - map.low, image.size());
        expectFrames(map, low, image);
        EXPECT_EQ(map.gapped, e.gapped);
        EXPECT_EQ(map.reordered, e.reordered);
    }
};

struct HexLayoutCase {
    const char* name;
    // Made when the case runs: the table is built in every run of the test
    // program, and ctest starts one run per case.
    std::string (*text)();
    Expect expect;
};

void PrintTo(const HexLayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// Records of n bytes each (the last one shorter) from address on, under the
// given upper address, bytes valued from base.
std::string records(uint16_t upper, uint16_t offset, size_t n, uint8_t base, size_t size = 16) {
    // The address record is written once, so offset + n must not pass 0x10000, where the 16-bit
    // offset would wrap to the start of the same 64 KiB. A length of 100 with the default size
    // gives six records of 16 bytes and one of 4.
    std::string text = ela(upper);
    const std::vector<uint8_t> bytes = ramp(base, n);
    for (size_t at = 0; at < n; at += size)
        text +=
            rec(0, static_cast<uint16_t>(offset + at),
                std::vector<uint8_t>(bytes.begin() + static_cast<long>(at),
                                     bytes.begin() + static_cast<long>(std::min(n, at + size))));
    return text;
}

// The lambdas capture nothing, which is what lets them turn into plain function pointers. In
// OutOfOrder the second block ends at 0x3FFF, right below the first, so there is no gap; in
// OutOfOrderWithGap it ends at 0x2FFF and leaves 0x1000 bytes, so both flags are expected.
const std::vector<HexLayoutCase> kHexLayouts = {
    // objcopy's gap between two sections, across a frame boundary.
    {"StraddlingGap",
     [] { return records(0x0800, 0x0000, 0x3F8, 0x00) + records(0x0800, 0x0408, 100, 0x80) + E; },
     {HEX_LOADED, true, false}},
    {"GapInsideFrame",
     [] { return records(0x0800, 0x0000, 0x100, 0x00) + records(0x0800, 0x0140, 100, 0x80) + E; },
     {}},
    // An application and a signature page near the end of its flash.
    {"FarPage",
     [] { return records(0x0800, 0x0000, 3000, 0x00) + records(0x0801, 0xFC00, 1024, 0x55) + E; },
     {HEX_LOADED, true, false}},
    // A loader image after the application (objcopy reads no further than an
    // end-of-file record, so none comes between them here).
    {"OutOfOrder",
     [] { return records(0x0800, 0x4000, 5000, 0x00) + records(0x0800, 0x0000, 0x4000, 0x80) + E; },
     {HEX_LOADED, false, true}},
    {"OutOfOrderWithGap",
     [] { return records(0x0800, 0x4000, 5000, 0x00) + records(0x0800, 0x0000, 0x3000, 0x80) + E; },
     {HEX_LOADED, true, true}},
    {"RewriteInsidePage",
     [] {
         // The address record written by records still holds, so the four bytes replace those at
         // 0x08000410, inside the second frame. They add no gap but count as reordered.
         return records(0x0800, 0x0000, 2048, 0x00) + rec(0, 0x0410, {1, 2, 3, 4}) + E;
     },
     {HEX_LOADED, false, true}},
    {"SegmentsNotZero",
     [] {
         // Segment 0x1000 gives 0x10000 and 0x10010; segment 0x1001 gives 0x10010 + 0x0010 =
         // 0x10020. The three records join into 48 bytes without a gap, so the default expectation
         // holds.
         return esa(0x1000) + rec(0, 0x0000, ramp(0, 16)) + rec(0, 0x0010, ramp(16, 16)) +
                esa(0x1001) + rec(0, 0x0010, ramp(0x20, 16)) + E;
     },
     {}},
    // objcopy adds a segment base and a linear base that are both set, where
    // the latest record alone decides here (see SegmentReplacesEla); a tool
    // that switches kinds clears the other one first, and then both agree.
    {"SegmentsAndLinear",
     [] {
         // The first record ends at 0xFFFFF and the linear base 0x100000 goes on from there. The
         // last record falls back to 0x20000 + 0x0300 = 0x20300, far below, which sets both flags.
         return esa(0xF000) + rec(0, 0xFFF0, ramp(0, 16)) + esa(0) + ela(0x0010) +
                rec(0, 0x0000, ramp(16, 16)) + ela(0) + esa(0x2000) +
                rec(0, 0x0300, ramp(0x40, 16)) + E;
     },
     {HEX_LOADED, true, true}},
    {"UnalignedStart", [] { return records(0x0800, 0x0123, 5000, 0x00, 24) + E; }, {}},
    {"UnalignedStartBelowFirstRecord",
     [] { return records(0x0800, 0x0800, 3000, 0x00) + records(0x0800, 0x0011, 100, 0x40) + E; },
     {HEX_LOADED, true, true}},
    {"SpanJustUnderSixteenMiB",
     [] {
         // The last byte sits at 0x08FFFFFF, so the span is exactly 0x1000000 bytes, or 16 MiB:
         // the largest that is accepted.
         return rec(4, 0, {0x08, 0x00}) + rec(0, 0x0000, {1, 2}) + rec(4, 0, {0x08, 0xFF}) +
                rec(0, 0xFFFE, {3, 4}) + E;
     },
     {HEX_LOADED, true, false}},
    {"SpanJustOverSixteenMiB",
     [] {
         // One byte further, at 0x09000000, the span is 0x1000001 bytes and the file is refused,
         // although it holds just three bytes of data.
         return rec(4, 0, {0x08, 0x00}) + rec(0, 0x0000, {1, 2}) + rec(4, 0, {0x09, 0x00}) +
                rec(0, 0x0000, {3}) + E;
     },
     {HEX_TOO_LARGE}},
};

class HexLayouts : public HexAgainstObjcopy, public testing::WithParamInterface<HexLayoutCase> {};

TEST_P(HexLayouts, FramesAreObjcopysBinary) {
    expectSameAsObjcopy(writeScratch("layout.hex", GetParam().text()), GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Table, HexLayouts, testing::ValuesIn(kHexLayouts),
                         [](const testing::TestParamInfo<HexLayoutCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HexFileTest, SpanOverSixteenMiBTellsTheSpan) {
    ASSERT_EQ(loadText(records(0x0800, 0x0010, 100, 0) + records(0x0900, 0x0010, 4, 0) + E),
              HEX_TOO_LARGE);
    EXPECT_EQ(fault.low, 0x08000010u);
    // The last of the four bytes from 0x09000010, so both ends of the reported span are inclusive.
    // The line stays untouched because the file as a whole is too wide and no single record is
    // wrong.
    EXPECT_EQ(fault.high, 0x09000013u);
    EXPECT_EQ(fault.line, NO_LINE);
    expectEmptyMap();
}

struct Region {
    uint32_t address;
    uint32_t size;
};

struct ToolCase {
    // Also the seed of the random contents, so renaming a case changes the bytes it is tested
    // with.
    const char* name;
    const char* tool;  // "objcopy", "srec_cat", or "elf": objcopy from an ELF's sections
    // An objcopy case converts the first region and ignores others; srec_cat and elf cases merge
    // the whole list into one file. A size of 0 makes an empty input.
    std::vector<Region> regions;
    // Appended to the objcopy or srec_cat command; an elf case does not use it.
    std::string options;
    Expect expect = {};
};

void PrintTo(const ToolCase& c, std::ostream* os) {
    *os << c.name;
}

// SrecTopOfAddressSpace ends at 0xFFFFF800 + 0x7FE = 0xFFFFFFFE, since a write to the very last
// address is refused (see WriteReachesTop). In ElfSections the first section ends at 0xBB8 and the
// next begins at 0xBC0, a hole inside one frame; it is the hole from 0xBD4 to 0x1000, over the
// boundary at 0xC00, that makes the file gapped.
const std::vector<ToolCase> kTools = {
    {"ObjcopySmall", "objcopy", {{0, 5000}}, ""},
    {"ObjcopyOneByte", "objcopy", {{0, 1}}, ""},
    {"ObjcopyOneWindow", "objcopy", {{0, PAGE}}, ""},
    {"ObjcopyUnder64KiB", "objcopy", {{0, 65535}}, ""},
    // objcopy writes extended segment records below 1 MiB.
    {"ObjcopySegments", "objcopy", {{0x1F123, 200003}}, ""},
    {"ObjcopyFlash", "objcopy", {{0x08000000, 200003}}, ""},
    {"ObjcopyUnalignedAcross64KiB", "objcopy", {{0x0801FF01, 70001}}, ""},
    {"SrecDefault", "srec_cat", {{0, 4097}}, ""},
    {"SrecFlashFourByteAddresses", "srec_cat", {{0x08000000, 150001}}, "-address-length=4"},
    {"SrecLongestRecords", "srec_cat", {{0x08000000, 100000}}, "-Output_Block_Size=255"},
    {"SrecShortLines", "srec_cat", {{0x100, 3001}}, "-line-length=20"},
    {"SrecOddBlocksUnaligned", "srec_cat", {{0x12345, 50000}}, "-Output_Block_Size=7"},
    {"SrecCrLf", "srec_cat", {{0x08000000, 9000}}, "-line-termination=crlf"},
    {"SrecCrOnly", "srec_cat", {{0x08000000, 9000}}, "-line-termination=cr"},
    {"SrecSixteenBitAddresses", "srec_cat", {{0x0400, 20000}}, "-address-length=2"},
    {"SrecTopOfAddressSpace", "srec_cat", {{0xFFFFF800, 0x7FF}}, ""},
    {"SrecEmpty", "srec_cat", {{0, 0}}, "", {HEX_NO_DATA}},
    // Several regions merged: the frames fill what lies between with 0xFF.
    {"SrecTwoRegions",
     "srec_cat",
     {{0x08000000, 5000}, {0x08004000, 3000}},
     "",
     {HEX_LOADED, true, false}},
    {"SrecRegionsTouchingAtFrameBoundary",
     "srec_cat",
     {{0x08000000, 2048}, {0x08000800, 3000}},
     ""},
    {"SrecThreeRegionsUnaligned",
     "srec_cat",
     {{0x0800FFF0, 2100}, {0x08010900, 100}, {0x080FFFFF, 1}},
     "-Output_Block_Size=64",
     {HEX_LOADED, true, false}},
    {"SrecRegionsSixteenMiBApart",
     "srec_cat",
     {{0x08000000, 100}, {0x09000000, 100}},
     "",
     {HEX_TOO_LARGE}},
    {"ElfSections",
     "elf",
     {{0x08000000, 3000}, {0x08000BC0, 20}, {0x08001000, 1500}, {0x0801F800, 64}},
     "",
     {HEX_LOADED, true, false}},
    {"ElfSectionsWithStraddlingGap",
     "elf",
     {{0x08000000, 0x3F8}, {0x08000408, 5000}},
     "",
     {HEX_LOADED, true, false}},
};

class HexFromTools : public HexAgainstObjcopy, public testing::WithParamInterface<ToolCase> {
   protected:
    // Writes the regions' random contents, converts them, and returns the HEX file.
    std::string convert(const ToolCase& c) {
        const std::string tool =
            findTool(std::string(c.tool) == "srec_cat" ? "srec_cat" : "objcopy");
        if (tool.empty())
            return {};
        // Both the seed sequence and the generator are defined exactly by the C++ standard, so a
        // case gets the same bytes on each run and machine, and a failure can be repeated.
        std::seed_seq seed(c.name, c.name + std::strlen(c.name));
        std::mt19937 rng(seed);
        std::string cmd = tool;
        std::vector<std::string> bins;
        for (size_t i = 0; i < c.regions.size(); ++i) {
            std::vector<uint8_t> bytes(c.regions[i].size);
            for (auto& b : bytes)
                b = static_cast<uint8_t>(rng());
            bins.push_back(writeScratch("region" + std::to_string(i) + ".bin", bytes));
        }
        const std::string out = scratchPath("out.hex");
        if (std::string(c.tool) == "elf") {
            // An ELF whose sections sit at the regions' addresses, as a linker leaves them.
            std::string elf = scratchPath("app.elf");
            // Reading a raw binary gives objcopy a single section named .data, made from the first
            // region. The loop below renames it and adds the other regions as sections of their
            // own, flagged as loadable so that they reach the HEX file.
            std::string make = tool + " -I binary -O elf32-little " + bins[0] + " " + elf;
            for (size_t i = 0; i < c.regions.size(); ++i)
                make += i == 0 ? " --rename-section .data=.s0,alloc,load,contents"
                               : " --add-section .s" + std::to_string(i) + "=" + bins[i] +
                                     " --set-section-flags .s" + std::to_string(i) +
                                     "=alloc,load,contents";
            // The first section is matched by the name it had before the renaming.
            for (size_t i = 0; i < c.regions.size(); ++i)
                make += " --change-section-address " +
                        (i == 0 ? std::string(".data") : ".s" + std::to_string(i)) + "=" +
                        hex(c.regions[i].address);
            // The tool's messages are hidden, but its exit status is still checked, and the
            // command is shown when it fails.
            EXPECT_EQ(std::system((make + " 2>/dev/null").c_str()), 0) << make;
            cmd += " -O ihex " + elf + " " + out;
        } else if (std::string(c.tool) == "objcopy") {
            // A raw binary starts at address 0, so the shift by the region's address puts it where
            // it belongs.
            cmd += " -I binary -O ihex --change-addresses " + hex(c.regions[0].address) + " " +
                   bins[0] + " " + out + " " + c.options;
        } else {
            // The offset belongs to the input named just before it, so it is given again for each
            // region.
            for (size_t i = 0; i < c.regions.size(); ++i)
                cmd += " " + bins[i] + " -binary -offset " + hex(c.regions[i].address);
            cmd += " -o " + out + " -intel " + c.options;
        }
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // Returned even when the conversion failed, because an empty result is kept for a missing
        // tool. The test has to look at HasFailure as well.
        return out;
    }
};

TEST_P(HexFromTools, FramesAreObjcopysBinary) {
    const std::string file = convert(GetParam());
    if (file.empty())
        GTEST_SKIP() << GetParam().tool << " is not installed (Debian packages binutils, srecord)";
    // Stops here when a tool failed, so that its error is not buried under the mismatches of a
    // file that is absent or half written.
    ASSERT_FALSE(HasFailure());
    expectSameAsObjcopy(file, GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(Table, HexFromTools, testing::ValuesIn(kTools),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// A file whose records rise with no gap across a frame boundary and no
// rewrite gives the frames and split lines that a loader gave which opened a
// window at each write no earlier window held, starting at that write's
// address, and ended a window where its latest write ended.

struct OldWindow {
    uint32_t start;
    // One past the latest write into the window, not the highest byte written. The two agree as
    // long as the records rise, which is the condition for the files compared here.
    uint32_t end;
    std::array<uint8_t, PAGE> data;
};

struct OldLoader {
    // In the order they were opened, which is address order for rising records; the test pairs
    // them with the pages by index.
    std::vector<OldWindow> windows;
    std::vector<MemSplit> splits;

    // Writes across a window's end are cut and the rest goes round the loop again. With a window
    // begun at 0x08000008 and 24-byte records, the 43rd starts 1008 bytes in: 16 bytes fit, the
    // split {24, 16} is noted, and the other 8 open a window at 0x08000408.
    void put(uint32_t address, uint32_t count, const uint8_t* bytes) {
        while (true) {
            OldWindow* w = nullptr;
            // The first window opened that holds the address wins, since windows begun at odd
            // addresses could overlap. Comparing the distance from the start, not start + PAGE,
            // keeps the test right where that sum would wrap.
            for (OldWindow& o : windows)
                if (address >= o.start && address - o.start < PAGE) {
                    w = &o;
                    break;
                }
            if (w == nullptr) {
                windows.push_back({address, address, {}});
                // The braces above fill the data with zeros, while bytes that no record gives have
                // to read as 0xFF.
                windows.back().data.fill(0xFF);
                // Taken after the push, which may move the whole vector and leave older pointers
                // dangling.
                w = &windows.back();
            }
            const uint32_t n = std::min(count, w->start + PAGE - address);
            std::copy(bytes, bytes + n, w->data.begin() + (address - w->start));
            w->end = address + n;
            if (n == count)
                return;
            // Holds what was still to be written and how much of it fitted, noted before count is
            // reduced. A record cut twice would note the smaller remainder the second time.
            splits.push_back({count, n});
            address += n;
            count -= n;
            bytes += n;
        }
    }
};

// The data records of a HEX file as the tools write them: one per line.
void replayRecords(const std::string& text, OldLoader* loader) {
    // A deliberately small parser without a checksum test: the caller has already had the same
    // file accepted by readHexFile. It splits at line feeds, so a file with CR line ends, like
    // SrecCrOnly, could not be replayed.
    std::stringstream lines(text);
    uint32_t base = 0;
    for (std::string line; std::getline(lines, line);) {
        // The shortest record, such as the end-of-file one, has 11 characters: the colon and five
        // bytes in hex.
        if (line.size() < 11 || line[0] != ':')
            continue;
        auto byte = [&](size_t i) {
            // Byte i stands at characters 1 + 2i and 2 + 2i, after the colon: the count is byte 0,
            // the offset bytes 1 and 2, the type byte 3, and the data begins with byte 4.
            return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
        };
        const uint8_t count = byte(0), type = byte(3);
        const uint32_t offset = (uint32_t{byte(1)} << 8) | byte(2);
        std::vector<uint8_t> data(count);
        for (size_t i = 0; i < count; ++i)
            data[i] = byte(4 + i);
        // The latest address record of either kind replaces the base, as in the reader. Data
        // records without bytes are left out, because put would open a window for them.
        if (type == 4)
            base = ((uint32_t{data[0]} << 8) | data[1]) << 16;
        else if (type == 2)
            base = ((uint32_t{data[0]} << 8) | data[1]) << 4;
        else if (type == 0 && count > 0)
            loader->put(base + offset, count, data.data());
    }
}

// Shares convert and the fixture but has a table of its own. The test above is bound to the name
// HexFromTools and does not run for these cases.
class HexOneRun : public HexFromTools {};

TEST_P(HexOneRun, SameFramesAndSplitsAsWindows) {
    const std::string file = convert(GetParam());
    if (file.empty())
        GTEST_SKIP() << GetParam().tool << " is not installed (Debian packages binutils, srecord)";
    ASSERT_EQ(load(file), HEX_LOADED);
    // The comparison holds just for files without a gap over a frame boundary and without
    // rewrites, so a case that breaks this is reported here before the frames are compared.
    EXPECT_FALSE(map.gapped);
    EXPECT_FALSE(map.reordered);
    OldLoader old;
    replayRecords(readBack(file), &old);
    // Compares number, order and sizes of the splits, so a record cut at another place fails even
    // if the bytes end up the same.
    EXPECT_EQ(map.splits, old.splits);
    const auto pages = mapPages(map);
    ASSERT_EQ(pages.size(), old.windows.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(pages[i]->start, old.windows[i].start);
        EXPECT_EQ(pages[i]->end, old.windows[i].end);
        EXPECT_TRUE(std::equal(pages[i]->data, pages[i]->data + PAGE, old.windows[i].data.begin()));
    }
}

// Each entry has to keep to one rising run. In ElfSectionsBackToBack the second section starts at
// 3000 = 0xBB8, right after the first. ElfGapInsideFrame leaves 8 bytes up to 0xBC0, within the
// frame from 0x800 to 0xBFF, so no new window opens at the gap.
const std::vector<ToolCase> kOneRun = {
    {"ObjcopyFlash", "objcopy", {{0x08000000, 200003}}, ""},
    {"ObjcopyUnalignedSegments", "objcopy", {{0x1F123, 70001}}, ""},
    {"SrecBlock24Unaligned", "srec_cat", {{0x08000008, 30000}}, "-Output_Block_Size=24"},
    {"SrecBlock255", "srec_cat", {{0x08000100, 30000}}, "-Output_Block_Size=255"},
    {"SrecBlock7Across64KiB", "srec_cat", {{0x0800FE01, 3000}}, "-Output_Block_Size=7"},
    {"ElfOneSection", "elf", {{0x08000000, 7000}}, ""},
    {"ElfSectionsBackToBack", "elf", {{0x08000000, 3000}, {0x08000BB8, 20}}, ""},
    {"ElfGapInsideFrame", "elf", {{0x08000000, 3000}, {0x08000BC0, 20}}, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, HexOneRun, testing::ValuesIn(kOneRun),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
