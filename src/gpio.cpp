#include "gpio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#ifndef KORRIN_GPIO_DIR
#define KORRIN_GPIO_DIR "/sys/class/gpio"
#endif

// Fixed at build time and checked there to hold no shell metacharacters: the
// command lines below carry nothing else but numbers and the direction words.
constexpr const char* GPIO_DIR = KORRIN_GPIO_DIR;
constexpr long GPIO_STEP_PAUSE_US = 2000;  // lets the sysfs write settle before the next step
constexpr size_t COMMAND_SIZE = 128;
constexpr size_t PATH_SIZE = 256;
// The longest command adds 37 characters to the directory; a cut command
// could write to the wrong file.
static_assert(sizeof(KORRIN_GPIO_DIR) - 1 + 37 < COMMAND_SIZE, "KORRIN_GPIO_DIR is too long");

// Runs a command line; a failing command goes unnoticed by design, the line's
// level is what the board shows.
static void run(const char* command) {
    std::fflush(stdout);  // keep our lines ahead of anything the shell prints
    (void)std::system(command);
}

static bool exported(unsigned line) {
    char path[PATH_SIZE];
    std::snprintf(path, sizeof path, "%s/gpio%u", GPIO_DIR, line);
    return access(path, F_OK) == 0;
}

int gpio_export(int line) {
    if (!exported(static_cast<unsigned>(line))) {
        char command[COMMAND_SIZE];
        std::snprintf(command, sizeof command, "echo %d > %s/export", line, GPIO_DIR);
        run(command);
    }
    return 0;
}

int gpio_unexport(int line) {
    if (exported(static_cast<unsigned>(line))) {
        char command[COMMAND_SIZE];
        std::snprintf(command, sizeof command, "echo %u > %s/unexport", static_cast<unsigned>(line),
                      GPIO_DIR);
        run(command);
    }
    return 0;
}

// The texts sysfs takes for a direction: "high" and "low" make the line an
// output already at that level, "out" an output driven low.
static bool knownDirection(const char* direction) {
    for (const char* known : {"in", "out", "high", "low"})
        if (std::strcmp(direction, known) == 0)
            return true;
    return false;
}

int gpio_set_direction(int line, const char* direction) {
    if (!knownDirection(direction))
        return GPIO_EINVAL;
    char command[COMMAND_SIZE];
    std::snprintf(command, sizeof command, "echo %s > %s/gpio%u/direction", direction, GPIO_DIR,
                  static_cast<unsigned>(line));
    run(command);
    return 0;
}

int gpio_set_value(int line, int value) {
    if (value != 0 && value != 1)
        return GPIO_EINVAL;
    char command[COMMAND_SIZE];
    std::snprintf(command, sizeof command, "echo %c > %s/gpio%u/value", value ? '1' : '0', GPIO_DIR,
                  static_cast<unsigned>(line));
    run(command);
    return 0;
}

int gpio_out(int line, int value) {
    gpio_export(line);
    gpio_hold_us(GPIO_STEP_PAUSE_US);
    // "out" would drive the line low until the value is written: a reset
    // pulse too many, or a dip of a flag that was already raised.
    gpio_set_direction(line, value == 1 ? "high" : value == 0 ? "low" : "out");
    gpio_hold_us(GPIO_STEP_PAUSE_US);
    int result = gpio_set_value(line, value);
    gpio_hold_us(GPIO_STEP_PAUSE_US);
    return result;
}

void gpio_hold_us(long us) {
    timespec left{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
