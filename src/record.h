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

// One run's hold on the state directory. Whatever the run ends with, short
// of a kill or a stop before any line is driven, the started records it
// prepared and did not use are removed, and the directory closed, when it
// goes out of scope; a later run that sends removes what is left.
struct RecordRun {
    int dirFd = -1;          // the state directory; -1: nothing is read or written
    int error = 0;           // errno of the first step that failed for every target
    int targetError[RECORD_TARGETS] = {};  // errno of a target's started record that could not be prepared
    bool prepared[RECORD_TARGETS] = {};    // a started record waits beside the target's
    uid_t owner = 0;          // the directory's owner, as found
    bool distrusted = false;  // a completed record was found where others may write
    int heldTarget = 0;       // RECORD_HELD: the target that holds its image
    RecordRun() = default;
    RecordRun(const RecordRun&) = delete;
    RecordRun& operator=(const RecordRun&) = delete;
    ~RecordRun();
};

// recordPrepare's verdicts.
constexpr int RECORD_GO = 0;       // send; error set when the update cannot be recorded
constexpr int RECORD_HELD = 1;     // -if-changed: heldTarget holds the very image given for it
constexpr int RECORD_FOREIGN = 2;  // the directory belongs to another user: owner
constexpr int RECORD_STUCK = 3;    // a record is there that the run cannot change: error
constexpr int RECORD_BUSY = 4;     // another run is updating the board: the records are its

// Before any line is driven: opens the state directory dir (an empty name:
// none is kept), making it (0755, with missing parents) when it is missing.
// With ifChanged, a completed record of the target written to last with the
// digest of the image given for it (images[t] may be null) ends the run
// there. Another run that sends holds the directory to its end: waited for
// half a second, then RECORD_BUSY. Otherwise removes the name of the last target for good and
// prepares each image's started record. Returns a RECORD_ verdict: a run
// that cannot do that while a record is there to outlive it (it would then
// tell of an image the board may no longer hold) is RECORD_STUCK.
int recordPrepare(RecordRun* run, const char* dir, const RecordImage* const images[RECORD_TARGETS],
                  bool ifChanged);

// Once the loader has answered as target, before the first frame: the
// target's record says started (its prepared record put in place, or, when
// there is none, the target's record removed). Returns 0 or errno (kept in
// error too).
int recordStarted(RecordRun* run, int target);

// After the board acknowledged the end of transmission: the target's record
// says completed, then the target is named as the last one. Returns 0 or
// errno (kept in error too).
int recordCompleted(RecordRun* run, int target, const RecordImage& image);
