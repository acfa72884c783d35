// The character-device backend against fake chips (fake_gpiochip.h): the
// test build sends its GPIO ioctls on dev/gpiochipN to the fake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_gpiochip.h"
#include "gpio.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own directory with two chips of 32 lines under dev, and makes it the working
// directory, because the tests name chips and records by relative paths such as dev/gpiochip0.
class Cdev : public testing::Test {
   protected:
    void SetUp() override {
        // A failed assertion leaves SetUp before previous is set, which is why TearDown checks
        // that it is not empty.
        ASSERT_FALSE(scratch.path().empty()) << "mkdtemp: " << std::strerror(errno);
        previous = fs::current_path();
        fs::current_path(scratch.path());
        fs::create_directories("dev");
        chip(0, "label 209c000.gpio\nlines 32\nname 8 MCU_RESET\nused 9\nname 9 HELD\n");
        chip(1, "label 20ac000.gpio\nlines 32\nname 2 MCU_UPDATE\n");
    }
    void TearDown() override {
        // The working directory belongs to the whole process, so without this a later test in the
        // same run would start in this test's directory.
        if (!previous.empty())
            fs::current_path(previous);
    }
    void chip(unsigned index, const std::string& items) {
        // An assertion in a helper ends only the helper, so the test itself runs on. Calling this
        // again with the same index replaces the chip but leaves the request files beside it
        // alone.
        ASSERT_TRUE(writeFile(fs::path("dev") / ("gpiochip" + std::to_string(index)), items));
    }
    // Finds the line; the test fails when it cannot.
    GpioPlace find(const char* setting) {
        // Expectations are used here because gtest's ASSERT macros need a function that returns
        // void; after a failure the caller still gets a place.
        GpioSpec spec{};
        EXPECT_EQ(gpio_parse_spec(setting, &spec), 0) << setting;
        GpioPlace place{};
        GpioFault fault{};
        EXPECT_EQ(gpio_cdev_find(spec, &place, &fault), 0) << setting << ": reason " << fault.reason;
        return place;
    }
    // What the fake recorded for a line's request.
    std::optional<std::string> history(unsigned index, unsigned offset) {
        return readFile(fs::path("dev") /
                        ("gpiochip" + std::to_string(index) + ".line" + std::to_string(offset)));
    }
    ScratchDir scratch{"korrin-cdev"};
    fs::path previous;
};

TEST_F(Cdev, FindsALineByDeviceLabelOrName) {
    struct Want {
        const char* setting;
        unsigned chip, offset;
    };
    // The settings take three forms: device and offset, label and offset, or a line's name alone.
    // Offset 31 is the last one on a chip of 32 lines.
    for (const Want& w : {Want{"gpiochip1:2", 1, 2}, Want{"20ac000.gpio:2", 1, 2},
                          Want{"209c000.gpio:31", 0, 31}, Want{"MCU_RESET", 0, 8},
                          Want{"MCU_UPDATE", 1, 2}}) {
        const GpioPlace place = find(w.setting);
        EXPECT_EQ(place.chip, w.chip) << w.setting;
        EXPECT_EQ(place.offset, w.offset) << w.setting;
        EXPECT_EQ(place.lines, 32u) << w.setting;
    }
    EXPECT_STREQ(find("MCU_UPDATE").label, "20ac000.gpio");
}

struct Refusal {
    const char* why;
    const char* chipItems;  // written to dev/gpiochip2, when not empty
    const char* setting;
    int reason;
    int error;       // GPIO_FAULT_SYSTEM
    unsigned count;  // GPIO_FAULT_OFFSET
};

// gtest finds this overload by argument lookup and prints the case's reason instead of the raw
// bytes of the structure.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.why;
}

class CdevRefusal : public Cdev, public testing::WithParamInterface<Refusal> {};

TEST_P(CdevRefusal, SaysWhyTheLineCannotBeFound) {
    const Refusal& r = GetParam();
    if (*r.chipItems)
        chip(2, r.chipItems);
    GpioSpec spec{};
    ASSERT_EQ(gpio_parse_spec(r.setting, &spec), 0);
    GpioPlace place{};
    GpioFault fault{};
    EXPECT_EQ(gpio_cdev_find(spec, &place, &fault), -1);
    // All three fields are compared in each case, so a reason that carries no errno or count must
    // leave them at 0.
    EXPECT_EQ(fault.reason, r.reason);
    EXPECT_EQ(fault.error, r.error);
    EXPECT_EQ(fault.count, r.count);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CdevRefusal,
    testing::Values(
        Refusal{"NoSuchDevice", "", "gpiochip7:1", GPIO_FAULT_NO_CHIP, 0, 0},
        Refusal{"NoSuchLabel", "", "gpio-mxc:1", GPIO_FAULT_NO_CHIP, 0, 0},
        Refusal{"NoSuchName", "", "MCU_RESTE", GPIO_FAULT_NO_NAME, 0, 0},
        Refusal{"OffsetBeyondTheDevice", "", "gpiochip1:32", GPIO_FAULT_OFFSET, 0, 32},
        Refusal{"OffsetBeyondTheLabel", "", "209c000.gpio:40", GPIO_FAULT_OFFSET, 0, 32},
        Refusal{"OffsetBeyondTheNamedChip", "", "gpiochip0:32", GPIO_FAULT_OFFSET, 0, 32},
        Refusal{"LabelOnTwoChips", "label 20ac000.gpio\nlines 8\n", "20ac000.gpio:1",
                GPIO_FAULT_CHIPS, 0, 0},
        Refusal{"NameOnTwoChips", "label other\nlines 8\nname 5 MCU_RESET\n", "MCU_RESET",
                GPIO_FAULT_NAMES, 0, 0},
        Refusal{"DeviceUnreadable", "label x\nlines 8\nfail chipinfo 13\n", "gpiochip2:1",
                GPIO_FAULT_SYSTEM, EACCES, 0},
        // A chip that cannot be read may hold the label or the name: its
        // error is the answer, not "no such".
        Refusal{"LabelMaybeOnAnUnreadableChip", "label x\nlines 8\nfail chipinfo 13\n",
                "gpio-mxc:1", GPIO_FAULT_SYSTEM, EACCES, 0},
        Refusal{"NameMaybeOnAnUnreadableLine", "label x\nlines 8\nfail lineinfo 5\n", "MCU_RESTE",
                GPIO_FAULT_SYSTEM, EIO, 0},
        Refusal{"NotADevice", "", "gpiochip0.line1:1", GPIO_FAULT_NO_CHIP, 0, 0},
        Refusal{"AGlobalNumberIsForSysfs", "", "136", GPIO_FAULT_SETTING, 0, 0}));

TEST_F(Cdev, NoDeviceDirectory) {
    fs::remove_all("dev");
    GpioSpec spec{};
    ASSERT_EQ(gpio_parse_spec("MCU_RESET", &spec), 0);
    GpioPlace place{};
    GpioFault fault{};
    // A missing directory is reported as a system error with its errno, not as a name that was not
    // found.
    EXPECT_EQ(gpio_cdev_find(spec, &place, &fault), -1);
    EXPECT_EQ(fault.reason, GPIO_FAULT_SYSTEM);
    EXPECT_EQ(fault.error, ENOENT);
}

TEST_F(Cdev, RequestHoldsTheLineAsItIsThenMakesItAnOutputAtItsLevel) {
    GpioFault fault{};
    const int request = gpio_cdev_request(find("MCU_RESET"), &fault);
    ASSERT_GE(request, 0) << fault.reason;
    // The request carries no flags, so the fake stores no direction and writes no level file. The
    // line becomes an output only with the configuration that follows.
    EXPECT_EQ(history(0, 8), "request as-is consumer=korrin\n") << "nothing driven yet";
    EXPECT_EQ(gpio_cdev_output(request, 0, {}), 0);
    EXPECT_EQ(gpio_cdev_set(request, 1), 0);
    EXPECT_EQ(gpio_cdev_set(request, 0), 0);
    EXPECT_EQ(history(0, 8), "request as-is consumer=korrin\nconfig output values=0/1\nset 1\nset 0\n");
    EXPECT_EQ(readFile("dev/gpiochip0.value8"), "0\n");
    close(request);
}

TEST_F(Cdev, ALevelOtherThanZeroOrOneDrivesNothing) {
    GpioFault fault{};
    const int request = gpio_cdev_request(find("gpiochip1:2"), &fault);
    ASSERT_GE(request, 0);
    // The history below still ends with the request, which shows that both calls turn a bad level
    // away before any ioctl is recorded.
    for (int bad : {2, -1}) {
        EXPECT_EQ(gpio_cdev_output(request, bad, {}), GPIO_EINVAL);
        EXPECT_EQ(gpio_cdev_set(request, bad), GPIO_EINVAL);
    }
    EXPECT_EQ(history(1, 2), "request as-is consumer=korrin\n");
    close(request);
}

TEST_F(Cdev, RequestRefusals) {
    struct Case {
        const char* why;
        const char* chipItems;
        unsigned offset;
        int error;
    };
    for (const Case& c : {Case{"held by another consumer", "label b\nlines 8\nused 3\n", 3, EBUSY},
                          Case{"no permission", "label b\nlines 8\nfail request 13\n", 3, EACCES}}) {
        chip(2, c.chipItems);
        // The place is filled in by hand, without find. Its label and size have to match the chip
        // file, because the request compares both with the chip it opens.
        GpioPlace place{};
        place.chip = 2;
        place.offset = c.offset;
        place.lines = 8;
        std::snprintf(place.label, sizeof place.label, "b");
        GpioFault fault{};
        EXPECT_EQ(gpio_cdev_request(place, &fault), -1) << c.why;
        EXPECT_EQ(fault.reason, GPIO_FAULT_SYSTEM) << c.why;
        EXPECT_EQ(fault.error, c.error) << c.why;
        EXPECT_STREQ(fault.chip, "b") << c.why;
        EXPECT_EQ(history(2, c.offset), std::nullopt) << c.why;
    }
    // The chip gone between finding and requesting.
    GpioPlace place = find("gpiochip1:2");
    // The place was found while the file still existed, so the failure comes from opening the chip
    // again.
    fs::remove("dev/gpiochip1");
    GpioFault fault{};
    EXPECT_EQ(gpio_cdev_request(place, &fault), -1);
    EXPECT_EQ(fault.error, ENOENT);
}

TEST_F(Cdev, DrivingFailuresAreReturned) {
    // On Linux 5 is EIO and 19 is ENODEV. The request succeeds because neither item concerns it.
    // The fake answers a forced failure before it looks at the line's direction, so the set gives
    // ENODEV rather than the EPERM of a line that is no output.
    chip(2, "label b\nlines 8\nfail config 5\nfail values 19\n");
    GpioFault fault{};
    const int request = gpio_cdev_request(find("gpiochip2:1"), &fault);
    ASSERT_GE(request, 0);
    errno = 0;
    EXPECT_EQ(gpio_cdev_output(request, 1, {}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(gpio_cdev_set(request, 1), -1);
    EXPECT_EQ(errno, ENODEV);
    close(request);
}

// The fake refuses what the kernel refuses, so that a slip in how the
// backend fills the ioctls' structures shows on the host.
TEST_F(Cdev, TheFakeIsAsStrictAsTheKernel) {
    // The descriptor is passed straight to the fake, since the backend offers no way to send
    // padding that is not zero.
    int chip = open("dev/gpiochip0", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(chip, 0);
    gpio_v2_line_info info{};
    info.offset = 8;
    info.padding[3] = 1;
    errno = 0;
    EXPECT_EQ(korrin_fake_gpio_ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info), -1);
    EXPECT_EQ(errno, EINVAL);

    // One structure is reused and its padding words are cleared one after the other. That it is
    // accepted in the end shows that nothing but the padding caused the refusals.
    gpio_v2_line_request request{};
    request.offsets[0] = 8;
    request.num_lines = 1;
    std::snprintf(request.consumer, sizeof request.consumer, "korrin");
    request.padding[0] = 1;
    errno = 0;
    EXPECT_EQ(korrin_fake_gpio_ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request), -1);
    EXPECT_EQ(errno, EINVAL);
    request.padding[0] = 0;
    request.config.padding[4] = 1;
    EXPECT_EQ(korrin_fake_gpio_ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request), -1);
    EXPECT_EQ(errno, EINVAL);
    request.config.padding[4] = 0;
    ASSERT_EQ(korrin_fake_gpio_ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request), 0);
    // The request has a descriptor of its own, so it goes on working after the chip is closed.
    close(chip);

    gpio_v2_line_config config{};
    config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    config.padding[2] = 1;
    errno = 0;
    EXPECT_EQ(korrin_fake_gpio_ioctl(request.fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config), -1);
    EXPECT_EQ(errno, EINVAL);
    close(request.fd);
    EXPECT_EQ(history(0, 8), "request as-is consumer=korrin\n");
}

// A configuration as the kernel checks and applies it: every flag and
// attribute recorded, contradictions refused, and an output whose value no
// attribute's mask covers driven to 0.
struct ConfigCase {
    const char* why;
    uint64_t flags;
    std::vector<std::pair<uint64_t, uint64_t>> values;  // output value attributes: bits, mask
    int error;                                          // 0: taken
    const char* record;
    const char* level;  // physical level afterwards, when taken
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.why;
}

class FakeConfig : public Cdev, public testing::WithParamInterface<ConfigCase> {};

TEST_P(FakeConfig, IsCheckedRecordedAndAppliedAsTheKernelDoes) {
    const ConfigCase& c = GetParam();
    GpioFault fault{};
    const int request = gpio_cdev_request(find("MCU_RESET"), &fault);
    ASSERT_GE(request, 0);
    gpio_v2_line_config config{};
    config.flags = c.flags;
    // Attributes keep the order of the table, which matters because the fake searches them by
    // position. A case must not list more than GPIO_V2_LINE_NUM_ATTRS_MAX of them, as nothing here
    // checks the index.
    for (const auto& [bits, mask] : c.values) {
        gpio_v2_line_config_attribute& a = config.attrs[config.num_attrs++];
        a.attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        a.attr.values = bits;
        a.mask = mask;
    }
    errno = 0;
    EXPECT_EQ(korrin_fake_gpio_ioctl(request, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config),
              c.error == 0 ? 0 : -1);
    // For an accepted configuration this expects errno to be still the 0 set above.
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(history(0, 8), std::string("request as-is consumer=korrin\n") + c.record);
    if (c.error == 0) {
        // An input has no level file here, since the request before it drove nothing; value_or
        // turns that into the empty level of the table.
        EXPECT_EQ(readFile("dev/gpiochip0.value8").value_or(""), c.level);
    }
    close(request);
}

constexpr uint64_t OUT = GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t IN = GPIO_V2_LINE_FLAG_INPUT;

// In ValueOutsideTheMask the mask 2 covers only a second line, which the request does not have, so
// the output falls back to 0. ActiveLow asks for value 1 and expects the physical level 0. A
// refused case has an empty record because the check comes before the fake writes anything. The
// last argument makes each reason part of the test's name, so reasons must be unique and consist
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Configurations, FakeConfig,
    testing::Values(
        ConfigCase{"ValueMasked", OUT, {{1, 1}}, 0, "config output values=1/1\n", "1\n"},
        ConfigCase{"NoValue", OUT, {}, 0, "config output\n", "0\n"},
        ConfigCase{"ValueOutsideTheMask", OUT, {{1, 2}}, 0, "config output values=1/2\n", "0\n"},
        ConfigCase{"LastAttributeWins", OUT, {{1, 1}, {0, 1}}, 0,
                   "config output values=1/1 values=0/1\n", "0\n"},
        ConfigCase{"ActiveLow", OUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW, {{1, 1}}, 0,
                   "config output active-low values=1/1\n", "0\n"},
        ConfigCase{"PullUpOnAnInput", IN | GPIO_V2_LINE_FLAG_BIAS_PULL_UP, {}, 0,
                   "config input pull-up\n", ""},
        ConfigCase{"InputAndOutput", IN | OUT, {}, EINVAL, "", ""},
        ConfigCase{"OpenDrainWithoutOutput", GPIO_V2_LINE_FLAG_OPEN_DRAIN, {}, EINVAL, "", ""},
        ConfigCase{"OpenDrainAndOpenSource",
                   OUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE, {}, EINVAL,
                   "", ""},
        ConfigCase{"BiasWithoutDirection", GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, {}, EINVAL, "", ""},
        ConfigCase{"TwoBiases",
                   IN | GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN, {},
                   EINVAL, "", ""},
        ConfigCase{"EdgeOnAnOutput", OUT | GPIO_V2_LINE_FLAG_EDGE_RISING, {}, EINVAL, "", ""},
        ConfigCase{"UnknownFlag", OUT | (uint64_t{1} << 40), {}, EINVAL, "", ""},
        ConfigCase{"UsedIsNoRequestFlag", OUT | GPIO_V2_LINE_FLAG_USED, {}, EINVAL, "", ""}),
    [](const auto& info) { return std::string(info.param.why); });

TEST_F(Cdev, TheFakeRefusesALevelForNoneOfTheRequestsLines) {
    GpioFault fault{};
    const int request = gpio_cdev_request(find("MCU_RESET"), &fault);
    ASSERT_GE(request, 0);
    // The line is first driven to 1, so that a refused level of 0 that was applied after all would
    // show in the level file.
    ASSERT_EQ(gpio_cdev_output(request, 1, {}), 0);
    for (uint64_t mask : {uint64_t{0}, uint64_t{2}}) {
        gpio_v2_line_values values{};
        values.bits = 0;
        values.mask = mask;
        errno = 0;
        EXPECT_EQ(korrin_fake_gpio_ioctl(request, GPIO_V2_LINE_SET_VALUES_IOCTL, &values), -1);
        EXPECT_EQ(errno, EINVAL) << mask;
    }
    gpio_v2_line_config config{};
    // One more than the array holds: the fake has to refuse on the count alone, before it reads
    // any attribute.
    config.num_attrs = GPIO_V2_LINE_NUM_ATTRS_MAX + 1;
    EXPECT_EQ(korrin_fake_gpio_ioctl(request, GPIO_V2_LINE_SET_CONFIG_IOCTL, &config), -1);
    EXPECT_EQ(history(0, 8), "request as-is consumer=korrin\nconfig output values=1/1\n");
    EXPECT_EQ(readFile("dev/gpiochip0.value8"), "1\n");
    close(request);
}

// A line another consumer holds: its name says who ("sysfs": an export
// left behind), printable characters only; none when the chip names none.
TEST_F(Cdev, ABusyLineNamesItsHolder) {
    struct Case {
        const char* used;
        const char* holder;
    };
    // The escape character in the second consumer must come back as a question mark, while the
    // printable characters around it stay.
    for (const Case& c : {Case{"used 3 sysfs", "sysfs"}, Case{"used 3 ev\x1b[1mil", "ev?[1mil"},
                          Case{"used 3", ""}}) {
        chip(2, std::string("label b\nlines 8\n") + c.used + "\n");
        GpioFault fault{};
        EXPECT_EQ(gpio_cdev_request(find("gpiochip2:3"), &fault), -1) << c.used;
        EXPECT_EQ(fault.reason, GPIO_FAULT_SYSTEM) << c.used;
        EXPECT_EQ(fault.error, EBUSY) << c.used;
        EXPECT_STREQ(fault.other, c.holder) << c.used;
    }
    // Held by this very process: busy as well.
    GpioFault fault{};
    // This descriptor stays open during the second attempt; the fake finds it among the process's
    // open files and answers EBUSY.
    const int request = gpio_cdev_request(find("MCU_RESET"), &fault);
    ASSERT_GE(request, 0);
    EXPECT_EQ(gpio_cdev_request(find("MCU_RESET"), &fault), -1);
    EXPECT_EQ(fault.error, EBUSY);
    close(request);
}

// The chip is opened again by number to request the line: one that is no
// longer the chip found (another label, another size) is refused.
TEST_F(Cdev, TheReopenedChipMustBeTheOneFound) {
    struct Case {
        const char* items;
        const char* label;
        unsigned lines;
    };
    for (const Case& c : {Case{"label 20e0000.gpio\nlines 32\n", "20e0000.gpio", 32},
                          Case{"label 20ac000.gpio\nlines 16\n", "20ac000.gpio", 16}}) {
        // The original chip is written again on each pass, since the pass before has replaced it.
        chip(1, "label 20ac000.gpio\nlines 32\nname 2 MCU_UPDATE\n");
        const GpioPlace place = find("MCU_UPDATE");
        chip(1, c.items);
        GpioFault fault{};
        EXPECT_EQ(gpio_cdev_request(place, &fault), -1) << c.items;
        EXPECT_EQ(fault.reason, GPIO_FAULT_CHIP_CHANGED) << c.items;
        // The fault tells both sides: chip is the label that was found, while label and count
        // describe the chip now there and other is its device name.
        EXPECT_STREQ(fault.chip, "20ac000.gpio") << c.items;
        EXPECT_STREQ(fault.label, c.label) << c.items;
        EXPECT_EQ(fault.count, c.lines) << c.items;
        EXPECT_STREQ(fault.other, "gpiochip1") << c.items;
        EXPECT_EQ(history(1, 2), std::nullopt) << c.items;
    }
}

// Only GPIO character devices count, each once: a second name for a chip
// (a symbolic or hard link), a plain file and another driver's device are no
// second chip, and no error.
TEST_F(Cdev, OnlyGpioChipsCountAndEachOnce) {
    // A relative link target is resolved from the link's own directory, so this leads to
    // dev/gpiochip1.
    fs::create_symlink("gpiochip1", "dev/gpiochip5");
    fs::create_hard_link("dev/gpiochip1", "dev/gpiochip6");
    // This file repeats the label of chip 1, so counting it would make the search for 20ac000.gpio
    // ambiguous.
    chip(7, "label 20ac000.gpio\nlines 32\nname 4 MCU_RESTE\nnode file\n");
    chip(8, "label x\nlines 8\nname 1 MCU_RESTE\nnode other\n");
    const GpioPlace place = find("20ac000.gpio:2");
    // Either of the two hard links may be met first in the directory, so both numbers are right.
    EXPECT_TRUE(place.chip == 1 || place.chip == 6) << place.chip;
    EXPECT_EQ(find("MCU_UPDATE").offset, 2u);
    struct Case {
        const char* setting;
        int reason;
    };
    for (const Case& c : {Case{"MCU_RESTE", GPIO_FAULT_NO_NAME}, Case{"x:1", GPIO_FAULT_NO_CHIP},
                          Case{"gpiochip7:1", GPIO_FAULT_NO_CHIP},
                          Case{"gpiochip8:1", GPIO_FAULT_NO_CHIP}}) {
        GpioSpec spec{};
        ASSERT_EQ(gpio_parse_spec(c.setting, &spec), 0);
        GpioPlace none{};
        GpioFault fault{};
        EXPECT_EQ(gpio_cdev_find(spec, &none, &fault), -1) << c.setting;
        EXPECT_EQ(fault.reason, c.reason) << c.setting;
    }
    // Named by the link itself, the chip it leads to is meant.
    EXPECT_EQ(find("gpiochip5:2").lines, 32u);
}

struct OutputCase {
    const char* why;
    // As the table below shows, the first member asks for active-low and the second for
    // open-drain.
    GpioWiring wiring;
    int value;
    const char* record;  // after the request
    const char* level;   // the line's physical level afterwards
};

void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.why;
}

class CdevOutput : public Cdev, public testing::WithParamInterface<OutputCase> {};

// The first drive sends every flag the wiring asks for in the same
// configuration as the level; later levels are the microcontroller's too.
TEST_P(CdevOutput, OneConfigurationWithTheWiringsFlags) {
    const OutputCase& c = GetParam();
    GpioFault fault{};
    const int request = gpio_cdev_request(find("MCU_RESET"), &fault);
    ASSERT_GE(request, 0);
    EXPECT_EQ(gpio_cdev_output(request, c.value, c.wiring), 0);
    EXPECT_EQ(readFile("dev/gpiochip0.value8"), c.level);
    // The opposite value is set without flags, so the level checked below is right only if those
    // of the first configuration are still in force.
    EXPECT_EQ(gpio_cdev_set(request, 1 - c.value), 0);
    EXPECT_EQ(history(0, 8), std::string("request as-is consumer=korrin\n") + c.record);
    EXPECT_EQ(readFile("dev/gpiochip0.value8"), std::string(c.level) == "0\n" ? "1\n" : "0\n");
    close(request);
}

// InvertedOpenDrain shows both effects: value 1 with active-low gives the physical level 0, and
// the later "set 0" raises it to 1. The record keeps the values as asked, without the inversion.
INSTANTIATE_TEST_SUITE_P(
    Wirings, CdevOutput,
    testing::Values(
        OutputCase{"PushPull", {false, false}, 0, "config output values=0/1\nset 1\n", "0\n"},
        OutputCase{"Inverted", {true, false}, 0, "config output active-low values=0/1\nset 1\n",
                   "1\n"},
        OutputCase{"OpenDrain", {false, true}, 1, "config output open-drain values=1/1\nset 0\n",
                   "1\n"},
        OutputCase{"InvertedOpenDrain",
                   {true, true},
                   1,
                   "config output active-low open-drain values=1/1\nset 0\n",
                   "0\n"}),
    [](const auto& info) { return std::string(info.param.why); });

TEST_F(Cdev, ALevelBeforeTheLineIsAnOutputIsRefused) {
    GpioFault fault{};
    const int request = gpio_cdev_request(find("MCU_RESET"), &fault);
    ASSERT_GE(request, 0);
    errno = 0;
    // The request stored no direction, so the fake answers EPERM. That check comes before the
    // record is written, so the history does not grow.
    EXPECT_EQ(gpio_cdev_set(request, 1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(history(0, 8), "request as-is consumer=korrin\n");
    close(request);
}

}  // namespace
