// Board link: reset, synchronisation, update flag and frame transfer.
#pragma once

#include <cstdint>

#include "memmap.h"

// Connect outcomes
constexpr int CONNECT_PRIMARY = 0;   // loader answered 0x06
constexpr int CONNECT_N32 = 1;       // loader answered 0x08
constexpr int CONNECT_NONE = -1;     // no usable answer
constexpr int CONNECT_NO_PORT = -2;  // the serial port did not open
constexpr int CONNECT_NO_LINE = -3;  // the reset line could not be driven; reported
constexpr int CONNECT_STOPPED = -4;  // a stop came before any loader answered

// stm32Write result besides 0 and -1
constexpr int WRITE_STOPPED = -2;  // a stop came, and the end of transmission was not acknowledged

// Opens the port at 8E1, resets and synchronises; returns a connect outcome.
int stm32Init(const char* path, uint32_t baud);

// Finds the reset and update-flag lines and makes sure both can be driven,
// driving neither; returns 0, or -1 after printing which line cannot be had.
int stm32TakeLines();

// Drives the update-flag line to level; returns 0, or -1 after printing that
// the line could not be driven.
int stm32UpdateFLag(int level);

// Drives the update-flag line to level on a way out that reports its own
// failure, saying nothing if the line is refused. Returns nothing.
void stm32LeaveFlag(int level);

// Pulses the reset line once more, saying nothing, so that the board starts
// as after power-on with the flag as it is; returns 0, also when a stop cut
// it short (see stopSignal), or -1 after printing that the line could not be
// driven.
int stm32Restart();

// Closes the port. Returns nothing.
void stm32Close();

// Sends every page as a frame, then the end of transmission; returns 0 only
// when every frame and the end of transmission were acknowledged (a stop
// while the end's answer is awaited waits a little for it),
// WRITE_STOPPED after a stop that came before that answer, else -1.
int stm32Write(const MemMap* map);

// Winds the link down after a stop, saying nothing, and a further stop does
// not cut it short: lets what was written leave the line, closes the port
// without discarding it, releases the reset line if it is held low, and
// drives the update flag to level. Returns nothing.
void stm32Stop(int level);
