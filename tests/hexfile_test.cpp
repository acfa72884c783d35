// HEX reader and frame preparation: accepted layouts, every way a record can be
// refused (with the line it begins on), end-of-file handling, addressing, and
// files written by objcopy and srec_cat checked against the binaries they came from.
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

using namespace std::string_literals;

namespace {

constexpr uint32_t PAGE = 1024;
constexpr unsigned NO_LINE = 0xDEADu;  // badLine before a call; must change only on a bad record

// CRC-16/XMODEM by a 256-entry table: a different derivation from the
// program's bit-by-bit loop, so the two cannot share a mistake.
uint16_t tableCrc(const uint8_t* bytes, size_t count) {
    static const std::array<uint16_t, 256> table = [] {
        std::array<uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t r = static_cast<uint16_t>(i << 8);
            for (int b = 0; b < 8; ++b)
                r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
            t[i] = r;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

// One Intel HEX record with its checksum.
std::string rec(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    char buf[16];
    unsigned sum = static_cast<unsigned>(data.size()) + (offset >> 8) + (offset & 0xFF) + type;
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()), offset,
                  type);
    std::string out = buf;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return out + buf;
}

std::string ela(uint16_t upper) {
    return rec(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}

const std::string R = ":0410A000ABCDEF01E4";  // AB CD EF 01 at 0x10A0
const std::string E = ":00000001FF";          // end of file


const std::vector<ExpectedPage> kR = {{0x10A0, 0x10A4, {{0, {0xAB, 0xCD, 0xEF, 0x01}}}}};


// A temporary directory that goes away with the test.
class TempDir {
   public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "korrin-hex-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const {
        return (path_ / name).string();
    }
    std::string write(const std::string& name, const std::string& text) const {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string p = file(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

   private:
    std::filesystem::path path_;
};


class HexFileTest : public testing::Test {
   protected:
    void SetUp() override {
        mmapInit(&map);
    }
    void TearDown() override {
        mmapDelete(&map);
    }

    // Loads a file; the page map's split messages are kept out of the test log.
    int load(const std::string& path) {
        return loadPath(path.c_str());
    }
    int loadPath(const char* path) {
        mmapDelete(&map);
        badLine = NO_LINE;
        testing::internal::CaptureStdout();
        const int result = readHexFile(path, &map, &badLine);
        printed = testing::internal::GetCapturedStdout();
        return result;
    }
    int loadText(const std::string& text) {
        return load(dir.write("in.hex", text));
    }

    void expectEmptyMap() {
        EXPECT_EQ(map.first, nullptr);
        EXPECT_EQ(map.last, nullptr);
        EXPECT_TRUE(map.byStart.empty());
    }

    void expectPages(const std::vector<ExpectedPage>& expected) {
        ::expectPages(map, expected);
    }

    TempDir dir;
    MemMap map;
    unsigned badLine = NO_LINE;
    std::string printed;
};

// ---------------------------------------------------------------------------
// Files that load

struct LoadCase {
    const char* name;
    std::string text;
    std::vector<ExpectedPage> pages;
};

void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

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
    {"BareOffsetBeforeAnyEla", rec(0, 0x0010, {1, 2, 3, 4}), {{0x10, 0x14, {{0, {1, 2, 3, 4}}}}}},
    {"ElaThenData",
     ela(0x1234) + "\n" + rec(0, 0x0010, {1, 2, 3, 4}),
     {{0x12340010, 0x12340014, {{0, {1, 2, 3, 4}}}}}},
    {"ElaPersists",
     ela(0x0800) + rec(0, 0x0000, {1, 2}) + rec(0, 0x8000, {3, 4}),
     {{0x08000000, 0x08000002, {{0, {1, 2}}}}, {0x08008000, 0x08008002, {{0, {3, 4}}}}}},
    {"ElaPersistsPastEndRecord",
     ela(0x0800) + rec(0, 0x0000, {1, 2}) + E + rec(0, 0x4000, {3, 4}),
     {{0x08000000, 0x08000002, {{0, {1, 2}}}}, {0x08004000, 0x08004002, {{0, {3, 4}}}}}},
    {"ElaReplaced",
     ela(0x0001) + rec(0, 0x0010, {1}) + ela(0x0000) + rec(0, 0x0800, {2}),
     {{0x00010010, 0x00010011, {{0, {1}}}}, {0x00000800, 0x00000801, {{0, {2}}}}}},
    {"ElaUsesFirstTwoBytes",
     rec(4, 0, {0x12, 0x34, 0x56}) + rec(0, 0x0010, {1}),
     {{0x12340010, 0x12340011, {{0, {1}}}}}},
    {"ElaOffsetFieldIgnored",
     rec(4, 0x5555, {0x00, 0x02}) + rec(0, 0x0010, {1}),
     {{0x00020010, 0x00020011, {{0, {1}}}}}},
    {"ZeroSegmentIgnored",
     rec(2, 0, {0x00, 0x00}) + rec(0, 0x0010, {1}),
     {{0x10, 0x11, {{0, {1}}}}}},
    {"ZeroSegmentKeepsUpper",
     ela(0x0001) + rec(2, 0, {0x00, 0x00}) + rec(0, 0x0010, {1}),
     {{0x00010010, 0x00010011, {{0, {1}}}}}},
    {"CrossesSixtyFourKiB",
     rec(0, 0xFFF8, ramp(0x40, 16)),
     {{0xFFF8, 0x10008, {{0, ramp(0x40, 16)}}}}},
    {"CrossesSixtyFourKiBUnderEla",
     ela(0x0002) + rec(0, 0xFFF8, ramp(0x40, 16)),
     {{0x2FFF8, 0x30008, {{0, ramp(0x40, 16)}}}}},
    {"CrossesSixtyFourKiBAndWindow",
     rec(0, 0xFC00, {0x11}) + rec(0, 0xFFF8, ramp(0x40, 16)),
     {{0xFC00, 0x10000, {{0, {0x11}}, {0x3F8, ramp(0x40, 8)}}},
      {0x10000, 0x10008, {{0, ramp(0x48, 8)}}}}},
    {"LastWindowOfAddressSpace",
     ela(0xFFFF) + rec(0, 0xFC00, {1, 2}) + rec(0, 0xFFFE, {3}),
     {{0xFFFFFC00, 0xFFFFFFFF, {{0, {1, 2}}, {0x3FE, {3}}}}}},
    {"LongestRecord", rec(0, 0x0100, ramp(0, 255)), {{0x100, 0x1FF, {{0, ramp(0, 255)}}}}},
    {"LaterRecordOverwrites",
     rec(0, 0x0010, {1, 2, 3, 4}) + rec(0, 0x0012, {9, 9}),
     {{0x10, 0x14, {{0, {1, 2, 9, 9}}}}}},
    // The reader hands empty data records to the page map like any other.
    {"EmptyDataRecordAmongData", R + rec(0, 0x8000, {}), {kR[0], {0x8000, 0x8000, {}}}},

    // After an end-of-file record.
    {"TextAfterEnd", R + "\n" + E + "\nthis is no record\n", kR},
    {"BadChecksumAfterEnd", R + "\n" + E + "\n:0410A000ABCDEF01E5\n", kR},
    {"CutShortAfterEnd", R + "\n" + E + "\n:0410A000AB", kR},
    {"ShortFieldAfterEnd", R + "\n" + E + "\n:4\n", kR},
    {"DataAfterEndLoaded",
     R + "\n" + E + "\n" + rec(0, 0x2000, {5, 6}) + "\n",
     {kR[0], {0x2000, 0x2002, {{0, {5, 6}}}}}},
    {"ConcatenatedFiles",
     ela(0x0800) + "\n" + rec(0, 0, {1, 2}) + "\n" + E + "\n" + ela(0x0900) + "\n" +
         rec(0, 0, {3}) + "\n" + E + "\n",
     {{0x08000000, 0x08000002, {{0, {1, 2}}}}, {0x09000000, 0x09000001, {{0, {3}}}}}},
    {"ReadingStopsAtTextAfterEnd", R + "\n" + E + "\njunk\n" + rec(0, 0x2000, {5, 6}) + "\n", kR},
    {"ReadingStopsAtBadChecksumAfterEnd",
     R + "\n" + E + "\n:0410A000ABCDEF01E5\n" + rec(0, 0x2000, {5, 6}) + "\n", kR},
};

class HexLoads : public HexFileTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(HexLoads, Image) {
    ASSERT_EQ(loadText(GetParam().text), HEX_LOADED);
    EXPECT_EQ(badLine, NO_LINE);
    expectPages(GetParam().pages);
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
    // Data placed by segment would land at the wrong addresses.
    {"NonZeroSegment", R + "\n" + rec(2, 0, {0x10, 0x00}) + "\n" + rec(0, 0x0010, {1}) + "\n", 2},
    {"NonZeroSegmentAfterEla", ela(0x0001) + "\n" + rec(2, 0, {0x00, 0x20}) + "\n", 2},
    {"ShortSegment", rec(2, 0, {0x00}) + "\n" + R, 1},
    {"CrOnlyLinesCounted", R + "\r" + R + "\rbad\r", 3},
    {"MixedLineEndsCounted", R + "\r\n" + R + "\r" + R + "\n\n" + "bad\n", 5},
    {"EmptyEla", R + "\n" + rec(4, 0, {}) + "\n" + R, 2},
    {"ShortElaAfterEnd", R + "\n" + E + "\n" + rec(4, 0, {0x12}) + "\n", 3},
    {"WindowPastTop", ela(0xFFFF) + "\n" + rec(0, 0xFC01, {1}) + "\n", 2},
    {"WriteReachesTop", ela(0xFFFF) + "\n" + rec(0, 0xFFFF, {1}) + "\n", 2},
    {"WindowPastTopAfterEnd", R + "\n" + E + "\n" + ela(0xFFFF) + "\n" + rec(0, 0xFF00, {1}) + "\n",
     4},
    {"PartOfByteOrderMark", "\xEF\xBB" + R + "\n", 1},
    {"FirstByteOfByteOrderMark", "\xEF" + R + "\n", 1},
    {"ByteOrderMarkAfterBlank", " \xEF\xBB\xBF" + R + "\n", 1},
    {"TwoByteOrderMarks", "\xEF\xBB\xBF\xEF\xBB\xBF" + R + "\n", 1},
    {"ByteOrderMarkOnSecondRecord", R + "\n\xEF\xBB\xBF" + R + "\n", 2},
};

class HexBadRecord : public HexFileTest, public testing::WithParamInterface<BadCase> {};

TEST_P(HexBadRecord, LineAndEmptyMap) {
    EXPECT_EQ(loadText(GetParam().text), HEX_BAD_RECORD);
    EXPECT_EQ(badLine, GetParam().line);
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
    EXPECT_EQ(badLine, NO_LINE);
    expectEmptyMap();
}

INSTANTIATE_TEST_SUITE_P(Table, HexNoData, testing::ValuesIn(kNoData),
                         [](const testing::TestParamInfo<NoDataCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Files that cannot be read

TEST_F(HexFileTest, NullPathNotOpened) {
    EXPECT_EQ(loadPath(nullptr), HEX_NOT_OPENED);
    expectEmptyMap();
}

TEST_F(HexFileTest, MissingFileNotOpened) {
    EXPECT_EQ(load(dir.file("absent.hex")), HEX_NOT_OPENED);
    expectEmptyMap();
}

TEST_F(HexFileTest, DirectoryIsReadError) {
    const std::string sub = dir.file("sub.hex");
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
        std::string text = ela(0x0800) + "\n";
        for (unsigned r = 0; r < count; ++r) {
            std::vector<uint8_t> data(32);
            for (unsigned k = 0; k < 32; ++k)
                data[k] = static_cast<uint8_t>((r * 32 + k) % 251);
            text += rec(0, static_cast<uint16_t>(r * 32), data) + "\r\n";
        }
        return text;
    }
};

TEST_F(HexLargeFile, LoadsAcrossBufferRefills) {
    constexpr unsigned COUNT = 2000;  // 64000 bytes in ~150 KB of text
    ASSERT_EQ(loadText(records(COUNT) + E + "\n"), HEX_LOADED);
    const auto pages = pagesOf(map);
    ASSERT_EQ(pages.size(), (COUNT * 32 + PAGE - 1) / PAGE);
    for (size_t i = 0; i < pages.size(); ++i) {
        ASSERT_EQ(pages[i]->start, 0x08000000 + i * PAGE);
        const uint32_t used =
            std::min<uint32_t>(PAGE, COUNT * 32 - static_cast<uint32_t>(i) * PAGE);
        ASSERT_EQ(pages[i]->end - pages[i]->start, used);
        for (uint32_t k = 0; k < used; ++k)
            ASSERT_EQ(pages[i]->data[k], (i * PAGE + k) % 251) << "page " << i << " byte " << k;
    }
}

TEST_F(HexLargeFile, BadRecordLineAfterBufferRefills) {
    constexpr unsigned COUNT = 2000;
    EXPECT_EQ(loadText(records(COUNT) + ":0410A000ABCDEF01E5\r\n" + E), HEX_BAD_RECORD);
    EXPECT_EQ(badLine, COUNT + 2);  // after the ELA line and COUNT data lines
    expectEmptyMap();
}

// ---------------------------------------------------------------------------
// CRC and frames

struct CrcCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int count;
    uint16_t crc;
};

void PrintTo(const CrcCase& c, std::ostream* os) {
    *os << c.name;
}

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
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(1, 1500)(rng));
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        ASSERT_EQ(crc16(bytes.data(), static_cast<int>(bytes.size())),
                  tableCrc(bytes.data(), bytes.size()))
            << "round " << round;
    }
}

class FillPacket : public testing::Test {
   protected:
    void SetUp() override {
        mmapInit(&map);
    }
    void TearDown() override {
        mmapDelete(&map);
    }
    void put(uint32_t address, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(mmapPut(&map, address, static_cast<uint32_t>(bytes.size()), bytes.data()),
                  MMAP_OK);
    }
    MemMap map;
};

TEST_F(FillPacket, EmptyMap) {
    EXPECT_EQ(fillPacket(&map), 0);
    EXPECT_EQ(map.first, nullptr);
}

// 300 pages of different fill: the sequence wraps, and every length from an
// empty page to a full window occurs.
TEST_F(FillPacket, SequenceLengthAndCrcOfEveryPage) {
    std::mt19937 rng(3);
    std::vector<uint32_t> lengths;
    for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t len = i == 0 ? 0 : i == 1 ? PAGE : i == 2 ? 1 : (i * 37) % (PAGE + 1);
        std::vector<uint8_t> bytes(len);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        put(0x01000000 + i * 0x1000, bytes);
        lengths.push_back(len);
    }
    // A lower write lowers the end: the frame length follows it, the CRC still covers the whole
    // window.
    put(0x01000000 + 1 * 0x1000 + 100, {0x5A});
    lengths[1] = 101;

    EXPECT_EQ(fillPacket(&map), 0);
    const auto pages = pagesOf(map);
    ASSERT_EQ(pages.size(), 300u);
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(pages[i]->seq, i < 256 ? i : i - 256);
        EXPECT_EQ(pages[i]->length, lengths[i]);
        EXPECT_EQ(pages[i]->crc, tableCrc(pages[i]->data, PAGE));
    }
    EXPECT_EQ(pages[0]->crc, 0xC084);  // nothing written: an erased window
}

// Frames follow list order, not address order.
TEST_F(FillPacket, SequenceFollowsListOrder) {
    put(0x2000, {1});
    put(0x1000, {2});
    put(0x0000, {3});
    fillPacket(&map);
    const auto pages = pagesOf(map);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0]->start, 0x2000u);
    EXPECT_EQ(pages[0]->seq, 0);
    EXPECT_EQ(pages[1]->seq, 1);
    EXPECT_EQ(pages[2]->seq, 2);
}

// ---------------------------------------------------------------------------
// Files written by objcopy and srec_cat, checked page by page against the
// random binaries they were made from.

std::string findTool(const std::string& name) {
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

struct Region {
    uint32_t address;
    uint32_t size;
};

struct ToolCase {
    const char* name;
    const char* tool;  // "objcopy" or "srec_cat"
    std::vector<Region> regions;
    std::string options;
    int result = HEX_LOADED;
};

void PrintTo(const ToolCase& c, std::ostream* os) {
    *os << c.name;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// objcopy writes extended segment records (type 2, which this reader passes
// over) for addresses below 1 MiB, so its images here stay under 64 KiB or
// sit above 1 MiB.
const std::vector<ToolCase> kTools = {
    {"ObjcopySmall", "objcopy", {{0, 5000}}, ""},
    {"ObjcopyOneByte", "objcopy", {{0, 1}}, ""},
    {"ObjcopyOneWindow", "objcopy", {{0, PAGE}}, ""},
    {"ObjcopyUnder64KiB", "objcopy", {{0, 65535}}, ""},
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
    {"SrecTwoRegions", "srec_cat", {{0x1000, 3000}, {0x08000000, 5000}}, ""},
    {"SrecThreeRegionsUnaligned",
     "srec_cat",
     {{0x10, 100}, {0x0800FFF0, 2100}, {0x20000001, 1}},
     "-Output_Block_Size=64"},
    {"SrecTopOfAddressSpace", "srec_cat", {{0xFFFFF800, 0x7FF}}, ""},
    {"SrecEmpty", "srec_cat", {{0, 0}}, "", HEX_NO_DATA},
};

class HexFromTools : public HexFileTest, public testing::WithParamInterface<ToolCase> {
   protected:
    // Writes the regions' random contents, converts them, and returns the HEX file.
    std::string convert(const ToolCase& c, std::vector<std::vector<uint8_t>>* images) {
        const std::string tool = findTool(c.tool);
        if (tool.empty())
            return {};
        std::seed_seq seed(c.name, c.name + std::strlen(c.name));
        std::mt19937 rng(seed);
        std::string cmd = tool;
        for (size_t i = 0; i < c.regions.size(); ++i) {
            std::vector<uint8_t> bytes(c.regions[i].size);
            for (auto& b : bytes)
                b = static_cast<uint8_t>(rng());
            const std::string bin = dir.write("region" + std::to_string(i) + ".bin", bytes);
            images->push_back(std::move(bytes));
            if (std::string(c.tool) == "objcopy")
                cmd += " -I binary -O ihex --change-addresses " + hex(c.regions[i].address) + " " +
                       bin;
            else
                cmd += " " + bin + " -binary -offset " + hex(c.regions[i].address);
        }
        const std::string out = dir.file("out.hex");
        if (std::string(c.tool) == "objcopy")
            cmd += " " + out + " " + c.options;
        else
            cmd += " -o " + out + " -intel " + c.options;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
};

TEST_P(HexFromTools, PagesMatchBinary) {
    const ToolCase& c = GetParam();
    std::vector<std::vector<uint8_t>> images;
    const std::string file = convert(c, &images);
    if (file.empty())
        GTEST_SKIP() << c.tool << " is not installed (Debian packages binutils, srecord)";
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(load(file), c.result);
    if (c.result != HEX_LOADED) {
        expectEmptyMap();
        return;
    }
    EXPECT_EQ(fillPacket(&map), 0);

    // Ascending contiguous data makes a window every 1024 bytes from each region's start.
    struct Window {
        uint32_t start;
        const uint8_t* bytes;
        uint32_t used;
    };
    std::vector<Window> windows;
    std::vector<uint8_t> whole;
    for (size_t r = 0; r < c.regions.size(); ++r) {
        for (uint32_t at = 0; at < c.regions[r].size; at += PAGE)
            windows.push_back({c.regions[r].address + at, images[r].data() + at,
                               std::min(PAGE, c.regions[r].size - at)});
        whole.insert(whole.end(), images[r].begin(), images[r].end());
    }

    const auto pages = pagesOf(map);
    ASSERT_EQ(pages.size(), windows.size());
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        const MemPage& p = *pages[i];
        ASSERT_EQ(p.start, windows[i].start);
        ASSERT_EQ(p.end - p.start, windows[i].used);
        EXPECT_EQ(p.length, windows[i].used);
        EXPECT_EQ(p.seq, i & 0xFF);
        ASSERT_TRUE(std::equal(p.data, p.data + windows[i].used, windows[i].bytes));
        ASSERT_TRUE(std::all_of(p.data + windows[i].used, p.data + PAGE,
                                [](uint8_t b) { return b == 0xFF; }));
        EXPECT_EQ(p.crc, tableCrc(p.data, PAGE));
        joined.insert(joined.end(), p.data, p.data + p.length);
    }
    EXPECT_TRUE(joined == whole);
}

INSTANTIATE_TEST_SUITE_P(Table, HexFromTools, testing::ValuesIn(kTools),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                             return std::string(info.param.name);
                         });

// Two objcopy files joined end to end load as one image, the second after the
// first file's end-of-file record.
TEST_F(HexFileTest, ConcatenatedObjcopyFiles) {
    const std::string objcopy = findTool("objcopy");
    if (objcopy.empty())
        GTEST_SKIP() << "objcopy is not installed (Debian package binutils)";
    std::mt19937 rng(11);
    std::vector<uint8_t> a(3000), b(1500);
    for (auto& x : a)
        x = static_cast<uint8_t>(rng());
    for (auto& x : b)
        x = static_cast<uint8_t>(rng());
    const std::string binA = dir.write("a.bin", a), binB = dir.write("b.bin", b);
    const std::string hexA = dir.file("a.hex"), hexB = dir.file("b.hex");
    for (const std::string& cmd :
         {objcopy + " -I binary -O ihex --change-addresses 0x08000000 " + binA + " " + hexA,
          objcopy + " -I binary -O ihex --change-addresses 0x08100000 " + binB + " " + hexB})
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string text = TempDir::read(hexA) + TempDir::read(hexB);
    ASSERT_NE(text.find(E), std::string::npos);

    ASSERT_EQ(loadText(text), HEX_LOADED);
    const auto pages = pagesOf(map);
    ASSERT_EQ(pages.size(), 3u + 2u);
    const std::vector<uint32_t> starts = {0x08000000, 0x08000400, 0x08000800, 0x08100000,
                                          0x08100400};
    const std::vector<uint32_t> used = {1024, 1024, 952, 1024, 476};
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(pages[i]->start, starts[i]);
        EXPECT_EQ(pages[i]->end - pages[i]->start, used[i]);
        joined.insert(joined.end(), pages[i]->data,
                      pages[i]->data + (pages[i]->end - pages[i]->start));
    }
    std::vector<uint8_t> whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    EXPECT_TRUE(joined == whole);
}

}  // namespace
