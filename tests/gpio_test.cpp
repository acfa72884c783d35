#include "gpio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scratch.h"

namespace {

namespace fs = std::filesystem;

// A fake sysfs in a scratch directory: the build under test drives
// sys/class/gpio relative to the working directory.
class Gpio : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(enterScratch(&scratch));
        fs::create_directories(root);
    }
    void TearDown() override {
        leaveScratch(&scratch);
    }
    // Makes the line look exported, as the kernel would after an export.
    void exportByKernel(int line) {
        fs::create_directories(root / ("gpio" + std::to_string(line)));
    }
    std::string file(int line, const char* name) {
        return slurp(root / ("gpio" + std::to_string(line)) / name);
    }
    Scratch scratch;
    fs::path root = "sys/class/gpio";
};

TEST_F(Gpio, ExportOnlyWhenTheLineIsNotExported) {
    EXPECT_EQ(gpio_export(136), 0);
    EXPECT_EQ(slurp(root / "export"), "136\n");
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
    EXPECT_EQ(slurp(root / "unexport"), "136\n");
}

TEST_F(Gpio, DirectionIsExactlyInOrOut) {
    exportByKernel(7);
    EXPECT_EQ(gpio_set_direction(7, "in"), 0);
    EXPECT_EQ(file(7, "direction"), "in\n");
    EXPECT_EQ(gpio_set_direction(7, "out"), 0);
    EXPECT_EQ(file(7, "direction"), "out\n");
    fs::remove(root / "gpio7" / "direction");
    for (const char* bad : {"OUT", "In", "output", "inn", "i", ""}) {
        EXPECT_EQ(gpio_set_direction(7, bad), GPIO_EINVAL) << '"' << bad << '"';
        EXPECT_EQ(file(7, "direction"), "<absent>") << '"' << bad << '"';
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
    EXPECT_EQ(file(136, "direction"), "out\n");
    EXPECT_EQ(file(136, "value"), "0\n");
    EXPECT_FALSE(fs::exists(root / "export"));
}

TEST_F(Gpio, OutWithABadValueStillConfiguresButWritesNoValue) {
    EXPECT_EQ(gpio_out(226, 2), GPIO_EINVAL);
    EXPECT_EQ(slurp(root / "export"), "226\n");
    exportByKernel(136);
    EXPECT_EQ(gpio_out(136, 2), GPIO_EINVAL);
    EXPECT_EQ(file(136, "direction"), "out\n");
    EXPECT_EQ(file(136, "value"), "<absent>");
}

TEST_F(Gpio, FailingCommandsGoUnnoticed) {
    // No kernel behind the fake: the export creates no line directory, so the
    // direction and value commands fail in the shell.
    EXPECT_EQ(gpio_out(99, 1), 0);
    EXPECT_EQ(file(99, "value"), "<absent>");
}

}  // namespace
