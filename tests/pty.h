// A pseudo-terminal pair for tests that need a serial line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

struct Pty {
    int master = -1;
    std::string slavePath;
};

// Opens a master in raw mode and names its slave; fails the calling test,
// not the process, when the system has no pseudo-terminals to give.
inline testing::AssertionResult openPty(Pty* pty) {
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        return testing::AssertionFailure() << "posix_openpt: " << strerror(errno);
    const char* name = nullptr;
    if (grantpt(m) != 0 || unlockpt(m) != 0 || (name = ptsname(m)) == nullptr) {
        close(m);
        return testing::AssertionFailure() << "pty setup: " << strerror(errno);
    }
    termios t{};
    if (tcgetattr(m, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(m, TCSANOW, &t);
    }
    pty->master = m;
    pty->slavePath = name;
    return testing::AssertionSuccess();
}

inline void closePty(Pty* pty) {
    if (pty->master >= 0)
        close(pty->master);
    pty->master = -1;
}
