// Sends a 2 MiB image through the simulator paced like a real 921600-baud
// 8E1 line and sets the measured transfer against the line-bound ideal.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "board.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t FLASH = 0x08000000;
constexpr size_t IMAGE_BYTES = 2u << 20;
constexpr unsigned LINE_RATE = 921600;
constexpr double BITS_PER_BYTE = 11;           // start, 8 data, parity, stop
constexpr double FRAME_EXCHANGE_BYTES = 1031;  // 1030-byte frame and its answer
constexpr double GOAL_OVERHEAD = 0.01;
// The fixed pauses of the test build: before connecting, and reset held then start-up.
constexpr double SETTLE_S = KORRIN_TEST_SETTLE_MS / 1000.0;
constexpr double RESET_S = 2 * KORRIN_TEST_RESET_HOLD_MS / 1000.0;

static double since(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double>(t - t0).count();
}

int main() {
    const fs::path dir = makeBoardDir();
    if (dir.empty()) {
        std::fprintf(stderr, "cannot make a scratch board\n");
        return 1;
    }
    const std::vector<uint8_t> image = randomBytes(IMAGE_BYTES, 7);
    writeHex(dir / "app.hex", FLASH, image);
    std::string why;
    const std::string rate = std::to_string(LINE_RATE);
    pid_t sim = startSimulator(KORRIN_SIM_PROGRAM, dir, {"--line-rate", rate}, &why);
    if (sim < 0) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 1;
    const auto t0 = Clock::now();
    pid_t korrin =
        spawnProcess(programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {"app.hex", "ttySIM", rate}), dir,
                     fds[1], dir / "korrin.err");
    close(fds[1]);
    // Time-stamp the lines as they come: the transfer runs from the first
    // transfer line to the success line.
    Clock::time_point writing{}, success{};
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        const auto now = Clock::now();
        pending.append(buf, static_cast<size_t>(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;
             pending.erase(0, eol + 1)) {
            const std::string line = pending.substr(0, eol);
            if (line == "STM-32 Wirting")
                writing = now;
            else if (line == "STM32Write: success.")
                success = now;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(korrin, &status, 0);
    const auto end = Clock::now();
    stopSimulator(sim);
    const bool whole = readReceived(dir) == pagesOf(image);
    fs::remove_all(dir);

    const double frames = static_cast<double>((IMAGE_BYTES + 1023) / 1024);
    const double ideal = frames * FRAME_EXCHANGE_BYTES * BITS_PER_BYTE / LINE_RATE;
    const double transfer = since(writing, success);
    const double overhead = transfer / ideal - 1;
    std::printf("Transfer of a 2 MiB image (%.0f frames) at %u baud, 8E1\n", frames, LINE_RATE);
    std::printf("  exit status %d, image received whole: %s\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, whole ? "yes" : "NO");
    std::printf("  line-bound ideal      %8.3f s  (frames x %.0f bytes x %.0f bits / rate)\n",
                ideal, FRAME_EXCHANGE_BYTES, BITS_PER_BYTE);
    std::printf("  measured transfer     %8.3f s  overhead %+.2f%%  goal <= +%.0f%%  %s\n",
                transfer, overhead * 100, GOAL_OVERHEAD * 100,
                overhead <= GOAL_OVERHEAD ? "PASS" : "MISS");
    std::printf("  fixed pauses          %8.3f s  (%.2f s before connecting, %.2f s per reset)\n",
                SETTLE_S + RESET_S, SETTLE_S, RESET_S);
    std::printf("  whole run             %8.3f s  (load, GPIO commands and sync included)\n",
                since(t0, end));
    return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
