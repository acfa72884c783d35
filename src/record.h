// Record of what korrin sent: per target a small text file in the state
// directory saying which image was sent and whether the board acknowledged
// all of it, and a file naming the target written to last. Each file is
// replaced whole (written beside it, flushed, renamed, the directory
// flushed), so a run cut off at any point leaves the old file or the new one.
//
// What -if-changed goes by is the last target's completed record. A run
// removes the name of the last target for good before any line is driven,
// and names it again only after the board acknowledged the end of
// transmission, so between the two nothing can be skipped: whatever the
// run is cut off by, the next -if-changed sends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int RECORD_PRIMARY = 0;  // the target that answers the sync with 0x06
constexpr int RECORD_N32 = 1;      // the target that answers with 0x08
constexpr int RECORD_TARGETS = 2;

// What a record says about the image sent.
struct RecordImage {
    const char* file;    // as named on the command line
    std::string sha256;  // digestImage of the image
    size_t frames;
    uint32_t low;   // lowest address written
    uint32_t high;  // highest address written
};

// One run's hold on the state directory. Whatever the run ends with, the
// started records it prepared and did not use are removed, and the
// directory closed, when it goes out of scope.
struct RecordRun {
    int dirFd = -1;         // the state directory; -1: nothing is read or written
    int error = 0;          // errno of the first record that could not be written
    uid_t owner = 0;        // the directory's owner, as found
    bool sharedDir = false; // writable by group or others
    bool prepared[RECORD_TARGETS] = {};  // a started record waits beside the target's
    RecordRun() = default;
    RecordRun(const RecordRun&) = delete;
    RecordRun& operator=(const RecordRun&) = delete;
    ~RecordRun();
};

// recordOpen's and recordBegin's verdicts.
constexpr int RECORD_GO = 0;       // the run may go on (a failure kept in error, if any)
constexpr int RECORD_FOREIGN = 1;  // the directory belongs to another user: owner
constexpr int RECORD_STUCK = 2;    // a record is there and cannot be changed: error

// recordHeld's answers.
constexpr int HELD_NONE = 0;    // no completed record of the last target
constexpr int HELD_IMAGE = 1;   // the last target holds the image with the digest given
constexpr int HELD_SHARED = 2;  // a directory others may write to: its records prove nothing

// Opens the state directory dir (an empty name: none is kept), making it
// (0755, with missing parents) when it is missing. Returns RECORD_FOREIGN
// when it belongs to neither root nor the run's effective user, else
// RECORD_GO (a directory that cannot be opened or made: error set).
int recordOpen(RecordRun* run, const char* dir);

// Returns what the state directory says the target written to last holds,
// with the target in *target and the image's digest in *sha256 on HELD_IMAGE.
// A missing, unreadable or damaged file counts as no record.
int recordHeld(const RecordRun& run, int* target, std::string* sha256);

// Before any line is driven: removes the name of the last target for good
// and prepares each given image's started record (images[t] may be null).
// Returns RECORD_STUCK, with error set, when that failed while a record is
// there to outlive the run (it would then tell of an image the board may no
// longer hold); else RECORD_GO, with error set when nothing can be recorded.
int recordBegin(RecordRun* run, const RecordImage* const images[RECORD_TARGETS]);

// Once the loader has answered as target, before the first frame: the
// target's record says started (its prepared record put in place, or, when
// there is none, the target's record removed). Returns 0 or errno (kept in
// error too).
int recordStarted(RecordRun* run, int target);

// After the board acknowledged the end of transmission: the target's record
// says completed, then the target is named as the last one. Returns 0 or
// errno (kept in error too).
int recordCompleted(RecordRun* run, int target, const RecordImage& image);
