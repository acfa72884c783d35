/*
 * Answers GPIO ioctls and stat calls from plain files, so that code written for the kernel's GPIO
 * v2 interface runs without hardware. The ioctl entry point turns the descriptor back into a path:
 * one with .line in it goes to onRequest, another is parsed by readChip and goes to onChip. Both
 * check a configuration first, then append what was asked to the request's file, then store flags
 * and level in files beside it. No state stays in memory between calls, so a line has to be
 * requested through onChip before onRequest has a descriptor and stored flags to work from.
 */
#include "fake_gpiochip.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr unsigned FAKE_MAJOR = 254;  // where the kernel puts GPIO chips on many boards

struct Chip {
    std::string label;
    unsigned lines = 0;
    std::string node = "chip";  // chip, file or other
    std::map<unsigned, std::string> names;
    std::map<unsigned, std::string> used;  // offset -> consumer
    std::map<std::string, int> fails;      // ioctl -> errno
};

// Follows the link that /proc keeps for each open descriptor, so the result is an absolute path
// even if the file was opened as dev/gpiochip0. It is empty when the descriptor is not open.
std::string pathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Unknown items are passed over, and a value ends at the first blank, so a label or a name is one
// word. A file that cannot be opened gives nullopt.
std::optional<Chip> readChip(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    Chip chip;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string item;
        words >> item;
        if (item == "label") {
            words >> chip.label;
        } else if (item == "lines") {
            words >> chip.lines;
        } else if (item == "node") {
            words >> chip.node;
        } else if (item == "name") {
            unsigned offset = 0;
            words >> offset;
            words >> chip.names[offset];
        } else if (item == "used") {
            unsigned offset = 0;
            words >> offset;
            words >> chip.used[offset];
        } else if (item == "fail") {
            std::string what;
            int error = 0;
            words >> what >> error;
            chip.fails[what] = error;
        }
    }
    return chip;
}

int fail(int error) {
    errno = error;
    return -1;
}

// Creates the file when it is missing, which is how a request's file comes to exist. The explicit
// flush brings out write errors while they can still be returned.
bool append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
    return static_cast<bool>(out.flush());
}

// The file beside the request's file that holds what (value or flags).
std::string beside(const std::string& request, const std::string& what) {
    // The 5 below is the length of ".line", which the path must contain: dev/gpiochip0.line8 with
    // "value" becomes dev/gpiochip0.value8.
    const size_t at = request.rfind(".line");
    return request.substr(0, at) + "." + what + request.substr(at + 5);
}

bool writeWord(const std::string& path, unsigned long long word) {
    std::ofstream out(path);
    out << word << "\n";
    return static_cast<bool>(out.flush());
}

// A missing file reads as 0, so a line that was not configured before has no flags and thus no
// direction.
unsigned long long readWord(const std::string& path) {
    std::ifstream in(path);
    unsigned long long word = 0;
    in >> word;
    return word;
}

constexpr uint64_t DIRECTION_FLAGS = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t EDGE_FLAGS = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t DRIVE_FLAGS = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t BIAS_FLAGS = GPIO_V2_LINE_FLAG_BIAS_PULL_UP |
                                GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN | GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t CLOCK_FLAGS =
    GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME | GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;
// GPIO_V2_LINE_FLAG_USED is not included: line information reports it, and a configuration that
// carries it is refused.
constexpr uint64_t VALID_FLAGS = GPIO_V2_LINE_FLAG_ACTIVE_LOW | DIRECTION_FLAGS | EDGE_FLAGS |
                                 DRIVE_FLAGS | BIAS_FLAGS | CLOCK_FLAGS;

struct FlagName {
    uint64_t flag;
    const char* name;
};
// This order is the order of the words in the records. The tests compare whole records, so moving
// an entry changes the text they see.
constexpr FlagName FLAG_NAMES[] = {
    {GPIO_V2_LINE_FLAG_INPUT, "input"},
    {GPIO_V2_LINE_FLAG_OUTPUT, "output"},
    {GPIO_V2_LINE_FLAG_ACTIVE_LOW, "active-low"},
    {GPIO_V2_LINE_FLAG_OPEN_DRAIN, "open-drain"},
    {GPIO_V2_LINE_FLAG_OPEN_SOURCE, "open-source"},
    {GPIO_V2_LINE_FLAG_EDGE_RISING, "edge-rising"},
    {GPIO_V2_LINE_FLAG_EDGE_FALLING, "edge-falling"},
    {GPIO_V2_LINE_FLAG_BIAS_PULL_UP, "pull-up"},
    {GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, "pull-down"},
    {GPIO_V2_LINE_FLAG_BIAS_DISABLED, "bias-disabled"},
    {GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME, "realtime"},
    {GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE, "hte"},
};

// The flags by name, joined by sep; "as-is" for none.
std::string flagWords(uint64_t flags, const char* sep = " ") {
    std::string words;
    for (const FlagName& f : FLAG_NAMES)
        if (flags & f.flag)
            words += (words.empty() ? "" : sep) + std::string(f.name);
    return words.empty() ? "as-is" : words;
}

// Every attribute of a configuration, as words.
std::string attributeWords(const gpio_v2_line_config& config) {
    // Each piece starts with a blank, so the result can directly follow flagWords. Flags inside an
    // attribute are joined by commas to keep it one word.
    std::string words;
    for (unsigned i = 0; i < config.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) {
        const gpio_v2_line_config_attribute& a = config.attrs[i];
        const std::string mask = "/" + std::to_string(a.mask);
        switch (a.attr.id) {
            case GPIO_V2_LINE_ATTR_ID_FLAGS:
                words += " flags=" + flagWords(a.attr.flags, ",") + mask;
                break;
            case GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES:
                words += " values=" + std::to_string(a.attr.values) + mask;
                break;
            case GPIO_V2_LINE_ATTR_ID_DEBOUNCE:
                words += " debounce=" + std::to_string(a.attr.debounce_period_us) + "us" + mask;
                break;
            default: words += " attribute" + std::to_string(a.attr.id) + mask; break;
        }
    }
    return words;
}

// The kernel refuses a request, configuration or line information whose
// reserved words are not all zero (room for what later kernels may add).
template <size_t N>
bool zeroed(const __u32 (&padding)[N]) {
    for (__u32 word : padding)
        if (word != 0)
            return false;
    return true;
}

// What an attribute of id says for the request's line (line 0): the last
// one whose mask covers it, as the kernel looks them up; or nullptr.
const gpio_v2_line_attribute* attributeFor(const gpio_v2_line_config& config, uint32_t id) {
    for (unsigned i = config.num_attrs; i-- > 0;)
        if (i < GPIO_V2_LINE_NUM_ATTRS_MAX && config.attrs[i].attr.id == id &&
            (config.attrs[i].mask & 1))
            return &config.attrs[i].attr;
    return nullptr;
}

// A flags attribute that covers the line replaces the configuration's common flags as a whole; the
// two are not merged.
uint64_t flagsFor(const gpio_v2_line_config& config) {
    const gpio_v2_line_attribute* a = attributeFor(config, GPIO_V2_LINE_ATTR_ID_FLAGS);
    return a != nullptr ? a->flags : config.flags;
}

// The level the configuration gives an output: its value attribute's bit,
// or 0 when none covers the line.
int outputValue(const gpio_v2_line_config& config) {
    const gpio_v2_line_attribute* a = attributeFor(config, GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES);
    return a != nullptr ? static_cast<int>(a->values & 1) : 0;
}

// The kernel's checks of a configuration for one line: 0 or an errno.
int invalidConfig(const gpio_v2_line_config& config) {
    if (config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !zeroed(config.padding))
        return EINVAL;
    // These are the flags asked for, not those in force: an edge flag without the input flag is
    // refused even if the line already is an input. A value of 0 passes the checks below, so a
    // line can be requested as it is.
    const uint64_t flags = flagsFor(config);
    // Drive and clock have two flags each, so equality with the whole mask means both are set.
    // Bias has three, so its set bits are counted.
    if ((flags & ~VALID_FLAGS) != 0 ||
        ((flags & GPIO_V2_LINE_FLAG_INPUT) && (flags & GPIO_V2_LINE_FLAG_OUTPUT)) ||
        (flags & CLOCK_FLAGS) == CLOCK_FLAGS ||
        ((flags & EDGE_FLAGS) && !(flags & GPIO_V2_LINE_FLAG_INPUT)) ||
        (flags & DRIVE_FLAGS) == DRIVE_FLAGS ||
        ((flags & DRIVE_FLAGS) && !(flags & GPIO_V2_LINE_FLAG_OUTPUT)) ||
        ((flags & BIAS_FLAGS) && !(flags & DIRECTION_FLAGS)) ||
        __builtin_popcountll(flags & BIAS_FLAGS) > 1)
        return EINVAL;
    // A debounce period of 0 asks for nothing and is accepted without the input flag.
    const gpio_v2_line_attribute* debounce = attributeFor(config, GPIO_V2_LINE_ATTR_ID_DEBOUNCE);
    if (debounce != nullptr && debounce->debounce_period_us != 0 &&
        !(flags & GPIO_V2_LINE_FLAG_INPUT))
        return EINVAL;
    return 0;
}

// Applies a configuration (of a request, or a later one) to the line whose
// request file is request: the flags in force and, for an output, its level.
bool applyConfig(const std::string& request, const gpio_v2_line_config& config) {
    // The configuration must have passed invalidConfig. A first request without flags finds no
    // flags file, so it stores 0 and writes no level.
    uint64_t flags = flagsFor(config);
    // No direction: the line keeps the one it has.
    if (!(flags & DIRECTION_FLAGS))
        flags |= readWord(beside(request, "flags")) & DIRECTION_FLAGS;
    if (!writeWord(beside(request, "flags"), flags))
        return false;
    if (!(flags & GPIO_V2_LINE_FLAG_OUTPUT))
        return true;
    // As a bool this is exactly 0 or 1, so the exclusive or flips just the level bit: value 1 on
    // an active-low output is stored as 0.
    const bool activeLow = flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    return writeWord(beside(request, "value"), static_cast<unsigned>(outputValue(config) ^ activeLow));
}

// Whether this process holds a request of the line already.
bool heldHere(const std::string& request) {
    // A line is held while a descriptor on its request file is open; closing that descriptor frees
    // the line although the file and its record stay.
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return false;
    bool held = false;
    // The entries "." and ".." must be skipped, since atoi would turn them into descriptor 0. The
    // directory's own descriptor is listed too, but its path lies under /proc and cannot match.
    while (const dirent* entry = readdir(fds))
        held = held || (entry->d_name[0] != '.' && pathOf(std::atoi(entry->d_name)) == request);
    closedir(fds);
    return held;
}

int onChip(const std::string& path, const Chip& chip, unsigned long request, void* argument) {
    if (request == GPIO_GET_CHIPINFO_IOCTL) {
        if (chip.fails.count("chipinfo"))
            return fail(chip.fails.at("chipinfo"));
        auto* info = static_cast<gpiochip_info*>(argument);
        *info = {};
        std::snprintf(info->name, sizeof info->name, "%s", path.substr(path.rfind('/') + 1).c_str());
        std::snprintf(info->label, sizeof info->label, "%s", chip.label.c_str());
        info->lines = chip.lines;
        return 0;
    }
    if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
        if (chip.fails.count("lineinfo"))
            return fail(chip.fails.at("lineinfo"));
        auto* info = static_cast<gpio_v2_line_info*>(argument);
        // The offset is read out first because the structure that carries it is cleared before it
        // is filled.
        const unsigned offset = info->offset;
        if (offset >= chip.lines || !zeroed(info->padding))
            return fail(EINVAL);
        *info = {};
        info->offset = offset;
        if (chip.names.count(offset))
            std::snprintf(info->name, sizeof info->name, "%s", chip.names.at(offset).c_str());
        if (chip.used.count(offset)) {
            info->flags = GPIO_V2_LINE_FLAG_USED;
            std::snprintf(info->consumer, sizeof info->consumer, "%s",
                          chip.used.at(offset).c_str());
        }
        return 0;
    }
    if (request == GPIO_V2_GET_LINE_IOCTL) {
        if (chip.fails.count("request"))
            return fail(chip.fails.at("request"));
        auto* line = static_cast<gpio_v2_line_request*>(argument);
        if (line->num_lines != 1 || line->offsets[0] >= chip.lines || !zeroed(line->padding))
            return fail(EINVAL);
        if (const int error = invalidConfig(line->config); error != 0)
            return fail(error);
        const std::string file = path + ".line" + std::to_string(line->offsets[0]);
        if (chip.used.count(line->offsets[0]) || heldHere(file))
            return fail(EBUSY);
        // A consumer that fills the whole field has no terminator, and the record below reads it
        // as a string.
        line->consumer[sizeof line->consumer - 1] = '\0';
        if (!append(file, "request " + flagWords(line->config.flags) +
                              attributeWords(line->config) + " consumer=" + line->consumer + "\n") ||
            !applyConfig(file, line->config))
            return fail(EIO);
        // The append above has created the file, so O_CREAT is not needed. This descriptor is the
        // request: its path sends later ioctls to onRequest, and the caller has to close it.
        const int made = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (made < 0)
            return -1;
        line->fd = made;
        return 0;
    }
    return fail(ENOTTY);
}

int onRequest(const std::string& path, unsigned long request, void* argument) {
    // The chip file is read again for each call, so a change to it also acts on requests already
    // open. If it is gone, the answer is ENODEV.
    const std::optional<Chip> chip = readChip(path.substr(0, path.rfind(".line")));
    if (!chip)
        return fail(ENODEV);
    if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
        if (chip->fails.count("config"))
            return fail(chip->fails.at("config"));
        const auto* config = static_cast<const gpio_v2_line_config*>(argument);
        if (const int error = invalidConfig(*config); error != 0)
            return fail(error);
        if (!append(path, "config " + flagWords(config->flags) + attributeWords(*config) + "\n") ||
            !applyConfig(path, *config))
            return fail(EIO);
        return 0;
    }
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
        if (chip->fails.count("values"))
            return fail(chip->fails.at("values"));
        const auto* values = static_cast<const gpio_v2_line_values*>(argument);
        // Bits beyond the request's one line are not looked at; none for it is no request.
        if (!(values->mask & 1))
            return fail(EINVAL);
        const uint64_t flags = readWord(beside(path, "flags"));
        if (!(flags & GPIO_V2_LINE_FLAG_OUTPUT))
            return fail(EPERM);
        const int value = static_cast<int>(values->bits & 1);
        const bool activeLow = flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW;
        // The record takes the value as asked, the level file the physical one: 1 on an active-low
        // output records "set 1" and stores 0.
        if (!append(path, "set " + std::to_string(value) + "\n") ||
            !writeWord(beside(path, "value"), static_cast<unsigned>(value ^ activeLow)))
            return fail(EIO);
        return 0;
    }
    return fail(ENOTTY);
}

}  // namespace

int korrin_fake_gpio_ioctl(int fd, unsigned long request, void* argument) {
    const std::string path = pathOf(fd);
    if (path.empty())
        return fail(EBADF);
    if (path.find(".line") != std::string::npos)
        return onRequest(path, request, argument);
    const std::optional<Chip> chip = readChip(path);
    if (!chip || chip->node != "chip")
        return fail(ENOTTY);
    return onChip(path, *chip, request, argument);
}

int korrin_fake_gpio_stat(const char* path, struct stat* st, bool follow) {
    if ((follow ? stat(path, st) : lstat(path, st)) != 0)
        return -1;
    // With follow false a symbolic link leaves here unchanged, as a directory does in either case.
    if (!S_ISREG(st->st_mode))
        return 0;
    const std::optional<Chip> chip = readChip(path);
    if (!chip || chip->node == "file")
        return 0;
    st->st_mode = S_IFCHR | (st->st_mode & 07777);
    // Linux minor numbers have 20 bits, hence the mask. Hard links share an inode and so get the
    // same device number, by which a caller can tell a second name from a second chip.
    st->st_rdev = makedev(FAKE_MAJOR, static_cast<unsigned>(st->st_ino & 0xfffff));
    return 0;
}
