#include "gpio.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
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

TEST_F(Gpio, OutWithABadValueStillConfiguresButWritesNoValue) {
    EXPECT_EQ(gpio_out(226, 2), GPIO_EINVAL);
    EXPECT_EQ(readFile(root / "export"), "226\n");
    exportByKernel(136);
    EXPECT_EQ(gpio_out(136, 2), GPIO_EINVAL);
    EXPECT_EQ(file(136, "direction"), "out\n");
    EXPECT_EQ(file(136, "value"), std::nullopt);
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

TEST_F(Gpio, FailingCommandsGoUnnoticed) {
    // No kernel behind the fake: the export creates no line directory, so the
    // direction and value commands fail in the shell.
    EXPECT_EQ(gpio_out(99, 1), 0);
    EXPECT_EQ(file(99, "value"), std::nullopt);
}

}  // namespace
