#include "fake_gpiochip.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace {

struct Chip {
    std::string label;
    unsigned lines = 0;
    std::map<unsigned, std::string> names;
    std::map<unsigned, bool> used;
    std::map<std::string, int> fails;  // ioctl -> errno
};

std::string pathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[4096];
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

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
        } else if (item == "name") {
            unsigned offset = 0;
            words >> offset;
            words >> chip.names[offset];
        } else if (item == "used") {
            unsigned offset = 0;
            words >> offset;
            chip.used[offset] = true;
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

bool append(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
    return static_cast<bool>(out.flush());
}

bool setLevel(const std::string& request, int level) {
    const size_t at = request.rfind(".line");
    std::ofstream out(request.substr(0, at) + ".value" + request.substr(at + 5));
    out << level << "\n";
    return static_cast<bool>(out.flush());
}

std::string flagWords(uint64_t flags) {
    std::string words;
    if (flags & GPIO_V2_LINE_FLAG_INPUT)
        words += " input";
    if (flags & GPIO_V2_LINE_FLAG_OUTPUT)
        words += " output";
    if (flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW)
        words += " active-low";
    if (flags & ~(GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW))
        words += " other";
    return words.empty() ? " as-is" : words;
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

bool validConfig(const gpio_v2_line_config& config) {
    return config.num_attrs <= GPIO_V2_LINE_NUM_ATTRS_MAX && zeroed(config.padding);
}

// Whether the request's line is an output now, from what it recorded: the
// kernel refuses to set the level of a line that is not.
bool isOutput(const std::string& request) {
    std::ifstream in(request);
    bool output = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("request", 0) == 0 || line.rfind("config", 0) == 0)
            output = line.find(" output") != std::string::npos;
        else if (line.rfind("output ", 0) == 0)
            output = true;
    }
    return output;
}

// The output level the configuration gives line 0 of a request, or -1.
int outputValue(const gpio_v2_line_config& config) {
    for (unsigned i = 0; i < config.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i)
        if (config.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (config.attrs[i].mask & 1))
            return static_cast<int>(config.attrs[i].attr.values & 1);
    return -1;
}

int onChip(int fd, const std::string& path, const Chip& chip, unsigned long request, void* argument) {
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
        const unsigned offset = info->offset;
        if (offset >= chip.lines || !zeroed(info->padding))
            return fail(EINVAL);
        *info = {};
        info->offset = offset;
        if (chip.names.count(offset))
            std::snprintf(info->name, sizeof info->name, "%s", chip.names.at(offset).c_str());
        if (chip.used.count(offset))
            info->flags = GPIO_V2_LINE_FLAG_USED;
        return 0;
    }
    if (request == GPIO_V2_GET_LINE_IOCTL) {
        if (chip.fails.count("request"))
            return fail(chip.fails.at("request"));
        auto* line = static_cast<gpio_v2_line_request*>(argument);
        if (line->num_lines != 1 || line->offsets[0] >= chip.lines || !zeroed(line->padding) ||
            !validConfig(line->config))
            return fail(EINVAL);
        if (chip.used.count(line->offsets[0]))
            return fail(EBUSY);
        const std::string file = path + ".line" + std::to_string(line->offsets[0]);
        line->consumer[sizeof line->consumer - 1] = '\0';
        if (!append(file, "request" + flagWords(line->config.flags) + " consumer=" + line->consumer + "\n"))
            return fail(EIO);
        const int made = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (made < 0)
            return -1;
        line->fd = made;
        return 0;
    }
    (void)fd;
    return fail(ENOTTY);
}

int onRequest(const std::string& path, unsigned long request, void* argument) {
    const std::optional<Chip> chip = readChip(path.substr(0, path.rfind(".line")));
    if (!chip)
        return fail(ENODEV);
    if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
        if (chip->fails.count("config"))
            return fail(chip->fails.at("config"));
        const auto* config = static_cast<const gpio_v2_line_config*>(argument);
        if (!validConfig(*config))
            return fail(EINVAL);
        if (!(config->flags & GPIO_V2_LINE_FLAG_OUTPUT))
            return append(path, "config" + flagWords(config->flags) + "\n") ? 0 : fail(EIO);
        const int value = outputValue(*config);
        if (!append(path, "output " + std::to_string(value) + "\n") || !setLevel(path, value))
            return fail(EIO);
        return 0;
    }
    if (request == GPIO_V2_LINE_SET_VALUES_IOCTL) {
        if (chip->fails.count("values"))
            return fail(chip->fails.at("values"));
        const auto* values = static_cast<const gpio_v2_line_values*>(argument);
        if (!(values->mask & 1))
            return 0;
        if (!isOutput(path))
            return fail(EPERM);
        const int value = static_cast<int>(values->bits & 1);
        if (!append(path, "set " + std::to_string(value) + "\n") || !setLevel(path, value))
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
    if (!chip)
        return fail(ENOTTY);
    return onChip(fd, path, *chip, request, argument);
}
