// The questions the program answers about itself (--help, --version) and the
// probe (-probe): the whole program against the simulated board.
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e.h"
#include "recorder.h"

namespace {

namespace fs = std::filesystem;

// Unlike the usage text a refused command line gets (USAGE), the first line
// names every positional argument, the fourth too.
const std::string HELP = "Syntax:  korrin [Options] <file> <comport> <baudrate> [<n32file>]\n\n"
                         "Example: korrin test.hex /dev/ttyS0 115200\n\n"
                         "Options: -verbose          for more information\n"
                         "\n"
                         "  <file>      Intel HEX image sent when the loader answers as the "
                         "primary target\n"
                         "  <comport>   serial device to the loader (default /dev/ttyS8)\n"
                         "  <baudrate>  line speed in bit/s (default 57600)\n"
                         "  <n32file>   Intel HEX image sent when the loader answers as the N32 "
                         "target\n"
                         "  -verbose    print the settings after parsing\n"
                         "  -if-changed send nothing when the record says the board holds this "
                         "image\n"
                         "  -status-fd N write the progress as JSON lines to the open descriptor N "
                         "(> 2)\n"
                         "  -probe      korrin -probe [<comport> [<baudrate>]]: reset the board, "
                         "say which target\n"
                         "              answers, reset it again; sends no image; exit status 0 "
                         "on an answer\n"
                         "  -h, --help  print this text\n"
                         "  --version   print the version and the build's settings: lines, "
                         "paths, time limits\n";

// What the test builds say of themselves: the settings CMakeLists.txt gives
// them (both test builds wire their lines as shipped).
std::string version(const std::string& backend, const std::string& reset,
                    const std::string& flag) {
    return "korrin " KORRIN_TEST_VERSION
           "\n"
           "GPIO backend: " +
           backend + "\nreset line: " + reset + " (active low)\nupdate-flag line: " + flag +
           "\nreset line wiring: not inverted, push-pull\nupdate-flag line wiring: not inverted"
           "\nsysfs GPIO directory: sys/class/gpio\nGPIO character devices: dev\n"
           "read time-out: " +
           std::to_string(KORRIN_TEST_READ_TIMEOUT_MS) +
           " ms\nsettle after raising the flag: " + std::to_string(KORRIN_TEST_SETTLE_MS) +
           " ms\nreset hold and loader start: " + std::to_string(KORRIN_TEST_RESET_HOLD_MS) +
           " ms each\nN32 marker: root/N32\nstate directory: var/lib/korrin\n";
}

// The character-device build under the suite's launcher (valgrind), unless
// the suite runs another build of the program, for another machine.
std::vector<std::string> cdevCommand(const std::vector<std::string>& args) {
    std::vector<std::string> command = {KORRIN_E2E_CDEV_PROGRAM};
    if (getenv("KORRIN_E2E_PROGRAM") == nullptr)
        command = programCommand(KORRIN_E2E_CDEV_PROGRAM, {});
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

struct Question {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
};

void PrintTo(const Question& c, std::ostream* os) {
    *os << c.name;
}

// A question is answered alone, on standard output, and nothing is touched.
class Questions : public EndToEnd, public testing::WithParamInterface<Question> {};

TEST_P(Questions, AreAnsweredAloneAndTouchNothing) {
    const Question& c = GetParam();
    const std::string hex = (dir / "app.hex").string();
    writeHex(hex, FLASH, randomBytes(100, 1));
    std::vector<std::string> args = c.args;
    for (auto& a : args)
        if (a == "PORT")
            a = port();
    startSim({});
    RunResult r = runKorrin(args);
    stopSim();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(readFile(dir / "korrin.err"), "");
    EXPECT_EQ(gpio(226, "value"), std::nullopt);
    EXPECT_EQ(gpio(136, "value"), std::nullopt);
    EXPECT_EQ(stats["syncs"], "0");
    EXPECT_EQ(stats["hangup"], "0") << "the port was opened";
}

INSTANTIATE_TEST_SUITE_P(
    Options, Questions,
    testing::Values(
        Question{"Help", {"--help"}, HELP, 0}, Question{"ShortHelp", {"-h"}, HELP, 0},
        Question{"Version", {"--version"}, version("sysfs", "136", "226"), 0},
        // Asked in the middle of an update's command line: the question
        // alone, no fourth image's line, no settings dump.
        Question{"VersionAmongAnUpdatesArguments",
                 {"-verbose", "app.hex", "PORT", "115200", "n32.hex", "--version"},
                 version("sysfs", "136", "226"),
                 0},
        Question{"HelpStopsTheWalk", {"-probe", "PORT", "--help", "-x"}, HELP, 0},
        // An unknown option before it is refused as ever.
        Question{"UnknownBeforeTheQuestion", {"-x", "--help"}, "Unknown option: -x\n" + USAGE, 255},
        Question{"HelpWithASuffix", {"--helpme"}, "Unknown option: --helpme\n" + USAGE, 255},
        Question{"OneMinusHelp", {"-help"}, "Unknown option: -help\n" + USAGE, 255},
        Question{"OneMinusVersion", {"-version"}, "Unknown option: -version\n" + USAGE, 255},
        Question{"VersionWithAValue", {"--version=1"}, "Unknown option: --version=1\n" + USAGE,
                 255},
        Question{"ProbeWithASuffix", {"-probes"}, "Unknown option: -probes\n" + USAGE, 255}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Version, NamesTheCharacterDeviceBuildsLines) {
    ScratchDir scratch("korrin-version");
    ASSERT_FALSE(scratch.path().empty());
    RunResult r = runProgram(cdevCommand({"--version"}), scratch.path(), 60);
    EXPECT_EQ(r.out, version("cdev", "MCU_RESET", "gpiochip1:2"));
    EXPECT_EQ(r.status, 0);
}

TEST(Version, NamesTheBoardsWiring) {
    ScratchDir scratch("korrin-version");
    ASSERT_FALSE(scratch.path().empty());
    // The test build for a board that inverts both lines.
    std::vector<std::string> command = {KORRIN_E2E_STOP_PROGRAM, "--version"};
    if (getenv("KORRIN_E2E_PROGRAM") == nullptr)
        command = programCommand(KORRIN_E2E_STOP_PROGRAM, {"--version"});
    RunResult r = runProgram(command, scratch.path(), 60);
    EXPECT_NE(r.out.find("\nreset line wiring: inverted, push-pull\n"
                         "update-flag line wiring: inverted\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.status, 0);
}

struct ProbeCase {
    const char* name;
    std::vector<std::string> sim;   // the simulator's flags besides the reset line
    std::vector<std::string> args;  // PORT stands for the simulator's port
    std::string out;                // PORT likewise
    int status;
    const char* flag;    // the update flag's level at the end
    const char* syncs;   // sync bytes the board received
    const char* resets;  // reset pulses the board saw
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

std::string replacePort(std::string text, const std::string& port) {
    for (size_t at = 0; (at = text.find("PORT", at)) != std::string::npos; at += port.size())
        text.replace(at, 4, port);
    return text;
}

const std::string OPENED = "Serial port PORT open.\n";
const std::string ANSWERED = OPENED + "stm32 reset\n.\nConnected to board.\n";
const std::string SILENT_CYCLE = "stm32 reset\n..\nCan not connect to board,  timeout.\n";

// The probe connects as an update does, against a board that follows its
// reset line strictly (no answer before a reset), then resets it once more:
// only sync bytes reach the board, and the flag is left as an update to the
// target that answered would leave it.
class Probe : public EndToEnd, public testing::WithParamInterface<ProbeCase> {};

TEST_P(Probe, ConnectsSaysWhoAnsweredAndRestartsTheBoard) {
    const ProbeCase& c = GetParam();
    std::vector<std::string> simArgs = {"--reset-line", gpio136Value(), "--reset-first"};
    simArgs.insert(simArgs.end(), c.sim.begin(), c.sim.end());
    startSim(simArgs);
    std::vector<std::string> args = c.args;
    for (auto& a : args)
        a = replacePort(a, port());
    RunResult r = runKorrin(args);
    stopSim();
    EXPECT_EQ(r.out, replacePort(c.out, port()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(gpio(226, "value"), c.flag);
    EXPECT_EQ(gpio(136, "value"), "1\n") << "the board is left out of reset";
    EXPECT_EQ(stats["syncs"], c.syncs);
    EXPECT_EQ(stats["resets"], c.resets);
    EXPECT_EQ(stats["frames"], "0");
    EXPECT_EQ(stats["garbage"], "0");
    EXPECT_EQ(stats["eot"], "none");
    EXPECT_FALSE(markerExists()) << "a probe updates nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Targets, Probe,
    testing::Values(
        ProbeCase{"Primary",
                  {},
                  {"-probe", "PORT", "115200"},
                  ANSWERED + "Board answers as the primary target.\n",
                  0,
                  "0\n",
                  "1",
                  "2"},
        ProbeCase{"N32ProbeBetweenTheArguments",
                  {"--n32"},
                  {"PORT", "-probe", "115200"},
                  ANSWERED + "Board answers as the N32 target.\n",
                  0,
                  "1\n",
                  "1",
                  "2"},
        ProbeCase{"NoAnswerProbeLast",
                  {"--no-sync"},
                  {"PORT", "115200", "-probe"},
                  OPENED + SILENT_CYCLE + SILENT_CYCLE + "Can not connect to board.\n",
                  255,
                  "0\n",
                  "4",
                  "3"},
        // The rate's default, and the dump shows what the probe took.
        ProbeCase{"VerboseDefaultRate",
                  {},
                  {"-verbose", "-probe", "PORT"},
                  "Options:\n\tfile name:(none)\n\tfile name:(none)\n\tserial port:PORT\n"
                  "\tbaud rate:57600\n\tin verbose mode\n" +
                      ANSWERED + "Board answers as the primary target.\n",
                  0,
                  "0\n",
                  "1",
                  "2"},
        // Arguments after the rate name no image: none is read, no line announced.
        ProbeCase{"ImageNamesAreNotImages",
                  {"--n32"},
                  {"-probe", "PORT", "115200", "missing.hex", "n32.hex"},
                  ANSWERED + "Board answers as the N32 target.\n",
                  0,
                  "1\n",
                  "1",
                  "2"}),
    [](const auto& info) { return std::string(info.param.name); });

// As an update's: a rate the driver does not define touches nothing, a port
// that does not open leaves the flag raised and resets nothing.
TEST_F(EndToEnd, ProbeFailsBeforeTheBoardAsAnUpdateDoes) {
    RunResult rate = runKorrin({"-probe", port(), "12345"});
    EXPECT_EQ(rate.out, "Unsupported baud rate 12345.\n");
    EXPECT_EQ(rate.status, 255);
    EXPECT_EQ(gpio(226, "value"), std::nullopt);
    const std::string missing = (dir / "ttyNONE").string();
    RunResult port = runKorrin({"-probe", missing});
    EXPECT_EQ(port.out, "Serial port " + missing + " open failed.\n");
    EXPECT_EQ(port.status, 255);
    EXPECT_EQ(gpio(226, "value"), "1\n");
    EXPECT_EQ(gpio(136, "value"), std::nullopt) << "no reset without a port";
}

// The order on the lines: the flag raised, a reset, the flag lowered, then
// the last reset, so that the board restarts with the flag down.
TEST_F(EndToEnd, ProbeLowersTheFlagBeforeTheLastReset) {
    const fs::path gpio = dir / "sys/class/gpio";
    WriteRecorder lines(gpio / "lines.wires");
    ASSERT_TRUE(lines.ok);
    for (const char* file : {"gpio136/direction", "gpio136/value", "gpio226/direction",
                             "gpio226/value"})
        ASSERT_TRUE(lines.alsoRecord(gpio / file));
    startSim({});
    RunResult r = runKorrin({"-probe", port()});
    stopSim();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(lines.stop(), "high\n1\nlow\n0\n1\nlow\n0\nlow\n0\n1\n");
}

// The character-device build: the same steps on requested lines.
TEST_F(EndToEnd, ProbeOnTheCharacterDevice) {
    fs::create_directories(dir / "dev");
    ASSERT_TRUE(writeFile(dir / "dev/gpiochip0", "label 209c000.gpio\nlines 32\nname 8 MCU_RESET\n"));
    ASSERT_TRUE(writeFile(dir / "dev/gpiochip1", "label 20ac000.gpio\nlines 32\n"));
    fs::remove_all(dir / "sys");
    startSim({"--n32", "--reset-line", (dir / "dev/gpiochip0.value8").string(), "--reset-first"});
    RunResult r = runProgram(cdevCommand({"-probe", port()}), dir, 60);
    stopSim();
    EXPECT_EQ(r.out, replacePort(ANSWERED, port()) + "Board answers as the N32 target.\n");
    EXPECT_EQ(r.status, 0);
    const std::string request = "request as-is consumer=korrin\n";
    EXPECT_EQ(readFile(dir / "dev/gpiochip0.line8"), request + "config output values=0/1\nset 1\nset 0\nset 1\n");
    EXPECT_EQ(readFile(dir / "dev/gpiochip1.line2"), request + "config output values=1/1\nset 1\n");
    EXPECT_EQ(stats["resets"], "2");
    EXPECT_EQ(stats["frames"], "0");
}

struct ProbeRefusal {
    const char* name;
    unsigned chip;      // the chip that fails: 0 (reset) or 1 (flag)
    bool n32;           // the board answers as the N32 target
    std::string out;    // PORT stands for the simulator's port
    const char* reset;  // what the reset line recorded after the request
    const char* flag;   // what the flag recorded after the request
    const char* syncs;  // sync bytes the board received
};

void PrintTo(const ProbeRefusal& c, std::ostream* os) {
    *os << c.name;
}

// A line that will not be driven ends the probe as it ends an update: a
// refused reset sends nothing and lowers the flag; a flag that cannot be put
// where the target needs it gets no last reset, and the probe fails.
class ProbeLineRefuses : public EndToEnd, public testing::WithParamInterface<ProbeRefusal> {};

TEST_P(ProbeLineRefuses, EndsTheProbeAsItEndsAnUpdate) {
    const ProbeRefusal& c = GetParam();
    const std::string chips[] = {"label 209c000.gpio\nlines 32\nname 8 MCU_RESET\n",
                                 "label 20ac000.gpio\nlines 32\n"};
    fs::create_directories(dir / "dev");
    for (unsigned n = 0; n < 2; ++n)
        ASSERT_TRUE(writeFile(dir / ("dev/gpiochip" + std::to_string(n)),
                              chips[n] + (n == c.chip ? "fail values 19\n" : "")));
    fs::remove_all(dir / "sys");
    std::vector<std::string> simArgs = {"--reset-line", (dir / "dev/gpiochip0.value8").string(),
                                        "--reset-first"};
    if (c.n32)
        simArgs.push_back("--n32");
    startSim(simArgs);
    RunResult r = runProgram(cdevCommand({"-probe", port()}), dir, 60);
    stopSim();
    EXPECT_EQ(r.out, replacePort(c.out, port()));
    EXPECT_EQ(r.status, 255);
    const std::string request = "request as-is consumer=korrin\n";
    EXPECT_EQ(readFile(dir / "dev/gpiochip0.line8"), request + c.reset);
    EXPECT_EQ(readFile(dir / "dev/gpiochip1.line2"), request + c.flag);
    EXPECT_EQ(stats["syncs"], c.syncs);
    EXPECT_EQ(stats["frames"], "0");
}

const std::string FLAG_REFUSED = "GPIO line gpiochip1:2 is not available: No such device.\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, ProbeLineRefuses,
    testing::Values(
        ProbeRefusal{"ResetReleased", 0, false,
                     OPENED + "stm32 reset\nGPIO line MCU_RESET is not available: No such device.\n",
                     "config output values=0/1\n", "config output values=1/1\nset 0\n", "0"},
        ProbeRefusal{"FlagLowered", 1, false,
                     ANSWERED + "Board answers as the primary target.\n" + FLAG_REFUSED,
                     "config output values=0/1\nset 1\n", "config output values=1/1\n", "1"},
        ProbeRefusal{"FlagKeptForTheN32", 1, true,
                     ANSWERED + "Board answers as the N32 target.\n" + FLAG_REFUSED,
                     "config output values=0/1\nset 1\n", "config output values=1/1\n", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
