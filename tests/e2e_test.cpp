#include "e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "recorder.h"
#include "tracer.h"

namespace {

namespace fs = std::filesystem;

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

// A three-page image: two full pages and one of 552 bytes.
class Update : public EndToEnd {
   protected:
    void SetUp() override {
        EndToEnd::SetUp();
        image = randomBytes(2600, 1);
        hex = (dir / "app.hex").string();
        writeHex(hex, FLASH, image);
    }
    // Everything a whole transfer of the image prints, from the first frame on.
    std::string transferOutput() const {
        std::string s = "STM-32 Wirting\n";
        for (unsigned i = 0; i < pagesOf(image).size(); ++i)
            s += completed(i);
        return s + "STM32Write: success.\n";
    }
    // A run that updated the board: every line, the status, the pages.
    void expectWholeUpdate(const RunResult& r) {
        EXPECT_EQ(r.out, connectedOutput(port()) + transferOutput() + "Velmora finished.\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(received(), pagesOf(image));
    }
    void expectUntouched() {
        EXPECT_EQ(gpio(226, "value"), std::nullopt);
        EXPECT_EQ(gpio(136, "value"), std::nullopt);
        EXPECT_EQ(stats["syncs"], "0");
        EXPECT_FALSE(markerExists());
    }
    std::vector<uint8_t> image;
    std::string hex;
};

TEST_F(Update, PrimaryTargetGetsTheImage) {
    startSim({});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + transferOutput() + "Velmora finished.\n");
    EXPECT_EQ(r.status, 0);
    // The fake sysfs keeps the last word written: "low" makes an output at 0.
    EXPECT_EQ(gpio(226, "value"), "0\n");
    EXPECT_EQ(gpio(226, "direction"), "low\n");
    EXPECT_EQ(gpio(136, "value"), "1\n");
    EXPECT_EQ(gpio(136, "direction"), "low\n");
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(received(), pagesOf(image));
    EXPECT_EQ(stats["eot"], "acked");
    EXPECT_EQ(stats["naks"], "0");
}

TEST_F(Update, N32TargetGetsTheFourthArgument) {
    const std::vector<uint8_t> n32 = randomBytes(1500, 2);
    const std::string n32hex = (dir / "n32.hex").string();
    writeHex(n32hex, FLASH, n32);
    startSim({"--n32"});
    RunResult r = runKorrin({hex, port(), "115200", n32hex});
    stopSim();
    EXPECT_EQ(r.out, "nationsFileName: " + n32hex + "\n" + connectedOutput(port()) +
                         "STM-32 Wirting\n" + completed(0) + completed(1) +
                         "STM32Write: success.\nVelmora finished.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(gpio(226, "value"), "1\n");
    EXPECT_TRUE(markerExists());
    EXPECT_EQ(received(), pagesOf(n32));
    EXPECT_EQ(stats["target"], "n32");
}

TEST_F(Update, RecordsAcrossPageEdgesAreSplit) {
    // 24-byte records do not divide the 1024-byte pages: the record that
    // starts at 1008 has 16 bytes in the first page and 8 in the next.
    writeHex(hex, FLASH, image, 24);
    startSim({});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + "recusive, len=24, nlen=16\n" +
                         "recusive, len=24, nlen=8\n" + transferOutput() + "Velmora finished.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(image));
}

TEST_F(Update, UnknownOptionTouchesNothing) {
    startSim({});
    RunResult r = runKorrin({"-verbose", hex, "-x", port()});
    stopSim();
    EXPECT_EQ(r.out, "Unknown option: -x\nOptions:\n\tfile name:" + hex +
                         "\n\tfile name:(none)\n\tserial port:/dev/ttyS8\n\tbaud rate:57600\n"
                         "\tin verbose mode\n" +
                         USAGE);
    EXPECT_EQ(r.status, 255);
    expectUntouched();
}

TEST_F(Update, UndefinedBaudRateTouchesNothing) {
    startSim({});
    const std::pair<const char*, const char*> rates[] = {
        {"12345", "Unsupported baud rate 12345.\n"},
        {"0", "Unsupported baud rate 0.\n"},
        {" -9600", "Unsupported baud rate -9600.\n"},
        {"115201", "Unsupported baud rate 115201.\n"}};
    for (const auto& [rate, message] : rates) {
        RunResult r = runKorrin({hex, port(), rate});
        EXPECT_EQ(r.out, message) << rate;
        EXPECT_EQ(r.status, 255) << rate;
    }
    stopSim();
    expectUntouched();
}

TEST_F(Update, PortThatDoesNotOpen) {
    const std::string missing = (dir / "ttyNONE").string();
    RunResult r = runKorrin({hex, missing, "115200"});
    EXPECT_EQ(r.out, "Serial port " + missing + " open failed.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), "1\n");
    EXPECT_EQ(gpio(136, "value"), std::nullopt) << "no reset without a port";
}

struct NoAnswerCase {
    std::vector<std::string> flags;
    const char* why;
};

void PrintTo(const NoAnswerCase& c, std::ostream* os) {
    *os << c.why;
}

class NoUsableAnswer : public Update, public testing::WithParamInterface<NoAnswerCase> {};

TEST_P(NoUsableAnswer, TwoResetsFourSyncsThenGiveUp) {
    startSim(GetParam().flags);
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    const std::string cycle = "stm32 reset\n..\nCan not connect to board,  timeout.\n";
    EXPECT_EQ(r.out,
              "Serial port " + port() + " open.\n" + cycle + cycle + "Can not connect to board.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), "0\n");
    EXPECT_EQ(stats["syncs"], "4");
    EXPECT_EQ(stats["frames"], "0");
}

TEST_F(Update, ABoardThatWasNeverResetHearsNothing) {
    // The simulated board follows a reset line that korrin does not drive:
    // its microcontroller keeps running the application, deaf to the loader's
    // protocol, as a board whose reset pulse never came.
    startSim({"--reset-line", (dir / "another-line").string(), "--reset-first"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(stats["syncs"], "0");
    EXPECT_EQ(stats["unheard"], "4");
    EXPECT_EQ(stats["resets"], "0");
}

INSTANTIATE_TEST_SUITE_P(Answers, NoUsableAnswer,
                         testing::Values(NoAnswerCase{{"--no-sync"}, "silence"},
                                         NoAnswerCase{{"--sync-byte", "00"}, "a wrong byte"},
                                         NoAnswerCase{{"--sync-byte", "15"}, "a refusal"}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(Update, RefusedSyncIsTriedAgainWithoutAReset) {
    startSim({"--refuse-sync", "1"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, "Serial port " + port() + " open.\nstm32 reset\n..\nConnected to board.\n" +
                         transferOutput() + "Velmora finished.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(image));
}

struct LoadFailure {
    const char* name;
    bool n32;
    const char* content;  // written to the file; nullptr: no file
    bool giveName;        // false: no file name on the command line
    std::string message;  // after "Can not ... file <name>"
    const char* flag;     // update-flag level left behind
};

void PrintTo(const LoadFailure& c, std::ostream* os) {
    *os << c.name;
}

// The other image is usable, so the run goes on to the board; the loader then
// picks the one that is not.
class ImageFailure : public Update, public testing::WithParamInterface<LoadFailure> {};

TEST_P(ImageFailure, NothingIsSentAndTheFlagShowsTheBranch) {
    const LoadFailure& c = GetParam();
    const std::string file = (dir / "image.hex").string();
    if (c.content != nullptr) {
        ASSERT_TRUE(writeFile(file, c.content));
    }
    std::vector<std::string> args = {hex, port(), "115200"};
    std::string expected;
    if (c.n32) {
        if (c.giveName) {
            args.push_back(file);
            expected = "nationsFileName: " + file + "\n";
        }
        startSim({"--n32"});
    } else {
        args[0] = file;
        args.push_back(hex);
        expected = "nationsFileName: " + hex + "\n";
        startSim({});
    }
    RunResult r = runKorrin(args);
    stopSim();
    std::string message = c.message;
    const std::string shown = c.giveName ? file : "(none)";
    message.replace(message.find("%s"), 2, shown);
    EXPECT_EQ(r.out, expected + connectedOutput(port()) + message);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), c.flag);
    EXPECT_FALSE(markerExists());
    EXPECT_EQ(stats["frames"], "0");
    EXPECT_EQ(stats["eot"], "none");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ImageFailure,
    testing::Values(
        LoadFailure{"PrimaryMissing", false, nullptr, true, "Can not open file %s.\n", "0\n"},
        LoadFailure{"N32Missing", true, nullptr, true, "Can not open file %s.\n", "1\n"},
        LoadFailure{"N32NotNamed", true, nullptr, false, "Can not open file %s.\n", "1\n"},
        LoadFailure{"PrimaryBadRecord", false, BAD_CHECKSUM, true,
                    "Can not read file %s: bad record at line 3.\n", "0\n"},
        LoadFailure{"N32BadRecord", true, BAD_CHECKSUM, true,
                    "Can not read file %s: bad record at line 3.\n", "1\n"},
        LoadFailure{"PrimaryNoData", false, ":00000001FF\n", true,
                    "Can not read file %s: no data.\n", "0\n"},
        LoadFailure{"N32NoData", true, "", true, "Can not read file %s: no data.\n", "1\n"},
        LoadFailure{"PrimaryTooLarge", false, TOO_WIDE, true,
                    "Can not read file %s: image spans 0x08000000 to 0x09000000, more than 16 "
                    "MiB.\n",
                    "0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    const char* primary;  // content; nullptr: no file
    const char* n32;      // content; nullptr: no file; "-": not named
    std::string out;      // {P} and {N} stand for the two paths
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

// No named image is usable: every one's failure, primary first, and the board
// is not touched at all.
class PreflightRefusal : public Update, public testing::WithParamInterface<Refusal> {};

TEST_P(PreflightRefusal, ReportsEachImageAndTouchesNothing) {
    const Refusal& c = GetParam();
    const std::string primary = (dir / "primary.hex").string();
    const std::string n32 = (dir / "n32.hex").string();
    for (const auto& [path, content] : {std::pair{primary, c.primary}, std::pair{n32, c.n32}}) {
        if (content != nullptr && std::string(content) != "-") {
            ASSERT_TRUE(writeFile(path, content));
        }
    }
    std::string expected = c.out;
    for (auto [mark, path] : {std::pair{"{P}", primary}, std::pair{"{N}", n32}})
        for (size_t at = 0; (at = expected.find(mark, at)) != std::string::npos; at += path.size())
            expected.replace(at, 3, path);
    std::vector<std::string> args = {primary, port(), "115200"};
    if (c.n32 == nullptr || std::string(c.n32) != "-") {
        args.push_back(n32);
        expected = "nationsFileName: " + n32 + "\n" + expected;
    }
    startSim({});
    RunResult r = runKorrin(args);
    stopSim();
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(stats["syncs"], "0");
    EXPECT_EQ(stats["frames"], "0");
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "sys"))
        if (!entry.is_directory())
            written.push_back(entry.path().string());
    EXPECT_EQ(written, std::vector<std::string>{}) << "GPIO files written";
    EXPECT_FALSE(markerExists());
}

INSTANTIATE_TEST_SUITE_P(
    Images, PreflightRefusal,
    testing::Values(Refusal{"OnlyPrimaryMissing", nullptr, "-", "Can not open file {P}.\n"},
                    Refusal{"OnlyPrimaryTooLarge", TOO_WIDE, "-",
                            "Can not read file {P}: image spans 0x08000000 to 0x09000000, more "
                            "than 16 MiB.\n"},
                    Refusal{"BothMissing", nullptr, nullptr,
                            "Can not open file {P}.\nCan not open file {N}.\n"},
                    Refusal{"BadAndEmpty", BAD_CHECKSUM, "",
                            "Can not read file {P}: bad record at line 3.\n"
                            "Can not read file {N}: no data.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An application, a configuration page further up, and a loader image after
// them in the file: the board gets objcopy's binary of the file, page by page.
TEST_F(Update, GappedImageArrivesAsObjcopysBinary) {
    const std::vector<uint8_t> app = randomBytes(2600, 5);
    const std::vector<uint8_t> config = randomBytes(100, 6);
    const std::vector<uint8_t> loader = randomBytes(1016, 7);
    writeHexRuns(hex, {{FLASH + 0x400, app}, {FLASH + 0x3000, config}, {FLASH, loader}}, 24);
    const std::string bin = (dir / "objcopy.bin").string();
    ASSERT_EQ(std::system(("objcopy -I ihex -O binary --gap-fill=0xff " + hex + " " + bin).c_str()),
              0);
    const std::optional<std::string> text = readFile(bin);
    ASSERT_TRUE(text.has_value()) << bin;
    const std::vector<Page> pages = pagesOf(std::vector<uint8_t>(text->begin(), text->end()));
    ASSERT_EQ(pages.size(), 13u);
    startSim({});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    // The application's 24-byte records from 0x400 cross the frame edges at
    // 0x800 and 0xC00; the loader's last record ends 8 bytes short of 0x400.
    std::string out = connectedOutput(port()) + "recusive, len=24, nlen=16\n" +
                      "recusive, len=24, nlen=8\n" +
                      "Image 0x08000000 to 0x08003063: gaps filled with 0xFF, records put in "
                      "address order.\n" +
                      "STM-32 Wirting\n";
    for (unsigned i = 0; i < pages.size(); ++i)
        out += completed(i);
    EXPECT_EQ(r.out, out + "STM32Write: success.\nVelmora finished.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pages);
}

TEST_F(Update, RefusedFrameIsSentAgain) {
    startSim({"--refuse", "1:2"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + "STM-32 Wirting\n" + completed(0) +
                         repeat("send error. again\n", 2) + completed(1) + completed(2) +
                         "STM32Write: success.\nVelmora finished.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(image));
    EXPECT_EQ(stats["naks"], "2");
}

struct TransferFailure {
    const char* name;
    std::vector<std::string> flags;
    std::string tail;    // output after the first frame's completion
    const char* eot;     // what the board made of the end of transmission
    const char* frames;  // whole frames the board received, resends included
    size_t pagesKept;    // pages of the image the board holds at the end
};

void PrintTo(const TransferFailure& c, std::ostream* os) {
    *os << c.name;
}

class BrokenTransfer : public Update, public testing::WithParamInterface<TransferFailure> {};

TEST_P(BrokenTransfer, FailsWithTheFlagLoweredAndNoFinish) {
    startSim(GetParam().flags);
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + "STM-32 Wirting\n" + completed(0) + GetParam().tail);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), "0\n");
    // What the board saw: no end of transmission after a frame given up.
    EXPECT_EQ(stats["eot"], GetParam().eot);
    EXPECT_EQ(stats["frames"], GetParam().frames);
    std::vector<Page> kept = pagesOf(image);
    kept.resize(GetParam().pagesKept);
    EXPECT_EQ(received(), kept);
}

const std::string GIVE_UP_1 =
    repeat("send error. again\n", 9) + "Frame 1 not acknowledged, giving up.\n";

INSTANTIATE_TEST_SUITE_P(
    Transfers, BrokenTransfer,
    testing::Values(
        TransferFailure{"RefusedTenTimes", {"--refuse", "1:10"}, GIVE_UP_1, "none", "11", 1},
        TransferFailure{"SilentBoard", {"--silent-after", "1"}, GIVE_UP_1, "none", "11", 1},
        TransferFailure{"RefusedEot",
                        {"--refuse-eot"},
                        completed(1) + completed(2) + "End of transmission not acknowledged.\n",
                        "refused",
                        "3",
                        3},
        TransferFailure{"SilentEot",
                        {"--silent-eot"},
                        completed(1) + completed(2) + "End of transmission not acknowledged.\n",
                        "silent",
                        "3",
                        3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Update, FailingWriteEndsTheTransferAtOnce) {
    // The board hangs up as frame 1 arrives: the wait for its answer ends
    // in an error like a refusal, the resend finds the port gone.
    startSim({"--hangup-after", "1"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + "STM-32 Wirting\n" + completed(0) +
                         "send error. again\nSerial port write failed: Input/output error.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), "0\n");
    EXPECT_EQ(stats["eot"], "none");
    EXPECT_EQ(stats["hangup"], "1");
}

TEST_F(Update, SlowLineIsWaitedForByItsOwnPace) {
    // A frame is on a 1200-baud line for 9.4 s, thirty times the read
    // time-out: the silence limit starts when the frame has left.
    image.resize(1000);
    writeHex(hex, FLASH, image);
    startSim({"--line-rate", "1200"});
    RunResult r = runKorrin({hex, port(), "1200"});
    stopSim();
    expectWholeUpdate(r);
    EXPECT_EQ(stats["naks"], "0");
}

TEST_F(Update, TwoRunsAtOnceForOneBoardOneWins) {
    // Slow answers keep the winner on the board for over a second, so the
    // other run finds it taken even when it starts late (under valgrind).
    startSim({"--answer-delay-ms", "150"});
    RunResult runs[2];
    std::thread other([&] { runs[1] = runKorrin({hex, port(), "115200"}); });
    runs[0] = runKorrin({hex, port(), "115200"});
    other.join();
    stopSim();
    const int winner = runs[0].status == 0 ? 0 : 1;
    const RunResult& lost = runs[1 - winner];
    expectWholeUpdate(runs[winner]);
    // Turned away at the record, before it drove a line or opened the port.
    EXPECT_EQ(lost.out, "Can not record the update in var/lib/korrin: another korrin is "
                        "updating the board.\n");
    EXPECT_EQ(lost.status, 255);
    EXPECT_EQ(stats["syncs"], "1");
    EXPECT_EQ(stats["frames"], std::to_string(pagesOf(image).size()));
}

TEST_F(Update, APortAnotherProcessHoldsIsRefusedAtItsLock) {
    startSim({});
    const int held = open(port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    RunResult r = runKorrin({hex, port(), "115200"});
    close(held);
    stopSim();
    EXPECT_EQ(r.out, "Serial port " + port() + " is in use by another process.\nSerial port " +
                         port() + " open failed.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(stats["syncs"], "0");
}

// Whether the port's exclusive flag is clear, or clears within two seconds.
bool exclusiveFlagClears(const std::string& port) {
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int exclusive = 1;
    for (int i = 0; i < 200 && ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(fd);
    return exclusive == 0;
}

TEST_F(Update, KilledHalfwayTheNextRunDeliversTheImage) {
    // Twenty frames at a real 115200-baud pace: about 2 s of transfer. The
    // board restarts when its reset line falls, as a microcontroller does.
    image = randomBytes(20 * 1024, 9);
    writeHex(hex, FLASH, image);
    startSim({"--line-rate", "115200", "--reset-line", gpio136Value()});
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = spawnProcess(programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hex, port(), "115200"}),
                             dir, fds[1], dir / "korrin.err");
    close(fds[1]);
    ASSERT_GT(pid, 0);
    std::string out;
    char buf[256];
    for (ssize_t n;
         out.find(completed(5)) == std::string::npos && (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "ended before the kill:\n" << out;
    // The killed run could not give up its exclusive use of the port; with
    // its lock gone the board's line clears the flag, as a UART's last close
    // would, or any later run but root's would find the port busy.
    EXPECT_TRUE(exclusiveFlagClears(port()));

    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    expectWholeUpdate(r);
    EXPECT_EQ(stats["eot"], "acked");
    EXPECT_EQ(stats["syncs"], "2");
    EXPECT_EQ(stats["resets"], "2");
}

// Reset pulses written while the simulator was held off the processor, as
// a loaded machine can hold it for longer than a whole pulse, and what the
// board then does with a sync.
struct UnwatchedPulses {
    const char* name;
    std::vector<std::string> flags;   // besides --reset-line and --reset-first
    std::vector<const char*> levels;  // written to the value file in turn
    const char* resets;
};

void PrintTo(const UnwatchedPulses& c, std::ostream* os) {
    *os << c.name;
}

class ResetLine : public EndToEnd, public testing::WithParamInterface<UnwatchedPulses> {};

TEST_P(ResetLine, PulsesWhileTheBoardWasHeldUpStillResetIt) {
    // A board that hears nothing before its first reset: only a pulse seen
    // lets the sync through.
    const UnwatchedPulses& c = GetParam();
    std::vector<std::string> flags = {"--reset-line", gpio136Value(), "--reset-first"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    startSim(flags);
    ASSERT_EQ(kill(simProcess(), SIGSTOP), 0);
    for (const char* level : c.levels)
        ASSERT_TRUE(writeFile(gpio136Value(), std::string(level) + "\n"));  // as `echo` writes it
    ASSERT_EQ(kill(simProcess(), SIGCONT), 0);

    const int fd = open(port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios raw{};
    ASSERT_EQ(tcgetattr(fd, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
    const uint8_t sync = 0x43;
    ASSERT_EQ(write(fd, &sync, 1), 1);
    pollfd p{fd, POLLIN, 0};
    uint8_t answer = 0;
    const bool answered = poll(&p, 1, 10000) == 1 && read(fd, &answer, 1) == 1;
    close(fd);
    stopSim();
    EXPECT_TRUE(answered) << "the board never left reset";
    EXPECT_EQ(answer, 0x06);
    EXPECT_EQ(stats["resets"], c.resets);
    EXPECT_EQ(stats["syncs"], "1");
    EXPECT_EQ(stats["unheard"], "0");
}

INSTANTIATE_TEST_SUITE_P(
    Followed, ResetLine,
    testing::Values(UnwatchedPulses{"OnePulse", {}, {"0", "1"}, "1"},
                    UnwatchedPulses{"TwoPulses", {}, {"0", "1", "0", "1"}, "2"},
                    UnwatchedPulses{"ThroughAnInverter", {"--reset-inverted"}, {"1", "0"}, "1"},
                    // The line's first level, then a pulse: no reset of its own.
                    UnwatchedPulses{"DrivenHighFirst", {}, {"1", "0", "1"}, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Update, N32TransferFailureLeavesTheFlagRaisedAndNoMarker) {
    startSim({"--n32", "--refuse-eot"});
    RunResult r = runKorrin({"-verbose", hex, port(), "115200", hex});
    stopSim();
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("End of transmission not acknowledged.\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Velmora finished."), std::string::npos);
    EXPECT_EQ(gpio(226, "value"), "1\n");
    EXPECT_FALSE(markerExists());
}

TEST_F(Update, StrayBytesBeforeAnAnswerCostOneResend) {
    startSim({"--stray", "1:2"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + "STM-32 Wirting\n" + completed(0) +
                         "send error. again\n" + completed(1) + completed(2) +
                         "STM32Write: success.\nVelmora finished.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(image));
}

TEST_F(Update, StaleAnswersNeverAcknowledgeALaterFrame) {
    // Answers left over from the strays of frame 0 must not stand in for the
    // board's refusal of frame 2: the board has to get every page.
    startSim({"--stray", "0:2", "--refuse", "2:1"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(image));
    EXPECT_EQ(stats["eot"], "acked");
}

struct LateCase {
    const char* name;
    std::vector<std::string> refusal;  // more flags for the board
    int refusedFrame;                  // the frame refused once, or -1
};

void PrintTo(const LateCase& c, std::ostream* os) {
    *os << c.name;
}

class LateAnswers : public Update, public testing::WithParamInterface<LateCase> {};

// The "send error. again" lines before each completion line.
std::vector<int> resendsPerFrame(const std::string& out) {
    std::vector<int> resends(1, 0);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line == "send error. again")
            ++resends.back();
        else if (line.ends_with("th frame data transmission is completed."))
            resends.push_back(0);
    }
    resends.pop_back();
    return resends;
}

TEST_P(LateAnswers, NeverAcknowledgeALaterFrame) {
    // Every answer comes LATE_MS after the read time-out: after the wait for
    // it gave up, even a wait that also allows for a frame's time on a
    // 115200-baud line (about 100 ms), and well inside the next wait. An
    // answer that turns up during a wait belongs to an earlier try, and the
    // answer to the resend follows it. Neither may pass for a later frame's.
    constexpr int LATE_MS = 175;
    std::vector<std::string> flags = {"--answer-delay-ms",
                                      std::to_string(KORRIN_TEST_READ_TIMEOUT_MS + LATE_MS)};
    flags.insert(flags.end(), GetParam().refusal.begin(), GetParam().refusal.end());
    startSim(flags);
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    // The board gets every page; its answer to the end of transmission is
    // late too, and the run fails on it.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(received(), pagesOf(image));
    EXPECT_EQ(stats["eot"], "acked");
    std::string rest = r.out;
    for (size_t at; (at = rest.find("send error. again\n")) != std::string::npos;)
        rest.erase(at, std::string("send error. again\n").size());
    EXPECT_EQ(rest, "Serial port " + port() + " open.\nstm32 reset\n..\nConnected to board.\n" +
                        "STM-32 Wirting\n" + completed(0) + completed(1) + completed(2) +
                        "End of transmission not acknowledged.\n");
    // A frame is acknowledged by the late answer to its first try, during the
    // wait for its second. The refusal of a first try comes as late; the
    // answer to the second try then ends up right at the end of the third
    // try's wait, where either wait may take it: 2 or 3 resends.
    const std::vector<int> resends = resendsPerFrame(r.out);
    ASSERT_EQ(resends.size(), 3u) << r.out;
    for (int frame = 0; frame < 3; ++frame) {
        if (frame == GetParam().refusedFrame) {
            EXPECT_GE(resends[frame], 2) << "frame " << frame << "\n" << r.out;
            EXPECT_LE(resends[frame], 3) << "frame " << frame << "\n" << r.out;
        } else {
            EXPECT_EQ(resends[frame], 1) << "frame " << frame << "\n" << r.out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, LateAnswers,
                         testing::Values(LateCase{"AllAccepted", {}, -1},
                                         LateCase{"FirstFrameRefusedOnce", {"--refuse", "0:1"}, 0},
                                         LateCase{
                                             "SecondFrameRefusedOnce", {"--refuse", "1:1"}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Update, LateAnswerAndItsResendsAnswerAreNotTakenForTheNextFrame) {
    // Every answer takes 2/3 of the read time-out, frame 0's 5/6 longer: its
    // first answer comes after the wait for it gave up, the answer to its
    // resend comes while frame 1 waits, ahead of the board's refusal of it.
    const int timeout = KORRIN_TEST_READ_TIMEOUT_MS;
    const std::string delay = std::to_string(timeout * 2 / 3);
    const std::string late = "0:" + std::to_string(timeout * 5 / 6);
    startSim({"--answer-delay-ms", delay, "--late", late, "--refuse", "1:1"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + "STM-32 Wirting\n" + "send error. again\n" +
                         completed(0) + "send error. again\n" + completed(1) + completed(2) +
                         "STM32Write: success.\nVelmora finished.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(image));
}

// Runs the program with one of its standard descriptors closed, as a careless
// caller might: the port must not take that descriptor's place.
std::vector<std::string> withClosed(int fd, std::vector<std::string> command) {
    command.insert(command.begin(),
                   {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(fd) + "<&-"});
    return command;
}

TEST_F(Update, ClosedStandardInputIsNoPortNumber) {
    startSim({});
    RunResult r = runProgram(
        withClosed(0, programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hex, port(), "115200"})), dir,
        60);
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + transferOutput() + "Velmora finished.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(image));
}

TEST_F(Update, ClosedStandardOutputSendsNoTextToTheBoard) {
    startSim({});
    RunResult r = runProgram(
        withClosed(1, programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hex, port(), "115200"})), dir,
        60);
    stopSim();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(image));
    EXPECT_EQ(stats["garbage"], "0");
    EXPECT_EQ(stats["syncs"], "1");
}

TEST_F(Update, OutputReaderThatGoesAwayDoesNotStopTheUpdate) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);  // nobody will read what korrin prints
    startSim({});
    pid_t pid = spawnProcess(programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hex, port(), "115200"}),
                             dir, fds[1], dir / "korrin.err");
    close(fds[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    stopSim();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(received(), pagesOf(image));
    EXPECT_EQ(gpio(226, "value"), "0\n");
}

TEST_F(Update, OutOfMemoryIsOneLineAndNothingIsSent) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
#endif
    if (const char* launcher = getenv("KORRIN_E2E_LAUNCHER"); launcher != nullptr && *launcher)
        GTEST_SKIP() << "the limit would apply to the launcher";
    // One byte every 1024 addresses: a 210 KB file that needs 16000 pages
    // (16 MB), read with 16 MB of address space before the board is touched.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> runs;
    for (uint32_t i = 0; i < 16000; ++i)
        runs.push_back({FLASH + i * 1024, {static_cast<uint8_t>(i)}});
    writeHexRuns(hex, runs);
    startSim({});
    std::vector<std::string> command =
        programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hex, port(), "115200"});
    command.insert(command.begin(), {"prlimit", "--as=16000000"});
    RunResult r = runProgram(command, dir, 60);
    stopSim();
    EXPECT_EQ(r.out, "Out of memory.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), std::nullopt);
    EXPECT_EQ(stats["syncs"], "0");
    EXPECT_EQ(stats["frames"], "0");
}

TEST_F(Update, EachConnectCyclePulsesTheResetLineWithoutGlitches) {
    // Direction and value of each line go into one record, in order: a line
    // is made an output at the level it is about to be given ("out" would
    // drive it low first), so the reset line falls once per cycle and the
    // flag never dips.
    const fs::path gpio = dir / "sys/class/gpio";
    WriteRecorder reset(gpio / "gpio136.wires");
    WriteRecorder flag(gpio / "gpio226.wires");
    ASSERT_TRUE(reset.ok && flag.ok);
    ASSERT_TRUE(reset.alsoRecord(gpio / "gpio136/direction") &&
                reset.alsoRecord(gpio / "gpio136/value"));
    ASSERT_TRUE(flag.alsoRecord(gpio / "gpio226/direction") &&
                flag.alsoRecord(gpio / "gpio226/value"));
    startSim({"--no-sync"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(reset.stop(), "low\n0\n1\nlow\n0\n1\n");
    EXPECT_EQ(flag.stop(), "high\n1\nlow\n0\n");
}

struct MissingLine {
    const char* why;
    int line;  // whose gpioN directory the kernel will not give
    std::string out;
};

void PrintTo(const MissingLine& c, std::ostream* os) {
    *os << c.why;
}

// A line that sysfs does not give (claimed by a driver, or numbered otherwise
// by a kernel that numbers its chips dynamically): the export in this fake
// sysfs makes no directory, as the kernel's refused export makes none.
class LineNotAvailable : public Update, public testing::WithParamInterface<MissingLine> {};

TEST_P(LineNotAvailable, RefusedBeforeAnyLineIsDrivenOrThePortOpened) {
    const MissingLine& c = GetParam();
    fs::remove_all(dir / "sys/class/gpio" / ("gpio" + std::to_string(c.line)));
    startSim({});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(readFile(dir / "sys/class/gpio/export"), std::to_string(c.line) + "\n");
    for (int line : {136, 226}) {
        EXPECT_EQ(gpio(line, "value"), std::nullopt) << line;
        EXPECT_EQ(gpio(line, "direction"), std::nullopt) << line;
    }
    EXPECT_EQ(stats["syncs"], "0");
    EXPECT_EQ(stats["hangup"], "0") << "the port was opened";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineNotAvailable,
    testing::Values(MissingLine{"Reset", 136,
                                "GPIO line 136 is not available: no gpio136 directory in "
                                "sys/class/gpio after the export.\n"},
                    MissingLine{"Flag", 226,
                                "GPIO line 226 is not available: no gpio226 directory in "
                                "sys/class/gpio after the export.\n"}),
    [](const auto& info) { return std::string(info.param.why); });

// Whether the system call the tracee pid enters starts a process (a thread
// is none: a launcher such as qemu starts its own).
bool startsProcess(pid_t pid, const __ptrace_syscall_info& info) {
    const auto nr = static_cast<long>(info.entry.nr);
    if (nr == SYS_fork || nr == SYS_vfork)
        return true;
    if (nr == SYS_clone)
        return (info.entry.args[0] & CLONE_THREAD) == 0;
    if (nr == SYS_clone3) {
        // struct clone_args begins with its flags.
        errno = 0;
        const long flags =
            ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(info.entry.args[0]), nullptr);
        return errno == 0 && (flags & CLONE_THREAD) == 0;
    }
    return false;
}

// Runs command in dir as on a board short of memory: the failAt-th process
// it starts (counting from 1) cannot be started (ENOMEM), the others can.
// Returns what it printed and its exit status; status -2 when it cannot be
// traced here.
RunResult runWithAProcessThatCannotStart(const std::vector<std::string>& command,
                                         const fs::path& dir, int failAt) {
    RunResult r;
    r.status = -2;
#if defined(__x86_64__)
    int started = 0;
    bool failing = false;  // the call that fails is under way
    const int status = traceProgram(
        command, dir, dir / "korrin.out", dir / "korrin.err",
        [&](pid_t pid, const __ptrace_syscall_info& info) {
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && startsProcess(pid, info) &&
                ++started == failAt) {
                // No such call: the kernel skips it, and its result is set on the way out.
                ptrace(PTRACE_POKEUSER, pid, offsetof(user_regs_struct, orig_rax), -1L);
                failing = true;
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && failing) {
                ptrace(PTRACE_POKEUSER, pid, offsetof(user_regs_struct, rax),
                       static_cast<long>(-ENOMEM));
                // The rest of the run untraced, as on a board (a sanitizer's
                // leak check at the end cannot work under a tracer).
                return TRACE_DETACH;
            }
            return TRACE_GO_ON;
        });
    if (status == -1)
        return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = readFile(dir / "korrin.out").value_or("");
#else
    (void)command;
    (void)dir;
    (void)failAt;
#endif
    return r;
}

// A shell command of a sysfs step that cannot be started (fork fails on a
// board short of memory) drives nothing: the line is refused as the
// character device's are, where it is taken or at the step, never passed
// over in silence. The board follows its reset line strictly, so a pulse
// that never came shows.
struct StartCase {
    const char* why;
    int failAt;              // the process that cannot be started, from 1
    const char* unexported;  // a line whose directory is missing, so that the take exports it
    const char* activeLow;   // the reset line's active_low as a bring-up script left it
    std::string out;         // after the connection (the whole output when not connected)
    bool opened;             // the port was opened (the output says so)
    bool connected;          // the board answered
    std::optional<std::string> flag;   // the flag's value file afterwards
    std::optional<std::string> reset;  // the reset line's
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.why;
}

class SysfsCommandCannotStart : public Update, public testing::WithParamInterface<StartCase> {};

TEST_P(SysfsCommandCannotStart, IsARefusedLine) {
    if (const char* launcher = getenv("KORRIN_E2E_LAUNCHER");
        launcher != nullptr && std::string_view(launcher).find("valgrind") != std::string_view::npos)
        GTEST_SKIP() << "not under valgrind: traced at every system call";
    const StartCase& c = GetParam();
    if (c.unexported != nullptr)
        fs::remove_all(dir / "sys/class/gpio" / c.unexported);
    if (c.activeLow != nullptr) {
        ASSERT_TRUE(writeFile(dir / "sys/class/gpio/gpio136/active_low", c.activeLow));
    }
    startSim({"--reset-line", gpio136Value(), "--reset-first"});
    RunResult r = runWithAProcessThatCannotStart(
        programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hex, port(), "115200"}), dir, c.failAt);
    stopSim();
    if (r.status == -2)
        GTEST_SKIP() << "a process start cannot be made to fail here";
    const std::string opened = "Serial port " + port() + " open.\nstm32 reset\n";
    if (c.connected) {
        EXPECT_EQ(r.out, connectedOutput(port()) + transferOutput() + c.out);
        EXPECT_EQ(received(), pagesOf(image));
    } else {
        EXPECT_EQ(r.out, (c.opened ? opened : "") + c.out);
        EXPECT_EQ(stats["syncs"], "0");
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), c.flag);
    EXPECT_EQ(gpio(136, "value"), c.reset);
    EXPECT_FALSE(markerExists());
}

const std::string NO_MEMORY = ": Cannot allocate memory.\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, SysfsCommandCannotStart,
    testing::Values(
        // Refused where the line is taken: nothing driven, no port.
        StartCase{"TheExport", 1, "gpio226", nullptr,
                  "GPIO line 226 is not available" + NO_MEMORY, false, false, std::nullopt,
                  std::nullopt},
        StartCase{"ClearingActiveLow", 1, nullptr, "1\n",
                  "GPIO line 136 is not available" + NO_MEMORY, false, false, std::nullopt,
                  std::nullopt},
        // The flag's first raise: nothing driven, no port.
        StartCase{"TheFlagRaised", 1, nullptr, nullptr,
                  "GPIO line 226 is not available" + NO_MEMORY, false, false, std::nullopt,
                  std::nullopt},
        // The reset: no sync byte, the flag lowered as when the board is silent.
        StartCase{"TheResetPulled", 3, nullptr, nullptr,
                  "GPIO line 136 is not available" + NO_MEMORY, true, false, "0\n", std::nullopt},
        // The image is on the board, but the flag is not where the board
        // must find it: no finish.
        StartCase{"TheFlagLowered", 6, nullptr, nullptr,
                  "GPIO line 226 is not available" + NO_MEMORY, true, true, "1\n", "1\n"}),
    [](const auto& info) { return std::string(info.param.why); });

// The build on the GPIO character device (korrin-e2e-cdev): the reset line is
// MCU_RESET, line 8 of dev/gpiochip0; the flag is gpiochip1:2. The fake chips
// (fake_gpiochip.h) record what was asked of each line.
class CdevUpdate : public Update {
   protected:
    void SetUp() override {
        Update::SetUp();
        fs::create_directories(dir / "dev");
        ASSERT_TRUE(chip(0, CHIP0_ITEMS));
        ASSERT_TRUE(chip(1, CHIP1_ITEMS));
        // No sysfs at all: the character device is all this build uses.
        fs::remove_all(dir / "sys");
    }
    bool chip(unsigned index, const std::string& items) {
        return writeFile(dir / "dev" / ("gpiochip" + std::to_string(index)), items);
    }
    // Under a launcher of its own (valgrind) unless the suite runs another
    // build of the program, for another machine.
    RunResult runCdev(const std::vector<std::string>& args) {
        std::vector<std::string> command = {KORRIN_E2E_CDEV_PROGRAM};
        if (getenv("KORRIN_E2E_PROGRAM") == nullptr)
            command = programCommand(KORRIN_E2E_CDEV_PROGRAM, {});
        command.insert(command.end(), args.begin(), args.end());
        RunResult r = runProgram(command, dir, 120);
        EXPECT_FALSE(r.timedOut);
        return r;
    }
    std::optional<std::string> resetHistory() const {
        return readFile(dir / "dev/gpiochip0.line8");
    }
    std::optional<std::string> flagHistory() const {
        return readFile(dir / "dev/gpiochip1.line2");
    }
    std::string resetValue() const {
        return (dir / "dev/gpiochip0.value8").string();
    }
    static constexpr const char* REQUEST = "request as-is consumer=korrin\n";

   public:
    static constexpr const char* CHIP0_ITEMS = "label 209c000.gpio\nlines 32\nname 8 MCU_RESET\n";
    static constexpr const char* CHIP1_ITEMS = "label 20ac000.gpio\nlines 32\nname 2 MCU_UPDATE\n";
};

TEST_F(CdevUpdate, PrimaryTargetGetsTheImage) {
    startSim({"--reset-line", resetValue()});
    RunResult r = runCdev({hex, port(), "115200"});
    stopSim();
    expectWholeUpdate(r);
    // Each line is held as it was until it is first driven, then made an
    // output at the level it is about to get: no level of its own between.
    EXPECT_EQ(flagHistory(), std::string(REQUEST) + "config output values=1/1\nset 0\n");
    EXPECT_EQ(resetHistory(), std::string(REQUEST) + "config output values=0/1\nset 1\n");
    EXPECT_EQ(stats["resets"], "1");
    EXPECT_FALSE(markerExists());
}

TEST_F(CdevUpdate, N32TargetLeavesTheFlagRaised) {
    const std::vector<uint8_t> n32 = randomBytes(1500, 2);
    const std::string n32hex = (dir / "n32.hex").string();
    writeHex(n32hex, FLASH, n32);
    startSim({"--n32", "--reset-line", resetValue()});
    RunResult r = runCdev({hex, port(), "115200", n32hex});
    stopSim();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(received(), pagesOf(n32));
    EXPECT_EQ(flagHistory(), std::string(REQUEST) + "config output values=1/1\nset 1\n");
    EXPECT_EQ(readFile(dir / "dev/gpiochip1.value2"), "1\n");
    EXPECT_TRUE(markerExists());
}

TEST_F(CdevUpdate, EachConnectCyclePulsesTheResetLine) {
    startSim({"--no-sync"});
    RunResult r = runCdev({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(resetHistory(), std::string(REQUEST) + "config output values=0/1\nset 1\nset 0\nset 1\n");
    EXPECT_EQ(flagHistory(), std::string(REQUEST) + "config output values=1/1\nset 0\n");
}

struct CdevRefusalCase {
    const char* why;
    const char* chip0;  // dev/gpiochip0's items, or nullptr: no such file
    const char* chip1;
    std::string out;
};

void PrintTo(const CdevRefusalCase& c, std::ostream* os) {
    *os << c.why;
}

class CdevLineNotAvailable : public CdevUpdate,
                             public testing::WithParamInterface<CdevRefusalCase> {};

TEST_P(CdevLineNotAvailable, RefusedBeforeAnyLineIsDrivenOrThePortOpened) {
    const CdevRefusalCase& c = GetParam();
    for (unsigned index : {0u, 1u}) {
        const char* items = index == 0 ? c.chip0 : c.chip1;
        if (items == nullptr)
            fs::remove(dir / "dev" / ("gpiochip" + std::to_string(index)));
        else
            ASSERT_TRUE(chip(index, items));
    }
    startSim({});
    RunResult r = runCdev({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 255);
    // A line may have been requested, as it was; none was driven.
    for (const auto& history : {resetHistory(), flagHistory()})
        EXPECT_TRUE(!history || *history == REQUEST) << *history;
    EXPECT_EQ(stats["syncs"], "0");
    EXPECT_EQ(stats["hangup"], "0") << "the port was opened";
}

constexpr const char* CHIP0 = CdevUpdate::CHIP0_ITEMS;
constexpr const char* CHIP1 = CdevUpdate::CHIP1_ITEMS;

INSTANTIATE_TEST_SUITE_P(
    Lines, CdevLineNotAvailable,
    testing::Values(
        CdevRefusalCase{"NoNamedLine", "label 209c000.gpio\nlines 32\n", CHIP1,
                        "GPIO line MCU_RESET is not available: no GPIO line has that name.\n"},
        CdevRefusalCase{"ResetHeldByAnotherConsumer",
                        "label 209c000.gpio\nlines 32\nname 8 MCU_RESET\nused 8\n", CHIP1,
                        "GPIO line MCU_RESET is not available: Device or resource busy.\n"},
        // An export left behind holds it: said at once.
        CdevRefusalCase{"ResetHeldByAnExport",
                        "label 209c000.gpio\nlines 32\nname 8 MCU_RESET\nused 8 sysfs\n", CHIP1,
                        "GPIO line MCU_RESET is not available: Device or resource busy, held by "
                        "sysfs.\n"},
        CdevRefusalCase{"FlagHeldByAnotherConsumer", CHIP0,
                        "label 20ac000.gpio\nlines 32\nused 2\n",
                        "GPIO line gpiochip1:2 is not available: Device or resource busy.\n"},
        CdevRefusalCase{"NoFlagChip", CHIP0, nullptr,
                        "GPIO line gpiochip1:2 is not available: no GPIO chip gpiochip1.\n"},
        CdevRefusalCase{"FlagChipTooSmall", CHIP0, "label 20ac000.gpio\nlines 2\n",
                        "GPIO line gpiochip1:2 is not available: GPIO chip gpiochip1 has 2 lines.\n"},
        CdevRefusalCase{"NoPermission", CHIP0, "label 20ac000.gpio\nlines 32\nfail request 13\n",
                        "GPIO line gpiochip1:2 is not available: Permission denied.\n"},
        CdevRefusalCase{"NameTwice", "label 209c000.gpio\nlines 32\nname 8 MCU_RESET\n",
                        "label 20ac000.gpio\nlines 32\nname 2 MCU_UPDATE\nname 3 MCU_RESET\n",
                        "GPIO line MCU_RESET is not available: more than one GPIO line has that "
                        "name.\n"},
        // The reset line's name on the flag's chip and offset: one line, not
        // one held by someone else.
        CdevRefusalCase{"FlagIsTheResetLine", "label 209c000.gpio\nlines 32\n",
                        "label 20ac000.gpio\nlines 32\nname 2 MCU_RESET\n",
                        "GPIO line gpiochip1:2 is not available: the same line as the reset "
                        "line.\n"}),
    [](const auto& info) { return std::string(info.param.why); });

// A line the character device gave but then would not drive (an input-only
// line, an expander that fails on its bus): said once, in the line's words,
// and the run fails, whatever it had reached.
struct DrivingCase {
    const char* why;
    unsigned chip;      // the chip that fails: 0 (reset) or 1 (flag)
    const char* fails;  // added to its items
    bool n32;           // the board answers as the N32 target
    std::string out;    // after the connection (or the whole output, when not connected)
    bool connected;     // the board answered
    const char* reset;  // what the reset line recorded after the request
    const char* flag;   // what the flag recorded after the request
};

void PrintTo(const DrivingCase& c, std::ostream* os) {
    *os << c.why;
}

class CdevLineRefusesToDrive : public CdevUpdate, public testing::WithParamInterface<DrivingCase> {};

TEST_P(CdevLineRefusesToDrive, IsReportedOnceAndTheRunFails) {
    const DrivingCase& c = GetParam();
    ASSERT_TRUE(chip(c.chip, std::string(c.chip == 0 ? CHIP0_ITEMS : CHIP1_ITEMS) + c.fails));
    const std::string n32hex = (dir / "n32.hex").string();
    writeHex(n32hex, FLASH, image);
    std::vector<std::string> simArgs = {"--reset-line", resetValue()};
    if (c.n32)
        simArgs.push_back("--n32");
    startSim(simArgs);
    std::vector<std::string> args = {hex, port(), "115200"};
    if (c.n32)
        args.push_back(n32hex);
    RunResult r = runCdev(args);
    stopSim();
    const std::string announced = c.n32 ? "nationsFileName: " + n32hex + "\n" : "";
    if (c.connected) {
        EXPECT_EQ(r.out, announced + connectedOutput(port()) + transferOutput() + c.out);
        EXPECT_EQ(received(), pagesOf(image));
    } else {
        const std::string opened = "Serial port " + port() + " open.\nstm32 reset\n";
        EXPECT_EQ(r.out, announced + (c.chip == 0 ? opened : "") + c.out);
        EXPECT_EQ(stats["syncs"], "0");
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(resetHistory(), std::string(REQUEST) + c.reset);
    EXPECT_EQ(flagHistory(), std::string(REQUEST) + c.flag);
    EXPECT_FALSE(markerExists());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CdevLineRefusesToDrive,
    testing::Values(
        // The flag never raised: no port opened, nothing driven.
        DrivingCase{"FlagRaise", 1, "fail config 5\n", false,
                    "GPIO line gpiochip1:2 is not available: Input/output error.\n", false, "",
                    ""},
        // The image is on the board, but the flag is not where the board
        // must find it.
        DrivingCase{"FlagLowered", 1, "fail values 19\n", false,
                    "GPIO line gpiochip1:2 is not available: No such device.\n", true,
                    "config output values=0/1\nset 1\n", "config output values=1/1\n"},
        DrivingCase{"FlagKeptForTheN32", 1, "fail values 19\n", true,
                    "GPIO line gpiochip1:2 is not available: No such device.\n", true,
                    "config output values=0/1\nset 1\n", "config output values=1/1\n"},
        // No reset, no sync byte; the flag lowered as when the board is silent.
        DrivingCase{"ResetPulled", 0, "fail config 5\n", false,
                    "GPIO line MCU_RESET is not available: Input/output error.\n", false, "",
                    "config output values=1/1\nset 0\n"},
        DrivingCase{"ResetReleased", 0, "fail values 19\n", false,
                    "GPIO line MCU_RESET is not available: No such device.\n", false,
                    "config output values=0/1\n", "config output values=1/1\nset 0\n"}),
    [](const auto& info) { return std::string(info.param.why); });

}  // namespace

namespace {

struct CommandLine {
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const CommandLine& c, std::ostream* os) {
    *os << c.name;
}

std::string dump(const std::string& file, const std::string& n32, const std::string& port,
                 const std::string& baud) {
    return "Options:\n\tfile name:" + file + "\n\tfile name:" + n32 + "\n\tserial port:" + port +
           "\n\tbaud rate:" + baud + "\n\tin verbose mode\n";
}

// Every case ends on an unknown option, so the run stops after parsing; the
// verbose dump shows what was parsed.
class Arguments : public EndToEnd, public testing::WithParamInterface<CommandLine> {};

TEST_P(Arguments, AreParsedAsTheDumpShows) {
    RunResult r = runKorrin(GetParam().args);
    EXPECT_EQ(r.out, GetParam().out + USAGE);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Options, Arguments,
    testing::Values(
        CommandLine{"LoneUnknown", {"-x"}, "Unknown option: -x\n"},
        CommandLine{"LoneMinus", {"a", "-"}, "Unknown option: -\n"},
        CommandLine{"UnknownBeforeVerboseStopsTheWalk", {"-q", "-verbose"}, "Unknown option: -q\n"},
        CommandLine{"VerboseWithSuffix", {"-verbose2"}, "Unknown option: -verbose2\n"},
        CommandLine{"DoubleMinus", {"--verbose"}, "Unknown option: --verbose\n"},
        CommandLine{"Defaults",
                    {"-verbose", "-q"},
                    "Unknown option: -q\n" + dump("(none)", "(none)", "/dev/ttyS8", "57600")},
        CommandLine{"PositionsIgnoreVerbose",
                    {"a.hex", "-verbose", "/dev/ttyX", "115200", "-q"},
                    "Unknown option: -q\n" + dump("a.hex", "(none)", "/dev/ttyX", "115200")},
        CommandLine{
            "FourthIsAnnouncedAtOnce",
            {"a", "b", "9600", "n.hex", "five", "six", "-verbose", "-q"},
            "nationsFileName: n.hex\nUnknown option: -q\n" + dump("a", "n.hex", "b", "9600")},
        CommandLine{"LettersKeepTheRate",
                    {"a", "b", "fast", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("a", "(none)", "b", "57600")},
        CommandLine{"DigitsThenLetters",
                    {"a", "b", "12abc", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("a", "(none)", "b", "12")},
        CommandLine{"SpaceThenSign",
                    {"a", "b", " -5", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("a", "(none)", "b", "-5")},
        CommandLine{"PlusSign",
                    {"a", "b", "+4800", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("a", "(none)", "b", "4800")},
        CommandLine{"LargestRate",
                    {"a", "b", "2147483647", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("a", "(none)", "b", "2147483647")},
        CommandLine{"SmallestRate",
                    {"a", "b", " -2147483648", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("a", "(none)", "b", "-2147483648")},
        CommandLine{"BeyondThirtyTwoBits",
                    {"a", "b", "2147483648", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("a", "(none)", "b", "57600")},
        CommandLine{"FarBeyond",
                    {"a", "b", "99999999999999999999999", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("a", "(none)", "b", "57600")},
        CommandLine{"EmptyArgumentIsPositional",
                    {"", "b", "-verbose", "-q"},
                    "Unknown option: -q\n" + dump("", "(none)", "b", "57600")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
