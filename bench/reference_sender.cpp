// korrin-reference-sender: the least a sender of the loader's protocol does,
// as a yardstick for korrin's transfer: sync, then for each page write its
// frame and read one answer byte (resending on a refusal), then EOT and its
// answer. No GPIO, no progress lines, no time-outs beyond a stuck board's.
// Prints the seconds from the first frame to the answer to EOT.
//
// usage: korrin-reference-sender IMAGE.bin PORT RATE
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "protocol.h"

constexpr int STUCK_MS = 10000;  // a board this quiet is not coming back

static bool writeAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

static int readByte(int fd) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, STUCK_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        uint8_t b;
        const ssize_t n = read(fd, &b, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1 ? b : -1;
    }
}

static speed_t speedOf(long rate) {
    switch (rate) {
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        default: return B57600;
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: korrin-reference-sender IMAGE.bin PORT RATE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const int fd = open(argv[2], O_RDWR | O_NOCTTY);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    cfmakeraw(&t);
    t.c_cflag |= PARENB | CLOCAL | CREAD;
    cfsetspeed(&t, speedOf(std::atol(argv[3])));
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);
    if (!writeAll(fd, &SYNC, 1) || readByte(fd) != ACK)
        return 1;

    const auto start = std::chrono::steady_clock::now();
    std::array<uint8_t, FRAME_SIZE> frame{};
    uint8_t seq = 0;
    for (size_t at = 0; at < image.size(); at += PAGE_SIZE, ++seq) {
        const size_t length = std::min(PAGE_SIZE, image.size() - at);
        frame[0] = SOH;
        frame[1] = seq;
        frame[2] = static_cast<uint8_t>(length & 0xFF);
        frame[3] = static_cast<uint8_t>(length >> 8);
        std::fill(frame.begin() + 4, frame.begin() + 4 + PAGE_SIZE, 0xFF);
        std::copy_n(image.begin() + static_cast<long>(at), length, frame.begin() + 4);
        const uint16_t crc = crc16Xmodem(frame.data() + 4, PAGE_SIZE);
        frame[4 + PAGE_SIZE] = static_cast<uint8_t>(crc & 0xFF);
        frame[5 + PAGE_SIZE] = static_cast<uint8_t>(crc >> 8);
        int answer;
        do {
            if (!writeAll(fd, frame.data(), frame.size()))
                return 1;
        } while ((answer = readByte(fd)) == NAK);
        if (answer != ACK)
            return 1;
    }
    if (!writeAll(fd, &EOT, 1) || readByte(fd) != ACK)
        return 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    std::printf("%.6f\n", seconds);
    return 0;
}
