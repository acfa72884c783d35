// The board's loader as a state machine: bytes in, answers out. It does no
// I/O and reads no clock, so the event loop decides when things happen.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "options.h"
#include "protocol.h"

using Nanos = int64_t;  // CLOCK_MONOTONIC time

constexpr Nanos NANOS_PER_SECOND = 1'000'000'000;
constexpr Nanos PARTIAL_FRAME_TIMEOUT = NANOS_PER_SECOND;  // host quiet mid-frame
constexpr size_t MAX_PAGES = 8192;  // 8 MiB of image; bounds memory against a runaway host

enum class EotResult { None, Acked, Refused, Silent };

struct Stats {
    uint64_t syncs = 0;         // sync bytes received
    uint64_t syncAnswered = 0;  // syncs answered 0x06/0x08, i.e. sessions started
    uint64_t frames = 0;        // complete frames received, bad ones and resends too
    uint64_t acks = 0;          // frames answered ACK
    uint64_t naks = 0;          // frames (and partial frames) answered NAK
    uint64_t badCrc = 0;
    uint64_t badSeq = 0;
    uint64_t badStart = 0;
    uint64_t badLength = 0;
    uint64_t partial = 0;         // frames dropped because the host went quiet
    uint64_t garbage = 0;         // bytes outside a frame that mean nothing
    uint64_t corruptedBytes = 0;  // bits flipped by --noise
    uint64_t unsynced = 0;        // frames refused because no session was open
    uint64_t overflow = 0;        // frames refused because MAX_PAGES were held
    uint64_t refused = 0;         // good frames refused by a fault flag or --chaos
    uint64_t otherAnswers = 0;    // frames answered with neither ACK nor NAK
    uint64_t unanswered = 0;      // frames given no answer at all
    uint64_t strays = 0;          // stray bytes sent ahead of answers
    uint64_t resets = 0;          // restarts by the reset line (--reset-line)
    uint64_t unheard = 0;         // bytes dropped before the first reset or in one (--reset-first)
    EotResult eot = EotResult::None;
    bool hangup = false;
};

struct Page {
    uint8_t sequence;
    uint16_t length;
    std::array<uint8_t, PAGE_SIZE> data;
};

// What the event loop has to do after a byte or a tick.
struct Reply {
    std::vector<uint8_t> bytes;  // write these in one go; empty: stay silent
    Nanos notBefore = 0;         // not before this time
    bool hangUp = false;         // close the line instead
    bool finish = false;         // transmission over: write the files and stop
};

struct Loader {
    Options opts;
    Stats stats;
    bool synced = false;      // a sync was answered positively since the last one
    std::vector<Page> pages;  // this session's pages in order of acceptance
    bool haveLast = false;    // pages.back() is the last frame accepted
    uint8_t lastSequence = 0;
    std::vector<uint32_t> tries;  // frames seen per frame index, over the whole run
    uint32_t syncsRefused = 0;
    bool mute = false;         // --silent-after reached
    bool hangupArmed = false;  // --hangup-after reached
    bool finished = false;     // end of transmission handled
    std::array<uint8_t, FRAME_SIZE> frame{};
    size_t fill = 0;  // bytes of frame received; 0 outside a frame
    Nanos frameStart = 0;
    Nanos lastByte = 0;
    std::mt19937_64 noise;
    std::mt19937_64 chaos;
};

void loaderInit(Loader& loader, const Options& opts);

// Feeds one byte from the host that arrived at now.
Reply loaderByte(Loader& loader, uint8_t byte, Nanos now);

// Restarts the loader as a reset of the microcontroller does: a partial
// frame is dropped and the session ends; what it holds stays for --out.
void loaderReset(Loader& loader);

// Gives up on a frame the host stopped sending; call when loaderDeadline passes.
Reply loaderTick(Loader& loader, Nanos now);

// When loaderTick next has work, or -1 when it has none.
Nanos loaderDeadline(const Loader& loader);

// The --stats file's text.
std::string statsText(const Loader& loader);

// The --out file's bytes.
std::vector<uint8_t> outImage(const Loader& loader);
