// Stops: SIGTERM, SIGINT and SIGHUP in each state a run can be in, against
// the simulator on a pseudo-terminal. The builds under test make the wait a
// case stops last 30 s (korrin-e2e-stop its reads, korrin-e2e-hold its reset
// hold), so a stop that does not end a wait shows as a run that goes on; the
// simulator's events (--events) tell when the reset line rose, the port was
// let go and each frame came. korrin-e2e-stop is built for a board that
// inverts both lines: the levels its runs leave are the opposite of what
// the microcontroller sees, and the simulator follows the reset through the
// inverter (--reset-inverted).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "recorder.h"

namespace {

namespace fs = std::filesystem;

// How long a stopped run may take to end: far below every wait of the
// build (30 s), far above a stop's worst case on a loaded machine.
constexpr double STOP_LIMIT_S = 5;
constexpr double STATE_LIMIT_S = 30;  // for a run to reach the state a case stops it in
constexpr int64_t US_PER_S = 1000000;

int64_t nowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);  // the simulator's event clock
    return int64_t{ts.tv_sec} * US_PER_S + ts.tv_nsec / 1000;
}

// Time on an 8E1 line of count bytes at baud, in microseconds.
int64_t lineTimeUs(int64_t count, int64_t baud) {
    return count * 11 * US_PER_S / baud;
}

// A run of the program that the test watches and signals while it goes.
class Watched {
   public:
    Watched() = default;
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (out >= 0)
            close(out);
    }
    bool start(const std::vector<std::string>& command, const fs::path& dir) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        pid = spawnProcess(command, dir, fds[1], dir / "korrin.err");
        close(fds[1]);
        out = fds[0];
        return pid > 0 && fcntl(out, F_SETFL, O_NONBLOCK) == 0;
    }
    // What it printed so far.
    const std::string& printed() {
        char buf[4096];
        for (ssize_t n; out >= 0 && (n = read(out, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }
    bool running() {
        return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
    }
    // Sends sig, to the run's whole process group when group is true (a run
    // started through setsid leads its own); returns when (CLOCK_MONOTONIC
    // microseconds).
    int64_t signal(int sig, bool group = false) {
        const int64_t at = nowUs();
        kill(group ? -pid : pid, sig);
        return at;
    }
    // Waits up to limitS for the run to end (then kills it); returns its
    // exit status, or -1 when it did not exit by itself. endedUs is when
    // its output ended.
    int finish(double limitS) {
        const int64_t deadline = nowUs() + static_cast<int64_t>(limitS * US_PER_S);
        for (;;) {
            const size_t before = text.size();
            printed();
            char probe;
            const ssize_t n = read(out, &probe, 1);
            if (n == 0)
                break;
            if (n > 0)
                text.push_back(probe);
            else if (errno != EAGAIN && errno != EINTR)
                break;
            if (nowUs() > deadline) {
                kill(pid, SIGKILL);
                timedOut = true;
                break;
            }
            if (text.size() == before)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        endedUs = nowUs();
        if (pid > 0)
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        pid = -1;
        printed();
        return !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid = -1;
    int64_t endedUs = 0;
    bool timedOut = false;

   private:
    int out = -1;
    int status = 0;
    std::string text;
};

// Polls until done() holds or limitS pass; returns done()'s last answer.
bool waitUntil(const std::function<bool()>& done, double limitS = STATE_LIMIT_S) {
    const int64_t deadline = nowUs() + static_cast<int64_t>(limitS * US_PER_S);
    while (!done()) {
        if (nowUs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether a child process of pid runs a command line that holds text.
bool childRuns(pid_t pid, const std::string& text) {
    const std::string self = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::istringstream children(readFile(self + "/children").value_or(""));
    for (pid_t child; children >> child;) {
        std::string line = readFile("/proc/" + std::to_string(child) + "/cmdline").value_or("");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

struct Event {
    int64_t us;
    std::string what;
};

class Stop : public EndToEnd {
   protected:
    void SetUp() override {
        EndToEnd::SetUp();
        image = randomBytes(2600, 21);  // three frames
        hex = (dir / "app.hex").string();
        writeHex(hex, FLASH, image);
    }
    // The simulator with flags, noting its events and following the reset
    // line as strictly as a microcontroller: through an inverter for the
    // build of an inverting board.
    void startBoard(std::vector<std::string> flags, bool inverting = true) {
        flags.insert(flags.end(), {"--events", (dir / "events.txt").string(), "--reset-line",
                                   gpio136Value(), "--reset-first"});
        if (inverting)
            flags.push_back("--reset-inverted");
        startSim(flags);
    }
    // The level a line shows in sysfs after korrin left it at level, on the
    // inverting board or another.
    static std::optional<std::string> shows(int level, bool inverting = true) {
        return std::to_string(inverting ? 1 - level : level) + "\n";
    }
    // A build of the test settings that the suite has in one version only:
    // natively when the suite runs another build of the program (for
    // another machine), under the launcher otherwise. By default the one
    // whose reads last 30 s.
    std::vector<std::string> command(const std::vector<std::string>& args,
                                     const char* program = KORRIN_E2E_STOP_PROGRAM) const {
        std::vector<std::string> c = {program};
        if (getenv("KORRIN_E2E_PROGRAM") == nullptr)
            c = programCommand(program, {});
        c.insert(c.end(), args.begin(), args.end());
        return c;
    }
    std::vector<Event> events() const {
        std::vector<Event> all;
        std::istringstream in(readFile(dir / "events.txt").value_or(""));
        for (Event e; in >> e.us >> e.what;)
            all.push_back(e);
        return all;
    }
    // The time of the n-th event what (from 1), or -1.
    int64_t eventAt(const std::string& what, int n = 1) const {
        for (const Event& e : events())
            if (e.what == what && --n == 0)
                return e.us;
        return -1;
    }
    int count(const std::string& what) const {
        int n = 0;
        for (const Event& e : events())
            n += e.what == what;
        return n;
    }
    std::vector<uint8_t> image;
    std::string hex;
};

enum class State { ResetHold, SyncRead };

struct StateCase {
    const char* name;
    State state;
    int signal;
    bool probe = false;    // korrin -probe rather than an update
    bool blocked = false;  // started with the three stop signals blocked
};

void PrintTo(const StateCase& c, std::ostream* os) {
    *os << c.name;
}

const char* stopLine(int signal) {
    return signal == SIGTERM ? "Stopped by SIGTERM.\n"
           : signal == SIGINT ? "Stopped by SIGINT.\n"
                              : "Stopped by SIGHUP.\n";
}

class StopBeforeAnAnswer : public Stop, public testing::WithParamInterface<StateCase> {};

// The flag raised, no loader answered yet: the flag is lowered, as when none
// answers; the reset line held low is released; the run ends at once.
TEST_P(StopBeforeAnAnswer, ReleasesTheResetAndLowersTheFlag) {
    const StateCase& c = GetParam();
    const bool hold = c.state == State::ResetHold;
    startBoard({"--no-sync"}, !hold);
    Watched k;
    const std::vector<std::string> args = c.probe ? std::vector<std::string>{"-probe", port(), "115200"}
                                                  : std::vector<std::string>{hex, port(), "115200"};
    // A supervisor that reads its signals through signalfd blocks them, and
    // the programs it starts inherit the mask.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    if (c.blocked)
        for (int sig : {SIGTERM, SIGINT, SIGHUP})
            sigaddset(&blocked, sig);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    const bool started =
        k.start(command(args, hold ? KORRIN_E2E_HOLD_PROGRAM : KORRIN_E2E_STOP_PROGRAM), dir);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(waitUntil([&] {
        return hold ? eventAt("reset-low") >= 0 : eventAt("sync") >= 0;
    })) << k.printed();
    const int64_t sent = k.signal(c.signal);
    const int status = k.finish(STOP_LIMIT_S);
    stopSim();  // takes a last look at the reset line and the port as it ends

    const std::string opened = "Serial port " + port() + " open.\nstm32 reset\n";
    EXPECT_EQ(k.printed(), opened + (hold ? "" : ".\n") + stopLine(c.signal));
    EXPECT_EQ(status, 255);
    EXPECT_EQ(gpio(226, "value"), shows(0, !hold));
    EXPECT_EQ(gpio(136, "value"), shows(1, !hold));
    EXPECT_EQ(stats["syncs"], hold ? "0" : "1");
    EXPECT_EQ(stats["frames"], "0");
    EXPECT_EQ(count("port-taken"), 1);
    EXPECT_EQ(count("port-released"), 1);
    const double tookMs = static_cast<double>(k.endedUs - sent) / 1000;
    RecordProperty("signal_to_end_ms", std::to_string(tookMs));
    std::fprintf(stderr, "%s: ended %.1f ms after the signal\n", c.name, tookMs);
    if (hold) {
        const int64_t rose = eventAt("reset-high");
        ASSERT_GE(rose, sent) << "the reset line did not rise after the signal";
        std::fprintf(stderr, "%s: reset line seen high %.1f ms after the signal\n", c.name,
                     static_cast<double>(rose - sent) / 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, StopBeforeAnAnswer,
    testing::Values(StateCase{"ResetHoldSigterm", State::ResetHold, SIGTERM},
                    StateCase{"ResetHoldSighup", State::ResetHold, SIGHUP},
                    StateCase{"SyncReadSigterm", State::SyncRead, SIGTERM},
                    StateCase{"ProbeResetHoldSigterm", State::ResetHold, SIGTERM, true},
                    StateCase{"ProbeSyncReadSighup", State::SyncRead, SIGHUP, true},
                    StateCase{"SyncReadSigint", State::SyncRead, SIGINT},
                    StateCase{"BlockedAtStartResetHoldSigint", State::ResetHold, SIGINT, false,
                              true},
                    StateCase{"BlockedAtStartSyncReadSigterm", State::SyncRead, SIGTERM, false,
                              true},
                    StateCase{"BlockedAtStartProbeSyncReadSighup", State::SyncRead, SIGHUP, true,
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Stop, DuringTheSettleTheFlagIsLoweredAndThePortNeverOpened) {
    // The flag's value file is a FIFO that nobody reads yet: the run waits
    // in raising the flag until the stop has come, and meets it in the
    // settle, which it must not sit out. The stop goes to the whole process
    // group, as a framework's does: the shell command under way, which it
    // reaches too, still raises the flag.
    const fs::path value = dir / "sys/class/gpio/gpio226/value";
    ASSERT_EQ(mkfifo(value.c_str(), 0644), 0);
    startBoard({"--no-sync"});
    Watched k;
    std::vector<std::string> c = command({hex, port(), "115200"});
    c.insert(c.begin(), "setsid");
    ASSERT_TRUE(k.start(c, dir));
    ASSERT_TRUE(waitUntil([&] { return childRuns(k.pid, "gpio226/value"); })) << k.printed();
    k.signal(SIGTERM, true);
    WriteRecorder flag(value, true);
    const int status = k.finish(STOP_LIMIT_S);
    stopSim();
    EXPECT_EQ(k.printed(), "Stopped by SIGTERM.\n");
    EXPECT_EQ(status, 255);
    // Raised and lowered through the inverter.
    EXPECT_EQ(flag.stop(), "0\n1\n");
    EXPECT_EQ(gpio(226, "direction"), "high\n");
    EXPECT_EQ(gpio(136, "value"), std::nullopt);
    EXPECT_EQ(count("port-taken"), 0);
}

TEST_F(Stop, BeforeTheFlagTheRunEndsAtOnceTouchingNothing) {
    // The image is a FIFO: the run waits in reading it, before any line is
    // looked at.
    fs::remove(hex);
    ASSERT_EQ(mkfifo(hex.c_str(), 0644), 0);
    startBoard({});
    Watched k;
    ASSERT_TRUE(k.start(command({hex, port(), "115200"}), dir));
    // Opens once korrin has opened it for reading.
    const int writer = open(hex.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    k.signal(SIGTERM);
    const int status = k.finish(STOP_LIMIT_S);
    close(writer);
    stopSim();
    EXPECT_EQ(k.printed(), "Stopped by SIGTERM.\n");
    EXPECT_EQ(status, 255);
    for (int line : {136, 226})
        for (const char* file : {"value", "direction"})
            EXPECT_EQ(gpio(line, file), std::nullopt) << line << " " << file;
    EXPECT_FALSE(fs::exists(dir / "sys/class/gpio/export"));
    EXPECT_EQ(count("port-taken"), 0);
}

struct TransferCase {
    const char* name;
    bool n32;
    int second;  // a signal sent while the first one's clean-up runs, or 0
};

void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

class StopMidTransfer : public Stop, public testing::WithParamInterface<TransferCase> {};

// The simulator takes the host's bytes at half korrin's rate, so that a
// frame is still on its way when the stop comes: it arrives whole, the
// port is let go once its time on the line has passed, and no end of
// transmission follows.
TEST_P(StopMidTransfer, TheFrameOnTheLineArrivesWholeAndNoEndOfTransmission) {
    const TransferCase& c = GetParam();
    constexpr int BAUD = 19200;
    std::vector<std::string> flags = {"--read-rate", std::to_string(BAUD / 2)};
    std::vector<std::string> args = {hex, port(), std::to_string(BAUD)};
    if (c.n32) {
        flags.push_back("--n32");
        args.push_back(hex);
    }
    startBoard(flags);
    Watched k;
    ASSERT_TRUE(k.start(command(args), dir));
    ASSERT_TRUE(waitUntil([&] { return eventAt("frame-start", 2) >= 0; })) << k.printed();
    const int64_t sent = k.signal(SIGTERM);
    if (c.second != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(k.running()) << "ended before the second signal";
        k.signal(c.second);
    }
    const int status = k.finish(STOP_LIMIT_S);
    // The simulator still takes the rest of the frame at its pace.
    EXPECT_TRUE(waitUntil([&] { return count("frame") == 2 || count("partial") > 0; }, 5));
    stopSim();

    const std::string announced = c.n32 ? "nationsFileName: " + hex + "\n" : "";
    EXPECT_EQ(k.printed(), announced + connectedOutput(port()) + "STM-32 Wirting\n" +
                               completed(0) + "Stopped by SIGTERM.\n");
    EXPECT_EQ(status, 255);
    // As the failure table has it for the target that answered.
    EXPECT_EQ(gpio(226, "value"), shows(c.n32 ? 1 : 0));
    EXPECT_EQ(gpio(136, "value"), shows(1));
    EXPECT_EQ(stats["frames"], "2");
    EXPECT_EQ(stats["partial"], "0");
    EXPECT_EQ(stats["eot"], "none");
    std::vector<Page> held = pagesOf(image);
    held.resize(2);
    EXPECT_EQ(received(), held);
    EXPECT_FALSE(markerExists());
    // The board holds part of the image, and its record says so.
    const std::string record =
        readFile(dir / "var/lib/korrin" / (c.n32 ? "n32.record" : "primary.record")).value_or("");
    EXPECT_NE(record.find("\nstate: started\n"), std::string::npos) << record;

    const int64_t frameLine = lineTimeUs(1030, BAUD);
    const int64_t began = eventAt("frame-start", 2);
    const int64_t released = eventAt("port-released");
    ASSERT_GT(released, 0);
    // Not before the frame had left the line; within its time of the signal.
    EXPECT_GE(released - began, frameLine - 200000) << "the port was let go too early";
    EXPECT_LE(released - sent, frameLine + 1000000) << "the port was held too long";
    std::fprintf(stderr, "%s: frame line time %.1f ms, port let go %.1f ms after the signal\n",
                 c.name, static_cast<double>(frameLine) / 1000,
                 static_cast<double>(released - sent) / 1000);
}

INSTANTIATE_TEST_SUITE_P(Transfers, StopMidTransfer,
                         testing::Values(TransferCase{"Primary", false, 0},
                                         TransferCase{"N32", true, 0},
                                         TransferCase{"SecondSignalDuringTheCleanUp", false,
                                                      SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// The end of transmission written, its answer awaited: a board that
// acknowledges it holds the whole image, whatever came meanwhile. Every
// answer comes 100 ms late, so the stop meets korrin waiting for the end's.
enum class AtTheEnd {
    AnswerWaiting,  // the acknowledgement already on the port when korrin looks
    AnswerComing,   // the acknowledgement 100 ms after the stop
    NoAnswer,       // the loader never answers the end
};

struct EndCase {
    const char* name;
    AtTheEnd when;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class StopAtTheEnd : public Stop, public testing::WithParamInterface<EndCase> {};

TEST_P(StopAtTheEnd, AnAcknowledgedEndIsASuccessAndNoOtherIs) {
    const EndCase& c = GetParam();
    std::vector<std::string> flags = {"--answer-delay-ms", "100"};
    if (c.when == AtTheEnd::NoAnswer)
        flags.push_back("--silent-eot");
    startBoard(flags);
    Watched k;
    ASSERT_TRUE(k.start(command({hex, port(), "115200"}), dir));
    ASSERT_TRUE(waitUntil([&] { return eventAt("eot") >= 0; })) << k.printed();
    int64_t sent = 0;
    if (c.when == AtTheEnd::AnswerWaiting) {
        // Held still until the answer lies in its port, then stopped: when
        // it runs again, the answer and the stop are both there.
        kill(k.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sent = k.signal(SIGTERM);
        kill(k.pid, SIGCONT);
    } else {
        sent = k.signal(SIGTERM);
    }
    const int status = k.finish(STOP_LIMIT_S);
    stopSim();

    const bool acked = c.when != AtTheEnd::NoAnswer;
    EXPECT_EQ(k.printed(), connectedOutput(port()) + "STM-32 Wirting\n" + completed(0) +
                               completed(1) + completed(2) +
                               (acked ? "STM32Write: success.\nVelmora finished.\n"
                                      : "Stopped by SIGTERM.\n"));
    EXPECT_EQ(status, acked ? 0 : 255);
    EXPECT_EQ(received(), pagesOf(image));
    EXPECT_EQ(stats["eot"], acked ? "acked" : "silent");
    EXPECT_EQ(gpio(226, "value"), shows(0));
    EXPECT_EQ(gpio(136, "value"), shows(1));
    const std::string record = readFile(dir / "var/lib/korrin/primary.record").value_or("");
    EXPECT_NE(record.find(acked ? "\nstate: completed\n" : "\nstate: started\n"),
              std::string::npos)
        << record;
    const double tookMs = static_cast<double>(k.endedUs - sent) / 1000;
    RecordProperty("signal_to_end_ms", std::to_string(tookMs));
    std::fprintf(stderr, "%s: ended %.1f ms after the signal\n", c.name, tookMs);
}

INSTANTIATE_TEST_SUITE_P(Ends, StopAtTheEnd,
                         testing::Values(EndCase{"AnswerWaiting", AtTheEnd::AnswerWaiting},
                                         EndCase{"AnswerComing", AtTheEnd::AnswerComing},
                                         EndCase{"NoAnswer", AtTheEnd::NoAnswer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Stop, ASignalIgnoredAtStartStaysIgnored) {
    // As under nohup, or started in the background by a shell.
    startBoard({"--answer-delay-ms", "150"});
    std::vector<std::string> c = command({hex, port(), "115200"});
    c.insert(c.begin(), {"/bin/sh", "-c", "trap '' TERM HUP; exec \"$@\"", "sh"});
    Watched k;
    ASSERT_TRUE(k.start(c, dir));
    ASSERT_TRUE(waitUntil([&] { return eventAt("frame") >= 0; })) << k.printed();
    ASSERT_TRUE(k.running());
    k.signal(SIGTERM);
    k.signal(SIGHUP);
    const int status = k.finish(STATE_LIMIT_S);
    stopSim();
    EXPECT_EQ(k.printed(), connectedOutput(port()) + "STM-32 Wirting\n" + completed(0) +
                               completed(1) + completed(2) +
                               "STM32Write: success.\nVelmora finished.\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(received(), pagesOf(image));
}

// The character-device build (korrin-e2e-cdev, 300 ms reads): stopped
// while it waits for a sync answer, it releases the reset line through its
// request and lowers the flag, whichever attempt the stop met.
class CdevStop : public Stop {
   protected:
    void SetUp() override {
        Stop::SetUp();
        fs::create_directories(dir / "dev");
        ASSERT_TRUE(writeFile(dir / "dev/gpiochip0", "label 209c000.gpio\nlines 32\nname 8 MCU_RESET\n"));
        ASSERT_TRUE(writeFile(dir / "dev/gpiochip1", "label 20ac000.gpio\nlines 32\nname 2 MCU_UPDATE\n"));
        fs::remove_all(dir / "sys");
    }
};

TEST_F(CdevStop, ReleasesTheResetThroughItsRequest) {
    startSim({"--no-sync", "--events", (dir / "events.txt").string()});
    std::vector<std::string> c = {KORRIN_E2E_CDEV_PROGRAM};
    if (getenv("KORRIN_E2E_PROGRAM") == nullptr)
        c = programCommand(KORRIN_E2E_CDEV_PROGRAM, {});
    c.insert(c.end(), {hex, port(), "115200"});
    Watched k;
    ASSERT_TRUE(k.start(c, dir));
    ASSERT_TRUE(waitUntil([&] { return eventAt("sync") >= 0; })) << k.printed();
    k.signal(SIGHUP);
    const int status = k.finish(STOP_LIMIT_S);
    stopSim();
    const std::string out = k.printed();
    EXPECT_EQ(out.rfind("Serial port " + port() + " open.\nstm32 reset\n.", 0), 0u) << out;
    EXPECT_TRUE(out.ends_with("\nStopped by SIGHUP.\n")) << out;
    EXPECT_EQ(out.find("Can not connect"), std::string::npos) << out;
    EXPECT_EQ(status, 255);
    const std::string request = "request as-is consumer=korrin\n";
    const std::string reset = readFile(dir / "dev/gpiochip0.line8").value_or("");
    EXPECT_TRUE(reset == request + "config output values=0/1\nset 1\n" ||
                reset == request + "config output values=0/1\nset 1\nset 0\nset 1\n")
        << reset;
    EXPECT_EQ(readFile(dir / "dev/gpiochip1.line2"), request + "config output values=1/1\nset 0\n");
}

}  // namespace
