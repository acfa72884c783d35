#include "clocks.h"

#include <algorithm>

namespace board {

static std::string ms(Us us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
    return text;
}

std::optional<Window> Clocks::fromWall(Us t) const {
    if (!wall.known)
        return std::nullopt;
    return Window{t - wall.hi, t - wall.lo};
}

std::optional<Window> Clocks::fromBoard(Us lo, Us hi) const {
    if (!board.known)
        return std::nullopt;
    return Window{lo - board.hi, hi - board.lo};
}

std::optional<std::pair<Us, Us>> Clocks::toBoard(Window host) const {
    if (!board.known)
        return std::nullopt;
    return std::make_pair(host.lo + board.lo, host.hi + board.hi);
}

Clocks setClocks(const HostWitness& host, const std::vector<Sighting>& sightings) {
    Clocks clocks;
    clocks.sightings = sightings;
    // The wall clock: its offset at the start and at the end, each read in
    // the same microsecond; whatever lies between holds for the case.
    if (host.anchors.empty()) {
        clocks.wall.why = "the host witness gave no anchor of the wall clock";
    } else {
        Us lo = INT64_MAX, hi = INT64_MIN;
        for (const auto& [wall, mono] : host.anchors) {
            lo = std::min(lo, wall - mono);
            hi = std::max(hi, wall - mono);
        }
        if (host.anchors.size() < 2) {
            clocks.wall.why = "the host witness gave no closing anchor: the wall clock may have moved";
        } else if (hi - lo > WALL_DRIFT_MAX_US) {
            clocks.wall.why = "the host's wall clock moved " + ms(hi - lo) +
                              " ms against its monotonic clock during the case (a step): qemu's "
                              "trace cannot be set beside the witness";
        } else {
            clocks.wall = {true, lo - 1, hi + 1,
                           "the wall clock moved " + ms(hi - lo) + " ms during the case"};
        }
    }
    // The board's clock: every sighting bounds the offset on both sides.
    if (sightings.empty()) {
        clocks.board.why = "no moment was seen on both the board's clock and the host's";
        return clocks;
    }
    Us lo = INT64_MIN, hi = INT64_MAX;
    const Sighting* lowest = nullptr;
    const Sighting* highest = nullptr;
    for (const Sighting& s : sightings) {
        const Us sLo = s.boardLo - s.hostHi, sHi = s.boardHi - s.hostLo;
        if (sLo > lo) {
            lo = sLo;
            lowest = &s;
        }
        if (sHi < hi) {
            hi = sHi;
            highest = &s;
        }
    }
    if (lo > hi) {
        clocks.board.why = "the board's clock and the host's disagree: " + lowest->what + " and " +
                           highest->what + " cannot both be right (" + ms(lo - hi) +
                           " ms apart): the board's records cannot be set beside the host's";
        return clocks;
    }
    clocks.board = {true, lo, hi,
                    "set from " + std::to_string(sightings.size()) + " sightings to within " +
                        ms(hi - lo) + " ms"};
    return clocks;
}

}  // namespace board
