// Stops: SIGTERM, SIGINT and SIGHUP end a run at its next safe point, and
// every wait of the run ends on them.
#pragma once

// Catches SIGTERM, SIGINT and SIGHUP, each unless it was ignored at start,
// and unblocks those it catches (a caller may have left them blocked).
// Until stopDefer, a stop ends the process at once with the line
// "Stopped by SIG....", exit status 255. Without a descriptor left for the
// waits to watch, a stop still ends the run at its next safe point, only
// not in the middle of a wait. Returns nothing.
void stopInstall();

// From now on a stop is recorded for the run to act on at its next safe
// point, and wakes every wait that watches stopDescriptor. Returns nothing.
void stopDefer();

// Returns the signal that asked for a stop, or 0 while none has.
int stopSignal();

// Returns the signal's name as the stop line shows it ("SIGTERM").
const char* stopName(int signal);

// Returns a descriptor that turns readable, for good, once a stop is asked
// for (for poll), or -1 before stopInstall.
int stopDescriptor();

// Returns true when fd is one of the descriptors stopInstall opened.
bool stopOwns(int fd);

// Waits us microseconds; returns 0 when they have passed, or -1 as soon as a
// stop is asked for (at once when one was).
int stopWaitUs(long us);

// Runs command through /bin/sh and waits for it to end. The stop signals are
// ignored in the shell, so that one sent to the whole process group (Ctrl-C,
// a framework's time-out) never cuts a step short. Returns the shell's wait
// status, or -1 when it could not be started.
int stopShieldedCommand(const char* command);
