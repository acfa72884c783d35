#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "stop.h"

#ifndef KORRIN_READ_TIMEOUT_MS
#define KORRIN_READ_TIMEOUT_MS 5000
#endif

constexpr int READ_TIMEOUT_MS = KORRIN_READ_TIMEOUT_MS;  // silence that ends a read
// Non-zero so that a non-blocking read with nothing queued fails with EAGAIN:
// a read that returns 0 then always means the line hung up.
constexpr cc_t READ_VTIME_DECISECONDS = 50;
// Bits of the longest character a port can be set to (start, 8 data, parity,
// 2 stop), so the write deadline holds whatever format the port was opened with.
constexpr int LONGEST_CHAR_BITS = 12;
constexpr int64_t US_PER_S = 1000000;
constexpr int64_t US_PER_MS = 1000;

// Device majors of pseudo-terminal slaves: the Unix98 ones, and the old BSD ones.
constexpr unsigned PTY_SLAVE_MAJOR_FIRST = 136;
constexpr unsigned PTY_SLAVE_MAJOR_LAST = 143;
constexpr unsigned BSD_PTY_SLAVE_MAJOR = 3;

// Input flags that would strip, translate, mark or swallow bytes, or stop the
// output on a byte that is only data to the loader (XOFF, or any with IXANY).
constexpr tcflag_t INPUT_CLEARED = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                   IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY | IMAXBEL;
// Line-discipline flags that would echo, edit or signal.
constexpr tcflag_t LOCAL_CLEARED =
    ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN | ECHOCTL | ECHOKE;
// Character format and modem control. CMSPAR turns even parity into space
// parity on a UART and cfmakeraw() leaves it; CRTSCTS stalls on a loader
// that never raises CTS.
constexpr tcflag_t CONTROL_CLEARED = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
// What the read-back must show as set or cleared.
constexpr tcflag_t CONTROL_CHECKED = CONTROL_CLEARED | CLOCAL | CREAD;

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
    tio->c_iflag &= ~INPUT_CLEARED;
    tio->c_oflag &= ~OPOST;
    tio->c_lflag &= ~LOCAL_CLEARED;
    tio->c_cflag &= ~CONTROL_CLEARED;
    tio->c_cflag |= CLOCAL | CREAD;
    tio->c_cc[VMIN] = 0;
    tio->c_cc[VTIME] = READ_VTIME_DECISECONDS;
    if (cfsetispeed(tio, speed) != 0 || cfsetospeed(tio, speed) != 0)
        return -1;
    switch (dataBits) {
        case 5: tio->c_cflag |= CS5; break;
        case 6: tio->c_cflag |= CS6; break;
        case 7: tio->c_cflag |= CS7; break;
        default: tio->c_cflag |= CS8; break;
    }
    // A byte that arrives with a parity error is read as 0, which no answer
    // of the loader is, rather than passed on as if it were good.
    if (parity == 'E' || parity == 'e')
        tio->c_cflag |= PARENB;
    else if (parity == 'O' || parity == 'o')
        tio->c_cflag |= PARENB | PARODD;
    if (tio->c_cflag & PARENB)
        tio->c_iflag |= INPCK;
    if (stopBits == 2)
        tio->c_cflag |= CSTOPB;
    return 0;
}

bool serialSettingsHeld(const termios* want, const termios* got, bool pseudoTerminal) {
    // A pty has no wire and clears PARENB whatever is asked; every other
    // flag it keeps, so they are still checked there.
    const tcflag_t control = pseudoTerminal ? CONTROL_CHECKED & ~PARENB : CONTROL_CHECKED;
    return (want->c_iflag & INPUT_CLEARED) == (got->c_iflag & INPUT_CLEARED) &&
           (want->c_oflag & OPOST) == (got->c_oflag & OPOST) &&
           (want->c_lflag & LOCAL_CLEARED) == (got->c_lflag & LOCAL_CLEARED) &&
           (want->c_cflag & control) == (got->c_cflag & control) &&
           cfgetispeed(want) == cfgetispeed(got) && cfgetospeed(want) == cfgetospeed(got) &&
           want->c_cc[VMIN] == got->c_cc[VMIN] && want->c_cc[VTIME] == got->c_cc[VTIME];
}

bool serialIsPseudoTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return (m >= PTY_SLAVE_MAJOR_FIRST && m <= PTY_SLAVE_MAJOR_LAST) || m == BSD_PTY_SLAVE_MAJOR;
}

// Closes fd keeping errno; gives up the exclusive use first when it is ours:
// on a pty whose other side stays open the flag would outlive us and lock
// every later opener out.
static void release(int fd, bool exclusive) {
    const int saved = errno;
    if (exclusive)
        ioctl(fd, TIOCNXCL);
    close(fd);
    errno = saved;
}

// Takes the port for this process alone; returns 0, SERIAL_BUSY or -1. The
// exclusive flag is set only under the lock, so a flag without a lock
// behind it is known to be stale.
static int lockPort(int fd) {
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        return errno == EWOULDBLOCK ? SERIAL_BUSY : -1;
    // Keeps out openers that do not ask for the lock (a terminal program);
    // root passes it anyway, which the lock above covers.
    return ioctl(fd, TIOCEXCL) == 0 ? 0 : -1;
}

// Returns true when the driver took the settings; the read-back decides
// what it kept. The C library reports a pty that dropped the parity enable
// as EINVAL, which on a pty is no failure.
static bool setAttributes(int fd, const termios& want, bool pty) {
    int r;
    do {
        r = tcsetattr(fd, TCSANOW, &want);
    } while (r != 0 && errno == EINTR);
    return r == 0 || (pty && errno == EINVAL);
}

int serialOpen(const char* path, uint32_t baud, int dataBits, char parity, int stopBits) {
    int fd;
    // Without O_NONBLOCK, open() waits for carrier on a port whose CLOCAL an
    // earlier user cleared. The port stays non-blocking: every wait on it is
    // a poll() with a deadline, since a stuck adapter that is never unplugged
    // would hold a blocking write for ever.
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == EBUSY ? SERIAL_BUSY : -1;  // another holder set TIOCEXCL
    termios want{};
    termios got{};
    // A path that is not a terminal, or a port the driver will not set up as
    // asked, would carry the image at the wrong speed or format: refuse it.
    if (fd == 0 || tcgetattr(fd, &want) != 0) {
        release(fd, false);
        return -1;
    }
    // Another holder's flag is not ours to clear.
    if (const int locked = lockPort(fd); locked != 0) {
        release(fd, false);
        return locked;
    }
    const bool pty = serialIsPseudoTerminal(fd);
    if (serialConfigure(&want, baud, dataBits, parity, stopBits) != 0 ||
        !setAttributes(fd, want, pty) || tcgetattr(fd, &got) != 0 ||
        !serialSettingsHeld(&want, &got, pty)) {
        release(fd, true);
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

int serialClose(int fd) {
    serialFlush(fd);
    release(fd, true);
    return 0;
}

int serialCloseAfter(int fd, int64_t sentUs) {
    const timespec until{static_cast<time_t>(sentUs / US_PER_S),
                         static_cast<long>(sentUs % US_PER_S) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    // A UART's close waits for its output to drain, up to half a minute:
    // what is still queued after its time on the line will not go out.
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
        tcflush(fd, TCOFLUSH);
    release(fd, true);
    return 0;
}

// Polls the count descriptors of p until deadlineUs (serialNowUs time);
// returns poll's result.
static int pollUntil(pollfd* p, nfds_t count, int64_t deadlineUs) {
    int r;
    for (;;) {
        const int64_t left = deadlineUs - serialNowUs();
        r = poll(p, count, left > 0 ? static_cast<int>((left + US_PER_MS - 1) / US_PER_MS) : 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

constexpr int WAIT_STOPPED = 1;  // waitWritable: a stop came first

// Waits until fd takes bytes again or deadlineUs (serialNowUs time) passes,
// and, when watchStop, until a stop is asked for; returns 0, WAIT_STOPPED,
// or -1 with errno ETIMEDOUT, EIO (hung up or failed) or poll's.
static int waitWritable(int fd, int64_t deadlineUs, bool watchStop) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {watchStop ? stopDescriptor() : -1, POLLIN, 0}};
    const int r = pollUntil(p, 2, deadlineUs);
    if (r < 0)
        return -1;
    if ((p[1].revents & POLLIN) != 0)
        return WAIT_STOPPED;
    if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if ((p[0].revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    if ((p[0].revents & (POLLERR | POLLHUP)) != 0 || (p[0].revents & POLLOUT) == 0) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int serialWrite(int fd, const uint8_t* bytes, int count, uint32_t baud) {
    int done = 0;
    // No progress for the remaining bytes' time on the line plus the read
    // time-out is a stuck port: a USB adapter that stops completing
    // transfers reports no error, its queue just stays full.
    int64_t deadline = 0;
    bool progressed = true;
    // Once a stop is asked for, what is begun is finished, never cut: the
    // rest goes out within the whole write's time on the line, or not at all.
    bool stopping = false;
    while (done < count) {
        if (progressed && !stopping)
            deadline = serialNowUs() + serialLineTimeUs(baud, LONGEST_CHAR_BITS, count - done) +
                       READ_TIMEOUT_MS * US_PER_MS;
        const ssize_t n = write(fd, bytes + done, static_cast<size_t>(count - done));
        progressed = n > 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int waited = waitWritable(fd, deadline, !stopping);
            if (waited == WAIT_STOPPED) {
                stopping = true;
                const int64_t bound =
                    serialNowUs() + serialLineTimeUs(baud, LONGEST_CHAR_BITS, count);
                deadline = deadline < bound ? deadline : bound;
                continue;
            }
            if (waited != 0)
                return -1;
            continue;
        }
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

int64_t serialNowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * US_PER_S + ts.tv_nsec / 1000;
}

int64_t serialLineTimeUs(uint32_t baud, int charBits, int count) {
    if (baud == 0 || charBits <= 0 || count <= 0)
        return 0;
    const int64_t bits = int64_t{charBits} * count;
    return (bits * US_PER_S + baud - 1) / baud;
}

// Reads exactly count bytes; the silence limit for the first byte starts at
// the later of now and quietFromUs, and no wait goes past endUs when it is
// not 0. Bytes that have arrived are read before a stop is looked at, and
// only when watchStop. Returns a SERIAL_ result.
static int readBytes(int fd, uint8_t* buffer, int count, int64_t quietFromUs, int64_t endUs,
                     bool watchStop) {
    int received = 0;
    int64_t from = quietFromUs;
    while (received < count) {
        // The limit bounds the silence between two pieces, not the whole
        // read; for the first it starts once what was written has left.
        const int64_t now = serialNowUs();
        int64_t deadline = (from > now ? from : now) + READ_TIMEOUT_MS * US_PER_MS;
        if (endUs != 0 && endUs < deadline)
            deadline = endUs;
        from = 0;
        ssize_t n;
        do {
            pollfd p[2] = {{fd, POLLIN, 0}, {watchStop ? stopDescriptor() : -1, POLLIN, 0}};
            const int r = pollUntil(p, 2, deadline);
            if (r < 0)
                return SERIAL_ERROR;
            // An answer that is there already is the board's last word on
            // what was sent: a stop that came meanwhile does not unsay it.
            if ((p[0].revents & POLLIN) == 0) {
                if ((p[1].revents & POLLIN) != 0)
                    return SERIAL_STOPPED;
                if (r == 0)
                    return SERIAL_TIMEOUT;
                return SERIAL_ERROR;  // hung up or invalid, with nothing to read
            }
            do {
                n = read(fd, buffer + received, static_cast<size_t>(count - received));
            } while (n < 0 && errno == EINTR);
            // A wake-up with nothing left to read (the input was flushed
            // meanwhile) brings no answer: wait on, to the same limit.
        } while (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        // Readable but no bytes: the line hung up or the adapter went away.
        if (n <= 0)
            return SERIAL_ERROR;
        received += static_cast<int>(n);
    }
    return SERIAL_OK;
}

int serialRead(int fd, uint8_t* buffer, int count, int64_t quietFromUs) {
    return readBytes(fd, buffer, count, quietFromUs, 0, true);
}

int serialReadUntil(int fd, uint8_t* buffer, int count, int64_t endUs) {
    return readBytes(fd, buffer, count, 0, endUs, false);
}
