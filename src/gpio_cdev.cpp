// The GPIO character device (/dev/gpiochipN), spoken through the uAPI v2
// ioctls: chips and lines found by device name, label or line name, and
// lines requested and driven.
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpio.h"

#ifndef KORRIN_GPIO_DEV_DIR
#define KORRIN_GPIO_DEV_DIR "/dev"
#endif
// The tests put a stand-in for the kernel here; the program talks to the kernel.
#ifdef KORRIN_GPIO_IOCTL
int KORRIN_GPIO_IOCTL(int fd, unsigned long request, void* argument);
#else
#define KORRIN_GPIO_IOCTL ioctl
#endif
// And what a device node is: the test's chips are plain files.
#ifdef KORRIN_GPIO_STAT
int KORRIN_GPIO_STAT(const char* path, struct stat* st, bool follow);
#else
static int statNode(const char* path, struct stat* st, bool follow) {
    return follow ? stat(path, st) : lstat(path, st);
}
#define KORRIN_GPIO_STAT statNode
#endif

constexpr const char* DEV_DIR = KORRIN_GPIO_DEV_DIR;
constexpr const char* CONSUMER = "korrin";  // what gpioinfo shows as the lines' user
constexpr size_t PATH_SIZE = 256;

static int control(int fd, unsigned long request, void* argument) {
    int result;
    do {
        result = KORRIN_GPIO_IOCTL(fd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
}

static void systemFault(GpioFault* fault) {
    fault->reason = GPIO_FAULT_SYSTEM;
    fault->error = errno;
}

// Whether an error of the chip information means the node is no GPIO chip
// (the answer of other drivers to an ioctl they do not know).
static bool notAChip(int error) {
    return error == ENOTTY || error == EINVAL;
}

// Opens /dev/gpiochipN, which must be a character device (a symbolic link
// to one when follow is true) that answers as a GPIO chip, and reads its
// information; returns the descriptor with *device set to its device
// number, or -1 with errno set (ENOTTY: no GPIO chip).
static int openChip(unsigned index, bool follow, gpiochip_info* info, dev_t* device) {
    char path[PATH_SIZE];
    std::snprintf(path, sizeof path, "%s/gpiochip%u", DEV_DIR, index);
    struct stat st {};
    if (KORRIN_GPIO_STAT(path, &st, follow) != 0)
        return -1;
    if (!S_ISCHR(st.st_mode)) {
        errno = ENOTTY;
        return -1;
    }
    *device = st.st_rdev;
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    *info = {};
    if (control(fd, GPIO_GET_CHIPINFO_IOCTL, info) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    info->label[sizeof info->label - 1] = '\0';
    return fd;
}

static void place(GpioPlace* where, unsigned chip, unsigned offset, const gpiochip_info& info) {
    where->chip = chip;
    where->offset = offset;
    where->lines = info.lines;
    std::snprintf(where->label, sizeof where->label, "%s", info.label);
}

// The offset of the line called name on the open chip, or -1; counts every
// such line in *found.
static int lineNamed(int fd, const gpiochip_info& info, std::string_view name, int* found,
                     int* error) {
    int offset = -1;
    for (unsigned i = 0; i < info.lines; ++i) {
        gpio_v2_line_info line{};
        line.offset = i;
        if (control(fd, GPIO_V2_GET_LINEINFO_IOCTL, &line) != 0) {
            *error = errno;
            continue;
        }
        line.name[sizeof line.name - 1] = '\0';
        if (name == line.name) {
            ++*found;
            offset = static_cast<int>(i);
        }
    }
    return offset;
}

// Looks through every chip for the label or the line name the setting gives;
// exactly one must have it. A chip that cannot be read might be the one: its
// error is the answer when none is found.
static int scanChips(const GpioSpec& spec, GpioPlace* where, GpioFault* fault) {
    DIR* dir = opendir(DEV_DIR);
    if (dir == nullptr) {
        systemFault(fault);
        return -1;
    }
    int found = 0;
    int error = 0;
    // A chip under two names (a second node, or one left by an older
    // device manager) is counted once.
    std::vector<dev_t> seen;
    while (const dirent* entry = readdir(dir)) {
        unsigned index = 0;
        if (!gpio_chip_device(entry->d_name, &index))
            continue;
        gpiochip_info info{};
        dev_t device = 0;
        // Symbolic links are left out: what they lead to is looked at under its own name.
        const int fd = openChip(index, false, &info, &device);
        if (fd < 0) {
            if (!notAChip(errno))
                error = errno;
            continue;
        }
        if (std::find(seen.begin(), seen.end(), device) != seen.end()) {
            close(fd);
            continue;
        }
        seen.push_back(device);
        if (spec.kind == GPIO_SPEC_CHIP_OFFSET) {
            if (spec.chip == info.label) {
                ++found;
                place(where, index, spec.offset, info);
            }
        } else if (const int offset = lineNamed(fd, info, spec.name, &found, &error); offset >= 0) {
            place(where, index, static_cast<unsigned>(offset), info);
        }
        close(fd);
    }
    closedir(dir);
    const bool byLabel = spec.kind == GPIO_SPEC_CHIP_OFFSET;
    if (found == 1)
        return 0;
    if (found == 0 && error != 0) {
        fault->reason = GPIO_FAULT_SYSTEM;
        fault->error = error;
    } else if (found == 0) {
        fault->reason = byLabel ? GPIO_FAULT_NO_CHIP : GPIO_FAULT_NO_NAME;
    } else {
        fault->reason = byLabel ? GPIO_FAULT_CHIPS : GPIO_FAULT_NAMES;
    }
    return -1;
}

int gpio_cdev_find(const GpioSpec& spec, GpioPlace* where, GpioFault* fault) {
    *fault = {};
    *where = {};
    if (spec.kind == GPIO_SPEC_NUMBER) {
        fault->reason = GPIO_FAULT_SETTING;
        return -1;
    }
    if (spec.kind == GPIO_SPEC_CHIP_OFFSET)
        std::snprintf(fault->chip, sizeof fault->chip, "%.*s", static_cast<int>(spec.chip.size()),
                      spec.chip.data());
    unsigned index = 0;
    if (spec.kind == GPIO_SPEC_CHIP_OFFSET && gpio_chip_device(spec.chip, &index)) {
        gpiochip_info info{};
        dev_t device = 0;
        const int fd = openChip(index, true, &info, &device);
        if (fd < 0) {
            if (errno == ENOENT || notAChip(errno))
                fault->reason = GPIO_FAULT_NO_CHIP;
            else
                systemFault(fault);
            return -1;
        }
        close(fd);
        place(where, index, spec.offset, info);
    } else if (scanChips(spec, where, fault) != 0) {
        return -1;
    }
    if (where->offset >= where->lines) {
        fault->reason = GPIO_FAULT_OFFSET;
        fault->count = where->lines;
        return -1;
    }
    return 0;
}

// Copies the consumer that holds line offset of the open chip into holder,
// a character that is not printable as '?'; leaves it empty when the chip
// names none.
static void holderOf(int chip, unsigned offset, char (&holder)[GPIO_NAME_MAX + 1]) {
    gpio_v2_line_info line{};
    line.offset = offset;
    if (control(chip, GPIO_V2_GET_LINEINFO_IOCTL, &line) != 0)
        return;
    line.consumer[sizeof line.consumer - 1] = '\0';
    size_t n = 0;
    for (; line.consumer[n] != '\0' && n < GPIO_NAME_MAX; ++n) {
        const char c = line.consumer[n];
        holder[n] = c >= ' ' && c <= '~' ? c : '?';
    }
    holder[n] = '\0';
}

int gpio_cdev_request(const GpioPlace& where, GpioFault* fault) {
    *fault = {};
    std::snprintf(fault->chip, sizeof fault->chip, "%s", where.label);
    gpiochip_info info{};
    dev_t device = 0;
    const int chip = openChip(where.chip, true, &info, &device);
    if (chip < 0) {
        systemFault(fault);
        return -1;
    }
    // Opened again by its number, which the kernel hands out in probe order:
    // a chip that went and came back, or another in its place, is not the
    // one found.
    if (std::strcmp(info.label, where.label) != 0 || info.lines != where.lines) {
        close(chip);
        fault->reason = GPIO_FAULT_CHIP_CHANGED;
        fault->count = info.lines;
        std::snprintf(fault->label, sizeof fault->label, "%s", info.label);
        std::snprintf(fault->other, sizeof fault->other, "gpiochip%u", where.chip);
        return -1;
    }
    // No direction flag: the line stays as it is until it is first driven.
    gpio_v2_line_request request{};
    request.offsets[0] = where.offset;
    request.num_lines = 1;
    std::snprintf(request.consumer, sizeof request.consumer, "%s", CONSUMER);
    const int result = control(chip, GPIO_V2_GET_LINE_IOCTL, &request);
    const int error = errno;
    if (result != 0) {
        fault->reason = GPIO_FAULT_SYSTEM;
        fault->error = error;
        // "sysfs" says at once that an earlier export holds it.
        if (error == EBUSY)
            holderOf(chip, where.offset, fault->other);
    }
    close(chip);
    return result == 0 ? request.fd : -1;
}

int gpio_cdev_output(int request, int value, GpioWiring wiring) {
    if (value != 0 && value != 1)
        return GPIO_EINVAL;
    // Output and level in one step: the line never shows a level of its own
    // choosing in between. The level is the microcontroller's: the kernel
    // inverts an active-low line, and lets an open-drain one float for 1.
    gpio_v2_line_config config{};
    config.flags = GPIO_V2_LINE_FLAG_OUTPUT | (wiring.inverted ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0) |
                   (wiring.openDrain ? GPIO_V2_LINE_FLAG_OPEN_DRAIN : 0);
    config.num_attrs = 1;
    config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    config.attrs[0].attr.values = static_cast<unsigned>(value);
    config.attrs[0].mask = 1;
    return control(request, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config) == 0 ? 0 : -1;
}

int gpio_cdev_set(int request, int value) {
    if (value != 0 && value != 1)
        return GPIO_EINVAL;
    gpio_v2_line_values values{};
    values.bits = static_cast<unsigned>(value);
    values.mask = 1;
    return control(request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) == 0 ? 0 : -1;
}
