// korrin-board-beat: the emulated board's own clock record (make board-test).
//
//   korrin-board-beat MARK_TTY
//
// Prints, on the guest's CLOCK_REALTIME in microseconds (the clock strace's
// -ttt stamps use):
//   "anchor REALTIME_US MONOTONIC_US" at start and at the end;
//   "mark BEFORE_US AFTER_US" around writing "@@ clock" to MARK_TTY, whose
//     first byte qemu's trace stamps on the host's clock;
//   "ready" once the beat runs, then "stop DUE_US WOKE_US" whenever a wake-up
//     at a real-time priority came more than STOP_NOTE_US late: the board
//     did not run for that stretch (the host had descheduled the emulator,
//     whose guest clock runs on meanwhile);
//   "busy FROM_US TO_US WAITED_US" for each stretch of beats in which the
//     board ran but some task in it waited for its CPU, WAITED_US in all
//     (/proc/pressure/cpu's "some" total, from one beat to the next, where
//     it grew by more than BUSY_NOTE_US and the beat came on time): the
//     guest's other work (its boot, the kernel's threads) held korrin or
//     strace back then; before "ready", "# cpu-pressure read", or
//     "# cpu-pressure unreadable" when the kernel does not tell;
//   at SIGTERM "# beats N longest-stop-us L" and exits 0.
// Each line is written when it happens, so a reader sees them in order.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

constexpr long BEAT_PERIOD_NS = 2'000'000;  // a wake-up every 2 ms
constexpr long long STOP_NOTE_US = 1'000;   // later than this is a stop worth telling
constexpr int BEAT_PRIORITY = 50;           // above korrin and strace, below the kernel's threads
// Some task waited for the CPU longer than this within one beat: more than
// the beat's own wake-up takes from the task it preempts (tens of µs).
constexpr long long BUSY_NOTE_US = 250;

static volatile std::sig_atomic_t stopping = 0;

static void stop(int) {
    stopping = 1;
}

static long long nowUs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

static void say(const char* text) {
    const size_t length = std::strlen(text);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(STDOUT_FILENO, text + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

static void anchor() {
    char line[96];
    const long long real = nowUs(CLOCK_REALTIME);
    const long long mono = nowUs(CLOCK_MONOTONIC);
    std::snprintf(line, sizeof line, "anchor %lld %lld\n", real, mono);
    say(line);
}

// The guest's CPU pressure: how long, in all, some task waited for the CPU
// (µs), or -1 when it cannot be read.
static long long waitedUs(int fd) {
    char text[256];
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        return -1;
    const ssize_t n = read(fd, text, sizeof text - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    const char* total = std::strstr(text, "total=");
    return total != nullptr && std::strncmp(text, "some ", 5) == 0 ? std::atoll(total + 6) : -1;
}

// A stretch of beats in which some task waited for the CPU, told when it ends.
struct Busy {
    long long from = -1, to = 0, waited = 0;
    void note(long long lo, long long hi, long long us) {
        if (from >= 0 && lo > to)
            tell();
        if (from < 0)
            from = lo;
        to = hi;
        waited += us;
    }
    void tell() {
        if (from < 0)
            return;
        char line[96];
        std::snprintf(line, sizeof line, "busy %lld %lld %lld\n", from, to, waited);
        say(line);
        from = -1;
        waited = 0;
    }
};

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korrin-board-beat MARK_TTY\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    anchor();
    const int tty = open(argv[1], O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        static const char MARK[] = "@@ clock\n";
        const long long before = nowUs(CLOCK_REALTIME);
        const ssize_t n = write(tty, MARK, sizeof MARK - 1);
        const long long after = nowUs(CLOCK_REALTIME);
        close(tty);
        if (n == static_cast<ssize_t>(sizeof MARK - 1)) {
            char line[96];
            std::snprintf(line, sizeof line, "mark %lld %lld\n", before, after);
            say(line);
        }
    }
    sched_param param{};
    param.sched_priority = BEAT_PRIORITY;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0)
        say("# no real-time priority\n");
    const int pressure = open("/proc/pressure/cpu", O_RDONLY | O_CLOEXEC);
    long long waited = waitedUs(pressure);
    say(waited < 0 ? "# cpu-pressure unreadable\n" : "# cpu-pressure read\n");
    Busy busy;
    say("ready\n");
    long long beats = 0;
    long long longest = 0;
    timespec next{};
    clock_gettime(CLOCK_REALTIME, &next);
    long long last = nowUs(CLOCK_REALTIME);
    while (!stopping) {
        next.tv_nsec += BEAT_PERIOD_NS;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        if (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, nullptr) != 0)
            continue;
        const long long due = static_cast<long long>(next.tv_sec) * 1'000'000 + next.tv_nsec / 1000;
        const long long woke = nowUs(CLOCK_REALTIME);
        ++beats;
        // What some task waited for the CPU since the last beat; not where
        // the board itself was stopped, which a stop tells. The kernel
        // books a wait when the task's state changes, so part of a longer
        // one may come due at a beat after it: no more than the beat's own
        // stretch is counted.
        if (waited >= 0) {
            const long long now = waitedUs(pressure);
            if (now >= waited && now - waited > BUSY_NOTE_US && woke - due <= STOP_NOTE_US)
                busy.note(last, woke, std::min(now - waited, woke - last));
            if (now >= 0)
                waited = now;
        }
        last = woke;
        if (woke - due > STOP_NOTE_US) {
            char line[96];
            std::snprintf(line, sizeof line, "stop %lld %lld\n", due, woke);
            say(line);
            if (woke - due > longest)
                longest = woke - due;
            // A stop is not caught up beat by beat.
            clock_gettime(CLOCK_REALTIME, &next);
        }
    }
    busy.tell();
    anchor();
    char line[96];
    std::snprintf(line, sizeof line, "# beats %lld longest-stop-us %lld\n", beats, longest);
    say(line);
    return 0;
}
