// Intel HEX reader and frame preparation.
#pragma once

#include <cstdint>
#include <string>

#include "memmap.h"

// readHexFile results
constexpr int HEX_LOADED = 1;      // the map holds the image, at least one data byte
constexpr int HEX_NOT_OPENED = 0;  // no file name, or the file does not open
constexpr int HEX_BAD_RECORD =
    -1;                          // a record is unusable: unreadable before the first
                                 // end-of-file record, or anywhere, an address that cannot be used
constexpr int HEX_NO_DATA = -2;  // the file holds no data byte
constexpr int HEX_NO_MEMORY = -3;   // memory for a page could not be had
constexpr int HEX_READ_ERROR = -4;  // the file opened but reading it failed
constexpr int HEX_TOO_LARGE = -5;   // the image spans more than MEM_SPAN_LIMIT

// Why a file was refused: the line a bad record begins on; the lowest and
// highest address of an image too large.
struct HexFault {
    unsigned line;
    uint32_t low;
    uint32_t high;
};

// Empties the map, then loads the Intel HEX file at path into it as frames;
// returns one of the HEX_ results. On HEX_BAD_RECORD fault->line is set, on
// HEX_TOO_LARGE fault->low and fault->high; nothing else is. On every result
// but HEX_LOADED the map is left empty.
int readHexFile(const char* path, MemMap* map, HexFault* fault);

// Returns the line, without its line end, that tells why readHexFile refused
// the file named name with result (any but HEX_LOADED) and fault: the line
// korrin prints for it. A null name reads "(none)".
std::string hexRefusal(int result, const char* name, const HexFault* fault);

// Gives every page its sequence number, length and CRC; returns 0.
int fillPacket(MemMap* map);

// Returns the CRC-16/XMODEM of count bytes (0 for count <= 0).
uint16_t crc16(const uint8_t* bytes, int count);
