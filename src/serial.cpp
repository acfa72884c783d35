#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#ifndef KORRIN_READ_TIMEOUT_MS
#define KORRIN_READ_TIMEOUT_MS 5000
#endif

constexpr int READ_TIMEOUT_MS = KORRIN_READ_TIMEOUT_MS;  // silence that ends a read
constexpr cc_t READ_VTIME_DECISECONDS = 50;  // driver-level read limit, a backstop to poll()

namespace {
struct Speed {
    int64_t rate;
    speed_t code;
};
}  // namespace

// Every rate the Linux terminal driver defines, B0 (hang up) excepted.
static constexpr Speed SPEEDS[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

static bool lookupSpeed(int64_t rate, speed_t* code) {
    for (const Speed& s : SPEEDS) {
        if (s.rate == rate) {
            *code = s.code;
            return true;
        }
    }
    return false;
}

bool serialRateSupported(int64_t rate) {
    speed_t code;
    return lookupSpeed(rate, &code);
}

int serialConfigure(termios* tio, uint32_t baud, int dataBits, char parity, int stopBits) {
    speed_t speed;
    if (!lookupSpeed(baud, &speed))
        return -1;
    cfmakeraw(tio);
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = READ_VTIME_DECISECONDS;
    if (cfsetispeed(tio, speed) != 0 || cfsetospeed(tio, speed) != 0)
        return -1;
    tio->c_cflag &= ~(CSIZE | CRTSCTS);
    tio->c_iflag &= ~(IXON | ICRNL);
    tio->c_cflag |= CLOCAL | CREAD;
    tio->c_oflag &= ~OPOST;
    switch (dataBits) {
        case 5: tio->c_cflag |= CS5; break;
        case 6: tio->c_cflag |= CS6; break;
        case 7: tio->c_cflag |= CS7; break;
        default: tio->c_cflag |= CS8; break;
    }
    tio->c_cflag |= PARENB;
    if (parity == 'E' || parity == 'e')
        tio->c_cflag &= ~PARODD;
    else if (parity == 'O' || parity == 'o')
        tio->c_cflag |= PARODD;
    else
        tio->c_cflag &= ~PARENB;
    if (stopBits == 2)
        tio->c_cflag |= CSTOPB;
    else
        tio->c_cflag &= ~CSTOPB;
    tio->c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    return 0;
}

int serialOpen(const char* path, uint32_t baud, int dataBits, char parity, int stopBits) {
    int fd;
    // Without O_NONBLOCK, open() waits for carrier on a port whose CLOCAL an
    // earlier user cleared; blocking is restored below, once CLOCAL is set.
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    termios tio{};
    // A path that is not a terminal, or a port the driver will not set up,
    // would carry the image at the wrong speed or format: refuse it.
    if (fd == 0 || tcgetattr(fd, &tio) != 0 ||
        serialConfigure(&tio, baud, dataBits, parity, stopBits) != 0 ||
        tcsetattr(fd, TCSANOW, &tio) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int serialFlush(int fd) {
    return tcflush(fd, TCIOFLUSH);
}

int serialDiscardInput(int fd) {
    return tcflush(fd, TCIFLUSH);
}

int serialDrain(int fd) {
    int r;
    do {
        r = tcdrain(fd);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

int serialClose(int fd) {
    serialFlush(fd);
    close(fd);
    return 0;
}

int serialWrite(int fd, const uint8_t* bytes, int count) {
    int done = 0;
    while (done < count) {
        ssize_t n = write(fd, bytes + done, static_cast<size_t>(count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0) {
            // A terminal that takes nothing and reports no error would spin here for ever.
            errno = EIO;
            return -1;
        }
        done += static_cast<int>(n);
    }
    return count < 0 ? -1 : count;
}

static int64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int serialRead(int fd, uint8_t* buffer, int count) {
    int received = 0;
    while (received < count) {
        // The limit bounds the silence between two pieces, not the whole read.
        const int64_t deadline = nowMs() + READ_TIMEOUT_MS;
        pollfd p{fd, POLLIN, 0};
        int r;
        for (;;) {
            const int64_t left = deadline - nowMs();
            r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
            if (r >= 0 || errno != EINTR)
                break;
        }
        if (r < 0)
            return SERIAL_ERROR;
        if (r == 0)
            return SERIAL_TIMEOUT;
        if ((p.revents & POLLIN) == 0)
            return SERIAL_ERROR;  // hung up or invalid, with nothing to read
        ssize_t n;
        do {
            n = read(fd, buffer + received, static_cast<size_t>(count - received));
        } while (n < 0 && errno == EINTR);
        // Readable but no bytes: the line hung up or the adapter went away.
        if (n <= 0)
            return SERIAL_ERROR;
        received += static_cast<int>(n);
    }
    return SERIAL_OK;
}
