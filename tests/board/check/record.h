// A recorded case of the emulated board, as its files tell it, each source
// on its own clock: the host witness on the host's CLOCK_MONOTONIC, qemu's
// trace on the host's wall clock, korrin's strace and the board's clock
// record on the board's CLOCK_REALTIME. Times are microseconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace board {

using Us = int64_t;

// A line change the host witness saw: after the sample that began at before
// and by the end of the one that ended at seen.
struct LineChange {
    Us before;
    Us seen;
    int line;    // 136, 226 or 255
    char level;  // '0', '1' or 'z'
};

struct HostWitness {
    bool present = false;
    bool fifo = false;                          // it ran at a real-time priority
    std::vector<std::pair<Us, Us>> anchors;     // (wall clock, monotonic), at start and end
    std::vector<LineChange> changes;            // in order
    std::vector<std::pair<Us, Us>> gaps;        // stretches without a sample: (before, seen)
    bool ended = false;                         // it wrote its closing line
};

// A register write to a PL011 UART in qemu's trace, on the host's wall clock.
// A trimmed recording keeps a frame's first and last bytes and counts the
// data bytes between them in elided (their values are gone).
struct UartWrite {
    Us wall;
    unsigned reg;
    unsigned value;
    int elided = 0;
};

// One system call in korrin's strace (or a child's: the shells it starts).
struct Call {
    int pid = 0;
    Us entry = 0;  // when strace saw it begin, on the board's clock
    Us took = 0;   // until strace saw it return
    std::string name;
    std::string args;    // between the parentheses, as strace printed them
    std::string result;  // after "= ", e.g. "0", "-1 EBUSY (Device or resource busy)"
    bool finished = false;
    long long value() const;  // the result's number (-1 on failure), or 0
};

struct Strace {
    bool present = false;
    std::vector<Call> calls;   // in order of entry
    std::map<int, int> exits;  // pid -> exit status ("+++ exited with N +++")
    std::map<int, Us> exitAt;  // pid -> when strace saw it end
    std::map<int, std::string> killed;  // pid -> signal
};

// The board's own clock record (korrin-board-beat).
struct Beat {
    bool present = false;
    std::vector<std::pair<Us, Us>> anchors;  // (CLOCK_REALTIME, CLOCK_MONOTONIC)
    std::optional<std::pair<Us, Us>> mark;   // "@@ clock" written between these
    std::vector<std::pair<Us, Us>> stops;    // (due, woke): the board did not run between
    // Whether the beat read the guest's CPU pressure: a recording from
    // before it did tells nothing of it (Untold).
    enum class Pressure { Untold, Unreadable, Read } pressure = Pressure::Untold;
    // Stretches (from, to) in which the board ran but some task in it
    // waited for its CPU, waited µs in all: the guest's other work.
    struct Busy {
        Us from = 0, to = 0, waited = 0;
    };
    std::vector<Busy> busy;
};

struct Report {
    bool present = false;
    bool done = false;  // the guest finished its report
    std::map<std::string, std::string> fields;                // "@@ KEY value" lines
    std::map<std::string, std::vector<std::string>> sections;  // "@@ NAME" then lines
    std::map<std::string, std::string> bytes;                 // base64 sections decoded: out, err, ...
    std::optional<std::string> field(const std::string& key) const;
};

// korrin's state directory on the board's SD card, as the host read it
// from the card image: its files with their modes (debugfs's octal, e.g.
// "100644") and their text.
struct CardFile {
    std::string mode;
    std::string text;
    bool operator==(const CardFile&) const = default;
};
struct Card {
    bool present = false;   // read at all
    bool readable = true;   // the file system could be read
    std::map<std::string, CardFile> files;
    bool operator==(const Card&) const = default;
};
// One "key: value" line of a record's text, or nullopt.
std::optional<std::string> recordLine(const std::string& text, const std::string& key);

struct Recording {
    std::string dir;
    std::map<std::string, std::string> manifest;  // first word -> rest of the line
    std::vector<std::string> manifestLines;
    HostWitness host;
    std::vector<UartWrite> uart;
    bool tracePresent = false;
    Report report;
    Strace strace;   // korrin's (the first one in the case "second")
    Strace strace2;  // the second korrin's
    Beat beat;
    // How long qemu's threads had waited for a CPU (ns), sampled on the
    // host's wall clock: the board does not run then, while its clock runs on.
    std::vector<std::pair<Us, int64_t>> sched;
    std::map<std::string, std::string> simStats;
    std::optional<int> simStatus;
    std::optional<std::string> limit;  // qemu.limit: the boot went wrong
    // The image korrin-sim holds and the one it must hold: the bytes, or in a
    // trimmed recording their size and digest only.
    std::string simOut;
    std::string imagePages;
    // The boot sync's cases: the state directory on the card before and
    // after the case, the SHA-256 of the image the board's root file system
    // ships, and of a boot whose power was cut before the case: korrin-sim's
    // counts and whether the cut came.
    Card cardBefore, cardAfter;
    std::string imageSha256;
    std::map<std::string, std::string> cutStats;
    bool cut = false;
    std::optional<std::string> cutLimit;  // cut.limit: the boot before went wrong
};

// Reads DIR; a missing file leaves its part empty (not present).
Recording load(const std::string& dir);

// Writes a small copy of a recording to OUT: frames' inner bytes and the
// trace outside korrin's run dropped, the images replaced by their digests.
// Returns an empty string, or why it could not.
std::string trim(const std::string& dir, const std::string& out);

// A stand-in for an image's bytes in a trimmed recording.
std::string digestOf(const std::string& bytes);

// Decodes base64, ignoring white space.
std::string fromBase64(const std::string& text);
std::string toBase64(const std::string& bytes);

}  // namespace board
