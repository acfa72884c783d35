#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

namespace {
struct StopSignal {
    int number;
    const char* name;
    const char* line;  // written at once before stopDefer
};
}  // namespace

// The signals that ask a run to stop: a service manager's or a framework's
// SIGTERM, Ctrl-C, a closed terminal.
static constexpr StopSignal STOP_SIGNALS[] = {
    {SIGTERM, "SIGTERM", "Stopped by SIGTERM.\n"},
    {SIGINT, "SIGINT", "Stopped by SIGINT.\n"},
    {SIGHUP, "SIGHUP", "Stopped by SIGHUP.\n"},
};
constexpr int EXIT_STOPPED = 255;  // as every failure
constexpr long US_PER_S = 1000000;

static volatile sig_atomic_t stopBy = 0;    // the first stop signal, 0 before one
static volatile sig_atomic_t deferred = 0;  // 1 once the run acts on a stop itself
// Written once by the handler, never read empty again: a stop wakes every
// later poll at once as well.
static int wakeRead = -1;
static int wakeWrite = -1;

// Writes line whole to standard output from the handler; a write that
// fails leaves the line unsaid, and the exit status still tells the stop.
static void writeLine(const char* line) {
    size_t length = 0;
    while (line[length] != '\0')
        ++length;
    while (length > 0) {
        const ssize_t n = write(STDOUT_FILENO, line, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        line += n;
        length -= static_cast<size_t>(n);
    }
}

static void onStop(int signal) {
    const int saved = errno;
    if (deferred == 0) {
        // Nothing is driven yet: the run ends here, as the stop line says.
        for (const StopSignal& s : STOP_SIGNALS) {
            if (s.number == signal)
                writeLine(s.line);
        }
        _exit(EXIT_STOPPED);
    }
    if (stopBy == 0)
        stopBy = signal;
    // Non-blocking: a full pipe (EAGAIN) is awake already.
    while (write(wakeWrite, "", 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

static void stopSet(sigset_t* set) {
    sigemptyset(set);
    for (const StopSignal& s : STOP_SIGNALS)
        sigaddset(set, s.number);
}

void stopInstall() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    struct sigaction action {};
    action.sa_handler = onStop;
    // One handler at a time; interrupted reads and writes of the output go
    // on by themselves, while the waits are woken through the pipe.
    stopSet(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t caught;
    sigemptyset(&caught);
    for (const StopSignal& s : STOP_SIGNALS) {
        // Under nohup, or started in the background by a shell: left to the caller.
        struct sigaction before {};
        if (sigaction(s.number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN &&
            sigaction(s.number, &action, nullptr) == 0)
            sigaddset(&caught, s.number);
    }
    // A supervisor that reads its own signals through signalfd blocks them,
    // and the programs it starts inherit the mask: a stop would stay
    // pending for the whole run.
    sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

void stopDefer() {
    deferred = 1;
}

int stopSignal() {
    return stopBy;
}

const char* stopName(int signal) {
    for (const StopSignal& s : STOP_SIGNALS)
        if (s.number == signal)
            return s.name;
    return "a signal";
}

int stopDescriptor() {
    return wakeRead;
}

bool stopOwns(int fd) {
    return fd >= 0 && (fd == wakeRead || fd == wakeWrite);
}

static int64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * US_PER_S + ts.tv_nsec / 1000;
}

int stopWaitUs(long us) {
    const int64_t deadline = nowUs() + us;
    // The whole wait is asked at once, never a little less: a pause is never
    // shorter than asked.
    int64_t left = us;
    for (;;) {
        if (stopBy != 0)
            return -1;
        if (left <= 0)
            return 0;
        const timespec wait{static_cast<time_t>(left / US_PER_S),
                            static_cast<long>(left % US_PER_S) * 1000};
        pollfd p{wakeRead, POLLIN, 0};
        if (ppoll(&p, 1, &wait, nullptr) > 0)
            return -1;
        left = deadline - nowUs();
    }
}

int stopShieldedCommand(const char* command) {
    // Blocked across the fork: a stop that came before the child ignores it
    // must reach this process, not a handler copied into the child.
    sigset_t stops;
    sigset_t before;
    stopSet(&stops);
    if (sigprocmask(SIG_BLOCK, &stops, &before) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (const StopSignal& s : STOP_SIGNALS)
            sigaction(s.number, &ignore, nullptr);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    const int error = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        errno = error;
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}
