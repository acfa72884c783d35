#include "serial.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "pty.h"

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
    // Start from a cooked terminal so every flag the port needs cleared is set.
    t.c_iflag = IXON | ICRNL | INLCR | ISTRIP;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cflag = CRTSCTS | CS7 | PARODD | CSTOPB;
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
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN), 0u);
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

TEST(SerialOpen, RefusesWhatIsNotATerminal) {
    EXPECT_EQ(serialOpen("/nonexistent/ttyS8", 57600, 8, 'E', 1), -1);
    char dir[] = "/tmp/korrin-serial-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/plain";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    errno = 0;
    EXPECT_EQ(serialOpen(file.c_str(), 57600, 8, 'E', 1), -1);
    EXPECT_EQ(errno, ENOTTY);
    unlink(file.c_str());
    rmdir(dir);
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
    Pty pty;
    int fd = -1;
};

TEST_F(SerialPort, WritesTheWholeFrame) {
    std::vector<uint8_t> frame(1030);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(serialWrite(fd, frame.data(), 1030), 1030);
    std::vector<uint8_t> got;
    uint8_t buf[512];
    while (got.size() < frame.size()) {
        ssize_t n = read(pty.master, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, frame);
    EXPECT_EQ(serialWrite(fd, frame.data(), 0), 0);
}

TEST_F(SerialPort, WriteFailureKeepsErrno) {
    const uint8_t b = 0x43;
    errno = 0;
    EXPECT_EQ(serialWrite(-1, &b, 1), -1);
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

}  // namespace
