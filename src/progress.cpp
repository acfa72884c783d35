#include "progress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string_view>

constexpr int STATUS_WAIT_MS = 1000;       // a reader that takes no event for this long is given up
constexpr int64_t REDRAW_US = 100000;      // the terminal line is redrawn at most this often
// Bytes of a failure line the end event carries: escaped (6 bytes at most
// for each), the event stays within PIPE_BUF, which a pipe takes whole.
constexpr size_t FAILURE_KEPT_MAX = 512;
constexpr size_t LINE_TEXT_SIZE = 96;     // the progress line's buffer, its terminating zero included
constexpr const char* REPLACEMENT = "\\ufffd";  // stands for a byte that is not UTF-8

namespace {
struct Progress {
    int statusFd = -1;            // -1: none, or given up
    bool terminal = false;        // standard error is a terminal
    bool sharedTerminal = false;  // standard output is that terminal too
    bool transfer = false;        // between start and the end of the transfer
    size_t drawnWidth = 0;        // columns of the line on the terminal, 0 when none
    int64_t drawnUs = 0;
    size_t frames = 0;
    size_t acked = 0;
    int64_t startUs = 0;
    std::string failure;
};
}  // namespace

static Progress progress;

static int64_t nowUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

// Writes all of text to fd; returns false when the write failed.
static bool writeAll(int fd, std::string_view text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes one event line to the status descriptor. A reader that takes
// nothing for STATUS_WAIT_MS, or a descriptor that fails, is given up for
// the rest of the run: the update never waits on it again.
static void emit(const std::string& object) {
    if (progress.statusFd < 0)
        return;
    const std::string line = object + "\n";
    const int64_t deadline = nowUs() + STATUS_WAIT_MS * 1000LL;
    for (size_t done = 0; done < line.size();) {
        pollfd p{progress.statusFd, POLLOUT, 0};
        const int64_t leftUs = deadline - nowUs();
        const int ready = poll(&p, 1, leftUs > 0 ? static_cast<int>((leftUs + 999) / 1000) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (p.revents & POLLOUT) == 0) {
            progress.statusFd = -1;
            return;
        }
        const ssize_t n = write(progress.statusFd, line.data() + done, line.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            progress.statusFd = -1;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Length of the UTF-8 sequence at text[at], or 0 when it is not one.
static size_t utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length;
    unsigned min;
    unsigned code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// text as a JSON string: quotes and backslashes escaped, control characters
// as \u00XX, each byte that is not part of UTF-8 as U+FFFD.
static std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const size_t length = utf8Length(text, at); length > 0) {
            out.append(text, at, length);
            at += length;
            continue;
        } else {
            out += REPLACEMENT;
        }
        ++at;
    }
    return out + "\"";
}

static void eraseLine() {
    if (progress.drawnWidth == 0)
        return;
    // Blanks over the drawn text between two carriage returns, from the
    // stack: the line is never wider than its text's buffer.
    std::array<char, LINE_TEXT_SIZE + 1> blank{};
    blank.fill(' ');
    const size_t width = std::min(progress.drawnWidth, LINE_TEXT_SIZE - 1);
    blank[0] = '\r';
    blank[width + 1] = '\r';
    (void)writeAll(STDERR_FILENO, std::string_view(blank.data(), width + 2));
    progress.drawnWidth = 0;
}

// Frames acknowledged of all, the share, the rate and the time left.
static std::string lineText() {
    char text[LINE_TEXT_SIZE];
    const unsigned percent =
        progress.frames > 0 ? static_cast<unsigned>(progress.acked * 100 / progress.frames) : 0;
    int length = std::snprintf(text, sizeof text, "%zu/%zu frames, %u%%", progress.acked,
                               progress.frames, percent);
    const double seconds = static_cast<double>(nowUs() - progress.startUs) / 1e6;
    if (progress.acked > 0 && seconds > 0 && length > 0) {
        const double kibPerSecond = static_cast<double>(progress.acked) / seconds;
        const auto left = static_cast<long>(static_cast<double>(progress.frames - progress.acked) *
                                                seconds / static_cast<double>(progress.acked) +
                                            0.5);
        std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                      ", %.1f KiB/s, %ld:%02ld left", kibPerSecond, left / 60, left % 60);
    }
    return text;
}

void progressOpen(int statusFd) {
    // Only a descriptor open now: a number free now could later be the port's.
    if (statusFd > STDERR_FILENO && fcntl(statusFd, F_GETFD) >= 0) {
        progress.statusFd = statusFd;
        // Not for the shell commands the run starts.
        (void)fcntl(statusFd, F_SETFD, FD_CLOEXEC);
    }
    progress.terminal = isatty(STDERR_FILENO) == 1;
    struct stat err {
    }, out{};
    progress.sharedTerminal = progress.terminal && isatty(STDOUT_FILENO) == 1 &&
                              fstat(STDERR_FILENO, &err) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
                              err.st_rdev == out.st_rdev;
}

void progressStart(const char* target, size_t frames, const std::string& sha256) {
    progress.transfer = true;
    progress.frames = frames;
    progress.acked = 0;
    progress.startUs = nowUs();
    emit("{\"event\":\"start\",\"target\":" + jsonString(target) +
         ",\"frames\":" + std::to_string(frames) + ",\"sha256\":" + jsonString(sha256) + "}");
}

void progressWaiting() {
    if (!progress.terminal || !progress.transfer)
        return;
    const int64_t now = nowUs();
    // Redrawn in place at most every REDRAW_US; drawn at once where standard
    // output took it away.
    if (progress.drawnWidth > 0 && now - progress.drawnUs < REDRAW_US)
        return;
    const std::string text = lineText();
    std::string draw = "\r" + text;
    if (progress.drawnWidth > text.size())
        draw += std::string(progress.drawnWidth - text.size(), ' ') + "\r" + text;
    (void)writeAll(STDERR_FILENO, draw);
    progress.drawnWidth = text.size();
    progress.drawnUs = now;
}

void progressAnswered() {
    if (progress.sharedTerminal)
        eraseLine();
}

void progressFrame(size_t index, int tries) {
    progress.acked = index + 1;
    emit("{\"event\":\"frame\",\"index\":" + std::to_string(index) + ",\"frames\":" +
         std::to_string(progress.frames) + ",\"tries\":" + std::to_string(tries) + "}");
}

void progressResend(size_t index, int tries, int reason, uint8_t byte) {
    std::string object = "{\"event\":\"resend\",\"index\":" + std::to_string(index) +
                         ",\"frames\":" + std::to_string(progress.frames) +
                         ",\"tries\":" + std::to_string(tries) + ",\"reason\":";
    if (reason == PROGRESS_REFUSED)
        object += "\"refused\"";
    else if (reason == PROGRESS_OTHER_BYTE)
        object += "\"other byte\",\"byte\":" + std::to_string(byte);
    else
        object += "\"no answer\"";
    emit(object + "}");
}

void progressTransferEnd() {
    eraseLine();
    progress.transfer = false;
}

void progressFailure(const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string line;
    if (length >= 0 && static_cast<size_t>(length) >= sizeof small) {
        line.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(line.data(), line.size(), format, again);
        line.resize(static_cast<size_t>(length));
    } else if (length >= 0) {
        line = small;
    }
    va_end(again);
    std::printf("%s\n", line.c_str());
    progress.failure = line.substr(0, FAILURE_KEPT_MAX);
}

void progressEnd(bool success) {
    progressTransferEnd();
    if (success)
        emit("{\"event\":\"end\",\"success\":true}");
    else
        emit("{\"event\":\"end\",\"success\":false,\"failure\":" + jsonString(progress.failure) +
             "}");
}
