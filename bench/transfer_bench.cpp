// korrin's transfer phase (first frame to the answer to EOT) beside a minimal
// reference sender, both against the simulator paced like a real 921600-baud
// 8E1 line, best of 3 each; then korrin again with tcdrain() modelled as a
// UART driver does it, at timer ticks of HZ=100 and HZ=250.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t FRAMES = 150;
constexpr size_t IMAGE_BYTES = FRAMES * 1024;
constexpr unsigned LINE_RATE = 921600;
constexpr int TRIES = 3;
constexpr double GOAL_OVER_REFERENCE = 1.02;   // korrin's time / the reference's, at most
constexpr double GOAL_WITH_TICKS = 0.97;       // korrin's speed with ticks / without, at least
constexpr double BITS_PER_BYTE = 11;           // start, 8 data, parity, stop
constexpr double FRAME_EXCHANGE_BYTES = 1031;  // 1030-byte frame and its answer

namespace {

struct Outcome {
    double transfer = -1;  // seconds, -1 when the run failed
    bool whole = false;    // the board holds exactly the image
};

// Reads a child's output to its end; returns the time at which each line
// came, keyed by the line.
std::vector<std::pair<std::string, Clock::time_point>> linesOf(int fd) {
    std::vector<std::pair<std::string, Clock::time_point>> lines;
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        const auto now = Clock::now();
        pending.append(buf, static_cast<size_t>(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1))
            lines.emplace_back(pending.substr(0, eol), now);
    }
    return lines;
}

// One run on a fresh simulated board. tickHz 0: no drain model; -1: the
// reference sender instead of korrin.
Outcome runOnce(const std::vector<uint8_t>& image, int tickHz) {
    Outcome o;
    const fs::path dir = makeBoardDir();
    if (dir.empty())
        return o;
    writeHex(dir / "app.hex", FLASH, image);
    if (!writeFile(dir / "app.bin", image))
        return o;
    std::string why;
    const std::string rate = std::to_string(LINE_RATE);
    const pid_t sim = startSimulator(KORRIN_SIM_PROGRAM, dir, {"--line-rate", rate}, &why);
    if (sim < 0) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return o;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return o;
    const std::vector<std::string> command =
        tickHz < 0 ? std::vector<std::string>{KORRIN_REFERENCE_PROGRAM, "app.bin", "ttySIM", rate}
                   : programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {"app.hex", "ttySIM", rate});
    if (tickHz > 0) {
        setenv("LD_PRELOAD", KORRIN_TICK_DRAIN_LIBRARY, 1);
        setenv("TICK_DRAIN_HZ", std::to_string(tickHz).c_str(), 1);
        setenv("TICK_DRAIN_BAUD", rate.c_str(), 1);
    }
    const pid_t child = spawnProcess(command, dir, fds[1], dir / "run.err");
    unsetenv("LD_PRELOAD");
    unsetenv("TICK_DRAIN_HZ");
    unsetenv("TICK_DRAIN_BAUD");
    close(fds[1]);
    const auto lines = linesOf(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    stopSimulator(sim);
    o.whole = readReceived(dir) == pagesOf(image);
    fs::remove_all(dir);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return o;
    if (tickHz < 0) {
        o.transfer = lines.empty() ? -1 : std::atof(lines.back().first.c_str());
        return o;
    }
    Clock::time_point writing{}, success{};
    for (const auto& [line, at] : lines) {
        if (line == "STM-32 Wirting")
            writing = at;
        else if (line == "STM32Write: success.")
            success = at;
    }
    o.transfer = std::chrono::duration<double>(success - writing).count();
    return o;
}

// The best of TRIES runs of each subject (tick rate as for runOnce), taken in
// turns so that a burst of load elsewhere on the machine hits all of them
// alike; -1 for a subject with a run that failed or left a damaged image.
std::vector<double> bestInTurns(const std::vector<uint8_t>& image,
                                const std::vector<int>& subjects) {
    std::vector<double> fastest(subjects.size(), 0);
    for (int round = 0; round < TRIES; ++round) {
        for (size_t i = 0; i < subjects.size(); ++i) {
            if (fastest[i] < 0)
                continue;
            const Outcome o = runOnce(image, subjects[i]);
            if (o.transfer < 0 || !o.whole)
                fastest[i] = -1;
            else if (round == 0 || o.transfer < fastest[i])
                fastest[i] = o.transfer;
        }
    }
    return fastest;
}

const char* verdict(bool met) {
    return met ? "PASS" : "MISS";
}

}  // namespace

int main() {
    const std::vector<uint8_t> image = randomBytes(IMAGE_BYTES, 7);
    const double ideal =
        static_cast<double>(FRAMES) * FRAME_EXCHANGE_BYTES * BITS_PER_BYTE / LINE_RATE;
    const char* program = getenv("KORRIN_E2E_PROGRAM");
    std::printf(
        "Transfer phase of %zu frames at %u baud, 8E1, best of %d (first frame to the "
        "answer to EOT)\n",
        FRAMES, LINE_RATE, TRIES);
    std::printf("  program: %s\n",
                program != nullptr && *program ? program : KORRIN_E2E_DEFAULT_PROGRAM);
    std::printf("  line-bound ideal       %7.3f s  (frames x %.0f bytes x %.0f bits / rate)\n",
                ideal, FRAME_EXCHANGE_BYTES, BITS_PER_BYTE);
    const std::vector<double> best = bestInTurns(image, {-1, 0, 100, 250});
    const double reference = best[0];
    const double korrin = best[1];
    const double hz100 = best[2];
    const double hz250 = best[3];
    if (reference < 0 || korrin < 0 || hz100 < 0 || hz250 < 0) {
        std::printf(
            "  a run failed or the board did not get the whole image: %.3f %.3f %.3f "
            "%.3f\n",
            reference, korrin, hz100, hz250);
        return 1;
    }
    const double overReference = korrin / reference;
    std::printf("  reference sender       %7.3f s\n", reference);
    std::printf("  korrin                 %7.3f s  %.3f x reference  goal <= %.2f  %s\n", korrin,
                overReference, GOAL_OVER_REFERENCE, verdict(overReference <= GOAL_OVER_REFERENCE));
    for (const auto& [hz, seconds] : {std::pair{100, hz100}, std::pair{250, hz250}}) {
        const double speed = korrin / seconds;
        std::printf("  korrin, drain at HZ=%d %7.3f s  speed %.3f x without  goal >= %.2f  %s\n",
                    hz, seconds, speed, GOAL_WITH_TICKS, verdict(speed >= GOAL_WITH_TICKS));
    }
    return 0;
}
