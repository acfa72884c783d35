// The whole program against a noisy line and a board that misbehaves at
// random: it must never hang, never report a success the board did not
// confirm, and never leave the board with a damaged image.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

constexpr double READ_TIMEOUT_S = KORRIN_TEST_READ_TIMEOUT_MS / 1000.0;
constexpr double SETTLE_S = KORRIN_TEST_SETTLE_MS / 1000.0;
constexpr double RESET_S = 2 * KORRIN_TEST_RESET_HOLD_MS / 1000.0;  // held low, then start-up

// The longest a run may take with the test build's read time-out: the
// settling pause, two reset cycles of two sync waits, then every try of every
// frame and the end of transmission ending in a full silence, and a quiet
// line (two silences) awaited once after each frame and the sync, plus
// slack for the shell commands and a loaded machine.
double runBound(size_t frames) {
    const double gpioSteps = 0.2, slack = 5.0;
    const double connect = 2 * (RESET_S + gpioSteps + 2 * READ_TIMEOUT_S) + 2 * READ_TIMEOUT_S;
    const double transfer = (static_cast<double>(frames) * 12 + 1) * (READ_TIMEOUT_S + 0.05);
    return SETTLE_S + gpioSteps + connect + transfer + slack;
}

TEST_F(EndToEnd, NoisyLineStillDeliversTheExactImage) {
    // One flipped bit in about 20000 bytes spoils about 5% of 1030-byte frames.
    const std::vector<uint8_t> image = randomBytes(1 << 20, 11);
    writeHex(dir / "app.hex", FLASH, image);
    startSim({"--noise", "5e-5", "--seed", "3"});
    // A pty does not pace the line, so the rate only sets the answer
    // deadlines. 460800 is the highest that qemu-user (make cross-test runs
    // this suite with the armhf build under it) reads back as it was set.
    RunResult r = runKorrin({"app.hex", port(), "460800"});
    stopSim();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("STM32Write: success.\nVelmora finished.\n"));
    EXPECT_EQ(received(), pagesOf(image));
    EXPECT_GT(std::stoi(stats["naks"]), 20) << "the noise should have spoilt some frames";
    std::printf("noisy line: 1024 frames, %s refused and resent, %s bytes corrupted, %.2f s\n",
                stats["naks"].c_str(), stats["corrupted_bytes"].c_str(), r.seconds);
}

struct Session {
    unsigned seed = 0;
    size_t frames = 0;
    int status = -1;
    double seconds = 0;
    double bound = 0;
    bool finished = false;  // printed the final success line
    bool boardHasImage = false;
    std::string eot;
    std::string out;
};

// One session with a board that answers at random, in its own directory.
Session chaosSession(unsigned seed) {
    Session s;
    s.seed = seed;
    const fs::path dir = makeBoardDir();
    if (dir.empty())
        return s;
    const std::vector<uint8_t> image = randomBytes(1024 * (2 + seed % 14) + seed % 700, seed);
    s.frames = pagesOf(image).size();
    s.bound = runBound(s.frames);
    writeHex(dir / "app.hex", FLASH, image);
    std::string why;
    pid_t sim = startSimulator(KORRIN_SIM_PROGRAM, dir, {"--chaos", std::to_string(seed)}, &why);
    if (sim < 0) {
        s.out = why;
        return s;
    }
    RunResult run =
        runProgram(programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {"app.hex", "ttySIM", "115200"}), dir,
                   s.bound + 30);
    stopSimulator(sim);
    s.status = run.status;
    s.seconds = run.seconds;
    s.out = run.out;
    s.finished = run.out.find("Velmora finished.") != std::string::npos;
    s.eot = readStats(dir)["eot"];
    s.boardHasImage = readReceived(dir) == pagesOf(image);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return s;
}

TEST(Chaos, RandomBoardNeverFoolsTheLoader) {
    constexpr unsigned SESSIONS = 200;
    constexpr unsigned PARALLEL = 16;  // the runs mostly wait on time-outs
    std::vector<Session> sessions(SESSIONS);
    std::atomic<unsigned> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < PARALLEL; ++w) {
        workers.emplace_back([&] {
            // ctest runs tests whose answers come within a few dozen
            // milliseconds of korrin's time-outs beside this one: the sessions
            // (a thread's nice value passes to what it starts) take the
            // processor only when those do not need it. Their own bounds
            // allow seconds of slack.
            errno = 0;
            if (nice(10) == -1 && errno != 0)
                ADD_FAILURE() << "nice: " << std::strerror(errno);
            for (unsigned i; (i = next++) < SESSIONS;)
                sessions[i] = chaosSession(1000 + i);
        });
    }
    for (auto& t : workers)
        t.join();

    std::map<std::string, int> outcomes;
    for (const Session& s : sessions) {
        SCOPED_TRACE("chaos seed " + std::to_string(s.seed) + ", output:\n" + s.out);
        EXPECT_GT(s.frames, 0u) << s.out;
        ASSERT_TRUE(s.status == 0 || s.status == 255) << "status " << s.status;
        EXPECT_LE(s.seconds, s.bound);
        if (s.status == 0) {
            EXPECT_TRUE(s.finished);
            EXPECT_EQ(s.eot, "acked");
            EXPECT_TRUE(s.boardHasImage) << "success reported, but the board lacks pages";
            ++outcomes["success"];
        } else {
            EXPECT_FALSE(s.finished);
            const char* why =
                s.out.find("Can not connect to board.") != std::string::npos  ? "no connection"
                : s.out.find("giving up") != std::string::npos                ? "frame given up"
                : s.out.find("Serial port write failed") != std::string::npos ? "board hung up"
                : s.out.find("End of transmission") != std::string::npos
                    ? "end of transmission not acknowledged"
                    : "other";
            ++outcomes[why];
        }
    }
    std::printf("chaos: %u sessions:", SESSIONS);
    for (const auto& [what, n] : outcomes)
        std::printf(" %s %d;", what.c_str(), n);
    std::printf("\n");
    EXPECT_GT(outcomes["success"], 0);
    EXPECT_EQ(outcomes["other"], 0);
}

}  // namespace
