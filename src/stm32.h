// Board link: reset, synchronisation, update flag and frame transfer.
#pragma once

#include <cstdint>

#include "memmap.h"

constexpr int GPIO_BOARD_RESET = 136;  // the microcontroller's reset line, active low
constexpr int GPIO_UPDATE_FLAG = 226;  // the update-flag line

// Connect outcomes
constexpr int CONNECT_PRIMARY = 0;   // loader answered 0x06
constexpr int CONNECT_N32 = 1;       // loader answered 0x08
constexpr int CONNECT_NONE = -1;     // no usable answer
constexpr int CONNECT_NO_PORT = -2;  // the serial port did not open

// Opens the port at 8E1, resets and synchronises; returns a connect outcome.
int stm32Init(const char* path, uint32_t baud);

// Runs up to two reset-and-sync cycles; returns a connect outcome.
int stm32Connected();

// Pulses the reset line low for about 200 ms. Returns nothing.
void stm32Reboot();

// Sends the sync byte up to twice; returns a connect outcome.
int stm32Sync();

// Drives the update-flag line to level. Returns nothing.
void stm32UpdateFLag(int level);

// Closes the port. Returns nothing.
void stm32Close();

// Sends every page as a frame, then the end of transmission; returns 0 only
// when every frame and the end of transmission were acknowledged, else -1.
int stm32Write(const MemMap* map);
