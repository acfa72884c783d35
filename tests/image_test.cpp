// korrin-image, the whole program: its verdict against what korrin itself
// prints for the same file on a simulated board, its image against objcopy's,
// its frames against the simulator's CRC, and its JSON against its text.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "protocol.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr double IMAGE_LIMIT_S = 20;  // any one run of korrin-image, on a loaded machine

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

// The "  key: value" lines of a text report, and its first line as "verdict".
std::map<std::string, std::string> fieldsOf(const std::string& report) {
    std::map<std::string, std::string> fields;
    std::istringstream in(report);
    std::string line;
    if (std::getline(in, line))
        fields["verdict"] = line;
    while (std::getline(in, line)) {
        const auto colon = line.find(": ");
        if (line.rfind("  ", 0) == 0 && colon != std::string::npos)
            fields[line.substr(2, colon - 2)] = line.substr(colon + 2);
    }
    return fields;
}

// One line of the --frames table.
struct FrameLine {
    unsigned index, seq, address, length, crc, wireLow, wireHigh;
    bool operator==(const FrameLine&) const = default;
};

std::vector<FrameLine> framesOf(const std::string& report) {
    std::vector<FrameLine> frames;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        FrameLine f{};
        char end = 0;
        if (std::sscanf(line.c_str(), " %u %u 0x%x %u 0x%x %x %x%c", &f.index, &f.seq, &f.address,
                        &f.length, &f.crc, &f.wireLow, &f.wireHigh, &end) == 7)
            frames.push_back(f);
    }
    return frames;
}

// What `sha256sum FILE` prints before the name.
std::string sha256sum(const fs::path& file) {
    const std::string cmd = "sha256sum '" + file.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return {};
    char digest[65] = {};
    const size_t got = std::fread(digest, 1, 64, p);
    pclose(p);
    return got == 64 ? std::string(digest, 64) : std::string();
}

// objcopy's binary of a HEX file, as the manual page says to reproduce the checksum.
bool objcopyBinary(const fs::path& hex, const fs::path& bin) {
    const std::string cmd =
        "objcopy -I ihex -O binary --gap-fill=0xff '" + hex.string() + "' '" + bin.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// Runs korrin-image in dir, collecting standard output; standard error goes
// to dir/korrin.err, which each run empties first.
RunResult runImage(const fs::path& dir, const std::vector<std::string>& args) {
    fs::remove(dir / "korrin.err");
    std::vector<std::string> command = {KORRIN_IMAGE_PROGRAM};
    command.insert(command.end(), args.begin(), args.end());
    RunResult r = runProgram(command, dir, IMAGE_LIMIT_S);
    EXPECT_FALSE(r.timedOut) << "korrin-image ran longer than " << IMAGE_LIMIT_S << " s";
    return r;
}

std::string errorsOf(const fs::path& dir) {
    return readFile(dir / "korrin.err").value_or("");
}

// Every entry of dir but the files named.
std::vector<std::string> othersIn(const fs::path& dir, const std::vector<std::string>& known) {
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end())
            others.push_back(name);
    }
    return others;
}

// ---------------------------------------------------------------------------
// The verdict against korrin's own output for the same file.

struct Layout {
    const char* name;
    // Writes the HEX file at the path.
    std::function<void(const fs::path&)> write;
    bool usable;
};

void PrintTo(const Layout& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<Layout> kLayouts = {
    {"OneRun", [](const fs::path& p) { writeHex(p, FLASH, randomBytes(2600, 1)); }, true},
    // 24-byte records do not divide the frames: two of them are split.
    {"OneRunSplitRecords", [](const fs::path& p) { writeHex(p, FLASH, randomBytes(2600, 2), 24); },
     true},
    {"Gapped",
     [](const fs::path& p) {
         writeHexRuns(p, {{FLASH, randomBytes(1000, 3)}, {FLASH + 0x1800, randomBytes(100, 4)}});
     },
     true},
    {"OutOfOrder",
     [](const fs::path& p) {
         writeHexRuns(p, {{FLASH + 0x400, randomBytes(2000, 5)}, {FLASH, randomBytes(1024, 6)}});
     },
     true},
    // An application, a configuration page further up, and a loader image after them.
    {"GappedAndOutOfOrder",
     [](const fs::path& p) {
         writeHexRuns(p,
                      {{FLASH + 0x400, randomBytes(2600, 7)},
                       {FLASH + 0x3000, randomBytes(100, 8)},
                       {FLASH, randomBytes(1016, 9)}},
                      24);
     },
     true},
    {"SpanTooLarge", [](const fs::path& p) { writeFile(p, TOO_WIDE); }, false},
    {"BadRecord", [](const fs::path& p) { writeFile(p, BAD_CHECKSUM); }, false},
    {"EndRecordOnly", [](const fs::path& p) { writeFile(p, ":00000001FF\n"); }, false},
    {"EmptyFile", [](const fs::path& p) { writeFile(p, ""); }, false},
};

class ImageVerdict : public EndToEnd, public testing::WithParamInterface<Layout> {
   protected:
    void SetUp() override {
        EndToEnd::SetUp();
        hex = (dir / "app.hex").string();
        GetParam().write(hex);
    }
    std::string hex;
};

TEST_P(ImageVerdict, IsKorrinsOwn) {
    startSim({});
    const RunResult k = runKorrin({hex, port(), "115200"});
    stopSim();
    const RunResult r = runImage(dir, {"--frames", hex});
    const std::map<std::string, std::string> f = fieldsOf(r.out);
    if (!GetParam().usable) {
        // korrin refuses before it touches the board: its one line is the refusal.
        ASSERT_EQ(k.status, 255);
        ASSERT_EQ(stats["syncs"], "0");
        EXPECT_EQ(r.out, hex + ": refused\n  " + k.out);
        EXPECT_EQ(r.status, 1);
        return;
    }
    ASSERT_EQ(k.status, 0) << k.out;
    ASSERT_EQ(stats["bad_crc"], "0");
    EXPECT_EQ(r.status, 0) << errorsOf(dir);
    EXPECT_EQ(f.at("verdict"), hex + ": usable");

    // What korrin prints between connecting and "STM-32 Wirting": one line per
    // split record, then the note when there is one.
    const std::string before = connectedOutput(port());
    ASSERT_EQ(k.out.rfind(before, 0), 0u) << k.out;
    const size_t writing = k.out.find("STM-32 Wirting\n");
    ASSERT_NE(writing, std::string::npos) << k.out;
    std::istringstream layout(k.out.substr(before.size(), writing - before.size()));
    size_t splits = 0;
    std::string note;
    for (std::string line; std::getline(layout, line);) {
        if (line.rfind("recusive, ", 0) == 0)
            ++splits;
        else
            note = line;
    }
    EXPECT_EQ(f.at("records split across two frames"), std::to_string(splits));
    if (note.empty())
        EXPECT_EQ(f.count("note"), 0u) << r.out;
    else
        EXPECT_EQ(f.at("note"), note);

    // The frames korrin sent, as the simulator took them.
    const std::vector<Page> pages = received();
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(f.at("frames"), std::to_string(pages.size()));
    EXPECT_EQ(f.at("last frame"), std::to_string(pages.back().length) + " bytes");
    const uint32_t low = static_cast<uint32_t>(std::stoul(f.at("lowest address"), nullptr, 16));
    const uint32_t high = static_cast<uint32_t>(std::stoul(f.at("highest address"), nullptr, 16));
    EXPECT_EQ(low, FLASH);
    EXPECT_EQ(uint64_t{high} + 1 - low, (pages.size() - 1) * 1024 + pages.back().length);
    std::vector<FrameLine> expected;
    for (unsigned i = 0; i < pages.size(); ++i) {
        const uint16_t crc = crc16Xmodem(pages[i].data.data(), pages[i].data.size());
        expected.push_back({i, pages[i].seq, low + i * 1024, pages[i].length, crc,
                            static_cast<unsigned>(crc & 0xFF), static_cast<unsigned>(crc >> 8)});
    }
    EXPECT_EQ(framesOf(r.out), expected);

    // The checksum: of the bytes the board was given, and of objcopy's binary.
    std::string image;
    for (const Page& p : pages)
        image.append(p.data.begin(), p.data.begin() + p.length);
    ASSERT_TRUE(writeFile(dir / "received-image.bin", image));
    EXPECT_EQ(f.at("sha256"), sha256sum(dir / "received-image.bin"));
    ASSERT_TRUE(objcopyBinary(hex, dir / "objcopy.bin"));
    EXPECT_EQ(f.at("sha256"), sha256sum(dir / "objcopy.bin"));
    // korrin recorded the same digest, the same frames and addresses.
    const std::string record = readFile(dir / "var/lib/korrin/primary.record").value_or("");
    for (const std::string& line :
         {"sha256: " + f.at("sha256"), "frames: " + f.at("frames"),
          "low: " + f.at("lowest address"), "high: " + f.at("highest address")})
        EXPECT_NE(record.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << record;
}

// The same facts as the text report, in one JSON document with every file.
TEST_P(ImageVerdict, JsonCarriesTheTextsFacts) {
    const std::string missing = (dir / "missing.hex").string();
    const RunResult text = runImage(dir, {"--frames", hex});
    const RunResult r = runImage(dir, {"--json", "--frames", hex, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errorsOf(dir), "");
    json doc;
    try {
        doc = json::parse(r.out);
    } catch (const json::exception& e) {
        FAIL() << e.what() << "\n" << r.out;
    }
    EXPECT_EQ(doc.at("usable"), false);
    ASSERT_EQ(doc.at("files").size(), 2u);
    const json& j = doc.at("files")[0];
    const std::map<std::string, std::string> f = fieldsOf(text.out);
    EXPECT_EQ(j.at("name"), hex);
    EXPECT_EQ(j.at("usable"), GetParam().usable);
    if (!GetParam().usable) {
        EXPECT_EQ(text.out, hex + ": refused\n  " + j.at("refusal").get<std::string>() + "\n");
        EXPECT_EQ(j.at("refused_by"), "korrin");
    } else {
        EXPECT_EQ(hex32(j.at("low")), f.at("lowest address"));
        EXPECT_EQ(hex32(j.at("high")), f.at("highest address"));
        EXPECT_EQ(std::to_string(j.at("frames").get<size_t>()), f.at("frames"));
        EXPECT_EQ(std::to_string(j.at("last_frame_length").get<unsigned>()) + " bytes",
                  f.at("last frame"));
        EXPECT_EQ(std::to_string(j.at("split_records").get<size_t>()),
                  f.at("records split across two frames"));
        if (f.count("note") != 0)
            EXPECT_EQ(j.at("note"), f.at("note"));
        else
            EXPECT_TRUE(j.at("note").is_null());
        EXPECT_EQ(j.at("sha256"), f.at("sha256"));
        std::vector<FrameLine> frames;
        for (const json& fr : j.at("frame_list")) {
            const unsigned crc = fr.at("crc");
            frames.push_back({static_cast<unsigned>(frames.size()), fr.at("seq"), fr.at("address"),
                              fr.at("length"), crc, crc & 0xFF, crc >> 8});
        }
        EXPECT_EQ(frames, framesOf(text.out));
    }
    const json& m = doc.at("files")[1];
    EXPECT_EQ(m.at("name"), missing);
    EXPECT_EQ(m.at("usable"), false);
    EXPECT_EQ(m.at("refusal"), "Can not open file " + missing + ".");
    EXPECT_EQ(m.at("detail"), "No such file or directory");
}

// A refused file leaves no image behind, nor a half-written one; a usable one
// leaves exactly its image.
TEST_P(ImageVerdict, OutIsWrittenOnlyForAUsableFile) {
    const RunResult r = runImage(dir, {"--out", "app.bin", hex});
    EXPECT_EQ(r.status, GetParam().usable ? 0 : 1) << errorsOf(dir);
    const std::vector<std::string> files = {"app.hex", "sys", "root", "korrin.err"};
    if (!GetParam().usable) {
        EXPECT_EQ(othersIn(dir, files), std::vector<std::string>{});
        return;
    }
    EXPECT_EQ(othersIn(dir, files), std::vector<std::string>{"app.bin"});
    ASSERT_TRUE(objcopyBinary(hex, dir / "objcopy.bin"));
    EXPECT_EQ(readFile(dir / "app.bin"), readFile(dir / "objcopy.bin"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ImageVerdict, testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// --out against objcopy, on files that the usual tools write.

struct ToolFile {
    const char* name;
    // The shell command that makes app.hex in the working directory from
    // a.bin and b.bin (random bytes).
    std::string command;
    const char* note;  // nullptr: none expected
};

void PrintTo(const ToolFile& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<ToolFile> kToolFiles = {
    {"Objcopy", "objcopy -I binary -O ihex --change-addresses 0x08000000 a.bin app.hex", nullptr},
    {"ObjcopyFromElfSections",
     "objcopy -I binary -O elf32-little --rename-section .data=.s0,alloc,load,contents "
     "--add-section .s1=b.bin --set-section-flags .s1=alloc,load,contents "
     "--change-section-address .data=0x08000000 --change-section-address .s1=0x08006000 "
     "a.bin app.elf 2>/dev/null && objcopy -O ihex app.elf app.hex",
     "Image 0x08000000 to 0x08006BB7: gaps filled with 0xFF."},
    {"SrecCat", "srec_cat a.bin -binary -offset 0x08000000 -o app.hex -intel -address-length=4",
     nullptr},
    {"SrecCatGapped",
     "srec_cat a.bin -binary -offset 0x08000000 b.bin -binary -offset 0x08004100 -o app.hex "
     "-intel -Output_Block_Size=24",
     "Image 0x08000000 to 0x08004CB7: gaps filled with 0xFF."},
};

class ImageFromTools : public testing::TestWithParam<ToolFile> {
   protected:
    ScratchDir scratch{"korrin-image"};
};

TEST_P(ImageFromTools, OutIsObjcopysBinary) {
    const fs::path& dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(writeFile(dir / "a.bin", randomBytes(9000, 11)));
    ASSERT_TRUE(writeFile(dir / "b.bin", randomBytes(3000, 12)));
    const std::string make = "cd '" + dir.string() + "' && " + GetParam().command;
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const RunResult r = runImage(dir, {"--out", "image.bin", "app.hex"});
    EXPECT_EQ(r.status, 0) << errorsOf(dir);
    ASSERT_TRUE(objcopyBinary(dir / "app.hex", dir / "objcopy.bin"));
    const std::optional<std::string> ours = readFile(dir / "image.bin");
    ASSERT_TRUE(ours.has_value());
    EXPECT_TRUE(ours == readFile(dir / "objcopy.bin")) << "the images differ";
    const std::map<std::string, std::string> f = fieldsOf(r.out);
    EXPECT_EQ(f.at("sha256"), sha256sum(dir / "objcopy.bin"));
    if (GetParam().note != nullptr)
        EXPECT_EQ(f.at("note"), GetParam().note);
    else
        EXPECT_EQ(f.count("note"), 0u);
    // The image gets the mode of any new file, not mkstemp's private one.
    struct stat st {};
    ASSERT_EQ(stat((dir / "image.bin").c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(Tools, ImageFromTools, testing::ValuesIn(kToolFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Inputs that are no HEX file, and command lines that are wrong.

class ImageCheck : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
    }
    ScratchDir scratch{"korrin-image"};
    const fs::path& dir = scratch.path();
};

struct BadInput {
    const char* name;
    // Makes the input in the directory; returns its path as given on the command line.
    std::function<std::string(const fs::path&)> make;
    std::string lines;  // after "<path>: refused\n"; {P} stands for the path
};

void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<BadInput> kBadInputs = {
    {"Missing", [](const fs::path&) { return std::string("missing.hex"); },
     "  Can not open file {P}.\n  (No such file or directory)\n"},
    {"Directory",
     [](const fs::path& d) {
         fs::create_directory(d / "images");
         return std::string("images");
     },
     "  Can not read file {P}: read error.\n  (Is a directory)\n"},
    {"BinaryFile",
     [](const fs::path& d) {
         writeFile(d / "app.bin",
                   "\x7f"
                   "ELF\x01\x01\x01");
         return std::string("app.bin");
     },
     "  Can not read file {P}: bad record at line 1.\n"},
    {"EndlessDevice", [](const fs::path&) { return std::string("/dev/zero"); },
     "  Can not read file {P}: not a regular file.\n"
     "  (korrin-image reads files only: a pipe or a device may never end)\n"},
    // Nobody writes to it: opening it to read would wait for ever.
    {"FifoWithoutWriter",
     [](const fs::path& d) {
         mkfifo((d / "app.hex").c_str(), 0600);
         return std::string("app.hex");
     },
     "  Can not read file {P}: not a regular file.\n"
     "  (korrin-image reads files only: a pipe or a device may never end)\n"},
};

class ImageBadInput : public ImageCheck, public testing::WithParamInterface<BadInput> {};

TEST_P(ImageBadInput, IsOneClearRefusal) {
    const std::string path = GetParam().make(dir);
    std::string lines = GetParam().lines;
    lines.replace(lines.find("{P}"), 3, path);
    const RunResult r = runImage(dir, {"--out", "image.bin", path});
    EXPECT_EQ(r.out, path + ": refused\n" + lines);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(errorsOf(dir), "");
    EXPECT_FALSE(fs::exists(dir / "image.bin"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, ImageBadInput, testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageCheck, NameThatIsNotUtf8IsReplacedInJson) {
    const std::string name = "app-\xff\xfe.hex";
    writeHex(dir / name, FLASH, randomBytes(100, 13));
    const RunResult r = runImage(dir, {"--json", name, "gone-\xc3.hex"});
    EXPECT_EQ(r.status, 1) << errorsOf(dir);
    json doc;
    try {
        doc = json::parse(r.out);
    } catch (const json::exception& e) {
        FAIL() << e.what() << "\n" << r.out;
    }
    EXPECT_EQ(doc.at("files")[0].at("name"), "app-\xef\xbf\xbd\xef\xbf\xbd.hex");
    EXPECT_EQ(doc.at("files")[0].at("usable"), true);
    EXPECT_EQ(doc.at("files")[1].at("name"), "gone-\xef\xbf\xbd.hex");
    EXPECT_EQ(doc.at("files")[1].at("refusal"), "Can not open file gone-\xef\xbf\xbd.hex.");
}

// In the text report a name is one line, whatever it holds: a line end or a
// control character in it cannot fake a line of the report.
TEST_F(ImageCheck, NameWithControlCharactersCannotFakeALine) {
    const std::string name = "a\n  sha256: 00\tb\x1b\\.hex";
    writeHex(dir / name, FLASH, randomBytes(100, 21));
    const RunResult r = runImage(dir, {name, "gone\n.hex"});
    EXPECT_EQ(r.status, 1) << errorsOf(dir);
    const std::string shown = "a\\n  sha256: 00\\tb\\x1B\\\\.hex";
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), shown + ": usable\n");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 10) << r.out;
    EXPECT_NE(r.out.find("\ngone\\n.hex: refused\n  Can not open file gone\\n.hex.\n"),
              std::string::npos)
        << r.out;
}

// Under nohup a hang-up must not end the run: a signal ignored at the start
// stays ignored. The report is made larger than the pipe holds, so the run is
// still writing it when the hang-up comes.
TEST_F(ImageCheck, IgnoredHangUpStaysIgnored) {
    writeHex(dir / "app.hex", FLASH, randomBytes(300 * 1024, 22));
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(fds[0], F_SETPIPE_SZ, 4096), 0);
    const pid_t pid = spawnProcess({"/bin/sh", "-c", "trap '' HUP; exec \"$0\" \"$@\"",
                                    KORRIN_IMAGE_PROGRAM, "--frames", "app.hex"},
                                   dir, fds[1], dir / "korrin.err");
    close(fds[1]);
    ASSERT_GT(pid, 0);
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, 1);  // the program runs and writes
    EXPECT_EQ(n, 1);
    kill(pid, SIGHUP);
    size_t total = 1;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        total += n > 0 ? static_cast<size_t>(n) : 0;
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << errorsOf(dir);
    EXPECT_GT(total, 8192u) << "the report fitted in the pipe: the hang-up came too late";
}

TEST_F(ImageCheck, OutThatCannotBeWrittenLeavesNothing) {
    writeHex(dir / "app.hex", FLASH, randomBytes(3000, 14));
    const RunResult r = runImage(dir, {"--out", "no-such-dir/app.bin", "app.hex"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(errorsOf(dir), "korrin-image: no-such-dir/app.bin: No such file or directory\n");
    // A directory in the way: the temporary file is written, the rename fails.
    fs::create_directory(dir / "app.bin");
    const RunResult d = runImage(dir, {"--out", "app.bin", "app.hex"});
    EXPECT_EQ(d.status, 3);
    EXPECT_EQ(errorsOf(dir), "korrin-image: app.bin: Is a directory\n");
    EXPECT_EQ(othersIn(dir, {"app.hex", "app.bin", "korrin.err"}), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(dir / "app.bin"));
}

// Whenever the run is ended, the image is whole or not there, and no
// temporary file is left: killed at points spread over the later part of a
// whole run's time, some kills land while the image is being written.
TEST_F(ImageCheck, SignalLeavesNoPartialImage) {
    writeHex(dir / "app.hex", FLASH, randomBytes(4 << 20, 19), 32);
    ASSERT_TRUE(objcopyBinary(dir / "app.hex", dir / "objcopy.bin"));
    const std::optional<std::string> whole = readFile(dir / "objcopy.bin");
    // The quickest of a few whole runs: a kill point past the end of every
    // later run would prove nothing.
    double quickest = 1e9;
    for (int i = 0; i < 3; ++i) {
        const RunResult full = runImage(dir, {"--out", "app.bin", "app.hex"});
        ASSERT_EQ(full.status, 0) << errorsOf(dir);
        quickest = std::min(quickest, full.seconds);
    }
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    constexpr int KILLS = 24;
    int killed = 0;
    for (int k = 0; k < KILLS; ++k) {
        fs::remove(dir / "app.bin");
        const pid_t pid = spawnProcess({KORRIN_IMAGE_PROGRAM, "--out", "app.bin", "app.hex"}, dir,
                                       devNull, dir / "korrin.err");
        ASSERT_GT(pid, 0);
        const double at = quickest * (0.4 + 0.6 * k / KILLS);
        std::this_thread::sleep_for(std::chrono::duration<double>(at));
        kill(pid, SIGTERM);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        killed += WIFSIGNALED(status);
        EXPECT_EQ(othersIn(dir, {"app.hex", "app.bin", "objcopy.bin", "korrin.err"}),
                  std::vector<std::string>{})
            << "killed after " << at << " s";
        if (fs::exists(dir / "app.bin")) {
            EXPECT_TRUE(readFile(dir / "app.bin") == whole) << "a partial image";
        }
    }
    close(devNull);
    EXPECT_GT(killed, 0) << "no run was ended by the signal";
}

// A report that cannot be written is no verdict: a full disk under a
// pipeline's report file must not pass for a usable image.
TEST_F(ImageCheck, ReportThatCannotBeWrittenFails) {
    writeHex(dir / "app.hex", FLASH, randomBytes(100, 20));
    for (const char* format : {"--frames", "--json"}) {
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        fs::remove(dir / "korrin.err");
        const pid_t pid =
            spawnProcess({KORRIN_IMAGE_PROGRAM, format, "app.hex"}, dir, full, dir / "korrin.err");
        close(full);
        ASSERT_GT(pid, 0);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ASSERT_TRUE(WIFEXITED(status)) << format;
        EXPECT_EQ(WEXITSTATUS(status), 3) << format;
        EXPECT_EQ(errorsOf(dir), "korrin-image: standard output: No space left on device\n")
            << format;
    }
}

TEST_F(ImageCheck, RefusalLeavesAnEarlierImageAsItWas) {
    ASSERT_TRUE(writeFile(dir / "app.hex", BAD_CHECKSUM));
    ASSERT_TRUE(writeFile(dir / "app.bin", "earlier"));
    const RunResult r = runImage(dir, {"--out", "app.bin", "app.hex"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "app.bin"), "earlier");
}

TEST_F(ImageCheck, EveryFileIsReportedAndOneRefusalDecides) {
    writeHex(dir / "a.hex", FLASH, randomBytes(100, 15));
    writeHex(dir / "b.hex", FLASH, randomBytes(2000, 16));
    const RunResult both = runImage(dir, {"a.hex", "b.hex"});
    EXPECT_EQ(both.status, 0);
    const RunResult one = runImage(dir, {"a.hex", "missing.hex", "b.hex"});
    EXPECT_EQ(one.status, 1);
    const std::string a = runImage(dir, {"a.hex"}).out;
    const std::string b = runImage(dir, {"b.hex"}).out;
    EXPECT_EQ(both.out, a + b);
    EXPECT_EQ(one.out, a +
                           "missing.hex: refused\n  Can not open file missing.hex.\n"
                           "  (No such file or directory)\n" +
                           b);
}

struct WrongLine {
    const char* name;
    std::vector<std::string> args;
    std::string problem;
};

void PrintTo(const WrongLine& c, std::ostream* os) {
    *os << c.name;
}

class ImageCommandLine : public ImageCheck, public testing::WithParamInterface<WrongLine> {};

TEST_P(ImageCommandLine, IsRefusedWithTheUsage) {
    writeHex(dir / "a.hex", FLASH, randomBytes(100, 17));
    const std::optional<std::string> hexText = readFile(dir / "a.hex");
    const RunResult r = runImage(dir, GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    const std::string err = errorsOf(dir);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), "korrin-image: " + GetParam().problem + "\n");
    EXPECT_NE(err.find("\nUsage: korrin-image [--out FILE] [--frames] [--json] HEXFILE...\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(othersIn(dir, {"a.hex", "korrin.err"}), std::vector<std::string>{});
    EXPECT_EQ(readFile(dir / "a.hex"), hexText);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ImageCommandLine,
    testing::Values(
        WrongLine{"NoFile", {}, "no HEX file named"},
        WrongLine{"OnlyOptions", {"--json", "--frames"}, "no HEX file named"},
        WrongLine{"UnknownOption", {"--verbose", "a.hex"}, "unknown option --verbose"},
        WrongLine{"OutWithoutName", {"a.hex", "--out"}, "--out needs a file name"},
        WrongLine{"OutEmpty", {"--out=", "a.hex"}, "--out needs a file name"},
        WrongLine{"OutTwice", {"--out", "x.bin", "--out=y.bin", "a.hex"}, "--out is given twice"},
        WrongLine{"OutForTwoFiles",
                  {"--out", "x.bin", "a.hex", "a.hex"},
                  "--out takes the image of one HEX file, and 2 are named"},
        WrongLine{
            "OutOverTheHexFile", {"--out", "./a.hex", "a.hex"}, "--out names the HEX file itself"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageCheck, NamesAfterDoubleDashAreFiles) {
    writeHex(dir / "--json", FLASH, randomBytes(100, 18));
    const RunResult r = runImage(dir, {"--", "--json"});
    EXPECT_EQ(r.status, 0) << errorsOf(dir);
    EXPECT_EQ(fieldsOf(r.out).at("verdict"), "--json: usable");
}

TEST_F(ImageCheck, HelpGoesToStandardOutput) {
    const RunResult r = runImage(dir, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: korrin-image [--out FILE] [--frames] [--json] HEXFILE...\n", 0),
              0u);
    EXPECT_EQ(errorsOf(dir), "");
}

}  // namespace
