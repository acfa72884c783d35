#include "serial.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"
#include "support.h"

namespace {

struct FormatCase {
    uint32_t baud;
    int dataBits;
    char parity;
    int stopBits;
    speed_t speed;
    tcflag_t size;
    bool parityOn;
    bool odd;
    bool twoStops;
};

class SerialFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(SerialFormat, SetsTheRequestedLine) {
    const FormatCase& c = GetParam();
    termios t{};
    // Start from a terminal an earlier user left cooked, with flow control
    // and mark/space parity, so every flag the port needs cleared is set.
    t.c_iflag = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | IGNPAR | INPCK |
                BRKINT | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN;
    t.c_cflag = CRTSCTS | CS7 | PARODD | CSTOPB | CMSPAR | PARENB;
    ASSERT_EQ(serialConfigure(&t, c.baud, c.dataBits, c.parity, c.stopBits), 0);
    EXPECT_EQ(cfgetispeed(&t), c.speed);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, c.size);
    EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parityOn);
    if (c.parityOn) {
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
    }
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CMSPAR), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | IGNPAR |
                           BRKINT | IMAXBEL),
              0u);
    // Parity is checked on input whenever it is sent.
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parityOn);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 50);
}

INSTANTIATE_TEST_SUITE_P(Formats, SerialFormat,
                         testing::Values(
                             // The board's line: 8E1.
                             FormatCase{57600, 8, 'E', 1, B57600, CS8, true, false, false},
                             FormatCase{115200, 8, 'e', 1, B115200, CS8, true, false, false},
                             // Rates a short table would have turned into 19200.
                             FormatCase{230400, 8, 'E', 1, B230400, CS8, true, false, false},
                             FormatCase{2400, 8, 'E', 1, B2400, CS8, true, false, false},
                             FormatCase{921600, 8, 'E', 1, B921600, CS8, true, false, false},
                             FormatCase{4000000, 8, 'E', 1, B4000000, CS8, true, false, false},
                             FormatCase{50, 8, 'E', 1, B50, CS8, true, false, false},
                             // Character sizes; anything unknown is 8 bits.
                             FormatCase{9600, 5, 'E', 1, B9600, CS5, true, false, false},
                             FormatCase{9600, 6, 'E', 1, B9600, CS6, true, false, false},
                             FormatCase{9600, 7, 'E', 1, B9600, CS7, true, false, false},
                             FormatCase{9600, 9, 'E', 1, B9600, CS8, true, false, false},
                             FormatCase{9600, 0, 'E', 1, B9600, CS8, true, false, false},
                             // Parity and stop bits.
                             FormatCase{19200, 8, 'O', 2, B19200, CS8, true, true, true},
                             FormatCase{19200, 8, 'o', 1, B19200, CS8, true, true, false},
                             FormatCase{19200, 8, 'N', 1, B19200, CS8, false, false, false},
                             FormatCase{19200, 8, 'E', 0, B19200, CS8, true, false, false},
                             FormatCase{19200, 8, 'E', 3, B19200, CS8, true, false, false}));

TEST(SerialRates, OnlyDefinedSpeedsAreSupported) {
    for (int64_t rate : {50, 300, 1200, 9600, 57600, 115200, 460800, 1000000, 4000000})
        EXPECT_TRUE(serialRateSupported(rate)) << rate;
    for (int64_t rate : {int64_t{0}, int64_t{-57600}, int64_t{1}, int64_t{12345}, int64_t{57601},
                         int64_t{256000}, int64_t{4000001}, int64_t{1} << 33})
        EXPECT_FALSE(serialRateSupported(rate)) << rate;
    termios t{};
    EXPECT_EQ(serialConfigure(&t, 12345, 8, 'E', 1), -1);
    EXPECT_EQ(serialConfigure(&t, 0, 8, 'E', 1), -1);
}

// What a driver may hand back after the 8E1 setting was asked for.
struct HeldCase {
    const char* name;
    void (*change)(termios*);
    bool heldOnUart;
    bool heldOnPty;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialHeld : public testing::TestWithParam<HeldCase> {};

TEST_P(SerialHeld, OnlyAPtyMayDropParity) {
    termios want{};
    ASSERT_EQ(serialConfigure(&want, 115200, 8, 'E', 1), 0);
    termios got = want;
    GetParam().change(&got);
    EXPECT_EQ(serialSettingsHeld(&want, &got, false), GetParam().heldOnUart);
    EXPECT_EQ(serialSettingsHeld(&want, &got, true), GetParam().heldOnPty);
}

INSTANTIATE_TEST_SUITE_P(
    ReadBack, SerialHeld,
    testing::Values(
        HeldCase{"AllKept", [](termios*) {}, true, true},
        HeldCase{"ParityDropped", [](termios* t) { t->c_cflag &= ~PARENB; }, false, true},
        HeldCase{"SpaceParity", [](termios* t) { t->c_cflag |= CMSPAR; }, false, false},
        HeldCase{"OddParity", [](termios* t) { t->c_cflag |= PARODD; }, false, false},
        HeldCase{"ParityNotChecked", [](termios* t) { t->c_iflag &= ~INPCK; }, false, false},
        HeldCase{"SevenBits", [](termios* t) { t->c_cflag = (t->c_cflag & ~CSIZE) | CS7; }, false,
                 false},
        HeldCase{"TwoStopBits", [](termios* t) { t->c_cflag |= CSTOPB; }, false, false},
        HeldCase{"HardwareFlow", [](termios* t) { t->c_cflag |= CRTSCTS; }, false, false},
        HeldCase{"SoftwareFlow", [](termios* t) { t->c_iflag |= IXOFF; }, false, false},
        HeldCase{"AnyByteRestarts", [](termios* t) { t->c_iflag |= IXANY; }, false, false},
        HeldCase{"ModemLines", [](termios* t) { t->c_cflag &= ~CLOCAL; }, false, false},
        HeldCase{"Echo", [](termios* t) { t->c_lflag |= ECHO; }, false, false},
        HeldCase{"OutputProcessed", [](termios* t) { t->c_oflag |= OPOST; }, false, false},
        HeldCase{"OtherSpeed", [](termios* t) { cfsetospeed(t, B57600); }, false, false},
        HeldCase{"OtherInputSpeed", [](termios* t) { cfsetispeed(t, B57600); }, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialLine, TimeOfCharactersOnTheLine) {
    EXPECT_EQ(serialLineTimeUs(921600, 11, 1030), 12294);  // 12293.8 rounded up
    EXPECT_EQ(serialLineTimeUs(1200, 11, 1030), 9441667);
    EXPECT_EQ(serialLineTimeUs(115200, 11, 1), 96);
    EXPECT_EQ(serialLineTimeUs(57600, 11, 0), 0);
    EXPECT_EQ(serialLineTimeUs(0, 11, 1030), 0);
}

TEST(SerialOpen, RefusesWhatIsNotATerminal) {
    EXPECT_EQ(serialOpen("/nonexistent/ttyS8", 57600, 8, 'E', 1), -1);
    const ScratchDir dir("korrin-serial");
    ASSERT_FALSE(dir.path().empty()) << std::strerror(errno);
    const std::string file = dir.path() / "plain";
    ASSERT_TRUE(writeFile(file, ""));
    errno = 0;
    EXPECT_EQ(serialOpen(file.c_str(), 57600, 8, 'E', 1), -1);
    EXPECT_EQ(errno, ENOTTY);
}

// A port opened on the slave side of a fresh pseudo-terminal.
class SerialPort : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(openPty(&pty));
        fd = serialOpen(pty.slavePath.c_str(), 115200, 8, 'E', 1);
        ASSERT_GT(fd, 0);
    }
    void TearDown() override {
        if (fd > 0)
            close(fd);
        closePty(&pty);
    }
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Writes writes times size bytes at baud from another thread until a write
    // fails; returns its errno and how long it took, or 0 when all went through. A write still
    // blocked after the guard time would hang korrin: the other side is
    // closed to free it, and the test fails instead of hanging the suite.
    int writeGuarded(int writes, int size, uint32_t baud, int64_t* failedAfterUs) {
        auto writer = std::async(std::launch::async, [=, this] {
            const std::vector<uint8_t> bytes(static_cast<size_t>(size), 0x5A);
            for (int i = 0; i < writes; ++i) {
                const int64_t start = serialNowUs();
                if (serialWrite(fd, bytes.data(), size, baud) != size) {
                    const int error = errno;
                    *failedAfterUs = serialNowUs() - start;
                    return error;
                }
            }
            return 0;
        });
        const auto guard = std::chrono::milliseconds(KORRIN_TEST_READ_TIMEOUT_MS * 10 + 2000);
        if (writer.wait_for(guard) == std::future_status::timeout) {
            closePty(&pty);
            writer.wait();
            ADD_FAILURE() << "a write was still blocked after " << guard.count() << " ms";
        }
        return writer.get();
    }
    Pty pty;
    int fd = -1;
};

TEST_F(SerialPort, IsKnownForAPseudoTerminal) {
    EXPECT_TRUE(serialIsPseudoTerminal(fd));
    const int null = open("/dev/null", O_RDWR);
    ASSERT_GE(null, 0);
    EXPECT_FALSE(serialIsPseudoTerminal(null));
    close(null);
    EXPECT_FALSE(serialIsPseudoTerminal(-1));
}

TEST_F(SerialPort, IsHeldByOneOpenerAtATime) {
    int exclusive = 0;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "openers that take no lock are kept out too";
    EXPECT_EQ(serialOpen(pty.slavePath.c_str(), 115200, 8, 'E', 1), SERIAL_BUSY);
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the opener that was turned away cleared the holder's flag";
    EXPECT_EQ(serialClose(fd), 0);
    fd = -1;
    // The pty outlives the close: the exclusive flag must not.
    const int other = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    close(other);
    fd = serialOpen(pty.slavePath.c_str(), 115200, 8, 'E', 1);
    EXPECT_GT(fd, 0);
}

TEST_F(SerialPort, AnswerWaitStartsWhenTheBytesHaveLeft) {
    // The bytes just written stay on the line for longer than the silence
    // limit: an answer after the limit but before their end plus the limit
    // is still in time.
    constexpr int64_t limitUs = KORRIN_TEST_READ_TIMEOUT_MS * 1000;
    std::thread board([this] {
        std::this_thread::sleep_for(std::chrono::microseconds(limitUs * 2));
        send({0x06});
    });
    uint8_t b = 0;
    EXPECT_EQ(serialRead(fd, &b, 1), SERIAL_TIMEOUT);
    EXPECT_EQ(serialRead(fd, &b, 1, serialNowUs() + limitUs * 3), SERIAL_OK);
    EXPECT_EQ(b, 0x06);
    board.join();
}

TEST_F(SerialPort, WritesTheWholeFrame) {
    std::vector<uint8_t> frame(1030);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(serialWrite(fd, frame.data(), 1030, 115200), 1030);
    std::vector<uint8_t> got;
    uint8_t buf[512];
    while (got.size() < frame.size()) {
        ssize_t n = read(pty.master, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, frame);
    EXPECT_EQ(serialWrite(fd, frame.data(), 0, 115200), 0);
}

TEST_F(SerialPort, AStuckPortFailsTheWriteInsteadOfBlocking) {
    // Nobody reads the other side: its queue fills after a few frames, as an
    // adapter's does when it stops completing transfers but stays plugged in.
    int64_t failedAfterUs = 0;
    EXPECT_EQ(writeGuarded(64, 1030, 115200, &failedAfterUs), ETIMEDOUT);
    // The port had at least the read time-out to take a byte.
    EXPECT_GE(failedAfterUs, KORRIN_TEST_READ_TIMEOUT_MS * 1000);
}

TEST_F(SerialPort, ASlowPortIsNoStuckPort) {
    // The other side takes what is queued every 50 ms, well within the read
    // time-out, while one long write needs more than its line time plus the
    // time-out to get through: only a write that makes no progress may fail.
    std::atomic<bool> done{false};
    std::thread board([this, &done] {
        std::vector<uint8_t> buf(65536);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (read(pty.master, buf.data(), buf.size()) < 0 && errno != EINTR)
                return;
        }
    });
    constexpr int SIZE = 150 * 1030;
    constexpr uint32_t BAUD = 4000000;
    int64_t failedAfterUs = 0;
    const int64_t start = serialNowUs();
    EXPECT_EQ(writeGuarded(1, SIZE, BAUD, &failedAfterUs), 0);
    // What a write may wait in all when its limit does not restart on
    // progress: the line time of the longest character (12 bits), plus the time-out.
    const int64_t wholeWriteLimitUs =
        serialLineTimeUs(BAUD, 12, SIZE) + KORRIN_TEST_READ_TIMEOUT_MS * 1000;
    EXPECT_GT(serialNowUs() - start, wholeWriteLimitUs)
        << "the other side never held the writer up";
    done = true;
    board.join();
}

TEST_F(SerialPort, WriteFailureKeepsErrno) {
    const uint8_t b = 0x43;
    errno = 0;
    EXPECT_EQ(serialWrite(-1, &b, 1, 115200), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SerialPort, ReadsExactlyWhatWasAsked) {
    uint8_t buf[4] = {};
    EXPECT_EQ(serialRead(fd, buf, 0), SERIAL_OK);
    send({1, 2, 3, 4, 5});
    ASSERT_EQ(serialRead(fd, buf, 4), SERIAL_OK);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    ASSERT_EQ(serialRead(fd, buf, 1), SERIAL_OK);
    EXPECT_EQ(buf[0], 5);
}

TEST_F(SerialPort, SilenceIsATimeOutWithTheFirstBytesKept) {
    uint8_t buf[4] = {};
    EXPECT_EQ(serialRead(fd, buf, 1), SERIAL_TIMEOUT);
    send({9});
    EXPECT_EQ(serialRead(fd, buf, 4), SERIAL_TIMEOUT);
    EXPECT_EQ(buf[0], 9);
}

TEST_F(SerialPort, HangUpEndsTheReadAtOnceAsAnError) {
    closePty(&pty);
    uint8_t b = 0;
    EXPECT_EQ(serialRead(fd, &b, 1), SERIAL_ERROR);
}

TEST_F(SerialPort, DiscardDropsOnlyWhatIsAlreadyQueued) {
    send({0x15, 0x15});
    // Let the bytes cross the pty before discarding them.
    uint8_t b = 0;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(serialDiscardInput(fd), 0);
    send({0x06});
    ASSERT_EQ(serialRead(fd, &b, 1), SERIAL_OK);
    EXPECT_EQ(b, 0x06);
    send({0x15});
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(serialFlush(fd), 0);
    EXPECT_EQ(serialRead(fd, &b, 1), SERIAL_TIMEOUT);
}

// A port that an earlier user left cooked, with flow control and mark/space
// parity: the pty keeps those flags between opens, as a UART does.
TEST(SerialOpen, ClearsWhatAnEarlierUserLeft) {
    Pty pty;
    ASSERT_TRUE(openPty(&pty));
    const int first = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(first, 0);
    termios dirty{};
    ASSERT_EQ(tcgetattr(first, &dirty), 0);
    dirty.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP | PARMRK | IMAXBEL;
    dirty.c_oflag |= OPOST | ONLCR;
    dirty.c_lflag |= ICANON | ECHO | ECHONL | ISIG | IEXTEN;
    dirty.c_cflag |= CMSPAR | PARODD | CSTOPB | CRTSCTS;
    dirty.c_cflag &= ~CLOCAL;
    cfsetspeed(&dirty, B9600);
    ASSERT_EQ(tcsetattr(first, TCSANOW, &dirty), 0);
    close(first);

    const int fd = serialOpen(pty.slavePath.c_str(), 115200, 8, 'E', 1);
    ASSERT_GT(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_cflag & (CMSPAR | PARODD | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CSIZE | CLOCAL | CREAD), tcflag_t{CS8 | CLOCAL | CREAD});
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP | PARMRK | IMAXBEL), 0u);
    EXPECT_NE(t.c_iflag & INPCK, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(cfgetospeed(&t), B115200);
    EXPECT_EQ(cfgetispeed(&t), B115200);
    serialClose(fd);
    closePty(&pty);
}

}  // namespace
