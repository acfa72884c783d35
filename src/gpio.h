// GPIO lines: the sysfs shell commands, and the board's lines as the build
// names them, reached through sysfs or through the GPIO character device.
#pragma once

#include <cstddef>
#include <string_view>

constexpr int GPIO_EINVAL = -22;  // negated EINVAL: a direction or value out of range

// Each of these runs one shell command; a command that fails goes unnoticed,
// one whose shell cannot be started (fork fails) returns -1 with errno set.

// Exports the line unless its directory exists; returns 0, or -1.
int gpio_export(int line);

// Unexports the line if its directory exists; returns 0, or -1.
int gpio_unexport(int line);

// Sets the direction ("in", "out", or "high"/"low": an output at that level);
// returns 0, GPIO_EINVAL for another text, or -1.
int gpio_set_direction(int line, const char* direction);

// Drives an output line to value (0 or 1); returns 0, GPIO_EINVAL otherwise,
// or -1.
int gpio_set_value(int line, int value);

// Exports the line, makes it an output at value without passing through the
// other level, then writes value; returns 0, -1 with errno set at the first
// step that could not be started (the later ones are not run), or
// GPIO_EINVAL at once, running nothing, for a value other than 0 and 1.
int gpio_out(int line, int value);

// Returns once us microseconds have passed with the lines as they are,
// however often a signal cuts the sleep short.
void gpio_hold_us(long us);

// --- A line as a build setting names it ---------------------------------------

// The forms of a line setting.
constexpr int GPIO_SPEC_NUMBER = 0;       // the kernel's global number (sysfs only)
constexpr int GPIO_SPEC_CHIP_OFFSET = 1;  // CHIP:OFFSET, CHIP a label or gpiochipN
constexpr int GPIO_SPEC_NAME = 2;         // a line name from the device tree

constexpr size_t GPIO_NAME_MAX = 31;        // the kernel keeps 32 bytes of a label or name
constexpr unsigned GPIO_OFFSET_MAX = 65535;  // more lines than any chip has

// A line setting taken apart; the texts point into the setting.
struct GpioSpec {
    int kind;
    unsigned number;        // GPIO_SPEC_NUMBER: the global number
    std::string_view chip;  // GPIO_SPEC_CHIP_OFFSET: a label, or gpiochipN
    unsigned offset;        // GPIO_SPEC_CHIP_OFFSET: the line on that chip
    std::string_view name;  // GPIO_SPEC_NAME
};

// Takes a line setting apart; returns 0, or GPIO_EINVAL for a text of none of
// the forms (empty, a number with a leading zero or beyond int, a chip or
// name longer than GPIO_NAME_MAX or with other characters than letters,
// digits and _ . , + - / or beginning with + or -, an offset that is missing or beyond GPIO_OFFSET_MAX).
int gpio_parse_spec(std::string_view text, GpioSpec* spec);

// The chip part names a character device ("gpiochip" and digits) rather than
// a label; returns true with its number in *index.
bool gpio_chip_device(std::string_view chip, unsigned* index);

// --- Why a line cannot be had -------------------------------------------------

constexpr int GPIO_FAULT_SETTING = 1;     // the setting is none of the forms, or not for this backend
constexpr int GPIO_FAULT_NO_CHIP = 2;     // no chip of that name or label
constexpr int GPIO_FAULT_CHIPS = 3;       // more than one chip with that label
constexpr int GPIO_FAULT_OFFSET = 4;      // the chip has fewer lines; count says how many
constexpr int GPIO_FAULT_NO_NAME = 5;     // no line of that name
constexpr int GPIO_FAULT_NAMES = 6;       // more than one line of that name
constexpr int GPIO_FAULT_SYSTEM = 7;      // a system call failed; error says why
constexpr int GPIO_FAULT_NOT_SYSFS = 8;   // the chip has no sysfs directory of the same label and size
constexpr int GPIO_FAULT_NOT_EXPORTED = 9;  // sysfs shows no gpioN directory after the export
constexpr int GPIO_FAULT_SAME_LINE = 10;    // the line the other setting names, spelt otherwise
constexpr int GPIO_FAULT_NOT_WRITABLE = 11;  // a sysfs file of the line stays unwritable
constexpr int GPIO_FAULT_TWO_CHIPS = 12;     // gpiochipN is one chip in /dev, another in sysfs
constexpr int GPIO_FAULT_CHIP_CHANGED = 13;  // /dev/gpiochipN is no longer the chip found

struct GpioFault {
    int reason;      // a GPIO_FAULT_ value
    int error;       // GPIO_FAULT_SYSTEM, GPIO_FAULT_NOT_WRITABLE: errno
    unsigned count;  // GPIO_FAULT_OFFSET: the chip's number of lines; GPIO_FAULT_NOT_EXPORTED,
                     // GPIO_FAULT_NOT_WRITABLE: the line's number; GPIO_FAULT_CHIP_CHANGED:
                     // the lines the chip has now
    char chip[GPIO_NAME_MAX + 1];  // the chip as configured, or its label
    const char* directory;         // GPIO_FAULT_NOT_EXPORTED, GPIO_FAULT_NOT_WRITABLE,
                                   // GPIO_FAULT_TWO_CHIPS: the sysfs directory
    const char* attribute;         // GPIO_FAULT_NOT_WRITABLE: the line's file
    // GPIO_FAULT_TWO_CHIPS: the character device's label; GPIO_FAULT_CHIP_CHANGED: the label
    // it has now (chip: the one it had)
    char label[GPIO_NAME_MAX + 1];
    // GPIO_FAULT_TWO_CHIPS: the sysfs chip's label; GPIO_FAULT_CHIP_CHANGED: the device
    // (gpiochipN); GPIO_FAULT_SYSTEM with EBUSY: the consumer that holds the line, when the
    // chip names one (printable characters only)
    char other[GPIO_NAME_MAX + 1];
};

// --- The sysfs backend's chips ------------------------------------------------

// Finds the global number of a line given by chip and offset or by name,
// from the sysfs chips' label, base and ngpio (a name, or a gpiochipN, through
// the character device's chip and line information); returns 0 with *number
// set, or -1 with *fault filled.
int gpio_sysfs_number(const GpioSpec& spec, unsigned* number, GpioFault* fault);

// --- The character device -----------------------------------------------------

// Where a line is on the character devices.
struct GpioPlace {
    unsigned chip;    // N of /dev/gpiochipN
    unsigned offset;  // the line on it
    unsigned lines;   // how many lines the chip has
    char label[GPIO_NAME_MAX + 1];  // the chip's label
};

// Finds the chip and offset of a line given by chip and offset or by name;
// returns 0 with *place set, or -1 with *fault filled.
int gpio_cdev_find(const GpioSpec& spec, GpioPlace* place, GpioFault* fault);

// Requests the line for consumer "korrin" as it is, driving nothing, from
// the chip place found, which must still be there with the same label and
// number of lines; returns the request's descriptor, or -1 with *fault
// filled (a line another consumer holds: EBUSY, and the consumer's name).
int gpio_cdev_request(const GpioPlace& place, GpioFault* fault);

// How a line is wired to the microcontroller.
struct GpioWiring {
    bool inverted;   // a buffer or transistor between the SoC and the microcontroller inverts it
    bool openDrain;  // driven low or left floating (character device only)
};

// Makes the requested line an output already at value as the microcontroller
// sees it, with the wiring's active-low and open-drain flags; returns 0, or
// -1 with errno set, or GPIO_EINVAL for a value other than 0 and 1.
int gpio_cdev_output(int request, int value, GpioWiring wiring);

// Drives a requested output line to value as the microcontroller sees it;
// returns 0, or -1 with errno set, or GPIO_EINVAL for a value other than 0
// and 1.
int gpio_cdev_set(int request, int value);

// --- The board's lines, through the backend the build chose ------------------

// One of the board's lines, once taken.
struct GpioLine {
    const char* setting;  // as the build names it, for messages
    GpioWiring wiring;
    int number;       // sysfs: the kernel's global number
    int request;      // character device: the request's descriptor
    bool output;      // character device: already made an output
    GpioPlace place;  // character device: where the line is
};

// How long sysfs may take to let this process write a line it just
// exported: a udev rule that grants the access runs after the export.
constexpr long GPIO_SYSFS_ACCESS_WAIT_US = 1000000;

// Finds the line setting names and makes sure it can be driven, driving
// nothing (sysfs: exports it when its directory is missing, then waits up to
// GPIO_SYSFS_ACCESS_WAIT_US until its direction and value files, where they
// exist, can be written, then writes 0 to its active_low where that reads
// 1, so that its levels are physical; character device: requests it as it
// is and holds it until the process ends); a line that comes to the same
// place as the already taken line other (when not null) is refused before
// it is exported or requested. Open-drain wiring is for the character
// device only. Returns 0, or -1 with *fault filled.
int gpio_line_take(GpioLine* line, const char* setting, GpioWiring wiring, const GpioLine* other,
                   GpioFault* fault);

// Makes the taken line an output at value as the microcontroller sees it, as
// gpio_out does, and drives it (sysfs: the opposite level on an inverted
// line; character device: through the wiring's flags); returns 0, or
// GPIO_EINVAL for a value other than 0 and 1, driving nothing, or -1 with
// errno set when the character device refused or a sysfs step's shell could
// not be started (a failing sysfs command goes unnoticed).
int gpio_line_out(GpioLine* line, int value);

// Drives a line that gpio_line_out made an output; returns as gpio_line_out.
int gpio_line_set(GpioLine* line, int value);
