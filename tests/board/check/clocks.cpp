/*
 * Converts moments between the host's monotonic clock, its wall clock and the board's clock by
 * keeping, for the latter two, a range of what they read minus the monotonic clock. setClocks
 * builds both ranges and marks a clock known only if its evidence agrees; the conversions give
 * nothing for an unknown clock. The wall range holds for the whole case, while the board's is
 * worked out from the stored sightings for each moment asked about, since the allowed drift grows
 * with the distance from a sighting.
 */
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
    // The largest offset gives the earliest host moment: with offsets 100 to 103, wall time 1000
    // becomes 897 to 900.
    return Window{t - wall.hi, t - wall.lo};
}

// The offset range that sighting s allows at the board's moment t.
static std::pair<Us, Us> allowed(const Sighting& s, Us t) {
    const Us from = t < s.boardLo ? s.boardLo - t : t > s.boardHi ? t - s.boardHi : 0;
    const Us drift = static_cast<Us>(static_cast<double>(from) * BOARD_DRIFT_MAX);
    // With the board at 1000-1200, the host at 400-500 and t = 3200, the distance is 2000 and the
    // drift 100, so the offset lies in 400 to 900.
    return {s.boardLo - s.hostHi - drift, s.boardHi - s.hostLo + drift};
}

std::optional<std::pair<Us, Us>> Clocks::offsetAt(Us t) const {
    if (!board.known)
        return std::nullopt;
    Us lo = INT64_MIN, hi = INT64_MAX;
    for (const Sighting& s : sightings) {
        const auto [sLo, sHi] = allowed(s, t);
        lo = std::max(lo, sLo);
        hi = std::min(hi, sHi);
    }
    return std::make_pair(lo, hi);
}

std::optional<Window> Clocks::fromBoard(Us lo, Us hi) const {
    const auto at = offsetAt(lo + (hi - lo) / 2);
    if (!at)
        return std::nullopt;
    return Window{lo - at->second, hi - at->first};
}

std::optional<std::pair<Us, Us>> Clocks::toBoard(Window host) const {
    if (!board.known)
        return std::nullopt;
    // offsetAt() wants a board time, which is what is being sought, so the middle of the stored
    // range gives one near enough to size the drift.
    const Us guess = host.lo + (board.lo + board.hi) / 2;
    const auto at = offsetAt(guess);
    return std::make_pair(host.lo + at->first, host.hi + at->second);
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
        // A single anchor cannot show whether the clock stepped later, so the offset stays
        // unknown.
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
    // The board's clock: every sighting bounds the offset on both sides, at
    // its own moment and, allowing for the drift, at every other sighting's.
    if (sightings.empty()) {
        clocks.board.why = "no moment was seen on both the board's clock and the host's";
        // The wall offset set above stays usable; judge() relies on this when it calls with no
        // sightings.
        return clocks;
    }
    Us widest = 0;
    for (const Sighting& at : sightings) {
        for (const Sighting& s : sightings) {
            const auto [aLo, aHi] = allowed(at, at.boardLo);
            const auto [sLo, sHi] = allowed(s, at.boardLo);
            // Two ranges that do not overlap contradict each other: 1000-1400 against 2900-3000
            // leaves 1500 us, reported as 1.5 ms.
            if (std::max(aLo, sLo) > std::min(aHi, sHi)) {
                const Us apart = std::max(aLo, sLo) - std::min(aHi, sHi);
                clocks.board.why = "the board's clock and the host's disagree: " + at.what + " and " +
                                   s.what + " cannot both be right (" + ms(apart) +
                                   " ms apart beyond the windows and the drift allowed): the board's "
                                   "records cannot be set beside the host's";
                return clocks;
            }
        }
        const auto [lo, hi] = allowed(at, at.boardLo);
        widest = std::max(widest, hi - lo);
    }
    const Sighting& first = sightings.front();
    const auto [lo, hi] = allowed(first, first.boardLo);
    // These bounds come from the first sighting alone, at its own moment; offsetAt() narrows them
    // with the others.
    clocks.board = {true, lo, hi,
                    "set from " + std::to_string(sightings.size()) + " sightings, each within " +
                        ms(widest) + " ms"};
    return clocks;
}

}  // namespace board
