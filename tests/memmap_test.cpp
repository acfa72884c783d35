// Page map: where each write lands, what is refused, the dump format, and a
// randomised comparison against a plain list-walking model of the placement rule.
#include "memmap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pages.h"

namespace {

constexpr uint32_t PAGE = 1024;

// A write of `count` bytes valued base, base+1, ... (mod 256), so a byte copied
// from the wrong offset of the source shows up.
struct Write {
    uint32_t address;
    uint32_t count;
    uint8_t base;
    int result = MMAP_OK;
};

// data[offset + k] == base + k for k < len; everything not named is 0xFF.
struct Seg {
    uint32_t offset;
    uint8_t base;
    uint32_t len;
};

struct SegPage {
    uint32_t start;
    uint32_t end;
    std::vector<Seg> segs;
};

// The shared form of a page written as runs of ramps.
ExpectedPage chunked(const SegPage& p) {
    ExpectedPage e{p.start, p.end, {}};
    for (const Seg& s : p.segs)
        e.chunks.push_back({s.offset, ramp(s.base, s.len)});
    return e;
}

std::string recursionLine(uint32_t count, uint32_t n) {
    return "recusive, len=" + std::to_string(count) + ", nlen=" + std::to_string(n) + "\n";
}

class MemMapTest : public testing::Test {
   protected:
    void SetUp() override {
        mmapInit(&map);
    }
    void TearDown() override {
        mmapDelete(&map);
    }

    // Carries out one write and returns what it printed; checks its result.
    std::string put(const Write& w) {
        // A count this large must be refused before any byte is read.
        const std::vector<uint8_t> bytes = ramp(w.base, w.count <= (1u << 20) ? w.count : 0);
        testing::internal::CaptureStdout();
        const int result = mmapPut(&map, w.address, w.count, bytes.data());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, w.result) << "write of " << w.count << " at 0x" << std::hex << w.address;
        return out;
    }

    std::string putAll(const std::vector<Write>& writes) {
        std::string out;
        for (const Write& w : writes)
            out += put(w);
        return out;
    }

    void expectPages(const std::vector<SegPage>& expected) {
        std::vector<ExpectedPage> pages;
        for (const SegPage& p : expected)
            pages.push_back(chunked(p));
        ::expectPages(map, pages);
    }

    std::string dump() {
        testing::internal::CaptureStdout();
        mmapDump(&map);
        return testing::internal::GetCapturedStdout();
    }

    MemMap map;
};

// ---------------------------------------------------------------------------
// Placement

struct PlacementCase {
    const char* name;
    std::vector<Write> writes;
    std::vector<SegPage> pages;
    std::string printed;
};

void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << c.name;
}

// 16-byte writes from 0x008 upwards, each byte valued (address - 8) mod 256.
std::vector<Write> contiguousFrom8(uint32_t records) {
    std::vector<Write> writes;
    for (uint32_t r = 0; r < records; ++r)
        writes.push_back({0x008 + 16 * r, 16, static_cast<uint8_t>(16 * r)});
    return writes;
}

const std::vector<PlacementCase> kPlacement = {
    {"SixteenBytesAtZero", {{0x000, 16, 0x10}}, {{0x000, 0x010, {{0, 0x10, 16}}}}, ""},
    {"ContiguousRecordsFrom8",
     contiguousFrom8(160),
     {{0x008, 0x408, {{0, 0x00, PAGE}}},
      {0x408, 0x808, {{0, 0x00, PAGE}}},
      {0x808, 0xA08, {{0, 0x00, 512}}}},
     ""},
    {"OneLongWriteFrom8",
     {{0x008, 3000, 0x00}},
     {{0x008, 0x408, {{0, 0x00, PAGE}}},
      {0x408, 0x808, {{0, 0x00, PAGE}}},
      {0x808, 0xBC0, {{0, 0x00, 952}}}},
     recursionLine(3000, 1024) + recursionLine(1976, 1024)},
    {"SplitAtWindowEnd",
     {{0x000, 16, 0x10}, {0x3F8, 16, 0x80}},
     {{0x000, 0x400, {{0, 0x10, 16}, {0x3F8, 0x80, 8}}}, {0x400, 0x408, {{0, 0x88, 8}}}},
     recursionLine(16, 8)},
    {"LastByteOfWindowFits",
     {{0x100, 1, 0xA0}, {0x100 + 1023, 1, 0xB0}},
     {{0x100, 0x500, {{0, 0xA0, 1}, {1023, 0xB0, 1}}}},
     ""},
    {"ByteAfterWindowOpensPage",
     {{0x100, 1, 0xA0}, {0x100 + 1024, 1, 0xB0}},
     {{0x100, 0x101, {{0, 0xA0, 1}}}, {0x500, 0x501, {{0, 0xB0, 1}}}},
     ""},
    {"GapInsideWindowStaysErased",
     {{0x000, 16, 0x10}, {0x100, 16, 0x40}},
     {{0x000, 0x110, {{0, 0x10, 16}, {0x100, 0x40, 16}}}},
     ""},
    {"GapPastWindowOpensPage",
     {{0x000, 16, 0x10}, {0x800, 16, 0x40}},
     {{0x000, 0x010, {{0, 0x10, 16}}}, {0x800, 0x810, {{0, 0x40, 16}}}},
     ""},
    {"LowerWriteLowersEndKeepsBytes",
     {{0x000, 16, 0x10}, {0x200, 16, 0x20}, {0x100, 16, 0x30}},
     {{0x000, 0x110, {{0, 0x10, 16}, {0x100, 0x30, 16}, {0x200, 0x20, 16}}}},
     ""},
    {"RewriteSameBytesLowersEnd",
     {{0x000, 32, 0x10}, {0x000, 4, 0x80}},
     {{0x000, 0x004, {{0, 0x80, 4}, {4, 0x14, 28}}}},
     ""},
    {"BelowExistingPageOpensLaterPage",
     {{0x100, 16, 0x10}, {0x080, 16, 0x20}, {0x200, 16, 0x30}, {0x0F8, 16, 0x40}},
     {{0x100, 0x210, {{0, 0x10, 16}, {0x100, 0x30, 16}}},
      {0x080, 0x108, {{0, 0x20, 16}, {0x78, 0x40, 16}}}},
     ""},
    // Only the first window in list order receives the bytes, even where a later one overlaps.
    {"OverlapGoesToFirstInList",
     {{0x100, 4, 0x10}, {0x000, 4, 0x20}, {0x3FC, 4, 0x30}},
     {{0x100, 0x400, {{0, 0x10, 4}, {0x2FC, 0x30, 4}}}, {0x000, 0x004, {{0, 0x20, 4}}}},
     ""},
    // The rest of a split lands in an older page that already covers start+1024.
    {"SplitRestIntoOlderOverlappingPage",
     {{0x500, 4, 0x10}, {0x200, 4, 0x20}, {0x4F0, 0x120, 0x00}},
     {{0x500, 0x610, {{0, 0x10, 4}, {0x100, 0x10, 0x10}}},
      {0x200, 0x600, {{0, 0x20, 4}, {0x2F0, 0x00, 0x110}}}},
     recursionLine(0x120, 0x110)},
    // ...and that write can lower the older page's end.
    {"SplitRestLowersEndOfNextPage",
     {{0x400, 16, 0x10}, {0x000, 16, 0x20}, {0x3F8, 16, 0x30}},
     {{0x400, 0x408, {{0, 0x38, 8}, {8, 0x18, 8}}},
      {0x000, 0x400, {{0, 0x20, 16}, {0x3F8, 0x30, 8}}}},
     recursionLine(16, 8)},
    {"SplitRestOpensPageOverlappingLaterWindow",
     {{0x500, 4, 0x10}, {0x000, 4, 0x20}, {0x3FC, 8, 0x30}, {0x600, 4, 0x40}},
     {{0x500, 0x604, {{0, 0x10, 4}, {0x100, 0x40, 4}}},
      {0x000, 0x400, {{0, 0x20, 4}, {0x3FC, 0x30, 4}}},
      {0x400, 0x404, {{0, 0x34, 4}}}},
     recursionLine(8, 4)},
    {"ZeroBytesOutsideAnyPageOpensEmptyPage", {{0x300, 0, 0x00}}, {{0x300, 0x300, {}}}, ""},
    {"ZeroBytesInsidePageSetsEnd",
     {{0x000, 16, 0x10}, {0x008, 0, 0x00}},
     {{0x000, 0x008, {{0, 0x10, 16}}}},
     ""},
    {"ZeroBytesAtWindowEndOpensEmptyPage",
     {{0x000, 16, 0x10}, {0x400, 0, 0x00}},
     {{0x000, 0x010, {{0, 0x10, 16}}}, {0x400, 0x400, {}}},
     ""},
    {"WholeWindowInOneWrite", {{0x1000, PAGE, 0x00}}, {{0x1000, 0x1400, {{0, 0x00, PAGE}}}}, ""},
    {"LastWindowOfAddressSpace",
     {{0xFFFFFC00, 1023, 0x00}},
     {{0xFFFFFC00, 0xFFFFFFFF, {{0, 0x00, 1023}}}},
     ""},
    {"SplitIntoLastWindow",
     {{0xFFFFF800, 0x7FF, 0x00}},
     {{0xFFFFF800, 0xFFFFFC00, {{0, 0x00, PAGE}}}, {0xFFFFFC00, 0xFFFFFFFF, {{0, 0x00, 0x3FF}}}},
     recursionLine(0x7FF, 0x400)},
    {"HighAddressInsideLastWindow",
     {{0xFFFFFC00, 1, 0x10}, {0xFFFFFFFE, 1, 0x20}},
     {{0xFFFFFC00, 0xFFFFFFFF, {{0, 0x10, 1}, {0x3FE, 0x20, 1}}}},
     ""},
    {"EmptyPageAtLastWindowStart", {{0xFFFFFC00, 0, 0x00}}, {{0xFFFFFC00, 0xFFFFFC00, {}}}, ""},

    // Refusals, and what stays after them.
    {"WritePastTopRefused", {{0xFFFFFC00, PAGE, 0x00, MMAP_OUT_OF_RANGE}}, {}, ""},
    {"OneByteAtTopRefused", {{0xFFFFFFFF, 1, 0x00, MMAP_OUT_OF_RANGE}}, {}, ""},
    {"CountWrapsAroundRefused", {{0x10, 0xFFFFFFF0, 0x00, MMAP_OUT_OF_RANGE}}, {}, ""},
    {"WindowPastTopRefused", {{0xFFFFFC01, 1, 0x00, MMAP_OUT_OF_RANGE}}, {}, ""},
    {"EmptyWindowPastTopRefused", {{0xFFFFFFFF, 0, 0x00, MMAP_OUT_OF_RANGE}}, {}, ""},
    {"RefusalLeavesEarlierPages",
     {{0x000, 16, 0x10}, {0xFFFFFF00, 1, 0x00, MMAP_OUT_OF_RANGE}},
     {{0x000, 0x010, {{0, 0x10, 16}}}},
     ""},
    // The first part of a write is kept when its rest would need a window past the top.
    {"SplitRestPastTopRefused",
     {{0xFFFFF900, 0x6FF, 0x00, MMAP_OUT_OF_RANGE}},
     {{0xFFFFF900, 0xFFFFFD00, {{0, 0x00, PAGE}}}},
     recursionLine(0x6FF, 0x400)},
};

class MemMapPlacement : public MemMapTest, public testing::WithParamInterface<PlacementCase> {};

TEST_P(MemMapPlacement, PagesBytesAndMessages) {
    const PlacementCase& c = GetParam();
    EXPECT_EQ(putAll(c.writes), c.printed);
    expectPages(c.pages);
}

INSTANTIATE_TEST_SUITE_P(Table, MemMapPlacement, testing::ValuesIn(kPlacement),
                         [](const testing::TestParamInfo<PlacementCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Emptying

TEST_F(MemMapTest, DeleteEmptiesMapForReuse) {
    putAll({{0x000, 16, 0x10}, {0x800, 16, 0x20}});
    mmapDelete(&map);
    EXPECT_EQ(map.first, nullptr);
    EXPECT_EQ(map.last, nullptr);
    EXPECT_TRUE(map.byStart.empty());
    // A page left behind in the index would take this write instead of a new page.
    putAll({{0x010, 4, 0x30}});
    expectPages({{0x010, 0x014, {{0, 0x30, 4}}}});
}

TEST_F(MemMapTest, DeleteOfEmptyMapIsHarmless) {
    mmapDelete(&map);
    EXPECT_EQ(map.first, nullptr);
    putAll({{0x000, 1, 0x01}});
    expectPages({{0x000, 0x001, {{0, 0x01, 1}}}});
}

// ---------------------------------------------------------------------------
// Dump format

struct DumpCase {
    const char* name;
    std::vector<Write> writes;
    std::string text;
};

void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<DumpCase> kDump = {
    {"EmptyMapPrintsNothing", {}, ""},
    {"SixteenBytes",
     {{0x000, 16, 0x00}},
     "Address:00000000(00000010)\n  000102030405060708090A0B0C0D0E0F\n  \n"},
    {"SeventeenBytes",
     {{0x000, 17, 0x00}},
     "Address:00000000(00000011)\n  000102030405060708090A0B0C0D0E0F\n  10\n"},
    {"ThreeBytesUppercaseHex", {{0xABCDEF00, 3, 0xAD}}, "Address:ABCDEF00(ABCDEF03)\n  ADAEAF\n"},
    {"EmptyPage", {{0x300, 0, 0x00}}, "Address:00000300(00000300)\n  \n"},
    {"GapPrintedAsErased",
     {{0x000, 2, 0x10}, {0x004, 2, 0x20}},
     "Address:00000000(00000006)\n  1011FFFF2021\n"},
    {"OnlyUpToEnd", {{0x000, 8, 0x10}, {0x000, 2, 0x80}}, "Address:00000000(00000002)\n  8081\n"},
    {"PagesInListOrder",
     {{0x100, 1, 0x11}, {0x000, 1, 0x22}},
     "Address:00000100(00000101)\n  11\nAddress:00000000(00000001)\n  22\n"},
};

class MemMapDump : public MemMapTest, public testing::WithParamInterface<DumpCase> {};

TEST_P(MemMapDump, Text) {
    putAll(GetParam().writes);
    EXPECT_EQ(dump(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, MemMapDump, testing::ValuesIn(kDump),
                         [](const testing::TestParamInfo<DumpCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MemMapTest, DumpOfFullWindowBreaksEverySixteenBytes) {
    putAll({{0x000, PAGE, 0x00}});
    std::string expected = "Address:00000000(00000400)\n  ";
    char hex[3];
    for (uint32_t i = 0; i < PAGE; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(i & 0xFF));
        expected += hex;
        if ((i + 1) % 16 == 0)
            expected += "\n  ";
    }
    expected += "\n";
    EXPECT_EQ(dump(), expected);
}

// ---------------------------------------------------------------------------
// Random writes against a model that walks the list in order, as the
// placement rule reads. Clustered addresses give overlapping windows, writes
// below existing pages, splits into covered and uncovered addresses, and
// refusals near the top of the address space.

struct ModelPage {
    uint32_t start;
    uint32_t end;
    std::array<uint8_t, PAGE> data;
};

struct Model {
    std::vector<ModelPage> pages;
    std::string printed;

    int put(uint32_t address, uint32_t count, const uint8_t* bytes) {
        if (uint64_t{address} + count > 0xFFFFFFFFull)
            return MMAP_OUT_OF_RANGE;
        size_t at = pages.size();
        for (size_t i = 0; i < pages.size(); ++i) {
            if (address >= pages[i].start && uint64_t{address} < uint64_t{pages[i].start} + PAGE) {
                at = i;
                break;
            }
        }
        if (at == pages.size()) {
            if (uint64_t{address} + PAGE > (uint64_t{1} << 32))
                return MMAP_OUT_OF_RANGE;
            ModelPage page{address, address, {}};
            page.data.fill(0xFF);
            pages.push_back(page);
        }
        ModelPage& page = pages[at];
        const uint64_t room = uint64_t{page.start} + PAGE - address;
        const uint32_t n = static_cast<uint32_t>(count < room ? count : room);
        for (uint32_t k = 0; k < n; ++k)
            page.data[address - page.start + k] = bytes[k];
        page.end = address + n;
        if (n == count)
            return MMAP_OK;
        printed += recursionLine(count, n);
        return put(address + n, count - n, bytes + n);
    }
};

class MemMapModel : public testing::TestWithParam<unsigned> {};

TEST_P(MemMapModel, RandomWritesMatchListWalk) {
    std::mt19937 rng(GetParam());
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    MemMap map;
    mmapInit(&map);
    Model model;
    for (int step = 0; step < 400; ++step) {
        uint32_t address;
        const uint32_t where = pick(0, 99);
        if (where < 70)
            address = pick(0, 0x3000);
        else if (where < 85)
            address = pick(0xFFFFF000, 0xFFFFFFFF);
        else if (where < 92)
            address = 0x1000 * pick(0, 3) + PAGE * pick(0, 2);  // exactly at window edges
        else
            address = pick(0, 0xFFFFFFFF);
        const uint32_t size = pick(0, 99);
        const uint32_t count = size < 5    ? 0
                               : size < 80 ? pick(1, 64)
                               : size < 97 ? pick(65, 2600)
                                           : pick(0, 0xFFFFFFFF);
        std::vector<uint8_t> bytes(count <= 4096 ? count : 0);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(pick(0, 255));
        if (count > 4096) {
            // Too large for any window left below the top: must be refused before a byte is read.
            if (uint64_t{address} + count <= 0xFFFFFFFFull)
                continue;
        }

        SCOPED_TRACE("seed " + std::to_string(GetParam()) + " step " + std::to_string(step) +
                     " address " + std::to_string(address) + " count " + std::to_string(count));
        model.printed.clear();
        const int expected = model.put(address, count, bytes.data());
        testing::internal::CaptureStdout();
        const int result = mmapPut(&map, address, count, bytes.data());
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(result, expected);
        ASSERT_EQ(printed, model.printed);

        const auto pages = pagesOf(map);
        ASSERT_EQ(pages.size(), model.pages.size());
        for (size_t i = 0; i < pages.size(); ++i) {
            ASSERT_EQ(pages[i]->start, model.pages[i].start) << "page " << i;
            ASSERT_EQ(pages[i]->end, model.pages[i].end) << "page " << i;
            ASSERT_TRUE(
                std::equal(model.pages[i].data.begin(), model.pages[i].data.end(), pages[i]->data))
                << "page " << i;
        }
    }
    mmapDelete(&map);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MemMapModel, testing::Range(1u, 25u));

}  // namespace
