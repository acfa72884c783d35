// korrin-board-line: another user of a GPIO line on the emulated board,
// through the character device (uAPI v2).
//
//   korrin-board-line LABEL OFFSET as-is|high|low [READY_FILE]
//   korrin-board-line watch READY_FILE LABEL OFFSET [LABEL OFFSET]...
//
// Requests line OFFSET of the chip labelled LABEL for the consumer
// "korrin-board-line": as it is, or as an output at that level. Without
// READY_FILE it then exits, which releases the line; with it, it creates
// READY_FILE once the line is held and keeps the line until it is killed.
// Exits 0, or 1 with a message on standard error.
//
// "watch" reads back what the kernel holds of each line while others use
// it: it watches the lines' info, creates READY_FILE, and prints
// "info LABEL OFFSET flags FLAGS consumer NAME" for each line at once, then
// a line of the same form starting "requested", "released" or "config" at
// every change, until SIGTERM. FLAGS are the kernel's names without their
// prefix (used, active-low, input, output, open-drain, ...) joined by "|".
#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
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

static void flagsText(uint64_t flags, char* out, size_t size) {
    static const struct {
        uint64_t bit;
        const char* name;
    } NAMES[] = {
        {GPIO_V2_LINE_FLAG_USED, "used"},
        {GPIO_V2_LINE_FLAG_ACTIVE_LOW, "active-low"},
        {GPIO_V2_LINE_FLAG_INPUT, "input"},
        {GPIO_V2_LINE_FLAG_OUTPUT, "output"},
        {GPIO_V2_LINE_FLAG_EDGE_RISING, "edge-rising"},
        {GPIO_V2_LINE_FLAG_EDGE_FALLING, "edge-falling"},
        {GPIO_V2_LINE_FLAG_OPEN_DRAIN, "open-drain"},
        {GPIO_V2_LINE_FLAG_OPEN_SOURCE, "open-source"},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, "pull-up"},
        {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, "pull-down"},
        {GPIO_V2_LINE_FLAG_BIAS_DISABLED, "bias-disabled"},
    };
    out[0] = '\0';
    for (const auto& n : NAMES)
        if (flags & n.bit) {
            if (out[0] != '\0')
                std::strncat(out, "|", size - std::strlen(out) - 1);
            std::strncat(out, n.name, size - std::strlen(out) - 1);
        }
    if (out[0] == '\0')
        std::snprintf(out, size, "none");
}

static volatile std::sig_atomic_t stopping = 0;

static void stop(int) {
    stopping = 1;
}

static void printInfo(const char* what, const char* label, const gpio_v2_line_info& info) {
    char flags[200];
    flagsText(info.flags, flags, sizeof flags);
    std::printf("%s %s %u flags %s consumer %s\n", what, label, info.offset, flags,
                info.consumer[0] != '\0' ? info.consumer : "-");
    std::fflush(stdout);
}

// watch READY_FILE LABEL OFFSET...: see the top of this file.
static int watch(int argc, char* argv[]) {
    constexpr int LINES_MAX = 4;
    pollfd fds[LINES_MAX];
    const char* labels[LINES_MAX];
    int n = 0;
    struct sigaction action {};
    action.sa_handler = stop;  // no SA_RESTART: the wait ends on SIGTERM
    sigaction(SIGTERM, &action, nullptr);
    for (int i = 3; i + 1 < argc && n < LINES_MAX; i += 2, ++n) {
        const int chip = openChip(argv[i]);
        if (chip < 0)
            return fail(argv[i]);
        gpio_v2_line_info info{};
        info.offset = static_cast<unsigned>(std::atoi(argv[i + 1]));
        if (ioctl(chip, GPIO_V2_GET_LINEINFO_WATCH_IOCTL, &info) != 0)
            return fail("watch");
        printInfo("info", argv[i], info);
        fds[n] = {chip, POLLIN, 0};
        labels[n] = argv[i];
    }
    const int ready = open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (ready < 0)
        return fail(argv[2]);
    close(ready);
    while (!stopping) {
        if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            return fail("poll");
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            gpio_v2_line_info_changed change{};
            if (read(fds[i].fd, &change, sizeof change) != static_cast<ssize_t>(sizeof change))
                continue;
            const char* what = change.event_type == GPIO_V2_LINE_CHANGED_REQUESTED ? "requested"
                               : change.event_type == GPIO_V2_LINE_CHANGED_RELEASED ? "released"
                                                                                    : "config";
            printInfo(what, labels[i], change.info);
        }
    }
    return 0;
}

int main(int argc, char* argv[]) {
    if (argc >= 5 && argc % 2 == 1 && std::strcmp(argv[1], "watch") == 0)
        return watch(argc, argv);
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: korrin-board-line LABEL OFFSET as-is|high|low [READY_FILE]\n"
                             "       korrin-board-line watch READY_FILE LABEL OFFSET [LABEL OFFSET]...\n");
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
