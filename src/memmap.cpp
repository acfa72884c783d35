#include "memmap.h"

#include <cstdio>
#include <cstring>
#include <new>

// A new window must end at or below the top of the 32-bit address space.
constexpr uint64_t LAST_WINDOW_START = (uint64_t{1} << 32) - MEM_PAGE_SIZE;
// `end` is a 32-bit field, so no write may reach past this address.
constexpr uint64_t HIGHEST_END = UINT32_MAX;

void mmapInit(MemMap* map) {
    map->first = nullptr;
    map->last = nullptr;
    map->byStart.clear();
}

// The page that takes a write at address: the first page in list order whose
// window holds it. A page is only ever created at an address that no earlier
// page covers, so of all the windows holding the address, the one that starts
// highest was created first; the index finds it in O(log pages).
static MemPage* findPage(const MemMap* map, uint32_t address) {
    // An image mostly arrives in rising order, into the page that starts
    // highest: that one needs no search.
    if (!map->byStart.empty()) {
        const auto& [start, page] = *map->byStart.rbegin();
        if (address >= start)
            return address - start < MEM_PAGE_SIZE ? page : nullptr;
    }
    auto it = map->byStart.upper_bound(address);
    if (it == map->byStart.begin())
        return nullptr;
    --it;
    MemPage* page = it->second;
    return address - page->start < MEM_PAGE_SIZE ? page : nullptr;
}

static MemPage* appendPage(MemMap* map, uint32_t address) {
    auto* page = new (std::nothrow) MemPage;
    if (page == nullptr)
        return nullptr;
    try {
        map->byStart.emplace(address, page);
    } catch (const std::bad_alloc&) {
        delete page;
        return nullptr;
    }
    page->start = address;
    page->end = address;
    std::memset(page->data, 0xFF, sizeof page->data);
    page->seq = 0;
    page->crc = 0;
    page->length = 0;
    page->next = nullptr;
    if (map->last != nullptr)
        map->last->next = page;
    else
        map->first = page;
    map->last = page;
    return page;
}

int mmapPut(MemMap* map, uint32_t address, uint32_t count, const uint8_t* bytes) {
    if (uint64_t{address} + count > HIGHEST_END)
        return MMAP_OUT_OF_RANGE;
    for (;;) {
        MemPage* page = findPage(map, address);
        if (page == nullptr) {
            if (address > LAST_WINDOW_START)
                return MMAP_OUT_OF_RANGE;
            page = appendPage(map, address);
            if (page == nullptr)
                return MMAP_NO_MEMORY;
        }
        const uint32_t room = page->start + MEM_PAGE_SIZE - address;
        const uint32_t n = count <= room ? count : room;
        if (n > 0)
            std::memcpy(page->data + (address - page->start), bytes, n);
        page->end =
            address + n;  // the latest write decides, even if an earlier one reached further
        if (n == count)
            return MMAP_OK;
        std::printf("recusive, len=%d, nlen=%d\n", static_cast<int>(count), static_cast<int>(n));
        address += n;
        count -= n;
        bytes += n;
    }
}

void mmapDelete(MemMap* map) {
    MemPage* page = map->first;
    while (page != nullptr) {
        MemPage* next = page->next;
        delete page;
        page = next;
    }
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
