// Updater driver: the command line and the update sequence.
#pragma once

#include <cstdint>

// The settings of one run; texts are borrowed from argv or are built-in defaults.
struct Options {
    const char* serialPort;
    int32_t baudRate;
    const char* fileName;
    const char* nationsFileName;
    int32_t verbose;
    int32_t ifChanged;  // 1 once "-if-changed" has been given: nothing is sent when the board holds the image
    int32_t statusFd;   // the descriptor of "-status-fd N", 0 when none
    int32_t probe;  // 1 once "-probe" has been given: connect and restart, send nothing
};
