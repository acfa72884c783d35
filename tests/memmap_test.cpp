// Page map: the frames cut from what was written (lowest address first, a
// later write over an earlier one, gaps 0xFF), the splits and gaps reported,
// what is refused, the dump format, and a randomised comparison against a
// flat model of the image.
#include "memmap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pages.h"

namespace {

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
    // Frames of this shape, each PAGE above the last: a long erased run stays
    // one entry, so the tables cost nothing to build in every test process.
    unsigned count = 1;
};

// The shared form of a page written as runs of ramps.
ExpectedPage chunked(const SegPage& p) {
    ExpectedPage e{p.start, p.end, {}};
    for (const Seg& s : p.segs)
        e.chunks.push_back({s.offset, ramp(s.base, s.len)});
    return e;
}

// Full erased frames from start on.
std::vector<SegPage> erased(uint32_t start, unsigned n) {
    return {{start, start + PAGE, {}, n}};
}

std::vector<SegPage> operator+(std::vector<SegPage> a, const std::vector<SegPage>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class MemMapTest : public testing::Test {
   protected:
    void SetUp() override {
        mmapInit(&map);
    }
    void TearDown() override {
        mmapDelete(&map);
    }

    void put(const Write& w) {
        // A count this large must be refused before any byte is read.
        const std::vector<uint8_t> bytes = ramp(w.base, w.count <= (1u << 20) ? w.count : 0);
        EXPECT_EQ(mmapPut(&map, w.address, w.count, bytes.data()), w.result)
            << "write of " << w.count << " at 0x" << std::hex << w.address;
    }

    // Carries out the writes and, when all were taken, cuts the frames.
    void putAll(const std::vector<Write>& writes) {
        bool taken = true;
        for (const Write& w : writes) {
            put(w);
            taken = taken && w.result == MMAP_OK;
        }
        if (taken) {
            ASSERT_EQ(mmapFinish(&map), MMAP_OK);
        }
    }

    void expectPages(const std::vector<SegPage>& expected) {
        std::vector<ExpectedPage> pages;
        for (const SegPage& p : expected)
            for (unsigned i = 0; i < p.count; ++i) {
                pages.push_back(chunked(p));
                pages.back().start += i * PAGE;
                pages.back().end += i * PAGE;
            }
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
// Layouts

struct LayoutCase {
    const char* name;
    std::vector<Write> writes;
    std::vector<SegPage> pages;
    std::vector<MemSplit> splits = {};
    bool gapped = false;
    bool reordered = false;
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

// 16-byte writes from 0x008 upwards, each byte valued (address - 8) mod 256.
std::vector<Write> contiguousFrom8(uint32_t records) {
    std::vector<Write> writes;
    for (uint32_t r = 0; r < records; ++r)
        writes.push_back({0x008 + 16 * r, 16, static_cast<uint8_t>(16 * r)});
    return writes;
}

const std::vector<LayoutCase> kLayouts = {
    {"SixteenBytesAtZero", {{0x000, 16, 0x10}}, {{0x000, 0x010, {{0, 0x10, 16}}}}},
    {"UnalignedStart",
     contiguousFrom8(160),
     {{0x008, 0x408, {{0, 0x00, PAGE}}},
      {0x408, 0x808, {{0, 0x00, PAGE}}},
      {0x808, 0xA08, {{0, 0x00, 512}}}}},
    {"OneLongWrite",
     {{0x008, 3000, 0x00}},
     {{0x008, 0x408, {{0, 0x00, PAGE}}},
      {0x408, 0x808, {{0, 0x00, PAGE}}},
      {0x808, 0xBC0, {{0, 0x00, 952}}}},
     {{3000, 1024}, {1976, 1024}}},
    {"SplitAtFrameEnd",
     {{0x000, 16, 0x10}, {0x3F8, 16, 0x80}},
     {{0x000, 0x400, {{0, 0x10, 16}, {0x3F8, 0x80, 8}}}, {0x400, 0x408, {{0, 0x88, 8}}}},
     {{16, 8}}},
    {"LastByteOfFrame",
     {{0x100, 1, 0xA0}, {0x100 + 1023, 1, 0xB0}},
     {{0x100, 0x500, {{0, 0xA0, 1}, {1023, 0xB0, 1}}}}},
    {"GapInsideFrame",
     {{0x000, 16, 0x10}, {0x100, 16, 0x40}},
     {{0x000, 0x110, {{0, 0x10, 16}, {0x100, 0x40, 16}}}}},
    // objcopy's gap between sections: the bytes after it stay at their addresses.
    {"StraddlingGap",
     {{0x000, 0x3F8, 0x00}, {0x408, 16, 0x40}},
     {{0x000, 0x400, {{0, 0x00, 0x3F8}}}, {0x400, 0x418, {{8, 0x40, 16}}}},
     {},
     true},
    {"GapUpToFrameBoundary",
     {{0x000, 16, 0x10}, {0x400, 16, 0x40}},
     {{0x000, 0x400, {{0, 0x10, 16}}}, {0x400, 0x410, {{0, 0x40, 16}}}},
     {},
     true},
    {"GapFromFrameBoundary",
     {{0x000, PAGE, 0x00}, {0x410, 16, 0x40}},
     {{0x000, 0x400, {{0, 0x00, PAGE}}}, {0x400, 0x420, {{0x10, 0x40, 16}}}},
     {},
     true},
    {"FarPage",
     {{0x000, 16, 0x10}, {0x1000, 16, 0x40}},
     std::vector<SegPage>{{0x000, 0x400, {{0, 0x10, 16}}}} + erased(0x400, 3) +
         std::vector<SegPage>{{0x1000, 0x1010, {{0, 0x40, 16}}}},
     {},
     true},
    {"OutOfOrder",
     {{0x400, PAGE, 0x40}, {0x000, PAGE, 0x00}},
     {{0x000, 0x400, {{0, 0x00, PAGE}}}, {0x400, 0x800, {{0, 0x40, PAGE}}}},
     {},
     false,
     true},
    // Out of order and off the first write's grid: every frame is cut anew.
    {"LowerUnalignedWrite",
     {{0x100, 16, 0x10}, {0x004, 8, 0x20}, {0x500, 16, 0x30}},
     {{0x004, 0x404, {{0, 0x20, 8}, {0xFC, 0x10, 16}}}, {0x404, 0x510, {{0xFC, 0x30, 16}}}},
     {},
     true,
     true},
    {"RewriteInsideFrame",
     {{0x000, 32, 0x10}, {0x000, 4, 0x80}},
     {{0x000, 0x020, {{0, 0x80, 4}, {4, 0x14, 28}}}},
     {},
     false,
     true},
    {"RewriteAcrossFrames",
     {{0x000, 0x800, 0x00}, {0x3F0, 0x20, 0x80}},
     {{0x000, 0x400, {{0, 0x00, 0x3F0}, {0x3F0, 0x80, 0x10}}},
      {0x400, 0x800, {{0, 0x90, 0x10}, {0x10, 0x10, 0x3F0}}}},
     {{0x800, 0x400}, {0x20, 0x10}},
     false,
     true},
    {"NoBytesWriteNothing",
     {{0x000, 16, 0x10}, {0x800, 0, 0x00}, {0x008, 0, 0x00}},
     {{0x000, 0x010, {{0, 0x10, 16}}}}},
    {"LastFrameOfAddressSpace",
     {{0xFFFFFC00, 1023, 0x00}},
     {{0xFFFFFC00, 0xFFFFFFFF, {{0, 0x00, 1023}}}}},
    {"UnalignedAtTopOfAddressSpace",
     {{0xFFFFFC01, 0x3FE, 0x00}},
     {{0xFFFFFC01, 0xFFFFFFFF, {{0, 0x00, 0x3FE}}}}},
    {"SpanOfSixteenMiB",
     {{0x01000000, 1, 0x10}, {0x01FFFFFF - 1, 1, 0x20}},
     std::vector<SegPage>{{0x01000000, 0x01000400, {{0, 0x10, 1}}}} + erased(0x01000400, 16382) +
         std::vector<SegPage>{{0x01FFFC00, 0x01FFFFFF, {{0x3FE, 0x20, 1}}}},
     {},
     true},
};

class MemMapLayout : public MemMapTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(MemMapLayout, FramesSplitsAndNotes) {
    const LayoutCase& c = GetParam();
    putAll(c.writes);
    expectPages(c.pages);
    EXPECT_EQ(map.splits, c.splits);
    EXPECT_EQ(map.gapped, c.gapped);
    EXPECT_EQ(map.reordered, c.reordered);
    EXPECT_TRUE(map.byStart.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, MemMapLayout, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Refusals

struct RefusalCase {
    const char* name;
    std::vector<Write> writes;  // the last one is refused
    uint32_t low = 0;           // for MMAP_TOO_LARGE: the span it would have made
    uint32_t high = 0;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<RefusalCase> kRefusals = {
    {"OneByteAtTop", {{0xFFFFFFFF, 1, 0x00, MMAP_OUT_OF_RANGE}}},
    {"WriteReachesTop", {{0xFFFFFC00, PAGE, 0x00, MMAP_OUT_OF_RANGE}}},
    {"CountWrapsAround", {{0x10, 0xFFFFFFF0, 0x00, MMAP_OUT_OF_RANGE}}},
    {"SpanOneByteOverSixteenMiB",
     {{0x01000000, 1, 0x10}, {0x02000000, 1, 0x20, MMAP_TOO_LARGE}},
     0x01000000,
     0x02000000},
    {"SpanOverSixteenMiBBelow",
     {{0x02000000, 16, 0x10}, {0x00FFFFFF, 1, 0x20, MMAP_TOO_LARGE}},
     0x00FFFFFF,
     0x0200000F},
    {"OneWriteTooLarge", {{0x100, (16u << 20) + 1, 0x00, MMAP_TOO_LARGE}}, 0x100, 0x01000100},
};

class MemMapRefusal : public MemMapTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(MemMapRefusal, ResultAndSpan) {
    const RefusalCase& c = GetParam();
    for (const Write& w : c.writes)
        put(w);
    if (c.writes.back().result == MMAP_TOO_LARGE) {
        EXPECT_EQ(map.low, c.low);
        EXPECT_EQ(map.high, c.high);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MemMapRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Emptying

TEST_F(MemMapTest, DeleteEmptiesMapForReuse) {
    putAll({{0x000, 16, 0x10}, {0x800, 16, 0x20}});
    mmapDelete(&map);
    EXPECT_EQ(map.first, nullptr);
    EXPECT_EQ(map.last, nullptr);
    EXPECT_TRUE(map.runs.empty());
    EXPECT_TRUE(map.splits.empty());
    EXPECT_FALSE(map.gapped);
    // A span left behind would stretch the next image down to 0.
    putAll({{0x810, 4, 0x30}});
    expectPages({{0x810, 0x814, {{0, 0x30, 4}}}});
    EXPECT_FALSE(map.gapped);
}

TEST_F(MemMapTest, DeleteBeforeFinishFreesTheBlocks) {
    for (const Write& w : std::vector<Write>{{0x000, 16, 0x10}, {0x8000, 16, 0x20}})
        put(w);
    mmapDelete(&map);  // the leak checkers of the sanitizer builds see a block left behind
    EXPECT_TRUE(map.byStart.empty());
    EXPECT_TRUE(map.runs.empty());
}

TEST_F(MemMapTest, FinishOfEmptyMapMakesNoFrame) {
    EXPECT_EQ(mmapFinish(&map), MMAP_OK);
    EXPECT_EQ(map.first, nullptr);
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
    {"GapPrintedAsErased",
     {{0x000, 2, 0x10}, {0x004, 2, 0x20}},
     "Address:00000000(00000006)\n  1011FFFF2021\n"},
    {"FramesInAddressOrder",
     {{0x400, 1, 0x11}, {0x000, 1, 0x22}},
     "Address:00000000(00000400)\n  22" + std::string(2 * 15, 'F') + "\n  " +
         [] {
             std::string s;
             for (int line = 1; line < 64; ++line)
                 s += std::string(32, 'F') + "\n  ";
             return s;
         }() +
         "\nAddress:00000400(00000401)\n  11\n"},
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

// ---------------------------------------------------------------------------
// Random writes against a flat model: the image as one byte per address, a
// later write over an earlier one; frames cut from the lowest address; a
// split wherever a write crosses a frame boundary; a gap where a boundary, or
// the byte before it, was never written.

struct Model {
    std::map<uint32_t, uint8_t> bytes;
    uint32_t low = 0, high = 0;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // address, count
    bool reordered = false;
    uint64_t lastEnd = 0;

    void put(uint32_t address, uint32_t count, const uint8_t* data) {
        if (count == 0)
            return;
        if (writes.empty() || address < low)
            low = address;
        if (writes.empty() || address + count - 1 > high)
            high = address + count - 1;
        reordered = reordered || (!writes.empty() && address < lastEnd);
        lastEnd = uint64_t{address} + count;
        writes.push_back({address, count});
        for (uint32_t k = 0; k < count; ++k)
            bytes[address + k] = data[k];
    }

    std::vector<MemSplit> splits() const {
        std::vector<MemSplit> out;
        for (auto [address, count] : writes) {
            while ((address - low) % PAGE + count > PAGE) {
                const uint32_t fit = PAGE - (address - low) % PAGE;
                out.push_back({count, fit});
                address += fit;
                count -= fit;
            }
        }
        return out;
    }

    bool gapped() const {
        for (uint64_t b = uint64_t{low} + PAGE; b <= high; b += PAGE)
            if (!bytes.count(static_cast<uint32_t>(b)) ||
                !bytes.count(static_cast<uint32_t>(b - 1)))
                return true;
        return false;
    }
};

class MemMapModel : public testing::TestWithParam<unsigned> {};

TEST_P(MemMapModel, RandomWritesMatchFlatImage) {
    std::mt19937 rng(GetParam());
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    MemMap map;
    mmapInit(&map);
    Model model;
    // Mostly short rising runs with small gaps, now and then a jump back, a
    // rewrite or a write at a frame edge, all within a few frames.
    const uint32_t origin = pick(0, 4) == 0 ? 0xFFFF0000 : pick(0, 0x10000);
    uint32_t next = origin + pick(0, 2 * PAGE);
    const int steps = static_cast<int>(pick(1, 60));
    for (int step = 0; step < steps; ++step) {
        const uint32_t how = pick(0, 99);
        uint32_t address = next;
        if (how < 15)
            address = origin + pick(0, 8 * PAGE);  // anywhere, often below
        else if (how < 25)
            address = next + pick(1, 40);  // a small gap
        else if (how < 30)
            address = origin + PAGE * pick(0, 8) - pick(0, 1);  // at a frame edge
        const uint32_t count = pick(0, 9) == 0 ? pick(0, 3000) : pick(1, 64);
        std::vector<uint8_t> bytes(count);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(pick(0, 255));
        SCOPED_TRACE("seed " + std::to_string(GetParam()) + " step " + std::to_string(step));
        ASSERT_EQ(mmapPut(&map, address, count, bytes.data()), MMAP_OK);
        model.put(address, count, bytes.data());
        next = address + count;
    }
    ASSERT_EQ(mmapFinish(&map), MMAP_OK);

    const auto pages = mapPages(map);
    if (model.writes.empty()) {
        EXPECT_TRUE(pages.empty());
    } else {
        ASSERT_EQ(pages.size(), (uint64_t{model.high} - model.low) / PAGE + 1);
        EXPECT_EQ(map.low, model.low);
        EXPECT_EQ(map.high, model.high);
        for (size_t i = 0; i < pages.size(); ++i) {
            const uint32_t start = model.low + static_cast<uint32_t>(i) * PAGE;
            ASSERT_EQ(pages[i]->start, start) << "page " << i;
            ASSERT_EQ(pages[i]->end - start,
                      std::min<uint64_t>(PAGE, uint64_t{model.high} + 1 - start))
                << "page " << i;
            for (uint32_t k = 0; k < PAGE; ++k) {
                const auto it = model.bytes.find(start + k);
                ASSERT_EQ(pages[i]->data[k], it == model.bytes.end() ? 0xFF : it->second)
                    << "page " << i << " byte " << k;
            }
        }
    }
    EXPECT_EQ(map.splits, model.splits());
    EXPECT_EQ(map.gapped, !model.writes.empty() && model.gapped());
    EXPECT_EQ(map.reordered, model.reordered);
    mmapDelete(&map);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MemMapModel, testing::Range(1u, 50u));

}  // namespace
