// korrin-sim: plays the board's loader on a pseudo-terminal so korrin can be
// run end to end without a board. See docs/sim.md.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <string>

#include "loader.h"
#include "options.h"

constexpr int EXIT_ACKED = 0;  // end of transmission received and acknowledged
constexpr int EXIT_OTHER = 1;  // hang-up, refused or unanswered end, signal, failure
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_IDLE = 3;  // nothing arrived for --idle-exit seconds

constexpr Nanos NANOS_PER_MS = 1'000'000;
constexpr int POLL_SLICE_MS = 100;                   // bounds how late a signal is noticed
constexpr Nanos SLEEP_THRESHOLD = 2 * NANOS_PER_MS;  // closer than this, sleep instead of poll
constexpr Nanos SPIN_BEFORE = 200'000;               // of a timed answer, spun rather than slept
constexpr int WRITE_STALL_MS = 1000;                 // a host that reads nothing loses the answer
constexpr Nanos LINGER_AFTER_EOT = 2 * NANOS_PER_SECOND;
constexpr size_t MAX_PENDING_ANSWERS = 1024;
constexpr Nanos STALE_CHECK_EVERY = 100 * NANOS_PER_MS;  // exclusive flag left by a dead host
constexpr Nanos LINE_LOOK_AGAIN = NANOS_PER_MS;  // the reset line kept changing under a look
constexpr int LINE_LOOKS = 3;                    // tries at one look before the next pass
// With --events, how often the port's exclusive flag is looked at: a host
// sets it while it holds the port and clears it when it lets go.
constexpr Nanos PORT_CHECK_EVERY = 10 * NANOS_PER_MS;
constexpr int LINE_CHAR_BITS = 11;             // 8E1: start, 8 data, parity, stop
constexpr uint32_t READS_PER_SECOND = 100;     // --read-rate: slices of the line's pace

static volatile sig_atomic_t g_stop = 0;
static int g_events = -1;  // --events file, or -1

static void onSignal(int) {
    g_stop = 1;
}

struct Line {
    int master = -1;
    int slave = -1;  // held open so the master never reads EIO between host sessions
    std::string slavePath;
    std::string link;
};

enum class End { Eot, SimHangUp, LineLost, Signal, Idle, Failure };

static Nanos nowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Nanos>(ts.tv_sec) * NANOS_PER_SECOND + ts.tv_nsec;
}

// A timed answer stands for the end of a byte on a real line: waking from a
// sleep can take a scheduler tick's worth of slack, so sleep to just before
// the moment and spin the rest, or the simulator's own lateness would be
// charged to the host on the other end.
static void sleepUntil(Nanos at) {
    const Nanos wake = at - SPIN_BEFORE;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(wake / NANOS_PER_SECOND);
    ts.tv_nsec = static_cast<long>(wake % NANOS_PER_SECOND);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        if (g_stop)
            return;
    }
    while (nowNanos() < at && !g_stop) {
    }
}

static void complain(const std::string& what) {
    std::fprintf(stderr, "korrin-sim: %s: %s\n", what.c_str(), std::strerror(errno));
}

// Appends "<CLOCK_MONOTONIC microseconds> <what>" to the --events file in one
// write, so a reader never sees half a line.
static void event(Nanos at, const char* what) {
    if (g_events < 0)
        return;
    char text[96];
    const int n = std::snprintf(text, sizeof text, "%lld %s\n",
                                static_cast<long long>(at / 1000), what);
    if (n > 0)
        (void)!write(g_events, text, static_cast<size_t>(n));
}

static void closeFd(int& fd) {
    if (fd >= 0) {
        // Retrying close after EINTR could close a descriptor reused meanwhile.
        close(fd);
        fd = -1;
    }
}

static bool openLine(Line& line) {
    line.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (line.master < 0) {
        complain("posix_openpt");
        return false;
    }
    if (grantpt(line.master) != 0 || unlockpt(line.master) != 0) {
        complain("grantpt/unlockpt");
        return false;
    }
    const char* name = ptsname(line.master);
    if (name == nullptr) {
        complain("ptsname");
        return false;
    }
    line.slavePath = name;
    int flags = fcntl(line.master, F_GETFL);
    if (flags < 0 || fcntl(line.master, F_SETFL, flags | O_NONBLOCK) < 0) {
        complain("fcntl");
        return false;
    }
    fcntl(line.master, F_SETFD, FD_CLOEXEC);

    do {
        line.slave = open(line.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    } while (line.slave < 0 && errno == EINTR);
    if (line.slave < 0) {
        complain("open " + line.slavePath);
        return false;
    }
    termios tio{};
    if (tcgetattr(line.slave, &tio) != 0) {
        complain("tcgetattr");
        return false;
    }
    cfmakeraw(&tio);
    if (tcsetattr(line.slave, TCSANOW, &tio) != 0) {
        complain("tcsetattr");
        return false;
    }
    return true;
}

// Replaces an existing symlink in one step so a host never finds the path
// missing; anything else at the path is left alone.
static bool makeLink(Line& line, const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "korrin-sim: %s exists and is not a symlink\n", path.c_str());
        return false;
    }
    std::string temp = path + ".korrin-sim." + std::to_string(getpid());
    unlink(temp.c_str());
    if (symlink(line.slavePath.c_str(), temp.c_str()) != 0) {
        complain("symlink " + temp);
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        complain("rename " + temp);
        unlink(temp.c_str());
        return false;
    }
    line.link = path;
    return true;
}

// Leaves the link alone when another simulator has taken the path over.
static void removeLink(Line& line) {
    if (line.link.empty())
        return;
    char target[4096];
    ssize_t size = readlink(line.link.c_str(), target, sizeof target - 1);
    if (size >= 0) {
        target[size] = '\0';
        if (line.slavePath == target && unlink(line.link.c_str()) != 0)
            complain("unlink " + line.link);
    }
    line.link.clear();
}

static void closeLine(Line& line) {
    closeFd(line.master);
    closeFd(line.slave);
}

// A reader of path sees the old file or the whole new one, never a part.
static bool writeFileAtomic(const std::string& path, const void* data, size_t size) {
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd;
    do {
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        complain("open " + temp);
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t written = write(fd, bytes + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            complain("write " + temp);
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<size_t>(written);
    }
    if (close(fd) != 0) {
        complain("close " + temp);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        complain("rename " + temp);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

static bool writeOutputs(const Options& opts, const Loader& loader) {
    bool ok = true;
    if (!opts.out.empty()) {
        std::vector<uint8_t> image = outImage(loader);
        ok = writeFileAtomic(opts.out, image.data(), image.size()) && ok;
    }
    if (!opts.stats.empty()) {
        std::string text = statsText(loader);
        ok = writeFileAtomic(opts.stats, text.data(), text.size()) && ok;
    }
    return ok;
}

enum class Sent { Done, Dropped, LineLost };

// One write() for the whole answer, so stray bytes and the answer reach the
// host together; only a full pty buffer splits it.
static Sent sendAnswer(int master, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(master, bytes.data() + done, bytes.size() - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN)
            return Sent::LineLost;
        pollfd p{master, POLLOUT, 0};
        int ready = poll(&p, 1, WRITE_STALL_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Sent::LineLost;
        if (ready == 0)
            return Sent::Dropped;
        if ((p.revents & POLLOUT) == 0)
            return Sent::LineLost;
    }
    return Sent::Done;
}

// True when /proc/locks shows a flock() held on the file behind fd.
static bool flockHeld(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return true;  // cannot tell: leave the flag alone
    std::ifstream locks("/proc/locks");
    if (!locks)
        return true;
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 4242 00:1a:5 0 EOF"; waiters show "->" and hold nothing.
        char type[16] = {};
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        int pid = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%lu", type, &pid, &major, &minor,
                        &inode) == 5 &&
            std::strcmp(type, "FLOCK") == 0 && major == ::major(st.st_dev) &&
            minor == ::minor(st.st_dev) && inode == st.st_ino)
            return true;
    }
    return false;
}

// A host takes the port with flock() and TIOCEXCL, and sets the flag only
// under the lock. On a UART the flag goes with the last close; here our own
// hold on the slave keeps the terminal alive, so a host killed while holding
// the port would leave the flag set, and every later opener but root would
// get EBUSY. The lock dies with its holder: a flag with no lock is stale.
static void clearStaleExclusive(const Line& line) {
    int exclusive = 0;
    if (ioctl(line.slave, TIOCGEXCL, &exclusive) != 0 || exclusive == 0)
        return;
    if (!flockHeld(line.slave))
        ioctl(line.slave, TIOCNXCL);
}

// The reset line's value file, followed through inotify on its directory
// rather than read now and then: a loaded machine can keep the simulator off
// the processor for longer than a whole reset pulse (a quarter of a second
// has been seen; a test build's pulse is some 40 ms), and a look on either
// side of the pulse finds the line high both times. The events stay queued
// while the simulator waits, so it knows how many writes it missed.
//
// The file is written whole each time (emptied, then written, then closed,
// as `echo 0 > value` does), or rewritten in place and never closed. korrin
// writes the reset line only to move it, to pulse it or let it go (its very
// first write may find it where it leaves it), so writes that came and went
// unread are taken to have alternated, back from the level the file shows.
struct ResetWatch {
    int notify = -1;       // inotify descriptor watching the file's directory
    std::string name;      // the file's name there, as the events give it
    bool changed = true;   // the file changed since its level was last taken
    bool writing = false;  // a write has begun and not been closed
    unsigned begun = 0;    // writes begun since the level was last taken
};

static bool watchResetLine(ResetWatch& watch, const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    watch.name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (watch.name.empty()) {
        std::fprintf(stderr, "korrin-sim: --reset-line %s names no file\n", path.c_str());
        return false;
    }
    watch.notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.notify < 0) {
        complain("inotify_init1");
        return false;
    }
    constexpr uint32_t CHANGES =
        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    if (inotify_add_watch(watch.notify, dir.c_str(), CHANGES) < 0) {
        complain("watch " + dir + " for --reset-line");
        closeFd(watch.notify);
        return false;
    }
    return true;
}

// Takes the events queued for the file; true when there were any. A write
// begins with the first change after the last close (the emptying, or the
// creation), so that a level read is never that of a write not counted yet.
static bool takeLineEvents(ResetWatch& watch) {
    alignas(inotify_event) char buffer[4096];
    bool any = false;
    for (;;) {
        const ssize_t got = read(watch.notify, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return any;  // EAGAIN: all taken
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if ((e->mask & IN_Q_OVERFLOW) != 0) {
                any = true;  // the count is lost; the level read next still holds
                continue;
            }
            if (e->len == 0 || watch.name != e->name)
                continue;
            any = true;
            if ((e->mask & (IN_CREATE | IN_MODIFY | IN_MOVED_TO)) != 0 && !watch.writing) {
                ++watch.begun;
                watch.writing = true;
            }
            if ((e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) != 0)
                watch.writing = false;
        }
    }
}

// True when the reset line's value file says 0 (1 before an inverter), the
// microcontroller held in reset; false also when there is no file, a line
// never driven. Nothing when the file is empty: a write has emptied it and
// not written yet.
static std::optional<bool> inReset(const std::string& valueFile, bool inverted) {
    std::ifstream in(valueFile);
    if (!in)
        return false;
    char level = 0;
    if (!in.get(level))
        return std::nullopt;
    return level == (inverted ? '1' : '0');
}

static int pollTimeoutMs(Nanos now, Nanos wake) {
    Nanos left = std::max<Nanos>(0, wake - now);
    return static_cast<int>(
        std::min<Nanos>((left + NANOS_PER_MS - 1) / NANOS_PER_MS, POLL_SLICE_MS));
}

static End runLine(Line& line, ResetWatch& watch, Loader& loader, const Options& opts,
                   bool& outputsWritten) {
    const Nanos idleLimit = static_cast<Nanos>(opts.idleExitSeconds * NANOS_PER_SECOND);
    Nanos lastInput = nowNanos();
    std::deque<Reply> pending;
    bool finishing = false;
    Nanos staleChecked = 0;
    bool held = false;  // the reset line was low at the last look
    // With --reset-first the microcontroller runs its application, deaf to
    // the loader's protocol, until a reset has been seen.
    bool started = !opts.resetFirst;
    // A microcontroller in reset forgets what it was doing and sends none of
    // the answers it still owed.
    auto lineAt = [&](bool low, Nanos at) {
        if (low != held)
            event(at, low ? "reset-low" : "reset-high");
        if (low && !held && !finishing) {
            loaderReset(loader);
            pending.clear();
        }
        if (!low && held)
            started = true;
        held = low;
    };
    // Takes what the reset line did since the last look; true when it was
    // changing under this look and wants another soon.
    bool lookAgain = false;
    auto followReset = [&](Nanos at) {
        if (watch.notify < 0)
            return false;
        watch.changed = takeLineEvents(watch) || watch.changed;
        for (int look = 0; look < LINE_LOOKS && watch.changed; ++look) {
            const std::optional<bool> low = inReset(opts.resetLine, opts.resetInverted);
            if (takeLineEvents(watch))
                continue;  // written under the read: read again
            if (!low)
                return false;  // the write under way wakes us when it writes
            // The writes before the last, oldest first: the one just before
            // it wrote the other level, the one before that this level, ...
            for (unsigned unseen = watch.begun; unseen > 1; --unseen)
                lineAt(unseen % 2 == 0 ? !*low : *low, at);
            lineAt(*low, at);
            watch.begun = 0;
            watch.changed = false;
        }
        return watch.changed;
    };
    // Only a board that follows its reset line strictly drops bytes.
    auto hearing = [&] { return !opts.resetFirst || (started && !held); };
    uint8_t buffer[4096];
    // --read-rate: bytes are taken no earlier than a line at that rate
    // brings them, a little at a time.
    const size_t readMost =
        opts.readRate > 0
            ? std::max<size_t>(1, opts.readRate / LINE_CHAR_BITS / READS_PER_SECOND)
            : sizeof buffer;
    Nanos readableAt = 0;
    int portHeld = 0;  // the host's exclusive flag at the last look
    Nanos portChecked = 0;
    auto watchPort = [&](Nanos at) {
        int exclusive = 0;
        if (ioctl(line.slave, TIOCGEXCL, &exclusive) == 0 && (exclusive != 0) != (portHeld != 0))
            event(at, exclusive != 0 ? "port-taken" : "port-released");
        portHeld = exclusive;
        portChecked = at;
    };
    // What one byte did, as events.
    auto noteByte = [&](const Stats& before, size_t fillBefore, Nanos at) {
        if (loader.stats.syncs != before.syncs)
            event(at, "sync");
        if (fillBefore == 0 && loader.fill != 0)
            event(at, "frame-start");
        if (loader.stats.frames != before.frames)
            event(at, "frame");
        if (loader.stats.eot != before.eot)
            event(at, "eot");
    };

    auto queue = [&pending](Reply&& reply) {
        if (!reply.bytes.empty() && pending.size() < MAX_PENDING_ANSWERS)
            pending.push_back(std::move(reply));
    };

    for (;;) {
        if (g_stop) {
            // A last look at what the host left behind: a harness stops the
            // simulator once the host has ended, its last line change and
            // its release of the port already made, maybe not yet seen.
            const Nanos at = nowNanos();
            followReset(at);
            if (g_events >= 0)
                watchPort(at);
            return End::Signal;
        }
        Nanos now = nowNanos();
        while (!pending.empty() && pending.front().notBefore <= now) {
            if (sendAnswer(line.master, pending.front().bytes) == Sent::LineLost)
                return End::LineLost;
            pending.pop_front();
            now = nowNanos();
        }
        if (finishing && pending.empty())
            return End::Eot;

        // poll() counts whole milliseconds, too coarse for --line-rate holds:
        // wake a little early and sleep out the rest.
        Nanos wake = now + POLL_SLICE_MS * NANOS_PER_MS;
        if (!pending.empty()) {
            Nanos due = pending.front().notBefore;
            if (due - now < SLEEP_THRESHOLD) {
                sleepUntil(due);
                continue;
            }
            wake = std::min(wake, due - NANOS_PER_MS);
        }
        Nanos partial = loaderDeadline(loader);
        if (partial >= 0)
            wake = std::min(wake, partial);
        if (idleLimit > 0 && !finishing)
            wake = std::min(wake, lastInput + idleLimit);
        if (lookAgain)
            wake = std::min(wake, now + LINE_LOOK_AGAIN);
        if (g_events >= 0)
            wake = std::min(wake, portChecked + PORT_CHECK_EVERY);
        const bool readable = now >= readableAt;
        if (!readable)
            wake = std::min(wake, readableAt);

        pollfd polled[2] = {{line.master, static_cast<short>(readable ? POLLIN : 0), 0},
                            {watch.notify, POLLIN, 0}};
        const pollfd& p = polled[0];
        int ready = poll(polled, watch.notify >= 0 ? 2 : 1, pollTimeoutMs(now, wake));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            complain("poll");
            return End::Failure;
        }
        now = nowNanos();
        if (ready > 0 && (p.revents & POLLIN) != 0) {
            ssize_t got = read(line.master, buffer, readMost);
            if (got > 0 && opts.readRate > 0)
                readableAt = now + got * LINE_CHAR_BITS * NANOS_PER_SECOND / opts.readRate;
            // The reset line as it stands once the bytes are in, before they
            // are heard: korrin moves the line only while it expects nothing
            // from the board (what it sent before was answered, or given up
            // on after a whole read time-out), so a change seen now came
            // before these bytes, never after them.
            if (got > 0)
                lookAgain = followReset(now);
            if (got > 0 && !hearing()) {
                lastInput = now;
                loader.stats.unheard += static_cast<uint64_t>(got);
            } else if (got > 0) {
                lastInput = now;
                for (ssize_t i = 0; i < got && !finishing; ++i) {
                    const Stats before = loader.stats;
                    const size_t fillBefore = loader.fill;
                    Reply reply = loaderByte(loader, buffer[i], now);
                    noteByte(before, fillBefore, now);
                    if (reply.hangUp)
                        return End::SimHangUp;
                    if (reply.finish) {
                        // Written before the answer leaves, so a host that
                        // saw its end acknowledged finds the files complete.
                        finishing = true;
                        outputsWritten = writeOutputs(opts, loader);
                    }
                    queue(std::move(reply));
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                return End::LineLost;
            }
        } else if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            return End::LineLost;
        }

        const uint64_t partialBefore = loader.stats.partial;
        queue(loaderTick(loader, now));
        if (loader.stats.partial != partialBefore)
            event(now, "partial");
        lookAgain = followReset(now);
        if (g_events >= 0 && now - portChecked >= PORT_CHECK_EVERY)
            watchPort(now);
        if (now - staleChecked >= STALE_CHECK_EVERY) {
            clearStaleExclusive(line);
            staleChecked = now;
        }
        if (idleLimit > 0 && !finishing && now - lastInput >= idleLimit)
            return End::Idle;
    }
}

// Closing the master hangs the slave up and discards what the host has not
// read yet, the last answer included. So give up our own hold on the slave
// and wait, briefly, for the host to close its side.
static void lingerForHost(Line& line) {
    closeFd(line.slave);
    Nanos until = nowNanos() + LINGER_AFTER_EOT;
    uint8_t buffer[4096];
    while (!g_stop) {
        Nanos now = nowNanos();
        if (now >= until)
            return;
        pollfd p{line.master, POLLIN, 0};
        int ready = poll(&p, 1, pollTimeoutMs(now, until));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0))
            return;
        if (ready > 0) {
            ssize_t got = read(line.master, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                return;
        }
    }
}

static bool installSignals() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: poll must return to see the flag
    const int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int sig : stopSignals) {
        if (sigaction(sig, &action, nullptr) != 0) {
            complain("sigaction");
            return false;
        }
    }
    // A harness that closes our stdout after the first line must not kill us.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        complain("sigaction");
        return false;
    }
    return true;
}

int main(int argc, char** argv) {
    Options opts;
    std::string message;
    switch (parseOptions(argc, argv, opts, message)) {
        case ParseResult::Help: printUsage(stdout); return EXIT_ACKED;
        case ParseResult::Error:
            std::fprintf(stderr, "korrin-sim: %s\n", message.c_str());
            printUsage(stderr);
            return EXIT_USAGE;
        case ParseResult::Run: break;
    }

    if (!installSignals())
        return EXIT_OTHER;
    // Watched before the port is offered: a host may pulse the reset line as
    // soon as it finds the port.
    ResetWatch watch;
    if (!opts.resetLine.empty() && !watchResetLine(watch, opts.resetLine))
        return EXIT_OTHER;

    Line line;
    if (!openLine(line)) {
        closeLine(line);
        return EXIT_OTHER;
    }
    if (!opts.link.empty() && !makeLink(line, opts.link)) {
        closeLine(line);
        return EXIT_OTHER;
    }
    if (!opts.events.empty()) {
        g_events = open(opts.events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (g_events < 0) {
            complain("open " + opts.events);
            closeLine(line);
            removeLink(line);
            return EXIT_OTHER;
        }
    }
    std::printf("%s\n", line.slavePath.c_str());
    std::fflush(stdout);

    Loader loader;
    loaderInit(loader, opts);
    bool outputsWritten = false;
    End end = runLine(line, watch, loader, opts, outputsWritten);
    closeFd(watch.notify);

    if (end == End::Eot)
        lingerForHost(line);
    if (end == End::LineLost)
        loader.stats.hangup = true;
    closeLine(line);
    if (end != End::Eot)
        outputsWritten = writeOutputs(opts, loader);
    removeLink(line);

    if (!outputsWritten)
        return EXIT_OTHER;
    switch (end) {
        case End::Eot: return loader.stats.eot == EotResult::Acked ? EXIT_ACKED : EXIT_OTHER;
        case End::Idle: return EXIT_IDLE;
        case End::SimHangUp:
        case End::LineLost:
        case End::Signal:
        case End::Failure: break;
    }
    return EXIT_OTHER;
}
