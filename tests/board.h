// A simulated board for whole-program runs: a scratch directory holding the
// fake sysfs and marker path of the test build, korrin-sim on a
// pseudo-terminal linked into it, and HEX images to send (support.h). No
// test framework here, so benchmarks use it too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support.h"

// What one run of a program left.
struct RunResult {
    std::string out;  // everything it printed on standard output
    int status = -1;  // exit status, or -1 when it did not exit by itself
    double seconds = 0;
    bool timedOut = false;  // outlived its limit and was killed
};

// Makes a scratch directory with GPIO lines 136 and 226 exported in its fake
// sysfs and a root/ for the marker; returns "" on failure.
std::filesystem::path makeBoardDir();

// Starts argv[0] (looked up in PATH when it holds no '/') with args in cwd,
// stdin from /dev/null, stdout to outFd and stderr appended to errFile;
// returns its pid, or -1 with errno set.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                   int outFd, const std::filesystem::path& errFile);

// The command line that runs the program under test: the launcher from
// KORRIN_E2E_LAUNCHER (words split on blanks, e.g. "qemu-arm"), then
// KORRIN_E2E_PROGRAM or the given default, then args.
std::vector<std::string> programCommand(const std::string& defaultProgram,
                                        const std::vector<std::string>& args);

// Runs command in dir, collecting its standard output; kills it once it has
// run for limitSeconds.
RunResult runProgram(const std::vector<std::string>& command, const std::filesystem::path& dir,
                     double limitSeconds);

// Starts the simulator in dir linked at dir/ttySIM, recording into
// dir/received.bin and dir/stats.txt; returns its pid, or -1 with why set.
pid_t startSimulator(const std::string& simProgram, const std::filesystem::path& dir,
                     const std::vector<std::string>& flags, std::string* why);

// Ends the simulator if it still runs; returns its exit status (-1 if killed).
int stopSimulator(pid_t pid);

// The simulator's --stats file as key -> value.
std::map<std::string, std::string> readStats(const std::filesystem::path& dir);

// The pages in the simulator's --out file.
std::vector<Page> readReceived(const std::filesystem::path& dir);
