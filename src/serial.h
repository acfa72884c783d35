// Serial port: a raw terminal device with reads bounded by a silence time-out.
#pragma once

#include <termios.h>

#include <cstdint>

// serialRead results
constexpr int SERIAL_OK = 0;        // every requested byte was read
constexpr int SERIAL_ERROR = -1;    // the wait or the read failed, or the line hung up
constexpr int SERIAL_TIMEOUT = -2;  // the line stayed silent for the read time-out

// Returns true when rate (bits per second) is a speed the terminal driver defines.
bool serialRateSupported(int64_t rate);

// Sets tio up for raw traffic at baud with the given character format;
// returns 0, or -1 when baud is not a defined speed.
int serialConfigure(termios* tio, uint32_t baud, int dataBits, char parity, int stopBits);

// Opens and configures the port; returns its descriptor (> 0), or -1 when it
// does not open, is not a terminal or cannot be configured.
int serialOpen(const char* path, uint32_t baud, int dataBits, char parity, int stopBits);

// Discards received-but-unread and written-but-unsent bytes; returns tcflush's result.
int serialFlush(int fd);

// Discards received-but-unread bytes only; returns tcflush's result.
int serialDiscardInput(int fd);

// Waits until every written byte has left the port; returns 0, or -1 on failure.
int serialDrain(int fd);

// Flushes both queues and closes the port; returns 0.
int serialClose(int fd);

// Writes all count bytes; returns count, or -1 with errno from the failing write.
int serialWrite(int fd, const uint8_t* bytes, int count);

// Reads exactly count bytes; returns SERIAL_OK, SERIAL_ERROR or SERIAL_TIMEOUT.
int serialRead(int fd, uint8_t* buffer, int count);
