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
// as after power-on with the flag as it is; returns 0, or -1 after printing
// that the line could not be driven.
int stm32Restart();

// Closes the port. Returns nothing.
void stm32Close();

// Sends every page as a frame, then the end of transmission; returns 0 only
// when every frame and the end of transmission were acknowledged, else -1.
int stm32Write(const MemMap* map);
