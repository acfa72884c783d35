// Runs the real program against the loader simulator, each test in a scratch
// directory that holds the fake sysfs and the marker path of the test build.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

struct RunResult {
    std::string out;   // everything the program printed on standard output
    int status = -1;   // exit status, or -1 when it did not exit by itself
    double seconds = 0;
};

// An image as the board should receive it: one entry per page.
struct Page {
    uint8_t seq;
    uint16_t length;
    std::vector<uint8_t> data;  // always 1024 bytes
    bool operator==(const Page&) const = default;
};

// Keeps a failing comparison readable: no dump of 1024 bytes per page.
inline void PrintTo(const Page& p, std::ostream* os) {
    unsigned sum = 0;
    for (uint8_t b : p.data)
        sum = sum * 31 + b;
    *os << "{seq " << unsigned{p.seq} << ", length " << p.length << ", data#" << std::hex << sum
        << std::dec << "}";
}

// Contiguous bytes from base: pages of 1024 from base, the last one partial.
std::vector<Page> pagesOf(const std::vector<uint8_t>& bytes);

// Writes bytes at base as Intel HEX (data records of recordSize bytes,
// extended linear address records where needed, an end-of-file record).
void writeHex(const std::filesystem::path& path, uint32_t base, const std::vector<uint8_t>& bytes,
              size_t recordSize = 16);

// Seeded pseudo-random bytes.
std::vector<uint8_t> randomBytes(size_t count, uint32_t seed);

class EndToEnd : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator on a pseudo-terminal linked at port(); extra flags as given.
    void startSim(const std::vector<std::string>& flags);
    // Ends the simulator (if it still runs) and reads what it recorded.
    void stopSim();
    // Runs the program under test with args in the scratch directory.
    RunResult runKorrin(const std::vector<std::string>& args, double limitSeconds = 120);

    std::string port() const { return (dir / "ttySIM").string(); }
    std::string gpio(int line, const char* file) const;
    std::vector<Page> received() const;  // pages the simulator accepted, from its --out file
    bool markerExists() const { return std::filesystem::exists(dir / "root" / "N32"); }

    std::filesystem::path dir;
    std::map<std::string, std::string> stats;  // the simulator's --stats after stopSim()
    int simStatus = -1;

private:
    std::filesystem::path previous;
    pid_t sim = -1;
};

// Formats the completion line of frame seq.
std::string completed(unsigned seq);
// The output of a connection that synchronised on the first try.
std::string connectedOutput(const std::string& port);
