#include "board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

constexpr size_t PAGE = 1024;
constexpr size_t OUT_RECORD = 3 + PAGE;  // --out: seq, length (low byte first), data

void PrintTo(const Page& p, std::ostream* os) {
    unsigned sum = 0;
    for (uint8_t b : p.data)
        sum = sum * 31 + b;
    *os << "{seq " << unsigned{p.seq} << ", length " << p.length << ", data#" << std::hex << sum
        << std::dec << "}";
}

std::string slurpFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<Page> pagesOf(const std::vector<uint8_t>& bytes) {
    std::vector<Page> pages;
    for (size_t at = 0; at < bytes.size(); at += PAGE) {
        const size_t n = std::min(PAGE, bytes.size() - at);
        Page p{static_cast<uint8_t>(pages.size() & 0xFF), static_cast<uint16_t>(n),
               std::vector<uint8_t>(PAGE, 0xFF)};
        std::copy_n(bytes.begin() + static_cast<long>(at), n, p.data.begin());
        pages.push_back(std::move(p));
    }
    return pages;
}

static void record(std::ostream& out, uint8_t type, uint16_t offset, const uint8_t* data,
                   size_t n) {
    unsigned sum = static_cast<unsigned>(n) + (offset >> 8) + (offset & 0xFF) + type;
    char buf[16];
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(n), offset, type);
    out << buf;
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        out << buf;
        sum += data[i];
    }
    std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out << buf;
}

void writeHexRuns(const fs::path& path,
                  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& runs,
                  size_t recordSize) {
    std::ofstream out(path, std::ios::binary);
    uint32_t upper = 0xFFFFFFFF;
    for (const auto& [base, bytes] : runs) {
        for (size_t at = 0; at < bytes.size();) {
            const uint32_t address = base + static_cast<uint32_t>(at);
            if ((address >> 16) != upper) {
                upper = address >> 16;
                const uint8_t ela[2] = {static_cast<uint8_t>(upper >> 8),
                                        static_cast<uint8_t>(upper)};
                record(out, 4, 0, ela, 2);
            }
            // Stay inside the current 64 KiB so every record has one upper address.
            const size_t n =
                std::min<size_t>({recordSize, bytes.size() - at, 0x10000 - (address & 0xFFFF)});
            record(out, 0, static_cast<uint16_t>(address), bytes.data() + at, n);
            at += n;
        }
    }
    out << ":00000001FF\n";
}

void writeHex(const fs::path& path, uint32_t base, const std::vector<uint8_t>& bytes,
              size_t recordSize) {
    writeHexRuns(path, {{base, bytes}}, recordSize);
}

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(count);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

fs::path makeBoardDir() {
    char name[] = "/tmp/korrin-board-XXXXXX";
    if (mkdtemp(name) == nullptr)
        return {};
    const fs::path dir = name;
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
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 ||
            dup2(err, 2) < 0)
            _exit(126);
        // The program under test starts with descriptors 0 to 2 only.
        for (int fd : {in, err, outFd})
            if (fd > 2)
                close(fd);
        // A bare name (a launcher such as qemu-arm or valgrind) is looked up in PATH.
        execvp(args[0], args.data());
        _exit(127);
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
        *why = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    for (int i = 0; i < 1000 && !fs::exists(link); ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != 0) {
            *why = "simulator ended: " + slurpFile(dir / "sim.err");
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
    std::istringstream in(slurpFile(dir / "stats.txt"));
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            stats[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return stats;
}

std::vector<Page> readReceived(const fs::path& dir) {
    const std::string raw = slurpFile(dir / "received.bin");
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
        r.out = std::string("fork: ") + std::strerror(errno);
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
