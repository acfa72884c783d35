// The fixture for whole-program tests: each test gets its own simulated board.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "board.h"

class EndToEnd : public testing::Test {
   protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator on a pseudo-terminal linked at port(); extra flags as given.
    void startSim(const std::vector<std::string>& flags);
    // Ends the simulator (if it still runs) and reads what it recorded into stats.
    void stopSim();
    // Runs the program under test with args in the board's directory; a run
    // that outlives limitSeconds is killed and fails the test.
    RunResult runKorrin(const std::vector<std::string>& args, double limitSeconds = 120);

    std::string port() const {
        return (dir / "ttySIM").string();
    }
    // A file of a line in the fake sysfs; nothing when there is none (never exported).
    std::optional<std::string> gpio(int line, const char* file) const;
    // The reset line's value file in the fake sysfs, for korrin-sim --reset-line.
    std::string gpio136Value() const {
        return (dir / "sys/class/gpio/gpio136/value").string();
    }
    std::vector<Page> received() const {
        return readReceived(dir);
    }
    bool markerExists() const {
        return std::filesystem::exists(dir / "root" / "N32");
    }

    // The simulator's process, to hold it up as a loaded machine would.
    pid_t simProcess() const {
        return sim;
    }

    std::filesystem::path dir;
    std::map<std::string, std::string> stats;  // the simulator's --stats after stopSim()
    int simStatus = -1;

   private:
    pid_t sim = -1;
};

// A record with a wrong checksum on line 3, after a good one on line 2.
inline constexpr const char* BAD_CHECKSUM =
    ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n:"
    "10001000000102030405060708090A0B0C0D0E0F69\n"
    ":00000001FF\n";

// One byte at 0x08000000 and one at 0x09000000: more than 16 MiB apart.
inline constexpr const char* TOO_WIDE =
    ":020000040800F2\n:0100000055AA\n:020000040900F1\n:0100000055AA\n:00000001FF\n";

// What korrin prints after an option it does not know.
inline const std::string USAGE =
    "Syntax:  korrin [Options] <file> <comport> <baudrate>\n\n"
    "Example: korrin test.hex /dev/ttyS0 115200\n\n"
    "Options: -verbose          for more information\n";

// The completion line of frame seq.
std::string completed(unsigned seq);
// The output of a connection that synchronised on the first try.
std::string connectedOutput(const std::string& port);
