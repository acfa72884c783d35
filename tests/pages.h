// Checking a page map against the pages a test expects.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "memmap.h"

constexpr uint32_t PAGE = 1024;  // a page's bytes, as the loader takes them: not the code's own constant

// A page as expected: start, end, and runs of bytes at offsets; the rest 0xFF.
struct Chunk {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};
struct ExpectedPage {
    uint32_t start;
    uint32_t end;
    std::vector<Chunk> chunks;
};

// count bytes valued base, base+1, ... (mod 256), so a byte copied from the
// wrong offset of its source shows up.
inline std::vector<uint8_t> ramp(uint8_t base, size_t count) {
    std::vector<uint8_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = static_cast<uint8_t>(base + i);
    return v;
}

// Keeps a failing comparison of split lists readable.
inline void PrintTo(const MemSplit& s, std::ostream* os) {
    *os << "{" << s.count << ", " << s.fit << "}";
}

// The map's pages in list order.
inline std::vector<const MemPage*> mapPages(const MemMap& map) {
    std::vector<const MemPage*> pages;
    for (const MemPage* p = map.first; p != nullptr; p = p->next)
        pages.push_back(p);
    return pages;
}

// Checks every page of the map, in list order, and the list's tail.
inline void expectPages(const MemMap& map, const std::vector<ExpectedPage>& expected) {
    const auto pages = mapPages(map);
    ASSERT_EQ(pages.size(), expected.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(pages[i]->start, expected[i].start);
        EXPECT_EQ(pages[i]->end, expected[i].end);
        std::array<uint8_t, MEM_PAGE_SIZE> data;
        data.fill(0xFF);
        for (const Chunk& c : expected[i].chunks) {
            ASSERT_LE(c.offset + c.bytes.size(), MEM_PAGE_SIZE);
            std::copy(c.bytes.begin(), c.bytes.end(), data.begin() + c.offset);
        }
        // The assertion only where a byte differs: one per byte made a map
        // of 16 MiB take seconds.
        for (uint32_t k = 0; k < MEM_PAGE_SIZE; ++k) {
            if (pages[i]->data[k] != data[k]) {
                ASSERT_EQ(pages[i]->data[k], data[k]) << "data[" << k << "]";
            }
        }
    }
    EXPECT_EQ(map.last, pages.empty() ? nullptr : pages.back());
}
