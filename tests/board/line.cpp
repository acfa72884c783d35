// korrin-board-line: another user of a GPIO line on the emulated board,
// through the character device (uAPI v2).
//
//   korrin-board-line LABEL OFFSET as-is|high|low [READY_FILE]
//
// Requests line OFFSET of the chip labelled LABEL for the consumer
// "korrin-board-line": as it is, or as an output at that level. Without
// READY_FILE it then exits, which releases the line; with it, it creates
// READY_FILE once the line is held and keeps the line until it is killed.
// Exits 0, or 1 with a message on standard error.
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static int fail(const char* what) {
    std::fprintf(stderr, "korrin-board-line: %s: %s\n", what, std::strerror(errno));
    return 1;
}

// Opens the character device of the chip labelled label; returns it, or -1.
static int openChip(const char* label) {
    DIR* dir = opendir("/dev");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "gpiochip", 8) != 0)
            continue;
        char path[300];
        std::snprintf(path, sizeof path, "/dev/%s", entry->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        gpiochip_info info{};
        if (fd >= 0 && ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) == 0 &&
            std::strncmp(info.label, label, sizeof info.label) == 0) {
            found = fd;
            break;
        }
        if (fd >= 0)
            close(fd);
    }
    closedir(dir);
    errno = found < 0 ? ENODEV : 0;
    return found;
}

int main(int argc, char* argv[]) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: korrin-board-line LABEL OFFSET as-is|high|low [READY_FILE]\n");
        return 2;
    }
    const int chip = openChip(argv[1]);
    if (chip < 0)
        return fail(argv[1]);
    gpio_v2_line_request request{};
    request.offsets[0] = static_cast<unsigned>(std::atoi(argv[2]));
    request.num_lines = 1;
    std::snprintf(request.consumer, sizeof request.consumer, "korrin-board-line");
    if (std::strcmp(argv[3], "high") == 0 || std::strcmp(argv[3], "low") == 0) {
        request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
        request.config.num_attrs = 1;
        request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        request.config.attrs[0].attr.values = std::strcmp(argv[3], "high") == 0 ? 1 : 0;
        request.config.attrs[0].mask = 1;
    }
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) != 0)
        return fail("request");
    if (argc == 5) {
        const int ready = open(argv[4], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (ready < 0)
            return fail(argv[4]);
        close(ready);
        for (;;)
            pause();
    }
    return 0;
}
