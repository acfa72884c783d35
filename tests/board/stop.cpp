// korrin-board-stop: stops korrin on the emulated board at a chosen moment,
// as an update framework, systemd or a person would.
//
//   korrin-board-stop TERM|KILL low GPIO_DIR
//   korrin-board-stop TERM|KILL sent PORT BYTES
//
// Waits for the process named "korrin", then for the moment: "low" once
// GPIO_DIR (a sysfs line's directory) shows an output at 0 and korrin waits
// in ppoll, its timed wait: the reset held, korrin in the hold itself (not
// in the shell commands that begin it);
// "sent" once the serial driver has sent BYTES bytes on port PORT of the
// PL011 UARTs (/proc/tty/driver/ttyAMA). Then sends the signal to korrin
// alone and prints, on the board's CLOCK_REALTIME in microseconds (the clock
// of strace's -ttt stamps):
//   "signal NAME pid PID seen SEEN_US sent SENT_US"
// SEEN_US is when the moment was seen, SENT_US when kill() returned. It looks
// every POLL_NS; for "sent", while more than a frame is still to be sent,
// every half of the least time those bytes take at 115200 Bd: the board has
// one CPU, and a look every millisecond for a whole transfer took half of it
// from korrin on a slow host. That pace needs korrin-sim's --line-rate 115200
// (tests/board/run.sh): qemu does not pace the UART, a frame leaves in one
// burst, but korrin sends the next only after the answer, which korrin-sim
// holds for the frame's time on such a line. When korrin ends first, or after
// LIMIT_S, it prints "never WHY" and exits 1.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

constexpr long POLL_NS = 1'000'000;  // a look every millisecond: a 200 ms hold is seen at once
constexpr long long LIMIT_S = 120;   // korrin's whole run at most, boot stalls included
constexpr long long FRAME_BYTES = 1030;  // start, sequence, length, 1024 data, CRC: one write
constexpr long long BYTE_NS = 11 * 1'000'000'000LL / 115'200;  // a byte's least time on the line: 8E1 at 115200
constexpr long long NAP_MAX_NS = 200'000'000;  // a look at least this often, whatever is still to be sent
constexpr long PPOLL_NR = 336;       // ppoll on 32-bit ARM, and its 64-bit time form
constexpr long PPOLL_TIME64_NR = 414;

static long long nowUs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// The whole of a small file, or "" when it cannot be read.
static std::string slurp(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

// The pid of the process named korrin, or 0.
static int korrinPid() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    int found = 0;
    while (const dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        if (pid > 0 && slurp("/proc/" + std::to_string(pid) + "/comm") == "korrin\n") {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// Bytes the driver has sent on port (from "N: uart:PL011 ... tx:BYTES ...").
static long long sentOn(int port) {
    const std::string text = slurp("/proc/tty/driver/ttyAMA");
    const std::string head = std::to_string(port) + ":";
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const size_t tx = line.find(" tx:");
        if (line.rfind(head, 0) == 0 && tx != std::string::npos)
            return std::atoll(line.c_str() + tx + 4);
    }
    return -1;
}

// Whether process pid waits in ppoll now.
static bool inPpoll(int pid) {
    const long nr = std::atol(slurp("/proc/" + std::to_string(pid) + "/syscall").c_str());
    return nr == PPOLL_NR || nr == PPOLL_TIME64_NR;
}

static int never(const char* why) {
    std::printf("never %s\n", why);
    return 1;
}

int main(int argc, char** argv) {
    const bool low = argc == 4 && std::strcmp(argv[2], "low") == 0;
    const bool sent = argc == 5 && std::strcmp(argv[2], "sent") == 0;
    const int signal = std::strcmp(argv[1], "TERM") == 0 ? SIGTERM : std::strcmp(argv[1], "KILL") == 0 ? SIGKILL : 0;
    if ((!low && !sent) || signal == 0) {
        std::fprintf(stderr, "usage: korrin-board-stop TERM|KILL low GPIO_DIR | sent PORT BYTES\n");
        return 2;
    }
    const std::string dir = low ? argv[3] : "";
    const int port = sent ? std::atoi(argv[3]) : 0;
    const long long bytes = sent ? std::atoll(argv[4]) : 0;
    const timespec poll{0, POLL_NS};
    const long long limit = nowUs(CLOCK_MONOTONIC) + LIMIT_S * 1'000'000;
    int pid = 0;
    while ((pid = korrinPid()) == 0) {
        if (nowUs(CLOCK_MONOTONIC) > limit)
            return never("korrin did not start");
        nanosleep(&poll, nullptr);
    }
    for (;;) {
        if (kill(pid, 0) != 0 || slurp("/proc/" + std::to_string(pid) + "/comm") != "korrin\n")
            return never("korrin ended first");
        if (nowUs(CLOCK_MONOTONIC) > limit)
            return never("time limit");
        const long long left = low ? 0 : bytes - sentOn(port);
        const bool due = low ? slurp(dir + "/direction") == "out\n" && slurp(dir + "/value") == "0\n" && inPpoll(pid)
                             : left <= 0;
        if (due)
            break;
        // The frame under way may leave at once; the bytes beyond it no
        // sooner than the paced answers let them, so half their time ahead
        // never passes the moment, whatever the scheduler adds.
        const long long paced = left - FRAME_BYTES;
        const long long nap = std::clamp(paced * BYTE_NS / 2, static_cast<long long>(POLL_NS), NAP_MAX_NS);
        const timespec wait{0, static_cast<long>(nap)};
        nanosleep(&wait, nullptr);
    }
    const long long seen = nowUs(CLOCK_REALTIME);
    if (kill(pid, signal) != 0) {
        std::printf("never kill: %s\n", std::strerror(errno));
        return 1;
    }
    const long long at = nowUs(CLOCK_REALTIME);
    std::printf("signal %s pid %d seen %lld sent %lld\n", argv[1], pid, seen, at);
    return 0;
}
