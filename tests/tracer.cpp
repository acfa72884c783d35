/*
 * Forks a child that sets up its files and directory, asks to be traced and execs the command,
 * while the parent resumes it from stop to stop. Each stop is sorted into an end, an exec event, a
 * signal to pass on or a system call for atCall, whose answer decides how to go on. Killing and
 * detaching both leave the loop for a final wait.
 */
#include "tracer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

static const char* orDevNull(const fs::path& path) {
    return path.empty() ? "/dev/null" : path.c_str();
}

int traceProgram(const std::vector<std::string>& command, const fs::path& dir,
                 const fs::path& out, const fs::path& err,
                 const std::function<int(pid_t, const __ptrace_syscall_info&)>& atCall) {
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int outFd = open(orDevNull(out), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(orDevNull(err), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The output files are opened before chdir(), so relative paths to them start from the
        // caller's directory, not from dir.
        if (in < 0 || outFd < 0 || errFd < 0 || chdir(dir.c_str()) != 0 || dup2(in, 0) < 0 ||
            dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0 ||
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(126);
        // Ignored signals stay ignored across an exec, so they are reset here.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        // Being traced, the child stops with SIGTRAP once this succeeds; the parent's first
        // waitpid() collects that stop. An exit with 126 or 127 is no stop, and becomes -1.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return -1;
    // An exec of the program's own (a launcher's: valgrind starts its tool)
    // stops as an event, not with a SIGTRAP that would end it.
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0)
            break;
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
            return status;
        if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXEC << 8))
            continue;
        // PTRACE_O_TRACESYSGOOD sets bit 0x80 in system call stops. Any other stop signal is
        // handed to the program at the next resume.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            continue;
        const int action = atCall(pid, info);
        if (action == TRACE_KILL) {
            kill(pid, SIGKILL);
            break;
        }
        if (action == TRACE_DETACH) {
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            break;
        }
    }
    // After a break, status may still describe a stop, so wait on until the program has really
    // ended, which also reaps it.
    while (!WIFEXITED(status) && !WIFSIGNALED(status))
        if (waitpid(pid, &status, 0) != pid && errno != EINTR)
            return -1;
    return status;
}
