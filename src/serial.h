// Serial port: a raw terminal device with reads bounded by a silence time-out.
#pragma once

#include <termios.h>

#include <cstdint>

// serialRead results
constexpr int SERIAL_OK = 0;        // every requested byte was read
constexpr int SERIAL_ERROR = -1;    // the wait or the read failed, or the line hung up
constexpr int SERIAL_TIMEOUT = -2;  // the line stayed silent for the read time-out
constexpr int SERIAL_STOPPED = -3;  // a stop was asked for (stopSignal)

// serialOpen result besides a descriptor and -1
constexpr int SERIAL_BUSY = -2;  // another process holds the port

// Returns true when rate (bits per second) is a speed the terminal driver defines.
bool serialRateSupported(int64_t rate);

// Sets every flag of tio that matters for raw traffic at baud with the given
// character format, whatever an earlier user left; returns 0, or -1 when baud
// is not a defined speed.
int serialConfigure(termios* tio, uint32_t baud, int dataBits, char parity, int stopBits);

// Returns true when got keeps what matters of want; a pseudo-terminal may
// drop the parity enable, which it cannot carry.
bool serialSettingsHeld(const termios* want, const termios* got, bool pseudoTerminal);

// Returns true when fd is the slave side of a pseudo-terminal.
bool serialIsPseudoTerminal(int fd);

// Opens, locks and configures the port, then reads the settings back; returns
// its descriptor (> 0), SERIAL_BUSY when another process holds it, or -1 when
// it does not open, is not a terminal or does not hold the settings.
int serialOpen(const char* path, uint32_t baud, int dataBits, char parity, int stopBits);

// Discards received-but-unread and written-but-unsent bytes; returns tcflush's result.
int serialFlush(int fd);

// Discards received-but-unread bytes only; returns tcflush's result.
int serialDiscardInput(int fd);

// Gives up the port's exclusive use, flushes both queues and closes it; returns 0.
int serialClose(int fd);

// Waits, whatever signals come, until sentUs (serialNowUs time), when what
// was written has left the line; then gives up the port's exclusive use and
// closes it without discarding what was written (what a stuck port still
// holds then is dropped, so that the close cannot hang). Returns 0.
int serialCloseAfter(int fd, int64_t sentUs);

// Writes all count bytes to a port at baud; returns count, or -1 with errno
// from the failing write (ETIMEDOUT when the port took no bytes for the
// remaining bytes' time on the line plus the read time-out, or, once a stop
// was asked for, did not take them all within their time on the line).
int serialWrite(int fd, const uint8_t* bytes, int count, uint32_t baud);

// Returns the monotonic clock in microseconds.
int64_t serialNowUs();

// Returns the time in microseconds that count characters of charBits bits
// (start, data, parity and stop bits) take on a line at baud, rounded up.
int64_t serialLineTimeUs(uint32_t baud, int charBits, int count);

// Reads exactly count bytes; the silence limit for the first byte starts at
// the later of now and quietFromUs (serialNowUs time the line falls quiet).
// Returns SERIAL_OK, SERIAL_ERROR, SERIAL_TIMEOUT, or SERIAL_STOPPED as soon
// as a stop is asked for and no byte is waiting to be read (bytes that have
// arrived are read first).
int serialRead(int fd, uint8_t* buffer, int count, int64_t quietFromUs = 0);

// Reads exactly count bytes as serialRead does, whatever stops come, and
// waits no longer than until endUs (serialNowUs time) in all. Returns
// SERIAL_OK, SERIAL_ERROR or SERIAL_TIMEOUT.
int serialReadUntil(int fd, uint8_t* buffer, int count, int64_t endUs);
