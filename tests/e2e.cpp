/*
 * Gives each whole-program test a scratch board directory in which both the simulator and the
 * program run; stats and simStatus are filled only by stopSim(), so tests call it before checking
 * them.
 */
#include "e2e.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

// The suffix is fixed, so 1 gives "The 1th frame"; tests compare this text exactly.
std::string completed(unsigned seq) {
    return "The " + std::to_string(seq) + "th frame data transmission is completed.\n";
}

// The single dot is one sync try; a refused first sync prints two.
std::string connectedOutput(const std::string& port) {
    return "Serial port " + port + " open.\nstm32 reset\n.\nConnected to board.\n";
}

void EndToEnd::SetUp() {
    dir = makeBoardDir();
    ASSERT_FALSE(dir.empty()) << "cannot make a scratch board: " << std::strerror(errno);
}

void EndToEnd::TearDown() {
    stopSim();
    // Taking an error code, remove_all reports a failed removal without throwing.
    std::error_code ec;
    if (!HasFailure())
        fs::remove_all(dir, ec);
    else
        std::fprintf(stderr, "scratch directory kept: %s\n", dir.c_str());
}

std::optional<std::string> EndToEnd::gpio(int line, const char* file) const {
    return readFile(dir / "sys/class/gpio" / ("gpio" + std::to_string(line)) / file);
}

void EndToEnd::startSim(const std::vector<std::string>& flags) {
    std::string why;
    sim = startSimulator(KORRIN_SIM_PROGRAM, dir, flags, &why);
    ASSERT_GT(sim, 0) << why;
}

void EndToEnd::stopSim() {
    // TearDown() calls this again after a test has; returning here keeps the first stop's results.
    if (sim <= 0)
        return;
    simStatus = stopSimulator(sim);
    sim = -1;
    stats = readStats(dir);
}

RunResult EndToEnd::runKorrin(const std::vector<std::string>& args, double limitSeconds) {
    RunResult r = runProgram(programCommand(KORRIN_E2E_DEFAULT_PROGRAM, args), dir, limitSeconds);
    // ASSERT_FALSE needs a void function, so the result is still returned after a time-out.
    EXPECT_FALSE(r.timedOut) << "korrin ran longer than " << limitSeconds << " s";
    return r;
}
