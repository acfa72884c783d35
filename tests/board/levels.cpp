// korrin-board-levels: a level history of GPIO lines on the emulated board,
// taken from the outside. The guest's RAM is a shared file; the i.MX GPIO
// banks of the board's device tree live in it, so their data (DR) and
// direction (GDIR) registers can be read here without the guest's help.
//
//   korrin-board-levels RAMFILE LINE:OFFSET:BIT...
//
// OFFSET is the bank's place in RAMFILE, BIT the line's bit in it. Prints
// "ms before-ms line level" at start and whenever a line changes: level 0 or 1
// for an output and z for an input, seen first at ms, while the sample before
// (at before-ms) still showed the old level; ms counted from start. The change
// happened between the two: a loaded machine can stop this program, and the
// emulator with it, for a tenth of a second. On SIGTERM or SIGINT it
// prints "# samples N longest-gap-ms G at-ms T" (the longest time between two
// samples and when it began) and exits 0.
#include <fcntl.h>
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

static long long nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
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

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RAMFILE LINE:OFFSET:BIT...\n", argv[0]);
        return 2;
    }
    std::vector<Line> lines;
    size_t needed = 0;
    for (int i = 2; i < argc; ++i) {
        Line line{};
        if (!parseLine(argv[i], &line)) {
            std::fprintf(stderr, "%s: bad line %s\n", argv[0], argv[i]);
            return 2;
        }
        lines.push_back(line);
        needed = std::max(needed, line.offset + BANK_SIZE);
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < needed) {
        std::fprintf(stderr, "%s: %s: not a RAM file of %zu bytes or more\n", argv[0], argv[1],
                     needed);
        return 1;
    }
    void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        std::fprintf(stderr, "%s: mmap: %s\n", argv[0], std::strerror(errno));
        return 1;
    }
    const auto* ram = static_cast<const unsigned char*>(map);

    struct sigaction action {};
    action.sa_handler = stop;
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0) {
        std::fprintf(stderr, "%s: sigaction: %s\n", argv[0], std::strerror(errno));
        return 1;
    }

    const long long start = nowNs();
    long long previous = start;
    long long longestGap = 0;
    long long longestGapAt = 0;
    long long samples = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stopping) {
        const long long t = nowNs();
        if (t - previous > longestGap) {
            longestGap = t - previous;
            longestGapAt = previous - start;
        }
        const long long before = previous;
        previous = t;
        ++samples;
        for (Line& line : lines) {
            // The guest driver writes the level before it makes a line an
            // output: reading the direction first never shows an output at
            // a level it was not given.
            const uint32_t dir = reg(ram, line.offset + GPIO_GDIR);
            const uint32_t data = reg(ram, line.offset + GPIO_DR);
            char level = 'z';
            if (dir >> line.bit & 1)
                level = (data >> line.bit & 1) ? '1' : '0';
            if (level != line.last) {
                std::printf("%lld %lld %u %c\n", (t - start) / 1'000'000,
                            (before - start) / 1'000'000, line.number, level);
                std::fflush(stdout);
                line.last = level;
            }
        }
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
    std::printf("# samples %lld longest-gap-ms %.1f at-ms %lld\n", samples,
                static_cast<double>(longestGap) / 1e6, longestGapAt / 1'000'000);
    return 0;
}
