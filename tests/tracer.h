// A whole program under ptrace, stopped at each of its system calls.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// What to do at a stop.
constexpr int TRACE_GO_ON = 0;   // let the call go on
constexpr int TRACE_KILL = 1;    // kill the program there (SIGKILL)
constexpr int TRACE_DETACH = 2;  // let it run on untraced

// Runs command in dir, standard input from /dev/null, standard output into
// out (emptied first) and standard error onto the end of err (each
// /dev/null when empty), the stop signals at their defaults, and calls
// atCall(pid, info) at each entry to and exit from a system call. Returns
// the program's wait status once it has ended, or -1 when it cannot be
// traced here.
int traceProgram(const std::vector<std::string>& command, const std::filesystem::path& dir,
                 const std::filesystem::path& out, const std::filesystem::path& err,
                 const std::function<int(pid_t, const __ptrace_syscall_info&)>& atCall);
