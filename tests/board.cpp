#include "board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

constexpr size_t OUT_RECORD = 3 + 1024;  // --out: seq, length (low byte first), data
constexpr int SIM_NICE = -10;             // the simulator's priority, where it may be raised

fs::path makeBoardDir() {
    const fs::path dir = makeScratchDir("korrin-board");
    if (dir.empty())
        return {};
    std::error_code ec;
    fs::create_directories(dir / "sys/class/gpio/gpio136", ec);
    fs::create_directories(dir / "sys/class/gpio/gpio226", ec);
    fs::create_directories(dir / "root", ec);
    return ec ? fs::path{} : dir;
}

pid_t spawnProcess(const std::vector<std::string>& argv, const fs::path& cwd, int outFd,
                   const fs::path& errFile) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Not fork(): copying the address space of a test process with many
    // threads (the chaos test's) cost more than the programs' own runs. The
    // program starts with descriptors 0 to 2 only (the test's others are
    // close-on-exec); errFile is opened before the change of directory.
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    int failed = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (failed == 0)
        failed = posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                                  O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (failed == 0)
        failed = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (failed == 0 && outFd > 2)
        failed = posix_spawn_file_actions_addclose(&actions, outFd);
    if (failed == 0)
        failed = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // The stop signals at their defaults, as a terminal or a service manager
    // starts the program, whatever started the tests: a shell starts a
    // background job with SIGINT ignored, nohup SIGHUP, and the program
    // keeps a signal ignored at its start ignored.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stops, sig);
    if (failed == 0)
        failed = posix_spawnattr_setsigdefault(&attributes, &stops);
    if (failed == 0)
        failed = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // A bare name (a launcher such as qemu-arm or valgrind) is looked up in PATH.
    if (failed == 0)
        failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return pid;
}

std::vector<std::string> programCommand(const std::string& defaultProgram,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (const char* launcher = getenv("KORRIN_E2E_LAUNCHER"); launcher != nullptr) {
        std::istringstream words(launcher);
        for (std::string w; words >> w;)
            argv.push_back(w);
    }
    const char* program = getenv("KORRIN_E2E_PROGRAM");
    argv.push_back(program != nullptr && *program ? program : defaultProgram);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

pid_t startSimulator(const std::string& simProgram, const fs::path& dir,
                     const std::vector<std::string>& flags, std::string* why) {
    const fs::path link = dir / "ttySIM";
    std::vector<std::string> argv = {simProgram,
                                     "--link",
                                     link.string(),
                                     "--out",
                                     (dir / "received.bin").string(),
                                     "--stats",
                                     (dir / "stats.txt").string(),
                                     "--idle-exit",
                                     "60"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    int out = open((dir / "sim.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        *why = std::string("sim.out: ") + std::strerror(errno);
        return -1;
    }
    pid_t pid = spawnProcess(argv, dir, out, dir / "sim.err");
    close(out);
    if (pid < 0) {
        *why = "cannot start " + simProgram + ": " + std::strerror(errno);
        return -1;
    }
    // The simulator stands for a microcontroller, which never waits for a
    // processor: at the builds' priority on a loaded machine it answered up
    // to 600 ms late, past the test build's read limit, and korrin resent
    // frames the tests did not expect. Raised where that is allowed (root,
    // as CI runs); elsewhere it keeps the ordinary priority.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(pid), SIM_NICE);
    for (int i = 0; i < 1000 && !fs::exists(link); ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != 0) {
            *why = "simulator ended: " + readFile(dir / "sim.err").value_or("");
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(link)) {
        stopSimulator(pid);
        *why = "simulator did not link its port";
        return -1;
    }
    return pid;
}

int stopSimulator(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGTERM);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> readStats(const fs::path& dir) {
    std::map<std::string, std::string> stats;
    std::istringstream in(readFile(dir / "stats.txt").value_or(""));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            stats[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return stats;
}

std::vector<Page> readReceived(const fs::path& dir) {
    const std::string raw = readFile(dir / "received.bin").value_or("");
    std::vector<Page> pages;
    for (size_t at = 0; at + OUT_RECORD <= raw.size(); at += OUT_RECORD) {
        Page p;
        p.seq = static_cast<uint8_t>(raw[at]);
        p.length = static_cast<uint16_t>(static_cast<uint8_t>(raw[at + 1]) |
                                         (static_cast<uint8_t>(raw[at + 2]) << 8));
        p.data.assign(raw.begin() + static_cast<long>(at + 3),
                      raw.begin() + static_cast<long>(at + OUT_RECORD));
        pages.push_back(std::move(p));
    }
    return pages;
}

RunResult runProgram(const std::vector<std::string>& command, const fs::path& dir,
                     double limitSeconds) {
    RunResult r;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        r.out = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = spawnProcess(command, dir, pipeFds[1], dir / "korrin.err");
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        r.out = "cannot start " + command.front() + ": " + std::strerror(errno);
        return r;
    }
    const auto deadline = start + std::chrono::duration<double>(limitSeconds);
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            r.timedOut = true;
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
