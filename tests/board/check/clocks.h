// One clock for every event of a case: the host's CLOCK_MONOTONIC, in
// microseconds. The other clocks are set beside it only on evidence, and
// evidence that contradicts itself gives no conversion at all (with the
// reason), never an average.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record.h"

namespace board {

// A moment known to lie in [lo, hi] on the host's monotonic clock.
struct Window {
    Us lo = 0;
    Us hi = 0;
    Us mid() const { return lo + (hi - lo) / 2; }
};

// What a second clock reads minus what the host's monotonic clock reads, as
// a range that every piece of evidence allows (for the board's clock: at
// the moment of the sighting that bounds it most, see offsetAt()).
struct Offset {
    bool known = false;
    Us lo = 0;
    Us hi = 0;
    std::string why;  // how it was found, or why it is not known
};

// One piece of evidence for the board's clock: the same moment seen on both
// clocks, each within a window.
struct Sighting {
    std::string what;
    Us boardLo, boardHi;  // the board's clock
    Us hostLo, hostHi;    // the host's monotonic clock
};

struct Clocks {
    Offset wall;   // the host's wall clock (qemu's trace) from the host witness's anchors
    Offset board;  // the board's CLOCK_REALTIME (strace, korrin-board-beat)
    std::vector<Sighting> sightings;

    // Window on the host's monotonic clock, or nothing when the clock is not known.
    std::optional<Window> fromWall(Us wall) const;
    std::optional<Window> fromBoard(Us lo, Us hi) const;
    // The other way, for planting faults and for the beat's stops.
    std::optional<std::pair<Us, Us>> toBoard(Window host) const;
    // The board's offset at a moment of its clock: every sighting's range,
    // widened by the drift the emulator's clock may have gathered since.
    std::optional<std::pair<Us, Us>> offsetAt(Us board) const;
};

// Most the host's wall clock may move against its monotonic clock during a
// case (NTP slews at 0.5 ms/s at most; a case takes under 2 minutes); more is
// a step, and the trace's times are then unknown.
constexpr Us WALL_DRIFT_MAX_US = 60'000;

// How far the emulated board's clock may drift from the host's between two
// sightings: under load the emulator's clock has run 16 ms behind over a
// 650 ms reset pulse (2.5 %), then caught up; a tenth as much on a quiet machine.
constexpr double BOARD_DRIFT_MAX = 0.05;

// Sets the clocks from the host witness's anchors and the sightings.
Clocks setClocks(const HostWitness& host, const std::vector<Sighting>& sightings);

}  // namespace board
