// A model of tcdrain() on a UART driver, preloaded into the program under
// benchmark: a pty drains at once, a UART does not. Every write to a terminal
// keeps the line busy for its bytes at TICK_DRAIN_BAUD (11 bits a byte, 8E1);
// tcdrain() returns at the first timer tick (TICK_DRAIN_HZ) at which the line
// is free, plus the one more tick that the driver's poll sleep costs. Without
// TICK_DRAIN_HZ both calls pass straight through.
#include <dlfcn.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr int64_t NS_PER_S = 1000000000;
constexpr int64_t BITS_PER_BYTE = 11;  // start, 8 data, parity, stop
constexpr int MAX_FD = 1024;

using WriteFn = ssize_t (*)(int, const void*, size_t);
using DrainFn = int (*)(int);

int64_t g_tickNs = 0;  // 0: the model is off
int64_t g_baud = 921600;
int64_t g_lineFree[MAX_FD];  // CLOCK_MONOTONIC ns when a port's last byte has left
WriteFn g_write = nullptr;
DrainFn g_drain = nullptr;

int64_t now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

__attribute__((constructor)) void setUp() {
    g_write = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
    g_drain = reinterpret_cast<DrainFn>(dlsym(RTLD_NEXT, "tcdrain"));
    if (const char* hz = std::getenv("TICK_DRAIN_HZ"); hz != nullptr && std::atol(hz) > 0)
        g_tickNs = NS_PER_S / std::atol(hz);
    if (const char* baud = std::getenv("TICK_DRAIN_BAUD"); baud != nullptr && std::atol(baud) > 0)
        g_baud = std::atol(baud);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    const ssize_t n = g_write(fd, bytes, count);
    if (g_tickNs > 0 && n > 0 && fd >= 0 && fd < MAX_FD && isatty(fd)) {
        const int64_t start = std::max(now(), g_lineFree[fd]);
        g_lineFree[fd] = start + n * BITS_PER_BYTE * NS_PER_S / g_baud;
    }
    return n;
}

extern "C" int tcdrain(int fd) {
    if (g_tickNs == 0 || fd < 0 || fd >= MAX_FD)
        return g_drain(fd);
    // Ticks fall on multiples of the tick period of the monotonic clock.
    const int64_t free = std::max(now(), g_lineFree[fd]);
    const int64_t wake = (free / g_tickNs + 1) * g_tickNs + g_tickNs;
    const timespec at{static_cast<time_t>(wake / NS_PER_S), static_cast<long>(wake % NS_PER_S)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    return 0;
}
