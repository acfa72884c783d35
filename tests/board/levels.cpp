// korrin-board-levels: a level history of GPIO lines on the emulated board,
// taken from the outside. The guest's RAM is a shared file; the i.MX GPIO
// banks of the board's device tree live in it, so their data (DR) and
// direction (GDIR) registers can be read here without the guest's help.
//
//   korrin-board-levels [--follow LINE:FILE] RAMFILE LINE:OFFSET:BIT...
//
// OFFSET is the bank's place in RAMFILE, BIT the line's bit in it. Times are
// this machine's CLOCK_MONOTONIC in microseconds. Prints "seen-us before-us
// line level" at start and whenever a line changes: level 0 or 1 for an
// output and z for an input, seen first by the sample that ended at seen-us,
// while the sample that began at before-us still showed the old level. The
// change happened between the two: a loaded machine can stop this program,
// and the emulator with it, for a tenth of a second. Every gap of more than
// GAP_NOTE_NS between the start of one sample and the end of the next is
// printed as "seen-us before-us gap", so a reader can tell which stretches
// were watched closely enough to rule out a short glitch. The first lines
// are "# anchor REALTIME_US MONOTONIC_US" (the two clocks read one after the
// other, to set these times beside qemu's trace, which the wall clock
// stamps) and "# policy fifo" or "# policy other" (whether it got the
// real-time priority it was started with). --follow writes LINE's level
// ("0", "1" or "z" and a newline) to FILE at every change, for korrin-sim
// --reset-line. On SIGTERM or SIGINT, or when its parent dies, it prints
// another anchor and "# samples N longest-gap-us G at-us T" (the longest gap
// and when it began) and exits 0.
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

constexpr long SAMPLE_PERIOD_NS = 1'000'000;  // one sample a millisecond
constexpr long long GAP_NOTE_NS = 2'000'000;  // twice the period: a late wake-up worth telling
constexpr long long NS_PER_US = 1'000;
constexpr size_t GPIO_DR = 0x00;              // data register of an i.MX bank
constexpr size_t GPIO_GDIR = 0x04;            // direction register, 1 = output
constexpr size_t BANK_SIZE = 0x4000;

struct Line {
    unsigned number;
    size_t offset;
    unsigned bit;
    char last;
};

static volatile std::sig_atomic_t stopping = 0;

static void stop(int) {
    stopping = 1;
}

static long long nowNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The wall clock and the monotonic one side by side, to the microsecond.
static void anchor() {
    const long long real = nowNs(CLOCK_REALTIME);
    const long long mono = nowNs();
    std::printf("# anchor %lld %lld\n", real / NS_PER_US, mono / NS_PER_US);
}

static bool parseLine(const char* text, Line* line) {
    char* end = nullptr;
    unsigned long number = std::strtoul(text, &end, 10);
    if (*end != ':')
        return false;
    unsigned long long offset = std::strtoull(end + 1, &end, 0);
    if (*end != ':')
        return false;
    unsigned long bit = std::strtoul(end + 1, &end, 10);
    if (*end != '\0' || bit > 31)
        return false;
    *line = Line{static_cast<unsigned>(number), static_cast<size_t>(offset),
                 static_cast<unsigned>(bit), '?'};
    return true;
}

static uint32_t reg(const unsigned char* ram, size_t offset) {
    return *reinterpret_cast<const volatile uint32_t*>(ram + offset);
}

// Writes level to the start of the file behind fd: one write, so a reader
// sees the old level or the new one.
static bool follow(int fd, char level) {
    const char text[2] = {level, '\n'};
    ssize_t written;
    do {
        written = pwrite(fd, text, sizeof text, 0);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(sizeof text);
}

static long long floorUs(long long ns) {
    return ns / NS_PER_US;
}

static long long ceilUs(long long ns) {
    return (ns + NS_PER_US - 1) / NS_PER_US;
}

int main(int argc, char** argv) {
    const char* self = argv[0];
    unsigned followed = 0;
    int followFd = -1;
    if (argc >= 3 && std::strcmp(argv[1], "--follow") == 0) {
        char* end = nullptr;
        followed = static_cast<unsigned>(std::strtoul(argv[2], &end, 10));
        if (*end != ':' || end[1] == '\0') {
            std::fprintf(stderr, "%s: bad --follow %s\n", self, argv[2]);
            return 2;
        }
        followFd = open(end + 1, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (followFd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", self, end + 1, std::strerror(errno));
            return 1;
        }
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s [--follow LINE:FILE] RAMFILE LINE:OFFSET:BIT...\n", self);
        return 2;
    }
    std::vector<Line> lines;
    size_t needed = 0;
    for (int i = 2; i < argc; ++i) {
        Line line{};
        if (!parseLine(argv[i], &line)) {
            std::fprintf(stderr, "%s: bad line %s\n", self, argv[i]);
            return 2;
        }
        lines.push_back(line);
        needed = std::max(needed, line.offset + BANK_SIZE);
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < needed) {
        std::fprintf(stderr, "%s: %s: not a RAM file of %zu bytes or more\n", self, argv[1],
                     needed);
        return 1;
    }
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "%s: mmap: %s\n", self, std::strerror(errno));
        return 1;
    }
    const auto* ram = static_cast<const unsigned char*>(map);

    struct sigaction action {};
    action.sa_handler = stop;
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
        std::fprintf(stderr, "%s: sigaction: %s\n", self, std::strerror(errno));
        return 1;
    }
    // A test run killed outright cannot stop its witness, which runs at a
    // real-time priority: the witness goes with it. A parent already gone
    // left this process to init.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() == 1) {
        std::fprintf(stderr, "%s: no parent to follow\n", self);
        return 1;
    }

    anchor();
    std::printf("# policy %s\n", sched_getscheduler(0) == SCHED_FIFO ? "fifo" : "other");
    const long long start = nowNs();
    long long previous = start;  // when the last sample began
    long long longestGap = 0;
    long long longestGapAt = 0;
    long long samples = 0;
    std::vector<uint32_t> dir(lines.size());
    std::vector<uint32_t> data(lines.size());
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stopping) {
        const long long began = nowNs();
        for (size_t i = 0; i < lines.size(); ++i) {
            // The guest driver writes the level before it makes a line an
            // output: reading the direction first never shows an output at
            // a level it was not given.
            dir[i] = reg(ram, lines[i].offset + GPIO_GDIR);
            data[i] = reg(ram, lines[i].offset + GPIO_DR);
        }
        // Stamped after the reads: a change the reads caught happened by now.
        const long long ended = nowNs();
        const long long gap = ended - previous;
        if (gap > longestGap) {
            longestGap = gap;
            longestGapAt = previous;
        }
        const long long seen = ceilUs(ended);
        const long long before = floorUs(previous);
        if (gap > GAP_NOTE_NS)
            std::printf("%lld %lld gap\n", seen, before);
        previous = began;
        ++samples;
        for (size_t i = 0; i < lines.size(); ++i) {
            Line& line = lines[i];
            char level = 'z';
            if (dir[i] >> line.bit & 1)
                level = (data[i] >> line.bit & 1) ? '1' : '0';
            if (level != line.last) {
                std::printf("%lld %lld %u %c\n", seen, before, line.number, level);
                line.last = level;
                if (followFd >= 0 && line.number == followed && !follow(followFd, level)) {
                    std::fprintf(stderr, "%s: --follow: %s\n", self, std::strerror(errno));
                    return 1;
                }
            }
        }
        std::fflush(stdout);
        next.tv_nsec += SAMPLE_PERIOD_NS;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        // A late wake-up is counted in the longest gap, not caught up.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        const long long after = nowNs();
        if (after - (static_cast<long long>(next.tv_sec) * 1'000'000'000 + next.tv_nsec) >
            SAMPLE_PERIOD_NS) {
            clock_gettime(CLOCK_MONOTONIC, &next);
        }
    }
    anchor();
    std::printf("# samples %lld longest-gap-us %lld at-us %lld\n", samples,
                longestGap / NS_PER_US, longestGapAt / NS_PER_US);
    return 0;
}
