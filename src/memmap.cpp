#include "memmap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// `end` is a 32-bit field, so no write may reach past this address.
constexpr uint64_t HIGHEST_END = UINT32_MAX;
constexpr uint8_t ERASED = 0xFF;  // what flash holds where the image has no byte

void mmapInit(MemMap* map) {
    map->first = nullptr;
    map->last = nullptr;
    map->byStart.clear();
    map->runs.clear();
    map->low = 0;
    map->high = 0;
    map->reordered = false;
    map->gapped = false;
    map->splits.clear();
}

static MemPage* newPage(uint32_t start) {
    auto* page = new (std::nothrow) MemPage;
    if (page == nullptr)
        return nullptr;
    page->start = start;
    page->end = start;
    std::memset(page->data, ERASED, sizeof page->data);
    page->seq = 0;
    page->crc = 0;
    page->length = 0;
    page->next = nullptr;
    return page;
}

// The 1 KiB-aligned block at start, made when missing; null without memory.
static MemPage* blockFor(MemMap* map, uint32_t start) {
    auto& blocks = map->byStart;
    // An image mostly arrives in rising order, into the highest block so far
    // or a new one above it: neither needs a search.
    auto it = blocks.end();
    if (!blocks.empty() && blocks.rbegin()->first >= start) {
        if (blocks.rbegin()->first == start)
            return blocks.rbegin()->second;
        it = blocks.lower_bound(start);
        if (it->first == start)
            return it->second;
    }
    MemPage* page = newPage(start);
    if (page == nullptr)
        return nullptr;
    try {
        blocks.emplace_hint(it, start, page);
    } catch (const std::bad_alloc&) {
        delete page;
        return nullptr;
    }
    return page;
}

// Notes the write for the splits and gaps that mmapFinish works out; false without memory.
static bool logWrite(MemMap* map, uint32_t address, uint32_t count) {
    if (!map->runs.empty()) {
        MemRun& run = map->runs.back();
        const uint64_t end = run.address + uint64_t{run.size} * run.writes;
        if (address < end) {
            map->reordered = true;
        } else if (address == end && count == run.size) {
            ++run.writes;
            return true;
        }
    }
    try {
        map->runs.push_back({address, count, 1});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

int mmapPut(MemMap* map, uint32_t address, uint32_t count, const uint8_t* bytes) {
    if (count == 0)
        return MMAP_OK;
    if (uint64_t{address} + count > HIGHEST_END)
        return MMAP_OUT_OF_RANGE;
    const uint32_t top = address + count - 1;
    const bool first = map->runs.empty();
    map->low = first ? address : std::min(map->low, address);
    map->high = first ? top : std::max(map->high, top);
    if (map->high - map->low >= MEM_SPAN_LIMIT)
        return MMAP_TOO_LARGE;
    if (!logWrite(map, address, count))
        return MMAP_NO_MEMORY;
    while (count > 0) {
        const uint32_t start = address & ~(MEM_PAGE_SIZE - 1);
        MemPage* block = blockFor(map, start);
        if (block == nullptr)
            return MMAP_NO_MEMORY;
        const uint32_t offset = address - start;
        const uint32_t n = std::min(count, MEM_PAGE_SIZE - offset);
        std::memcpy(block->data + offset, bytes, n);
        address += n;
        count -= n;
        bytes += n;
    }
    return MMAP_OK;
}

// The block at start, or an erased one; null without memory. A block taken
// stays in the index as null until the index is cleared in one go: erasing
// the nodes one at a time led glibc to hand the heap back to the system when
// the frames were freed, and a later load in the same process paid all its
// page faults again (twice the time of a 16 MiB load in the benchmark).
static MemPage* takeBlock(MemMap* map, uint32_t start) {
    const auto it = map->byStart.find(start);
    if (it == map->byStart.end() || it->second == nullptr)
        return newPage(start);
    MemPage* page = it->second;
    it->second = nullptr;
    return page;
}

// Each write that crosses a frame boundary, in write order: the frames carry
// no address, so the board sees such a write arrive in two frames.
static void findSplits(MemMap* map) {
    for (const MemRun& run : map->runs) {
        uint32_t address = run.address;
        for (uint32_t w = 0; w < run.writes; ++w, address += run.size) {
            uint64_t offset = (address - map->low) % MEM_PAGE_SIZE;
            uint32_t left = run.size;
            while (offset + left > MEM_PAGE_SIZE) {
                const uint32_t fit = MEM_PAGE_SIZE - static_cast<uint32_t>(offset);
                map->splits.push_back({left, fit});
                left -= fit;
                offset = 0;
            }
        }
    }
}

// Whether some stretch never written begins or ends at a frame boundary, or
// holds one: a frame then carries 0xFF the file never gave.
static bool findGaps(MemMap* map) {
    std::sort(map->runs.begin(), map->runs.end(),
              [](const MemRun& a, const MemRun& b) { return a.address < b.address; });
    uint64_t covered = map->low;
    for (const MemRun& run : map->runs) {
        if (run.address > covered &&
            (covered - 1 - map->low) / MEM_PAGE_SIZE != (run.address - map->low) / MEM_PAGE_SIZE)
            return true;
        covered = std::max(covered, run.address + uint64_t{run.size} * run.writes);
    }
    return false;
}

int mmapFinish(MemMap* map) {
    if (map->runs.empty())
        return MMAP_OK;
    // Blocks sit on 1 KiB boundaries; frames start at the lowest address.
    const uint32_t shift = map->low % MEM_PAGE_SIZE;
    const uint64_t frames = (map->high - map->low) / MEM_PAGE_SIZE + 1;
    uint64_t block = map->low - shift;
    for (uint64_t k = 0; k < frames; ++k, block += MEM_PAGE_SIZE) {
        MemPage* page = takeBlock(map, static_cast<uint32_t>(block));
        if (page == nullptr)
            return MMAP_NO_MEMORY;
        if (shift != 0) {
            std::memmove(page->data, page->data + shift, MEM_PAGE_SIZE - shift);
            const auto next = map->byStart.find(static_cast<uint32_t>(block + MEM_PAGE_SIZE));
            if (next != map->byStart.end() && next->second != nullptr)
                std::memcpy(page->data + MEM_PAGE_SIZE - shift, next->second->data, shift);
            else
                std::memset(page->data + MEM_PAGE_SIZE - shift, ERASED, shift);
        }
        page->start = map->low + static_cast<uint32_t>(k * MEM_PAGE_SIZE);
        page->end = page->start + std::min(MEM_PAGE_SIZE, map->high - page->start + 1);
        page->next = nullptr;
        if (map->last != nullptr)
            map->last->next = page;
        else
            map->first = page;
        map->last = page;
    }
    // Only a block whose bytes the shift moved into the last frame is left.
    for (const auto& [start, page] : map->byStart)
        delete page;  // null for the blocks taken
    map->byStart.clear();
    try {
        findSplits(map);
    } catch (const std::bad_alloc&) {
        return MMAP_NO_MEMORY;
    }
    map->gapped = findGaps(map);
    map->runs.clear();
    map->runs.shrink_to_fit();
    return MMAP_OK;
}

std::string mmapLayoutNote(const MemMap* map) {
    if (!map->gapped && !map->reordered)
        return {};
    char span[64];
    std::snprintf(span, sizeof span, "Image 0x%08X to 0x%08X: ", static_cast<unsigned>(map->low),
                  static_cast<unsigned>(map->high));
    std::string note = span;
    if (map->gapped)
        note += "gaps filled with 0xFF";
    if (map->gapped && map->reordered)
        note += ", ";
    if (map->reordered)
        note += "records put in address order";
    return note + ".";
}

void mmapDelete(MemMap* map) {
    MemPage* page = map->first;
    while (page != nullptr) {
        MemPage* next = page->next;
        delete page;
        page = next;
    }
    for (const auto& [start, block] : map->byStart)
        delete block;
    mmapInit(map);
}

void mmapDump(const MemMap* map) {
    for (const MemPage* page = map->first; page != nullptr; page = page->next) {
        std::printf("Address:%08X(%08X)\n  ", static_cast<unsigned>(page->start),
                    static_cast<unsigned>(page->end));
        const uint32_t used = page->end - page->start;
        for (uint32_t i = 0; i < used; ++i) {
            std::printf("%02X", page->data[i]);
            if ((i + 1) % 16 == 0)
                std::printf("\n  ");
        }
        std::printf("\n");
    }
}
