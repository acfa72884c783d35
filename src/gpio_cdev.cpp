// The GPIO character device (/dev/gpiochipN), spoken through the uAPI v2
// ioctls: chips and lines found by device name, label or line name, and
// lines requested and driven.
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Opens /dev/gpiochipN and reads its information; returns the descriptor, or
// -1 with errno set.
static int openChip(unsigned index, gpiochip_info* info) {
    char path[PATH_SIZE];
    std::snprintf(path, sizeof path, "%s/gpiochip%u", DEV_DIR, index);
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
    while (const dirent* entry = readdir(dir)) {
        unsigned index = 0;
        if (!gpio_chip_device(entry->d_name, &index))
            continue;
        gpiochip_info info{};
        const int fd = openChip(index, &info);
        if (fd < 0) {
            error = errno;
            continue;
        }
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
        const int fd = openChip(index, &info);
        if (fd < 0) {
            if (errno == ENOENT)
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

int gpio_cdev_request(const GpioPlace& where, GpioFault* fault) {
    *fault = {};
    std::snprintf(fault->chip, sizeof fault->chip, "%s", where.label);
    gpiochip_info info{};
    const int chip = openChip(where.chip, &info);
    if (chip < 0) {
        systemFault(fault);
        return -1;
    }
    // No direction flag: the line stays as it is until it is first driven.
    gpio_v2_line_request request{};
    request.offsets[0] = where.offset;
    request.num_lines = 1;
    std::snprintf(request.consumer, sizeof request.consumer, "%s", CONSUMER);
    const int result = control(chip, GPIO_V2_GET_LINE_IOCTL, &request);
    const int error = errno;
    close(chip);
    if (result != 0) {
        fault->reason = GPIO_FAULT_SYSTEM;
        fault->error = error;
        return -1;
    }
    return request.fd;
}

int gpio_cdev_output(int request, int value) {
    if (value != 0 && value != 1)
        return GPIO_EINVAL;
    // Output and level in one step: the line never shows a level of its own
    // choosing in between.
    gpio_v2_line_config config{};
    config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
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
