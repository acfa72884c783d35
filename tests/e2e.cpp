#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

std::string completed(unsigned seq) {
    return "The " + std::to_string(seq) + "th frame data transmission is completed.\n";
}

std::string connectedOutput(const std::string& port) {
    return "Serial port " + port + " open.\nstm32 reset\n.\nConnected to board.\n";
}

void EndToEnd::SetUp() {
    dir = makeBoardDir();
    ASSERT_FALSE(dir.empty()) << "cannot make a scratch board: " << std::strerror(errno);
}

void EndToEnd::TearDown() {
    stopSim();
    std::error_code ec;
    if (!HasFailure())
        fs::remove_all(dir, ec);
    else
        std::fprintf(stderr, "scratch directory kept: %s\n", dir.c_str());
}

std::string EndToEnd::gpio(int line, const char* file) const {
    const fs::path p = dir / "sys/class/gpio" / ("gpio" + std::to_string(line)) / file;
    return fs::exists(p) ? slurpFile(p) : "<absent>";
}

void EndToEnd::startSim(const std::vector<std::string>& flags) {
    std::string why;
    sim = startSimulator(KORRIN_SIM_PROGRAM, dir, flags, &why);
    ASSERT_GT(sim, 0) << why;
}

void EndToEnd::stopSim() {
    if (sim <= 0)
        return;
    simStatus = stopSimulator(sim);
    sim = -1;
    stats = readStats(dir);
}

RunResult EndToEnd::runKorrin(const std::vector<std::string>& args, double limitSeconds) {
    RunResult r;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = spawnProcess(programCommand(KORRIN_E2E_DEFAULT_PROGRAM, args), dir, pipeFds[1],
                             dir / "korrin.err");
    close(pipeFds[1]);
    const auto deadline = start + std::chrono::duration<double>(limitSeconds);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "korrin ran longer than " << limitSeconds << " s";
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t got = read(pipeFds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
