#include "record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string_view>

#ifndef KORRIN_VERSION
#define KORRIN_VERSION "unknown"
#endif

constexpr mode_t DIR_MODE = 0755;         // the state directory: anyone may read the records
constexpr mode_t FILE_MODE = 0644;        // a record: read with cat
constexpr size_t RECORD_SIZE_MAX = 8192;
constexpr long LOCK_WAIT_MS = 500;  // past what reading the records takes another run
constexpr long LOCK_POLL_MS = 10;  // longer than any record korrin writes
constexpr const char* LAST_TARGET = "last-target";  // names the target written to last
constexpr const char* STATE_STARTED = "started";
constexpr const char* STATE_COMPLETED = "completed";
// A record's lines, in the order they are written and must be read back.
constexpr std::string_view KEYS[] = {"target", "state", "sha256", "frames", "low",
                                     "high",   "file",  "time",   "korrin"};

static const char* targetName(int target) {
    return target == RECORD_N32 ? "n32" : "primary";
}

static std::string recordName(int target) {
    return std::string(targetName(target)) + ".record";
}

// Opens a descriptor; retries EINTR. Returns it, or -1 with errno set.
static int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

static int openAtRetrying(int dirFd, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = openat(dirFd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

static int fsyncRetrying(int fd) {
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Makes the directory and those above it that are missing; returns 0 or errno.
static int makeDirectories(const std::string& path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (!part.empty() && mkdir(part.c_str(), DIR_MODE) == 0) {
            // Whatever the caller's umask: the records are for anyone to read.
            if (chmod(part.c_str(), DIR_MODE) != 0)
                return errno;
        } else if (!part.empty() && errno != EEXIST) {
            return errno;
        }
        if (at == std::string::npos)
            return 0;
    }
}

namespace {
// Closes fd on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};
}  // namespace

static std::string tempName(const std::string& name) {
    return "." + name + ".new";
}

// Writes text into a new file beside name, flushed to the disk: created
// exclusively, after a file of that name left by a run cut off is removed,
// so nothing else can stand in its place. Returns 0, or errno of the step
// that failed (the file then removed).
static int writeBeside(int dirFd, const std::string& name, const std::string& text) {
    const std::string temp = tempName(name);
    if (unlinkat(dirFd, temp.c_str(), 0) != 0 && errno != ENOENT)
        return errno;
    const int fd = openAtRetrying(dirFd, temp.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
    if (fd < 0)
        return errno;
    // Whatever the caller's umask: the records are for anyone to read.
    int error = fchmod(fd, FILE_MODE) == 0 ? 0 : errno;
    for (size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            error = errno;
        else if (n == 0)
            error = EIO;
    }
    if (error == 0 && fsyncRetrying(fd) != 0)
        error = errno;
    // A failing close may be the first word of a failed write-back.
    if (close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0)
        (void)unlinkat(dirFd, temp.c_str(), 0);
    return error;
}

// Renames the file written beside name over it and flushes the directory, so
// that after a power cut name holds the old text or the new one. Returns 0,
// or errno (the file beside it then removed).
static int putInPlace(int dirFd, const std::string& name) {
    const std::string temp = tempName(name);
    if (renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
        const int error = errno;
        (void)unlinkat(dirFd, temp.c_str(), 0);
        return error;
    }
    return fsyncRetrying(dirFd) == 0 ? 0 : errno;
}

// Replaces the file name in the directory dirFd with text, durably.
// Returns 0, or errno of the step that failed.
static int replaceDurably(int dirFd, const std::string& name, const std::string& text) {
    const int error = writeBeside(dirFd, name, text);
    return error != 0 ? error : putInPlace(dirFd, name);
}

// Removes the file name from the directory dirFd for good; returns 0 (also
// when there was none), or errno.
static int removeDurably(int dirFd, const std::string& name) {
    if (unlinkat(dirFd, name.c_str(), 0) != 0)
        return errno == ENOENT ? 0 : errno;
    return fsyncRetrying(dirFd) == 0 ? 0 : errno;
}

// Whether a directory or file could have been written by no one but the
// run's user or root, as strict modes go.
static bool ownWritesOnly(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The whole of a small regular file, or false when there is none to read;
// *trusted tells whether only the run's user or root could have written it.
static bool readSmallFile(int dirFd, const std::string& name, std::string* text,
                          bool* trusted = nullptr) {
    Descriptor file{openAtRetrying(dirFd, name.c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(RECORD_SIZE_MAX))
        return false;
    if (trusted != nullptr)
        *trusted = ownWritesOnly(st);
    char buffer[RECORD_SIZE_MAX + 1];
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(file.fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got > RECORD_SIZE_MAX)
            return false;
    }
    text->assign(buffer, got);
    return true;
}

// A file name as one line of the record: a control character or a
// backslash is written as \xHH, so the name cannot end the line or fake one.
static std::string oneLine(const char* text) {
    std::string line;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7F || byte == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            line += escaped;
        } else {
            line += *p;
        }
    }
    return line;
}

static std::string utcTime() {
    const time_t now = time(nullptr);
    tm parts{};
    char text[32];
    if (gmtime_r(&now, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return "unknown";
    return text;
}

static std::string recordText(int target, const char* state, const RecordImage& image) {
    char addresses[64];
    std::snprintf(addresses, sizeof addresses, "low: 0x%08X\nhigh: 0x%08X\n",
                  static_cast<unsigned>(image.low), static_cast<unsigned>(image.high));
    return std::string("target: ") + targetName(target) + "\nstate: " + state +
           "\nsha256: " + image.sha256 + "\nframes: " + std::to_string(image.frames) + "\n" +
           addresses + "file: " + oneLine(image.file != nullptr ? image.file : "") +
           "\ntime: " + utcTime() + "\nkorrin: " + KORRIN_VERSION + "\n";
}

// The value of the line "key: value" at text's start; advances text past it.
static bool takeLine(std::string_view* text, std::string_view key, std::string_view* value) {
    const size_t end = text->find('\n');
    if (end == std::string_view::npos)
        return false;
    const std::string_view line = text->substr(0, end);
    text->remove_prefix(end + 1);
    if (line.size() < key.size() + 2 || line.substr(0, key.size()) != key ||
        line.substr(key.size(), 2) != ": ")
        return false;
    *value = line.substr(key.size() + 2);
    return true;
}

static bool isDigest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// The last target's completed record: returns true with the target in
// *target and the image's digest in *sha256; *trusted false when someone
// else could have written a file of it. A missing, unreadable or damaged
// file counts as no record.
static bool completedRecord(int dirFd, int* target, std::string* sha256, bool* trusted) {
    std::string last;
    bool lastTrusted = false, recordTrusted = false;
    if (!readSmallFile(dirFd, LAST_TARGET, &last, &lastTrusted))
        return false;
    int which;
    if (last == std::string(targetName(RECORD_PRIMARY)) + "\n")
        which = RECORD_PRIMARY;
    else if (last == std::string(targetName(RECORD_N32)) + "\n")
        which = RECORD_N32;
    else
        return false;
    std::string record;
    if (!readSmallFile(dirFd, recordName(which), &record, &recordTrusted))
        return false;
    // Every line in its place, or the record counts as none.
    std::string_view rest = record;
    std::string_view values[std::size(KEYS)];
    for (size_t i = 0; i < std::size(KEYS); ++i)
        if (!takeLine(&rest, KEYS[i], &values[i]))
            return false;
    if (!rest.empty() || values[0] != targetName(which) || values[1] != STATE_COMPLETED ||
        !isDigest(values[2]))
        return false;
    *target = which;
    sha256->assign(values[2]);
    *trusted = lastTrusted && recordTrusted;
    return true;
}

RecordRun::~RecordRun() {
    if (dirFd < 0)
        return;
    for (int target = 0; target < RECORD_TARGETS; ++target)
        if (prepared[target])
            (void)unlinkat(dirFd, tempName(recordName(target)).c_str(), 0);
    close(dirFd);
}

static long monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Opens the state directory for the run, making it when it is missing;
// returns RECORD_GO (error set when there is none to record in),
// RECORD_FOREIGN, RECORD_STUCK or RECORD_BUSY.
static int openForRun(RecordRun* run, const char* dir, bool* sharedDir) {
    int fd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // Nothing there to lie: a directory that cannot be made only
        // leaves the update unrecorded.
        if (const int made = makeDirectories(dir); made != 0) {
            run->error = made;
            return RECORD_GO;
        }
        fd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        run->error = errno;
        if (fd >= 0)
            close(fd);
        // A directory there that cannot be read may hold a record that
        // nothing of this run could change.
        return run->error == ENOTDIR ? RECORD_GO : RECORD_STUCK;
    }
    run->dirFd = fd;
    run->owner = st.st_uid;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return RECORD_FOREIGN;
    *sharedDir = !ownWritesOnly(st);
    // One run at a time: a run that sends holds the directory from here to
    // its end; one that finds the board's image already there lets it go
    // at once.
    const long deadlineMs = monotonicMs() + LOCK_WAIT_MS;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return RECORD_GO;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return RECORD_GO;  // no locks here: nothing to wait for
        if (monotonicMs() >= deadlineMs)
            return RECORD_BUSY;
        const timespec pause{0, LOCK_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
}

// Whether the directory holds a record of any target, or the name of one.
static bool holdsRecord(int dirFd) {
    struct stat st {};
    for (int target = 0; target < RECORD_TARGETS; ++target)
        if (fstatat(dirFd, recordName(target).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT)
            return true;
    return fstatat(dirFd, LAST_TARGET, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int recordPrepare(RecordRun* run, const char* dir, const RecordImage* const images[RECORD_TARGETS],
                  bool ifChanged) {
    if (*dir == '\0')
        return RECORD_GO;
    bool sharedDir = false;
    if (const int opened = openForRun(run, dir, &sharedDir); opened != RECORD_GO || run->dirFd < 0)
        return opened;
    int target = RECORD_PRIMARY;
    std::string held;
    bool trusted = false;
    if (ifChanged && completedRecord(run->dirFd, &target, &held, &trusted)) {
        // Records others may have written are kept, never gone by.
        run->distrusted = sharedDir || !trusted;
        if (!run->distrusted && images[target] != nullptr && images[target]->sha256 == held) {
            run->heldTarget = target;
            return RECORD_HELD;
        }
    }
    if (const int error = removeDurably(run->dirFd, LAST_TARGET); error != 0) {
        run->error = error;
        return holdsRecord(run->dirFd) ? RECORD_STUCK : RECORD_GO;
    }
    // The started records are written now, while the board runs as it
    // did, so that after the loader's answer only a rename is left to do.
    int failed = 0;
    for (int t = 0; t < RECORD_TARGETS; ++t) {
        if (images[t] == nullptr) {
            // What a run cut off left for a target this run has no image
            // for would stay there for good.
            (void)unlinkat(run->dirFd, tempName(recordName(t)).c_str(), 0);
            continue;
        }
        run->targetError[t] =
            writeBeside(run->dirFd, recordName(t), recordText(t, STATE_STARTED, *images[t]));
        run->prepared[t] = run->targetError[t] == 0;
        failed = failed != 0 ? failed : run->targetError[t];
    }
    // A record this run could not change would tell, after it, of an image
    // the board may no longer hold. Without one, nothing can lie.
    if (failed != 0 && holdsRecord(run->dirFd)) {
        run->error = failed;
        return RECORD_STUCK;
    }
    return RECORD_GO;
}

int recordStarted(RecordRun* run, int target) {
    if (run->dirFd < 0)
        return 0;
    const std::string name = recordName(target);
    const bool prepared = run->prepared[target];
    run->prepared[target] = false;
    // Without a prepared record, why it could not be written.
    int error = prepared ? putInPlace(run->dirFd, name) : run->targetError[target];
    // A completed record must not outlive a write it does not describe.
    if (!prepared || error != 0) {
        const int removed = removeDurably(run->dirFd, name);
        error = error != 0 ? error : removed;
    }
    if (run->error == 0)
        run->error = error;
    return error;
}

int recordCompleted(RecordRun* run, int target, const RecordImage& image) {
    if (run->dirFd < 0)
        return 0;
    // The record first: only a completed one may be named as the last.
    int error = replaceDurably(run->dirFd, recordName(target),
                               recordText(target, STATE_COMPLETED, image));
    if (error == 0)
        error = replaceDurably(run->dirFd, LAST_TARGET, std::string(targetName(target)) + "\n");
    if (run->error == 0)
        run->error = error;
    return error;
}

