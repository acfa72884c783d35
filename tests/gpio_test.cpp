#include "gpio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// A fake sysfs in a scratch directory: the build under test drives
// sys/class/gpio relative to the working directory.
class Gpio : public testing::Test {
   protected:
    // Works inside the scratch directory, so that the relative GPIO directory
    // lands there.
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty()) << "mkdtemp: " << std::strerror(errno);
        previous = fs::current_path();
        fs::current_path(scratch.path());
        fs::create_directories(root);
    }
    void TearDown() override {
        if (!previous.empty())
            fs::current_path(previous);
    }
    // Makes the line look exported, as the kernel would after an export.
    void exportByKernel(int line) {
        fs::create_directories(root / ("gpio" + std::to_string(line)));
    }
    std::optional<std::string> file(int line, const char* name) {
        return readFile(root / ("gpio" + std::to_string(line)) / name);
    }
    ScratchDir scratch{"korrin-test"};
    fs::path previous;
    fs::path root = "sys/class/gpio";
};

TEST_F(Gpio, ExportOnlyWhenTheLineIsNotExported) {
    EXPECT_EQ(gpio_export(136), 0);
    EXPECT_EQ(readFile(root / "export"), "136\n");
    fs::remove(root / "export");
    exportByKernel(226);
    EXPECT_EQ(gpio_export(226), 0);
    EXPECT_FALSE(fs::exists(root / "export"));
}

TEST_F(Gpio, UnexportOnlyWhenTheLineIsExported) {
    EXPECT_EQ(gpio_unexport(136), 0);
    EXPECT_FALSE(fs::exists(root / "unexport"));
    exportByKernel(136);
    EXPECT_EQ(gpio_unexport(136), 0);
    EXPECT_EQ(readFile(root / "unexport"), "136\n");
}

TEST_F(Gpio, DirectionIsOneOfTheKernelsWords) {
    exportByKernel(7);
    for (const char* word : {"in", "out", "high", "low"}) {
        EXPECT_EQ(gpio_set_direction(7, word), 0);
        EXPECT_EQ(file(7, "direction"), std::string(word) + "\n");
    }
    fs::remove(root / "gpio7" / "direction");
    for (const char* bad : {"OUT", "In", "output", "inn", "i", "", "High", "lowest", "hi"}) {
        EXPECT_EQ(gpio_set_direction(7, bad), GPIO_EINVAL) << '"' << bad << '"';
        EXPECT_EQ(file(7, "direction"), std::nullopt) << '"' << bad << '"';
    }
}

TEST_F(Gpio, ValueIsZeroOrOne) {
    exportByKernel(226);
    EXPECT_EQ(gpio_set_value(226, 1), 0);
    EXPECT_EQ(file(226, "value"), "1\n");
    EXPECT_EQ(gpio_set_value(226, 0), 0);
    EXPECT_EQ(file(226, "value"), "0\n");
    for (int bad : {2, -1, 10}) {
        EXPECT_EQ(gpio_set_value(226, bad), GPIO_EINVAL) << bad;
        EXPECT_EQ(file(226, "value"), "0\n") << bad;
    }
}

TEST_F(Gpio, OutExportsConfiguresAndDrives) {
    exportByKernel(136);
    EXPECT_EQ(gpio_out(136, 0), 0);
    EXPECT_EQ(file(136, "direction"), "low\n");
    EXPECT_EQ(file(136, "value"), "0\n");
    EXPECT_FALSE(fs::exists(root / "export"));
}

TEST_F(Gpio, OutWithABadValueDrivesNothing) {
    // Any direction word would drive the line ("out" low): none is written.
    for (int bad : {2, -1}) {
        EXPECT_EQ(gpio_out(226, bad), GPIO_EINVAL) << bad;
        EXPECT_FALSE(fs::exists(root / "export")) << bad;
        exportByKernel(136);
        EXPECT_EQ(gpio_out(136, bad), GPIO_EINVAL) << bad;
        EXPECT_EQ(file(136, "direction"), std::nullopt) << bad;
        EXPECT_EQ(file(136, "value"), std::nullopt) << bad;
    }
}

// The level a line shows after each write to its direction or value file,
// as the kernel drives it; -1 while it is an input.
std::vector<int> levels(int before, const std::string& writes) {
    std::vector<int> seen;
    int level = before;
    std::istringstream in(writes);
    for (std::string word; std::getline(in, word);) {
        if (word == "in")
            level = -1;
        else if (word == "out" || word == "low" || word == "0")
            level = 0;
        else if (word == "high" || word == "1")
            level = 1;
        else
            ADD_FAILURE() << "not a sysfs word: " << word;
        seen.push_back(level);
    }
    return seen;
}

struct LineCase {
    int line;
    int before;  // level the line already shows
    int value;
    std::vector<int> levels;
};

class GpioLevels : public Gpio, public testing::WithParamInterface<LineCase> {};

TEST_P(GpioLevels, OutPassesOnlyThroughTheLevelItDrives) {
    const LineCase& c = GetParam();
    exportByKernel(c.line);
    const fs::path line = root / ("gpio" + std::to_string(c.line));
    WriteRecorder wires(root / "wires");
    ASSERT_TRUE(wires.ok);
    ASSERT_TRUE(wires.alsoRecord(line / "direction") && wires.alsoRecord(line / "value"));
    EXPECT_EQ(gpio_out(c.line, c.value), 0);
    EXPECT_EQ(levels(c.before, wires.stop()), c.levels);
}

INSTANTIATE_TEST_SUITE_P(Lines, GpioLevels,
                         testing::Values(
                             // A flag left raised by an N32 update is raised again: it never dips.
                             LineCase{226, 1, 1, {1, 1}}, LineCase{226, 0, 1, {1, 1}},
                             LineCase{226, 1, 0, {0, 0}},
                             // The reset line falls once, straight to its level.
                             LineCase{136, 1, 0, {0, 0}}, LineCase{136, 0, 0, {0, 0}}));

struct WiringCase {
    bool inverted;
    int value;
    const char* writes;  // to the line's direction and value files, in order
};

void PrintTo(const WiringCase& c, std::ostream* os) {
    *os << (c.inverted ? "inverted, " : "") << c.value;
}

class SysfsWiring : public Gpio, public testing::WithParamInterface<WiringCase> {};

// The kernel's high and low directions set the physical level whatever the
// line's active_low says: an inverted line gets the opposite level from
// korrin itself, in the direction and in the value.
TEST_P(SysfsWiring, AnInvertedLineGetsTheOppositeLevel) {
    const WiringCase& c = GetParam();
    exportByKernel(136);
    GpioLine line{};
    GpioFault fault{};
    ASSERT_EQ(gpio_line_take(&line, "136", {c.inverted, false}, nullptr, &fault), 0);
    WriteRecorder wires(root / "wires");
    ASSERT_TRUE(wires.ok);
    ASSERT_TRUE(wires.alsoRecord(root / "gpio136/direction") &&
                wires.alsoRecord(root / "gpio136/value"));
    EXPECT_EQ(gpio_line_out(&line, c.value), 0);
    EXPECT_EQ(gpio_line_set(&line, 1 - c.value), 0);
    // A level that is none drives nothing, inverted or not.
    EXPECT_EQ(gpio_line_out(&line, 2), GPIO_EINVAL);
    EXPECT_EQ(gpio_line_set(&line, -1), GPIO_EINVAL);
    EXPECT_EQ(wires.stop(), c.writes);
}

INSTANTIATE_TEST_SUITE_P(Lines, SysfsWiring,
                         testing::Values(WiringCase{false, 0, "low\n0\n1\n"},
                                         WiringCase{false, 1, "high\n1\n0\n"},
                                         WiringCase{true, 0, "high\n1\n0\n"},
                                         WiringCase{true, 1, "low\n0\n1\n"}));

// A line that a bring-up script left with active_low at 1: the kernel's
// high and low directions set the physical level, the value file the
// inverted one, and the pulse would turn upside down. Taking the line
// writes 0 there, and only there: a line left at 0, or a kernel without
// the file, gets no write at all. The wiring settings keep their own
// inversion.
struct ActiveLowCase {
    const char* name;
    const char* left;  // active_low before the take; nullptr: no such file
    bool inverted;
    const char* after;  // active_low after the take; nullptr: no such file
    bool written;       // the take wrote active_low
    const char* writes;  // to direction and value, driving 1 then 0
};

void PrintTo(const ActiveLowCase& c, std::ostream* os) {
    *os << c.name;
}

class SysfsActiveLow : public Gpio, public testing::WithParamInterface<ActiveLowCase> {};

TEST_P(SysfsActiveLow, LevelsArePhysicalWhateverAnEarlierUserLeft) {
    const ActiveLowCase& c = GetParam();
    exportByKernel(136);
    const fs::path activeLow = root / "gpio136/active_low";
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    if (c.left != nullptr) {
        ASSERT_TRUE(writeFile(activeLow, c.left));
        fs::last_write_time(activeLow, past);
    }
    GpioLine line{};
    GpioFault fault{};
    ASSERT_EQ(gpio_line_take(&line, "136", {c.inverted, false}, nullptr, &fault), 0)
        << fault.reason;
    EXPECT_EQ(readFile(activeLow), c.after != nullptr ? std::optional<std::string>(c.after)
                                                      : std::nullopt);
    if (c.left != nullptr) {
        EXPECT_EQ(fs::last_write_time(activeLow) != past, c.written);
    }
    WriteRecorder wires(root / "wires");
    ASSERT_TRUE(wires.ok);
    ASSERT_TRUE(wires.alsoRecord(root / "gpio136/direction") &&
                wires.alsoRecord(root / "gpio136/value"));
    EXPECT_EQ(gpio_line_out(&line, 1), 0);
    EXPECT_EQ(gpio_line_set(&line, 0), 0);
    EXPECT_EQ(wires.stop(), c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SysfsActiveLow,
    testing::Values(ActiveLowCase{"LeftAtOne", "1\n", false, "0\n", true, "high\n1\n0\n"},
                    ActiveLowCase{"LeftAtOneInverted", "1\n", true, "0\n", true, "low\n0\n1\n"},
                    ActiveLowCase{"AtZero", "0\n", false, "0\n", false, "high\n1\n0\n"},
                    ActiveLowCase{"AtZeroInverted", "0\n", true, "0\n", false, "low\n0\n1\n"},
                    ActiveLowCase{"NoFile", nullptr, false, nullptr, false, "high\n1\n0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Gpio, OpenDrainIsRefusedWithSysfs) {
    exportByKernel(136);
    GpioLine line{};
    GpioFault fault{};
    EXPECT_EQ(gpio_line_take(&line, "136", {false, true}, nullptr, &fault), -1);
    EXPECT_EQ(fault.reason, GPIO_FAULT_SETTING);
}

// What gpio_line_take reported, from a child process run as another user
// than root (sysfs files are root's until a udev rule hands them on).
struct TakeResult {
    int result = -2;
    int reason = 0;
    int error = 0;
    std::string attribute;
    double seconds = 0;
};

TakeResult takeAsAnotherUser(const char* setting) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Root passes every access check: take nobody's place. Another
        // user already has the checks applied.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(1);
        timespec start{}, end{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        GpioLine line{};
        GpioFault fault{};
        const int result = gpio_line_take(&line, setting, {}, nullptr, &fault);
        clock_gettime(CLOCK_MONOTONIC, &end);
        char text[128];
        const int n = std::snprintf(
            text, sizeof text, "%d %d %d %s %f", result, fault.reason, fault.error,
            fault.attribute != nullptr ? fault.attribute : "-",
            static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
        (void)!write(fds[1], text, static_cast<size_t>(n));
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[128];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    TakeResult r;
    std::istringstream in(text);
    in >> r.result >> r.reason >> r.error >> r.attribute >> r.seconds;
    return r;
}

// After an export, a udev rule that lets a user other than root drive the
// line runs on its own time: korrin waits for it (up to a second) before it
// drives anything, and refuses a line it will never be let write.
TEST_F(Gpio, ALineIsTakenOnceItsFilesCanBeWritten) {
    // The other user may look in: the scratch directory is private.
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    exportByKernel(136);
    const fs::path line = root / "gpio136";
    for (const char* file : {"direction", "value"})
        ASSERT_TRUE(writeFile(line / file, "0\n"));
    const auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(line / "direction", fs::perms::all);
    fs::permissions(line / "value", readOnly);
    // Never writable: refused after the wait, naming the file.
    TakeResult r = takeAsAnotherUser("136");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.reason, GPIO_FAULT_NOT_WRITABLE);
    EXPECT_EQ(r.error, EACCES);
    EXPECT_EQ(r.attribute, "value");
    EXPECT_GE(r.seconds, GPIO_SYSFS_ACCESS_WAIT_US / 1e6);
    // Made writable while korrin waits, as the rule does: taken.
    fs::permissions(line / "direction", readOnly);
    std::thread rule([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const char* file : {"direction", "value"})
            fs::permissions(line / file, fs::perms::all);
    });
    r = takeAsAnotherUser("136");
    rule.join();
    EXPECT_EQ(r.result, 0) << "reason " << r.reason << " " << r.attribute;
    EXPECT_GE(r.seconds, 0.1);
}

// An active_low that stays 1 after korrin wrote 0 there (a user who may
// drive the line but not change its polarity): the line is refused before
// anything is driven, naming the file.
TEST_F(Gpio, AnActiveLowThatCannotBeClearedIsRefused) {
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    exportByKernel(136);
    const fs::path line = root / "gpio136";
    for (const char* file : {"direction", "value", "active_low"})
        ASSERT_TRUE(writeFile(line / file, file == std::string("active_low") ? "1\n" : "0\n"));
    fs::permissions(line / "direction", fs::perms::all);
    fs::permissions(line / "value", fs::perms::all);
    fs::permissions(line / "active_low",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const TakeResult r = takeAsAnotherUser("136");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.reason, GPIO_FAULT_NOT_WRITABLE);
    EXPECT_EQ(r.error, EACCES);
    EXPECT_EQ(r.attribute, "active_low");
    EXPECT_EQ(readFile(line / "active_low"), "1\n");
}

TEST_F(Gpio, FailingCommandsGoUnnoticed) {
    // No kernel behind the fake: the export creates no line directory, so the
    // direction and value commands fail in the shell.
    EXPECT_EQ(gpio_out(99, 1), 0);
    EXPECT_EQ(file(99, "value"), std::nullopt);
}

// --- Line settings ----------------------------------------------------------------

struct SettingRow {
    std::string form;  // number, chip, name or bad
    std::string text;
};

// The table the configure-time check is held to as well (line_settings.cmake).
std::vector<SettingRow> settingRows() {
    std::vector<SettingRow> rows;
    std::ifstream in(KORRIN_LINE_SETTINGS_TABLE);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t blank = line.find(' ');
        rows.push_back({line.substr(0, blank),
                        blank == std::string::npos ? std::string() : line.substr(blank + 1)});
    }
    return rows;
}

TEST(LineSetting, FormsAndRefusalsAsTheConfigureCheckHasThem) {
    const std::vector<SettingRow> rows = settingRows();
    ASSERT_GE(rows.size(), 10u) << "cannot read " << KORRIN_LINE_SETTINGS_TABLE;
    for (const SettingRow& row : rows) {
        GpioSpec spec{};
        const int result = gpio_parse_spec(row.text, &spec);
        if (row.form == "bad") {
            EXPECT_EQ(result, GPIO_EINVAL) << '"' << row.text << '"';
            continue;
        }
        EXPECT_EQ(result, 0) << '"' << row.text << '"';
        const int kind = row.form == "number" ? GPIO_SPEC_NUMBER
                         : row.form == "chip" ? GPIO_SPEC_CHIP_OFFSET
                                              : GPIO_SPEC_NAME;
        EXPECT_EQ(spec.kind, kind) << '"' << row.text << '"';
    }
}

TEST(LineSetting, PartsOfEachForm) {
    GpioSpec spec{};
    ASSERT_EQ(gpio_parse_spec("136", &spec), 0);
    EXPECT_EQ(spec.number, 136u);
    ASSERT_EQ(gpio_parse_spec("2147483647", &spec), 0);
    EXPECT_EQ(spec.number, 2147483647u);
    ASSERT_EQ(gpio_parse_spec("209c000.gpio:31", &spec), 0);
    EXPECT_EQ(spec.chip, "209c000.gpio");
    EXPECT_EQ(spec.offset, 31u);
    ASSERT_EQ(gpio_parse_spec("MCU_RESET", &spec), 0);
    EXPECT_EQ(spec.name, "MCU_RESET");

    unsigned index = 99;
    EXPECT_TRUE(gpio_chip_device("gpiochip0", &index));
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(gpio_chip_device("gpiochip12", &index));
    EXPECT_EQ(index, 12u);
    for (const char* label : {"gpiochip", "gpiochip01", "gpiochip1a", "gpio-chip1", "209c000.gpio",
                              "gpiochip0.line3", "Gpiochip1"})
        EXPECT_FALSE(gpio_chip_device(label, &index)) << label;
}

// A fake sysfs with chips (gpiochipBASE/{label,base,ngpio}) and fake
// character devices (dev/gpiochipN, see fake_gpiochip.h) beside it.
class GpioChips : public Gpio {
   protected:
    void sysfsChip(unsigned base, const std::string& label, unsigned ngpio) {
        const fs::path chip = root / ("gpiochip" + std::to_string(base));
        fs::create_directories(chip);
        ASSERT_TRUE(writeFile(chip / "label", label + "\n") &&
                    writeFile(chip / "base", std::to_string(base) + "\n") &&
                    writeFile(chip / "ngpio", std::to_string(ngpio) + "\n"));
    }
    void deviceChip(unsigned index, const std::string& items) {
        fs::create_directories("dev");
        ASSERT_TRUE(writeFile(fs::path("dev") / ("gpiochip" + std::to_string(index)), items));
    }
    // Two banks as an i.MX board numbered dynamically shows them.
    void dynamicBoard() {
        sysfsChip(512, "209c000.gpio", 32);
        sysfsChip(544, "20ac000.gpio", 32);
        deviceChip(0, "label 209c000.gpio\nlines 32\nname 8 MCU_RESET\n");
        deviceChip(1, "label 20ac000.gpio\nlines 32\nname 2 MCU_UPDATE\n");
    }
};

struct Resolution {
    const char* setting;
    int number;      // the global number, or -1
    int reason;      // when number is -1
    unsigned count;  // GPIO_FAULT_OFFSET: the lines the chip has
    const char* chip;
};

void PrintTo(const Resolution& r, std::ostream* os) {
    *os << r.setting;
}

class SysfsResolution : public GpioChips, public testing::WithParamInterface<Resolution> {};

TEST_P(SysfsResolution, FindsTheGlobalNumberFromTheChipsBase) {
    const Resolution& c = GetParam();
    dynamicBoard();
    // A third chip whose label another chip has as well.
    sysfsChip(576, "gpio-twin", 8);
    sysfsChip(584, "gpio-twin", 8);
    // A character device with no sysfs chip of its label and size.
    deviceChip(2, "label 20ac000.gpio\nlines 16\nname 1 LONELY\n");
    deviceChip(3, "label gpio-twin\nlines 8\nname 0 TWIN_LINE\n");
    GpioSpec spec{};
    ASSERT_EQ(gpio_parse_spec(c.setting, &spec), 0);
    unsigned number = 0;
    GpioFault fault{};
    const int result = gpio_sysfs_number(spec, &number, &fault);
    if (c.number >= 0) {
        EXPECT_EQ(result, 0) << "reason " << fault.reason;
        EXPECT_EQ(number, static_cast<unsigned>(c.number));
        return;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(fault.reason, c.reason);
    EXPECT_EQ(fault.count, c.count);
    EXPECT_STREQ(fault.chip, c.chip);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SysfsResolution,
    testing::Values(Resolution{"136", 136, 0, 0, ""},
                    Resolution{"209c000.gpio:8", 520, 0, 0, ""},
                    Resolution{"20ac000.gpio:0", 544, 0, 0, ""},
                    Resolution{"20ac000.gpio:31", 575, 0, 0, ""},
                    Resolution{"gpiochip1:2", 546, 0, 0, ""},
                    Resolution{"MCU_RESET", 520, 0, 0, ""},
                    Resolution{"MCU_UPDATE", 546, 0, 0, ""},
                    Resolution{"20ac000.gpio:32", -1, GPIO_FAULT_OFFSET, 32, "20ac000.gpio"},
                    Resolution{"gpiochip0:40", -1, GPIO_FAULT_OFFSET, 32, "gpiochip0"},
                    Resolution{"gpio-mxc:3", -1, GPIO_FAULT_NO_CHIP, 0, "gpio-mxc"},
                    Resolution{"gpiochip7:3", -1, GPIO_FAULT_NO_CHIP, 0, "gpiochip7"},
                    Resolution{"gpio-twin:1", -1, GPIO_FAULT_CHIPS, 0, "gpio-twin"},
                    Resolution{"TWIN_LINE", -1, GPIO_FAULT_CHIPS, 0, "gpio-twin"},
                    Resolution{"gpiochip2:1", -1, GPIO_FAULT_NOT_SYSFS, 0, "20ac000.gpio"},
                    Resolution{"LONELY", -1, GPIO_FAULT_NOT_SYSFS, 0, "20ac000.gpio"},
                    Resolution{"MCU_RESTE", -1, GPIO_FAULT_NO_NAME, 0, ""}));

// sysfs names its chip directories after their base, the character devices
// count in probe order: a gpiochipN that is one chip in /dev and another in
// sysfs is refused, naming both.
TEST_F(GpioChips, AChipNumberThatNamesTwoChipsIsRefused) {
    dynamicBoard();
    sysfsChip(0, "20e0000.gpio", 32);
    sysfsChip(1, "20ac000.gpio", 8);  // the label of /dev/gpiochip1
    GpioSpec spec{};
    unsigned number = 0;
    GpioFault fault{};
    ASSERT_EQ(gpio_parse_spec("gpiochip0:8", &spec), 0);
    EXPECT_EQ(gpio_sysfs_number(spec, &number, &fault), -1);
    EXPECT_EQ(fault.reason, GPIO_FAULT_TWO_CHIPS);
    EXPECT_STREQ(fault.chip, "gpiochip0");
    EXPECT_STREQ(fault.label, "209c000.gpio");
    EXPECT_STREQ(fault.other, "20e0000.gpio");
    EXPECT_STREQ(fault.directory, "sys/class/gpio");
    // The same label in both: one chip, found by label and size.
    ASSERT_EQ(gpio_parse_spec("gpiochip1:2", &spec), 0);
    EXPECT_EQ(gpio_sysfs_number(spec, &number, &fault), 0) << fault.reason;
    EXPECT_EQ(number, 546u);
}

TEST_F(GpioChips, NoSysfsChipsAtAll) {
    fs::remove_all(root);
    GpioSpec spec{};
    ASSERT_EQ(gpio_parse_spec("209c000.gpio:8", &spec), 0);
    unsigned number = 0;
    GpioFault fault{};
    EXPECT_EQ(gpio_sysfs_number(spec, &number, &fault), -1);
    EXPECT_EQ(fault.reason, GPIO_FAULT_SYSTEM);
    EXPECT_EQ(fault.error, ENOENT);
}

TEST_F(GpioChips, TakingAnExportedLineRunsNothingAndDrivesNothing) {
    exportByKernel(136);
    GpioLine line{};
    GpioFault fault{};
    EXPECT_EQ(gpio_line_take(&line, "136", {}, nullptr, &fault), 0);
    EXPECT_EQ(line.number, 136);
    EXPECT_EQ(line.setting, std::string("136"));
    EXPECT_FALSE(fs::exists(root / "export"));
    EXPECT_EQ(file(136, "direction"), std::nullopt);
    EXPECT_EQ(file(136, "value"), std::nullopt);
}

TEST_F(GpioChips, TakingALineByChipExportsItsGlobalNumber) {
    dynamicBoard();
    exportByKernel(546);  // the export in a fake sysfs makes no directory
    GpioLine line{};
    GpioFault fault{};
    EXPECT_EQ(gpio_line_take(&line, "gpiochip1:2", {}, nullptr, &fault), 0) << fault.reason;
    EXPECT_EQ(line.number, 546);
    EXPECT_EQ(gpio_line_out(&line, 1), 0);
    EXPECT_EQ(file(546, "direction"), "high\n");
    EXPECT_EQ(file(546, "value"), "1\n");
    EXPECT_EQ(gpio_line_set(&line, 0), 0);
    EXPECT_EQ(file(546, "value"), "0\n");
}

TEST_F(GpioChips, ALineThatExportDoesNotBringIsRefused) {
    GpioLine line{};
    GpioFault fault{};
    EXPECT_EQ(gpio_line_take(&line, "226", {}, nullptr, &fault), -1);
    EXPECT_EQ(fault.reason, GPIO_FAULT_NOT_EXPORTED);
    EXPECT_EQ(fault.count, 226u);
    EXPECT_STREQ(fault.directory, "sys/class/gpio");
    EXPECT_EQ(readFile(root / "export"), "226\n") << "export was tried";
    EXPECT_EQ(file(226, "direction"), std::nullopt);
}

TEST_F(GpioChips, TwoSpellingsOfOneLineAreRefusedBeforeTheSecondIsExported) {
    dynamicBoard();
    exportByKernel(520);
    struct Case {
        const char* first;
        const char* second;
    };
    for (const Case& c : {Case{"520", "209c000.gpio:8"}, Case{"209c000.gpio:8", "MCU_RESET"},
                          Case{"MCU_RESET", "gpiochip0:8"}, Case{"gpiochip0:8", "520"}}) {
        fs::remove(root / "export");
        GpioLine first{};
        GpioFault fault{};
        ASSERT_EQ(gpio_line_take(&first, c.first, {}, nullptr, &fault), 0) << c.first;
        GpioLine second{};
        EXPECT_EQ(gpio_line_take(&second, c.second, {}, &first, &fault), -1) << c.second;
        EXPECT_EQ(fault.reason, GPIO_FAULT_SAME_LINE) << c.second;
        EXPECT_FALSE(fs::exists(root / "export")) << c.second;
    }
    // Neighbours are two lines.
    GpioLine first{};
    GpioLine second{};
    GpioFault fault{};
    exportByKernel(521);
    ASSERT_EQ(gpio_line_take(&first, "520", {}, nullptr, &fault), 0);
    EXPECT_EQ(gpio_line_take(&second, "209c000.gpio:9", {}, &first, &fault), 0) << fault.reason;
}

TEST_F(GpioChips, SettingsOfNoFormAreRefusedBeforeAnythingRuns) {
    for (const char* bad : {"", "0136", "chip:", "MCU RESET"}) {
        GpioLine line{};
        GpioFault fault{};
        EXPECT_EQ(gpio_line_take(&line, bad, {}, nullptr, &fault), -1) << bad;
        EXPECT_EQ(fault.reason, GPIO_FAULT_SETTING) << bad;
    }
    EXPECT_FALSE(fs::exists(root / "export"));
}

}  // namespace
