#include "gpio.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "stop.h"

#ifndef KORRIN_GPIO_DIR
#define KORRIN_GPIO_DIR "/sys/class/gpio"
#endif
// 1 for the GPIO character device, 0 for sysfs.
#ifndef KORRIN_GPIO_CDEV
#define KORRIN_GPIO_CDEV 0
#endif

// Fixed at build time and checked there to hold no shell metacharacters: the
// command lines below carry nothing else but numbers and the direction words.
constexpr const char* GPIO_DIR = KORRIN_GPIO_DIR;
constexpr long GPIO_STEP_PAUSE_US = 2000;  // lets the sysfs write settle before the next step
constexpr size_t COMMAND_SIZE = 128;
constexpr size_t PATH_SIZE = 256;
// The longest commands add up to 37 characters to the directory; a cut
// command could write to the wrong file.
static_assert(sizeof(KORRIN_GPIO_DIR) - 1 + 37 < COMMAND_SIZE, "KORRIN_GPIO_DIR is too long");

// Runs a command line; returns 0, or -1 with errno set when the shell could
// not be started (no fork on a board short of memory): then nothing was
// driven. A failing command goes unnoticed by design, the line's level is
// what the board shows. A stop never cuts a step short.
static int run(const char* command) {
    std::fflush(stdout);  // keep our lines ahead of anything the shell prints
    return stopShieldedCommand(command) == -1 ? -1 : 0;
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
        return run(command);
    }
    return 0;
}

int gpio_unexport(int line) {
    if (exported(static_cast<unsigned>(line))) {
        char command[COMMAND_SIZE];
        std::snprintf(command, sizeof command, "echo %u > %s/unexport", static_cast<unsigned>(line),
                      GPIO_DIR);
        return run(command);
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
    return run(command);
}

int gpio_set_value(int line, int value) {
    if (value != 0 && value != 1)
        return GPIO_EINVAL;
    char command[COMMAND_SIZE];
    std::snprintf(command, sizeof command, "echo %c > %s/gpio%u/value", value ? '1' : '0', GPIO_DIR,
                  static_cast<unsigned>(line));
    return run(command);
}

int gpio_out(int line, int value) {
    // Any direction word drives the line: nothing at all for a level that
    // is none.
    if (value != 0 && value != 1)
        return GPIO_EINVAL;
    // A step whose shell could not be started ends it: the line is not
    // where the next step would need it.
    if (gpio_export(line) != 0)
        return -1;
    gpio_hold_us(GPIO_STEP_PAUSE_US);
    // "out" would drive the line low until the value is written: a reset
    // pulse too many, or a dip of a flag that was already raised.
    if (gpio_set_direction(line, value == 1 ? "high" : "low") != 0)
        return -1;
    gpio_hold_us(GPIO_STEP_PAUSE_US);
    const int result = gpio_set_value(line, value);
    const int error = errno;
    gpio_hold_us(GPIO_STEP_PAUSE_US);
    errno = error;
    return result;
}

void gpio_hold_us(long us) {
    timespec left{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// --- Line settings --------------------------------------------------------------

static bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads a decimal number without a leading zero (which some would take for
// octal) that is at most max; returns false otherwise.
static bool readNumber(std::string_view text, unsigned long max, unsigned* value) {
    if (!allDigits(text) || (text.size() > 1 && text[0] == '0') || text.size() > 10)
        return false;
    unsigned long long v = 0;
    for (char c : text)
        v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max)
        return false;
    *value = static_cast<unsigned>(v);
    return true;
}

// Labels and names as device trees and drivers give them; nothing a message
// or a command line would have to quote.
static bool plainName(std::string_view text) {
    return !text.empty() && text.size() <= GPIO_NAME_MAX && text[0] != '+' && text[0] != '-' &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("_.,+-/", c) != nullptr;
           });
}

int gpio_parse_spec(std::string_view text, GpioSpec* spec) {
    *spec = {};
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        spec->kind = GPIO_SPEC_CHIP_OFFSET;
        spec->chip = text.substr(0, colon);
        return plainName(spec->chip) &&
                       readNumber(text.substr(colon + 1), GPIO_OFFSET_MAX, &spec->offset)
                   ? 0
                   : GPIO_EINVAL;
    }
    if (allDigits(text)) {
        spec->kind = GPIO_SPEC_NUMBER;
        return readNumber(text, INT_MAX, &spec->number) ? 0 : GPIO_EINVAL;
    }
    spec->kind = GPIO_SPEC_NAME;
    spec->name = text;
    return plainName(text) ? 0 : GPIO_EINVAL;
}

bool gpio_chip_device(std::string_view chip, unsigned* index) {
    constexpr std::string_view PREFIX = "gpiochip";
    return chip.substr(0, PREFIX.size()) == PREFIX &&
           readNumber(chip.substr(PREFIX.size()), INT_MAX, index);
}

static void copyName(char (&to)[GPIO_NAME_MAX + 1], std::string_view from) {
    const size_t n = std::min(from.size(), GPIO_NAME_MAX);
    from.copy(to, n);  // an empty view may hold no pointer at all
    to[n] = '\0';
}

// --- Sysfs chips ----------------------------------------------------------------

// Reads a small sysfs attribute without its line end; returns false when it
// cannot be read.
static bool readAttribute(const char* path, char* text, size_t size) {
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    ssize_t n;
    do {
        n = read(fd, text, size - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0)
        return false;
    text[n] = '\0';
    text[std::strcspn(text, "\n")] = '\0';
    return true;
}

// Reads attribute of the sysfs chip directory chip; false when it cannot.
static bool readChipAttribute(const char* chip, const char* attribute, char* text, size_t size) {
    char path[PATH_SIZE];
    const int n = std::snprintf(path, sizeof path, "%s/%s/%s", GPIO_DIR, chip, attribute);
    return n > 0 && static_cast<size_t>(n) < sizeof path && readAttribute(path, text, size);
}

static bool readChipNumber(const char* chip, const char* attribute, unsigned* value) {
    char text[16];
    return readChipAttribute(chip, attribute, text, sizeof text) &&
           readNumber(text, INT_MAX, value);
}

// The global number of the line at offset on the one sysfs chip labelled
// label; when lines is not 0 the chip must have that many.
static int sysfsChipLine(std::string_view label, unsigned lines, unsigned offset, unsigned* number,
                         GpioFault* fault) {
    copyName(fault->chip, label);
    DIR* dir = opendir(GPIO_DIR);
    if (dir == nullptr) {
        fault->reason = GPIO_FAULT_SYSTEM;
        fault->error = errno;
        return -1;
    }
    int found = 0;
    unsigned base = 0, ngpio = 0;
    while (const dirent* entry = readdir(dir)) {
        unsigned ignored = 0;
        if (!gpio_chip_device(entry->d_name, &ignored))
            continue;
        char text[GPIO_NAME_MAX + 2];
        unsigned chipBase = 0, chipLines = 0;
        if (!readChipAttribute(entry->d_name, "label", text, sizeof text) || label != text ||
            !readChipNumber(entry->d_name, "base", &chipBase) ||
            !readChipNumber(entry->d_name, "ngpio", &chipLines))
            continue;
        if (lines != 0 && chipLines != lines)
            continue;
        ++found;
        base = chipBase;
        ngpio = chipLines;
    }
    closedir(dir);
    if (found != 1) {
        fault->reason = found == 0 ? (lines != 0 ? GPIO_FAULT_NOT_SYSFS : GPIO_FAULT_NO_CHIP)
                                   : GPIO_FAULT_CHIPS;
        return -1;
    }
    if (offset >= ngpio || base + offset > static_cast<unsigned>(INT_MAX)) {
        fault->reason = GPIO_FAULT_OFFSET;
        fault->count = ngpio;
        return -1;
    }
    *number = base + offset;
    return 0;
}

int gpio_sysfs_number(const GpioSpec& spec, unsigned* number, GpioFault* fault) {
    *fault = {};
    if (spec.kind == GPIO_SPEC_NUMBER) {
        *number = spec.number;
        return 0;
    }
    unsigned index = 0;
    const bool device = spec.kind == GPIO_SPEC_CHIP_OFFSET && gpio_chip_device(spec.chip, &index);
    if (spec.kind == GPIO_SPEC_CHIP_OFFSET && !device)
        return sysfsChipLine(spec.chip, 0, spec.offset, number, fault);
    // A gpiochipN or a line name is known to the character device only: its
    // chip is the sysfs chip of the same label and size.
    GpioPlace place{};
    if (gpio_cdev_find(spec, &place, fault) != 0)
        return -1;
    copyName(fault->chip, spec.chip);
    // sysfs numbers its gpiochipN by base, the character devices in probe
    // order: where both have an N of another label, which one is meant is
    // anybody's guess, and a guess drives a line of the wrong chip.
    char text[GPIO_NAME_MAX + 2];
    if (device && readChipAttribute(fault->chip, "label", text, sizeof text) &&
        std::strcmp(text, place.label) != 0) {
        fault->reason = GPIO_FAULT_TWO_CHIPS;
        fault->directory = GPIO_DIR;
        copyName(fault->label, place.label);
        copyName(fault->other, text);
        return -1;
    }
    return sysfsChipLine(place.label, place.lines, place.offset, number, fault);
}

// --- The board's lines ----------------------------------------------------------

constexpr bool CHARACTER_DEVICE = KORRIN_GPIO_CDEV != 0;

// Waits up to GPIO_SYSFS_ACCESS_WAIT_US until each of the line's direction
// and value files that exists can be written; returns 0, or -1 with *fault
// filled. (A line whose direction is fixed has no direction file.) The
// character-device build never calls it.
[[maybe_unused]] static int waitWritable(unsigned number, GpioFault* fault) {
    constexpr long POLL_US = 10000;
    for (long waited = 0;; waited += POLL_US) {
        const char* unwritable = nullptr;
        int error = 0;
        for (const char* attribute : {"direction", "value"}) {
            char path[PATH_SIZE];
            std::snprintf(path, sizeof path, "%s/gpio%u/%s", GPIO_DIR, number, attribute);
            if (access(path, W_OK) != 0 && errno != ENOENT) {
                unwritable = attribute;
                error = errno;
                break;
            }
        }
        if (unwritable == nullptr)
            return 0;
        if (waited >= GPIO_SYSFS_ACCESS_WAIT_US) {
            fault->reason = GPIO_FAULT_NOT_WRITABLE;
            fault->error = error;
            fault->count = number;
            fault->directory = GPIO_DIR;
            fault->attribute = unwritable;
            return -1;
        }
        gpio_hold_us(POLL_US);
    }
}

// Fills *fault with errno as a failed system call's; returns -1. The
// character-device build never calls it.
[[maybe_unused]] static int systemFault(GpioFault* fault) {
    fault->reason = GPIO_FAULT_SYSTEM;
    fault->error = errno;
    return -1;
}

// The kernel's high and low directions set the physical level, but the
// value file the logical one: a line that an earlier user (a bring-up
// script) left active low would get its level in the direction and then
// the opposite in the value. Writes 0 to the line's active_low where it
// reads 1, and nowhere else (a kernel without the file has no such
// inversion); returns 0, or -1 with *fault filled when the shell could not
// be started or active_low still reads 1. The character-device build never
// calls it.
[[maybe_unused]] static int clearActiveLow(unsigned number, GpioFault* fault) {
    char path[PATH_SIZE];
    std::snprintf(path, sizeof path, "%s/gpio%u/active_low", GPIO_DIR, number);
    char level[8];
    if (!readAttribute(path, level, sizeof level) || std::strcmp(level, "1") != 0)
        return 0;
    char command[COMMAND_SIZE];
    std::snprintf(command, sizeof command, "echo 0 > %s/gpio%u/active_low", GPIO_DIR, number);
    if (run(command) != 0)
        return systemFault(fault);
    if (readAttribute(path, level, sizeof level) && std::strcmp(level, "0") == 0)
        return 0;
    fault->reason = GPIO_FAULT_NOT_WRITABLE;
    fault->error = access(path, W_OK) != 0 ? errno : EIO;
    fault->count = number;
    fault->directory = GPIO_DIR;
    fault->attribute = "active_low";
    return -1;
}

int gpio_line_take(GpioLine* line, const char* setting, GpioWiring wiring, const GpioLine* other,
                   GpioFault* fault) {
    *line = {setting, wiring, -1, -1, false, {}};
    *fault = {};
    GpioSpec spec{};
    if (gpio_parse_spec(setting, &spec) != 0 ||
        (CHARACTER_DEVICE && spec.kind == GPIO_SPEC_NUMBER) ||
        (!CHARACTER_DEVICE && wiring.openDrain)) {
        fault->reason = GPIO_FAULT_SETTING;
        return -1;
    }
    if constexpr (CHARACTER_DEVICE) {
        if (gpio_cdev_find(spec, &line->place, fault) != 0)
            return -1;
        // Asked for twice, the line would be refused as busy: held by ourselves.
        if (other != nullptr && other->place.chip == line->place.chip &&
            other->place.offset == line->place.offset) {
            fault->reason = GPIO_FAULT_SAME_LINE;
            return -1;
        }
        line->request = gpio_cdev_request(line->place, fault);
        return line->request >= 0 ? 0 : -1;
    } else {
        unsigned number = 0;
        if (gpio_sysfs_number(spec, &number, fault) != 0)
            return -1;
        if (other != nullptr && other->number == static_cast<int>(number)) {
            fault->reason = GPIO_FAULT_SAME_LINE;
            return -1;
        }
        line->number = static_cast<int>(number);
        // Exporting drives nothing; a line sysfs will not give is found now,
        // before the other line has been driven.
        if (gpio_export(line->number) != 0)
            return systemFault(fault);
        if (!exported(number)) {
            fault->reason = GPIO_FAULT_NOT_EXPORTED;
            fault->count = number;
            fault->directory = GPIO_DIR;
            return -1;
        }
        // A write that fails goes unnoticed once the line is driven: one
        // the access rules will never allow is found here, before either
        // line is.
        if (waitWritable(number, fault) != 0)
            return -1;
        return clearActiveLow(number, fault);
    }
}

// The level sysfs must show for value as the microcontroller sees it, or
// value itself when it is no level. The character-device build never calls it.
[[maybe_unused]] static int physical(const GpioLine& line, int value) {
    return line.wiring.inverted && (value == 0 || value == 1) ? 1 - value : value;
}

int gpio_line_out(GpioLine* line, int value) {
    if constexpr (CHARACTER_DEVICE) {
        const int result = line->output ? gpio_cdev_set(line->request, value)
                                        : gpio_cdev_output(line->request, value, line->wiring);
        const int error = errno;
        line->output = line->output || result == 0;
        // The pauses of gpio_out's three steps: the caller's timing is the
        // same with either backend.
        gpio_hold_us(3 * GPIO_STEP_PAUSE_US);
        errno = error;
        return result;
    } else {
        // The kernel's high and low directions set the physical level,
        // whatever the line's active_low says: the inversion is done here.
        return gpio_out(line->number, physical(*line, value));
    }
}

int gpio_line_set(GpioLine* line, int value) {
    if constexpr (CHARACTER_DEVICE)
        return gpio_cdev_set(line->request, value);
    else
        return gpio_set_value(line->number, physical(*line, value));
}
