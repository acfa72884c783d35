#include "record.h"

#include <fcntl.h>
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
constexpr size_t RECORD_SIZE_MAX = 8192;  // longer than any record korrin writes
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

// Opens the state directory, making it when it is missing; returns its
// descriptor, or -1 with errno set.
static int openStateDir(const char* dir) {
    int fd = openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    const int made = makeDirectories(dir);
    if (made != 0) {
        errno = made;
        return -1;
    }
    return openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// Replaces the file name in the directory dirFd with text: written to a
// file beside it, flushed to the disk, renamed over name, and the directory
// flushed, so that after a power cut name holds the old text or the new one.
// Returns 0, or errno of the step that failed.
static int replaceDurably(int dirFd, const std::string& name, const std::string& text) {
    const std::string temp = "." + name + ".new";
    int fd = openAtRetrying(dirFd, temp.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
    if (fd < 0)
        return errno;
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
    if (error == 0 && renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        (void)unlinkat(dirFd, temp.c_str(), 0);
        return error;
    }
    return fsyncRetrying(dirFd) == 0 ? 0 : errno;
}

// Removes the file name from the directory dirFd for good; returns 0 (also
// when there was none), or errno.
static int removeDurably(int dirFd, const std::string& name) {
    if (unlinkat(dirFd, name.c_str(), 0) != 0)
        return errno == ENOENT ? 0 : errno;
    return fsyncRetrying(dirFd) == 0 ? 0 : errno;
}

// The whole of a small regular file, or false when there is none to read.
static bool readSmallFile(int dirFd, const std::string& name, std::string* text) {
    Descriptor file{openAtRetrying(dirFd, name.c_str(),
                                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(RECORD_SIZE_MAX))
        return false;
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

// Names target as the one written to last, unless the file says so already;
// when it cannot, removes the file, so that no other target passes for the
// last. Returns 0, or errno of the write.
static int markLastTarget(int dirFd, int target) {
    const std::string text = std::string(targetName(target)) + "\n";
    std::string now;
    if (readSmallFile(dirFd, LAST_TARGET, &now) && now == text)
        return 0;
    const int error = replaceDurably(dirFd, LAST_TARGET, text);
    if (error != 0)
        (void)removeDurably(dirFd, LAST_TARGET);
    return error;
}

int recordStarted(const char* dir, int target, const RecordImage& image) {
    Descriptor state{openStateDir(dir)};
    if (state.fd < 0)
        return errno;
    // The name first: cut off after it, the target's record still tells what
    // the board holds, as no frame has gone out.
    const int marked = markLastTarget(state.fd, target);
    const int started =
        replaceDurably(state.fd, recordName(target), recordText(target, STATE_STARTED, image));
    // A completed record must not outlive a write it does not describe.
    if (started != 0)
        (void)removeDurably(state.fd, recordName(target));
    return marked != 0 ? marked : started;
}

int recordCompleted(const char* dir, int target, const RecordImage& image) {
    Descriptor state{openStateDir(dir)};
    if (state.fd < 0)
        return errno;
    return replaceDurably(state.fd, recordName(target), recordText(target, STATE_COMPLETED, image));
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

bool recordHeld(const char* dir, int* target, std::string* sha256) {
    Descriptor state{openRetrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::string last;
    if (state.fd < 0 || !readSmallFile(state.fd, LAST_TARGET, &last))
        return false;
    int which;
    if (last == std::string(targetName(RECORD_PRIMARY)) + "\n")
        which = RECORD_PRIMARY;
    else if (last == std::string(targetName(RECORD_N32)) + "\n")
        which = RECORD_N32;
    else
        return false;
    std::string record;
    if (!readSmallFile(state.fd, recordName(which), &record))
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
    return true;
}
