// Record of what korrin sent: per target a small text file in the state
// directory saying which image was sent and whether the board acknowledged
// all of it, and a file naming the target written to last. Each file is
// replaced whole (written beside it, flushed, renamed, the directory
// flushed), so a run cut off at any point leaves the old file or the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int RECORD_PRIMARY = 0;  // the target that answers the sync with 0x06
constexpr int RECORD_N32 = 1;      // the target that answers with 0x08

// What a record says about the image sent.
struct RecordImage {
    const char* file;    // as named on the command line
    std::string sha256;  // digestImage of the image
    size_t frames;
    uint32_t low;   // lowest address written
    uint32_t high;  // highest address written
};

// Before the first frame: creates the directory (0755, with missing parents)
// when it is missing, names target as the target written to last and records
// that the image's write has started. When the started record cannot be
// written, the target's record is removed instead; when the name of the
// target cannot be written, the name is removed. Returns 0, or the errno
// value of the first step that failed.
int recordStarted(const char* dir, int target, const RecordImage& image);

// After the board acknowledged the end of transmission: records that the
// image's write has completed. Returns 0, or the errno value of what failed.
int recordCompleted(const char* dir, int target, const RecordImage& image);

// Returns true when the target written to last has a record of a completed
// write, with the target in *target and the image's digest in *sha256. A
// missing, unreadable or damaged file counts as no record.
bool recordHeld(const char* dir, int* target, std::string* sha256);
