// Page map: the firmware image as a list of 1024-byte address windows.
#pragma once

#include <cstdint>
#include <map>

constexpr uint32_t MEM_PAGE_SIZE = 1024;  // bytes in one window; one frame's data

// mmapPut results
constexpr int MMAP_OK = 0;
constexpr int MMAP_OUT_OF_RANGE =
    -1;  // the write or its window would pass the top of the 32-bit space
constexpr int MMAP_NO_MEMORY = -2;  // a new page could not be allocated

struct MemPage {
    uint32_t start;               // address of data[0]; never moves
    uint32_t end;                 // just past the latest write into this page
    uint8_t data[MEM_PAGE_SIZE];  // 0xFF where nothing was written
    uint8_t seq;                  // frame sequence number (fillPacket)
    uint16_t crc;                 // CRC-16/XMODEM of all of data (fillPacket)
    uint16_t length;              // end - start (fillPacket)
    MemPage* next;                // list order = creation order
};

struct MemMap {
    MemPage* first = nullptr;
    MemPage* last = nullptr;                    // tail, so appending needs no walk
    std::map<uint32_t, MemPage*> byStart = {};  // index: start address -> page
};

// Makes the map empty; releases nothing. Returns nothing.
void mmapInit(MemMap* map);

// Copies count bytes into the pages covering address onwards, creating pages
// as needed; returns MMAP_OK, MMAP_OUT_OF_RANGE or MMAP_NO_MEMORY. After a
// failure the map may hold part of the write; the caller discards the map.
int mmapPut(MemMap* map, uint32_t address, uint32_t count, const uint8_t* bytes);

// Releases every page and leaves the map empty. Returns nothing.
void mmapDelete(MemMap* map);

// Prints every page (diagnostic). Returns nothing.
void mmapDump(const MemMap* map);
