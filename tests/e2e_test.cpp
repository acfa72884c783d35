#include "e2e.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t FLASH = 0x08000000;

const std::string USAGE =
    "Syntax:  korrin [Options] <file> <comport> <baudrate>\n\n"
    "Example: korrin test.hex /dev/ttyS0 115200\n\n"
    "Options: -verbose          for more information\n";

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
    void expectUntouched() {
        EXPECT_EQ(gpio(226, "value"), "<absent>");
        EXPECT_EQ(gpio(136, "value"), "<absent>");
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
    EXPECT_EQ(gpio(226, "value"), "0\n");
    EXPECT_EQ(gpio(226, "direction"), "out\n");
    EXPECT_EQ(gpio(136, "value"), "1\n");
    EXPECT_EQ(gpio(136, "direction"), "out\n");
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
    EXPECT_EQ(gpio(136, "value"), "<absent>") << "no reset without a port";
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

class ImageFailure : public Update, public testing::WithParamInterface<LoadFailure> {};

TEST_P(ImageFailure, NothingIsSentAndTheFlagShowsTheBranch) {
    const LoadFailure& c = GetParam();
    const std::string file = (dir / "image.hex").string();
    if (c.content != nullptr) {
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(c.content, f);
        fclose(f);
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
        if (c.giveName)
            args[0] = file;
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

// A record with a wrong checksum on line 3, after a good one on line 2.
const char* const BAD_CHECKSUM =
    ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n:"
    "10001000000102030405060708090A0B0C0D0E0F69\n"
    ":00000001FF\n";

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
        LoadFailure{"N32NoData", true, "", true, "Can not read file %s: no data.\n", "1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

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
        TransferFailure{"HungUp", {"--hangup-after", "1"}, GIVE_UP_1, "none", "1", 1},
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
    // One byte every 1024 addresses: a 260 KB file that needs 20000 pages
    // (20 MB), run with 16 MB of address space.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> runs;
    for (uint32_t i = 0; i < 20000; ++i)
        runs.push_back({FLASH + i * 1024, {static_cast<uint8_t>(i)}});
    writeHexRuns(hex, runs);
    startSim({});
    std::vector<std::string> command =
        programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hex, port(), "115200"});
    command.insert(command.begin(), {"prlimit", "--as=16000000"});
    RunResult r = runProgram(command, dir, 60);
    stopSim();
    EXPECT_EQ(r.out, connectedOutput(port()) + "Out of memory.\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), "0\n");
    EXPECT_EQ(stats["frames"], "0");
}

// Records every value written to a sysfs file that is a FIFO, so the order
// of the levels can be checked, not only the last one.
class LevelRecorder {
   public:
    explicit LevelRecorder(fs::path fifo) : path(std::move(fifo)) {
        ok = mkfifo(path.c_str(), 0644) == 0;
        if (ok)
            reader = std::thread([this] { loop(); });
    }
    ~LevelRecorder() {
        stop();
    }
    std::string stop() {
        if (reader.joinable()) {
            done = true;
            // Wake a reader blocked in open() with a writer of our own.
            for (int i = 0; i < 100 && reader.joinable(); ++i) {
                int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    close(fd);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            reader.join();
        }
        return levels;
    }
    bool ok = false;

   private:
    void loop() {
        while (!done) {
            int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0)
                return;
            char buf[64];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                levels.append(buf, static_cast<size_t>(n));
            close(fd);
        }
    }
    fs::path path;
    std::thread reader;
    std::atomic<bool> done{false};
    std::string levels;
};

TEST_F(Update, EachConnectCyclePulsesTheResetLine) {
    LevelRecorder reset(dir / "sys/class/gpio/gpio136/value");
    LevelRecorder flag(dir / "sys/class/gpio/gpio226/value");
    ASSERT_TRUE(reset.ok && flag.ok);
    startSim({"--no-sync"});
    RunResult r = runKorrin({hex, port(), "115200"});
    stopSim();
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(reset.stop(), "0\n1\n0\n1\n");
    EXPECT_EQ(flag.stop(), "1\n0\n");
}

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
    EXPECT_EQ(gpio(226, "value"), "<absent>");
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
