// Page map: the firmware image cut into 1024-byte frames. The image is the
// bytes from the lowest to the highest address written, a later write
// overriding an earlier one, 0xFF where nothing was written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr uint32_t MEM_PAGE_SIZE = 1024;        // bytes in one frame's data
constexpr uint32_t MEM_SPAN_LIMIT = 16u << 20;  // the widest image, lowest to highest address

// mmapPut and mmapFinish results
constexpr int MMAP_OK = 0;
constexpr int MMAP_OUT_OF_RANGE = -1;  // the write would reach the last byte of the 32-bit space
constexpr int MMAP_NO_MEMORY = -2;     // a page could not be allocated
constexpr int MMAP_TOO_LARGE = -3;     // the image would span more than MEM_SPAN_LIMIT

struct MemPage {
    uint32_t start;               // address of data[0]
    uint32_t end;                 // just past the image's last byte in this page
    uint8_t data[MEM_PAGE_SIZE];  // 0xFF where nothing was written
    uint8_t seq;                  // frame sequence number (fillPacket)
    uint16_t crc;                 // CRC-16/XMODEM of all of data (fillPacket)
    uint16_t length;              // end - start (fillPacket)
    MemPage* next;                // address order, after mmapFinish
};

// Writes one after another of one size, each starting where the last ended.
struct MemRun {
    uint32_t address;
    uint32_t size;
    uint32_t writes;
};

// A write that the cut into frames splits: count bytes, fit of them in the first frame.
struct MemSplit {
    uint32_t count;
    uint32_t fit;
    bool operator==(const MemSplit&) const = default;
};

struct MemMap {
    MemPage* first = nullptr;  // the frames, after mmapFinish
    MemPage* last = nullptr;
    std::map<uint32_t, MemPage*> byStart = {};  // while writing: 1 KiB-aligned blocks
    std::vector<MemRun> runs = {};              // while writing: every write, in order
    uint32_t low = 0;                           // lowest address written
    uint32_t high = 0;                          // highest address written
    bool reordered = false;             // a write began below the end of the write before it
    bool gapped = false;                // after mmapFinish: a gap reaches a frame boundary
    std::vector<MemSplit> splits = {};  // after mmapFinish: in write order
};

// Makes the map empty; releases nothing. Returns nothing.
void mmapInit(MemMap* map);

// Copies count bytes to address onwards; returns MMAP_OK, MMAP_OUT_OF_RANGE,
// MMAP_NO_MEMORY or MMAP_TOO_LARGE (low and high then show the span the
// write would have made). A write of no bytes does nothing.
int mmapPut(MemMap* map, uint32_t address, uint32_t count, const uint8_t* bytes);

// Cuts what was written into frames from the lowest address on, and works out
// the splits and gaps; returns MMAP_OK or MMAP_NO_MEMORY.
int mmapFinish(MemMap* map);

// Returns the note, without its line end, on a finished map whose frames are
// not simply its writes one after another: the span, then that gaps were
// filled or writes put in address order. Empty when there is nothing to note.
std::string mmapLayoutNote(const MemMap* map);

// Releases every page and leaves the map empty. Returns nothing.
void mmapDelete(MemMap* map);

// Prints every frame (diagnostic). Returns nothing.
void mmapDump(const MemMap* map);
