// Wire constants of the board's loader and the frame checksum, kept apart
// from korrin's own sources so the simulator checks the host independently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint8_t SOH = 0x01;      // first byte of a frame
constexpr uint8_t EOT = 0x04;      // host has sent its last frame
constexpr uint8_t ACK = 0x06;      // frame accepted; as a sync answer: primary target
constexpr uint8_t N32_ACK = 0x08;  // sync answer of an N32 target
constexpr uint8_t NAK = 0x15;      // refused
constexpr uint8_t SYNC = 0x43;     // 'C': host asks the loader to answer
constexpr uint8_t STRAY = 0x55;    // filler that a noisy line might deliver

constexpr size_t PAGE_SIZE = 1024;                     // data bytes carried by one frame
constexpr size_t FRAME_SIZE = 4 + PAGE_SIZE + 2;       // start, sequence, length, data, checksum
constexpr size_t OUT_RECORD_SIZE = 1 + 2 + PAGE_SIZE;  // one page in the --out file

// Table-driven CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final xor).
constexpr std::array<uint16_t, 256> makeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CRC_TABLE = makeCrcTable();

constexpr uint16_t crc16Xmodem(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ CRC_TABLE[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// The published check value and the value for an all-erased page; a wrong
// table would make every frame from a correct host look corrupt.
constexpr uint16_t crcOfCheckString() {
    constexpr uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    return crc16Xmodem(text, sizeof text);
}

constexpr uint16_t crcOfErasedPage() {
    std::array<uint8_t, PAGE_SIZE> page{};
    page.fill(0xFF);
    return crc16Xmodem(page.data(), page.size());
}

static_assert(crcOfCheckString() == 0x31C3);
static_assert(crcOfErasedPage() == 0xC084);
