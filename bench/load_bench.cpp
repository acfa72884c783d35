// korrin-bench: how fast an Intel HEX image is loaded and made into frames,
// set against objcopy reading the same file, how that time grows with the
// image, and how much memory a fresh process needs to hold a 16 MiB image;
// the same for korrin-image, whole runs of the program with and without --out.
//
//   korrin-bench              the comparison table (a few seconds)
//   korrin-bench --strict     the same, exit status 3 when a goal is missed
//
// The images sit at 0x08000000, where the board's flash begins.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hexfile.h"
#include "memmap.h"
#include "protocol.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t MiB = size_t{1} << 20;
constexpr size_t SMALL = 2 * MiB;
constexpr size_t LARGE = 16 * MiB;
constexpr int LOAD_ROUNDS =
    5;  // best of: a load is quick, and other work on the machine shows in any one round
constexpr int OBJCOPY_ROUNDS = 3;  // best of

constexpr double GOAL_RATIO = 0.5;    // of objcopy's time
constexpr double GOAL_GROWTH = 10.0;  // 2 MiB -> 16 MiB, for 8 times the data
constexpr double GOAL_RSS_FACTOR = 1.25;
constexpr double GOAL_RSS_SLACK = 8.0 * MiB;

const char* LOAD_ONLY = "--load-only";

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Writes count random bytes without holding them all: this process's own peak
// must stay below the load-only child's when that child is started.
bool writeRandomFile(const fs::path& path, size_t count, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    constexpr size_t CHUNK = 64 * 1024;
    for (size_t at = 0; at < count && out; at += CHUNK) {
        const std::vector<uint8_t> bytes =
            randomBytes(std::min(CHUNK, count - at), seed + static_cast<uint32_t>(at));
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    return static_cast<bool>(out);
}

// Runs a program found on PATH and waits for it; false when
// it could not start or did not exit with 0. *usage gets the child's resource use.
// A quiet run's standard output goes to /dev/null.
bool run(const std::vector<std::string>& args, struct rusage* usage = nullptr, bool quiet = false) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "korrin-bench: cannot start %s: %s\n", argv[0], std::strerror(err));
        return false;
    }
    int status = 0;
    struct rusage ru {};
    while (wait4(pid, &status, 0, &ru) < 0) {
        if (errno != EINTR)
            return false;
    }
    if (usage != nullptr)
        *usage = ru;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct LoadTiming {
    double total = 1e30;   // readHexFile + fillPacket, best round
    double frames = 0;     // fillPacket's part of that round
    bool matches = false;  // the pages hold the binary, window by window
};

// The loaded image must be the binary in consecutive 1024-byte windows from FLASH.
bool pagesMatch(const MemMap& map, const std::vector<uint8_t>& image) {
    size_t at = 0;
    unsigned seq = 0;
    for (const MemPage* p = map.first; p != nullptr; p = p->next, at += MEM_PAGE_SIZE, ++seq) {
        if (at >= image.size())
            return false;
        const size_t used = std::min<size_t>(MEM_PAGE_SIZE, image.size() - at);
        if (p->start != FLASH + at || p->length != used || p->seq != (seq & 0xFF) ||
            std::memcmp(p->data, image.data() + at, used) != 0 ||
            p->crc != crc16Xmodem(p->data, MEM_PAGE_SIZE))
            return false;
    }
    return at >= image.size();
}

LoadTiming timeLoad(const fs::path& hexPath, const std::vector<uint8_t>& image) {
    LoadTiming t;
    for (int round = 0; round < LOAD_ROUNDS; ++round) {
        MemMap map;
        HexFault fault{};
        const auto t0 = Clock::now();
        const int result = readHexFile(hexPath.c_str(), &map, &fault);
        const auto t1 = Clock::now();
        fillPacket(&map);
        const auto t2 = Clock::now();
        if (result != HEX_LOADED) {
            std::fprintf(stderr, "korrin-bench: %s: result %d, line %u\n", hexPath.c_str(), result,
                         fault.line);
            mmapDelete(&map);
            return t;
        }
        if (round == 0)
            t.matches = pagesMatch(map, image);
        mmapDelete(&map);
        if (seconds(t2 - t0) < t.total) {
            t.total = seconds(t2 - t0);
            t.frames = seconds(t2 - t1);
        }
    }
    return t;
}

// objcopy reading the same file back into a binary by the rule the frames
// follow (gaps 0xFF), best of OBJCOPY_ROUNDS.
double timeObjcopy(const fs::path& hexPath, const fs::path& binOut) {
    double best = 1e30;
    for (int round = 0; round < OBJCOPY_ROUNDS; ++round) {
        const auto t0 = Clock::now();
        if (!run({"objcopy", "-I", "ihex", "-O", "binary", "--gap-fill=0xff", hexPath.string(),
                  binOut.string()}))
            return -1;
        best = std::min(best, seconds(Clock::now() - t0));
    }
    return best;
}

// Whole runs of korrin-image on the file, best of LOAD_ROUNDS; negative when a run failed.
double timeImageProgram(const std::vector<std::string>& args) {
    double best = 1e30;
    for (int round = 0; round < LOAD_ROUNDS; ++round) {
        const auto t0 = Clock::now();
        if (!run(args, nullptr, true))
            return -1;
        best = std::min(best, seconds(Clock::now() - t0));
    }
    return best;
}

const char* verdict(bool pass) {
    return pass ? "PASS" : "MISS";
}

struct Image {
    size_t bytes;
    fs::path bin, hex;
    std::vector<uint8_t> data;
    LoadTiming load;
    double objcopy = 0;
    double imageReport = 0;  // korrin-image FILE
    double imageOut = 0;     // korrin-image --out BIN FILE
};

// Prints a child's peak resident memory against the goal; returns whether it
// was met. before is this process's own peak when the child was started.
bool peakMet(const char* what, double peak, double before) {
    const double limit = GOAL_RSS_FACTOR * static_cast<double>(LARGE) + GOAL_RSS_SLACK;
    const bool pass = peak <= limit && before < peak;
    std::printf("peak resident memory %s: %.1f MiB (%.2fx the image); goal <= %.1f MiB %s\n", what,
                peak / MiB, peak / static_cast<double>(LARGE), limit / MiB, verdict(pass));
    if (before >= peak)
        std::printf("  (not the child's own: this process had already reached %.1f MiB)\n",
                    before / MiB);
    return pass;
}

// korrin-image against the same goals as the load: each run a whole process
// (start, load, frames, SHA-256, report), with --out also writing the image
// as objcopy does. Returns whether every goal was met.
bool imageComparison(std::vector<Image>& images, const fs::path& dir, double peak, double before) {
    bool allPass = true;
    std::printf("\nkorrin-image, whole runs (best of %d), against objcopy ihex->bin:\n\n",
                LOAD_ROUNDS);
    std::printf("%-7s %14s %16s %16s %7s %8s\n", "image", "report", "report + --out", "objcopy",
                "ratio", "goal");
    const fs::path out = dir / "korrin-image.bin";
    for (Image& im : images) {
        im.imageReport = timeImageProgram({KORRIN_IMAGE_PROGRAM, im.hex.string()});
        im.imageOut =
            timeImageProgram({KORRIN_IMAGE_PROGRAM, "--out", out.string(), im.hex.string()});
        const std::optional<std::string> written = readFile(out);
        if (im.imageReport < 0 || im.imageOut < 0 || !written ||
            written->size() != im.data.size() ||
            std::memcmp(written->data(), im.data.data(), im.data.size()) != 0) {
            std::fprintf(stderr, "korrin-image did not write %s as the binary it came from\n",
                         im.hex.c_str());
            return false;
        }
        const double ratio = im.imageOut / im.objcopy;
        const bool pass = ratio <= GOAL_RATIO;
        allPass = allPass && pass;
        std::printf("%3zu MiB %11.1f ms %13.1f ms %13.1f ms %7.2f <= %.2f %s\n", im.bytes / MiB,
                    im.imageReport * 1e3, im.imageOut * 1e3, im.objcopy * 1e3, ratio, GOAL_RATIO,
                    verdict(pass));
    }
    const double growth = images[1].imageOut / images[0].imageOut;
    const bool growthPass = growth <= GOAL_GROWTH;
    allPass = allPass && growthPass;
    std::printf("\ngrowth 2 -> 16 MiB (8x the data): korrin-image --out %.2fx; goal <= %.0fx %s\n",
                growth, GOAL_GROWTH, verdict(growthPass));
    return peakMet("of korrin-image --out on 16 MiB", peak, before) && allPass;
}

int comparison(const char* exe, bool strict) {
    const ScratchDir scratch("korrin-bench");
    if (scratch.path().empty()) {
        std::perror("korrin-bench: mkdtemp");
        return 1;
    }
    const fs::path& dir = scratch.path();

    char flash[16];
    std::snprintf(flash, sizeof flash, "0x%08X", FLASH);
    std::vector<Image> images;
    for (size_t bytes : {SMALL, LARGE}) {
        Image im;
        im.bytes = bytes;
        im.bin = dir / ("image-" + std::to_string(bytes / MiB) + "MiB.bin");
        im.hex = dir / ("image-" + std::to_string(bytes / MiB) + "MiB.hex");
        if (!writeRandomFile(im.bin, bytes, static_cast<uint32_t>(bytes)) ||
            !run({"objcopy", "-I", "binary", "-O", "ihex", "--change-addresses", flash,
                  im.bin.string(), im.hex.string()})) {
            std::fprintf(stderr, "korrin-bench: cannot make %s (objcopy is in Debian's binutils)\n",
                         im.hex.c_str());
            return 1;
        }
        images.push_back(std::move(im));
    }

    // First, while this process is still small: a child's ru_maxrss also
    // counts the memory of the process it was started from, up to the exec.
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    struct rusage ru {};
    if (!run({exe, LOAD_ONLY, images[1].hex.string()}, &ru)) {
        std::fprintf(stderr, "korrin-bench: the load-only run failed\n");
        return 1;
    }
    const double peak = static_cast<double>(ru.ru_maxrss) * 1024.0;  // ru_maxrss is in KiB
    const double before = static_cast<double>(self.ru_maxrss) * 1024.0;
    // korrin-image's peak on its heavier path, writing the image too.
    struct rusage imageRu {};
    const fs::path imageOutFile = dir / "korrin-image.bin";
    const bool haveImage = *KORRIN_IMAGE_PROGRAM != '\0';
    if (haveImage &&
        !run({KORRIN_IMAGE_PROGRAM, "--out", imageOutFile.string(), images[1].hex.string()},
             &imageRu, true)) {
        std::fprintf(stderr, "korrin-bench: korrin-image --out failed on %s\n",
                     images[1].hex.c_str());
        return 1;
    }
    const double imagePeak = static_cast<double>(imageRu.ru_maxrss) * 1024.0;
    for (Image& im : images) {
        const std::optional<std::string> bin = readFile(im.bin);
        if (!bin) {
            std::fprintf(stderr, "korrin-bench: cannot read %s back\n", im.bin.c_str());
            return 1;
        }
        im.data.assign(bin->begin(), bin->end());
    }

    bool allPass = true;
    std::printf(
        "korrin-bench: Intel HEX from objcopy -I binary -O ihex, random bytes at 0x%08X;\n"
        "load: best of %d rounds, objcopy: best of %d runs\n\n",
        FLASH, LOAD_ROUNDS, OBJCOPY_ROUNDS);
    std::printf("%-7s %10s %16s %14s %16s %7s %8s\n", "image", "HEX text", "load+frames",
                "(frames)", "objcopy ihex->bin", "ratio", "goal");
    for (Image& im : images) {
        im.load = timeLoad(im.hex, im.data);
        im.objcopy = timeObjcopy(im.hex, dir / "objcopy.bin");
        if (im.load.total > 1e29 || !im.load.matches || im.objcopy < 0) {
            std::fprintf(stderr, "korrin-bench: %s did not load as the binary it came from\n",
                         im.hex.c_str());
            return 1;
        }
        const double ratio = im.load.total / im.objcopy;
        const bool pass = ratio <= GOAL_RATIO;
        allPass = allPass && pass;
        std::printf("%3zu MiB %7.1f MB %13.1f ms %11.1f ms %14.1f ms %7.2f <= %.2f %s\n",
                    im.bytes / MiB, static_cast<double>(fs::file_size(im.hex)) / 1e6,
                    im.load.total * 1e3, im.load.frames * 1e3, im.objcopy * 1e3, ratio, GOAL_RATIO,
                    verdict(pass));
    }

    const double growth = images[1].load.total / images[0].load.total;
    const double objcopyGrowth = images[1].objcopy / images[0].objcopy;
    const bool growthPass = growth <= GOAL_GROWTH;
    allPass = allPass && growthPass;
    std::printf(
        "\ngrowth 2 -> 16 MiB (8x the data): korrin %.2fx, objcopy %.2fx; goal <= %.0fx %s\n",
        growth, objcopyGrowth, GOAL_GROWTH, verdict(growthPass));

    allPass = peakMet("loading 16 MiB in a fresh process", peak, before) && allPass;
    if (haveImage)
        allPass = imageComparison(images, dir, imagePeak, before) && allPass;
    else
        std::printf("\nkorrin-image was not built (KORRIN_IMAGE=OFF): its rows are left out\n");
    std::printf("\n%s\n", allPass ? "all goals met" : "a goal was missed");
    return strict && !allPass ? 3 : 0;
}

// The hidden mode the memory figure comes from.
int loadOnly(const char* path) {
    MemMap map;
    HexFault fault{};
    const int result = readHexFile(path, &map, &fault);
    if (result != HEX_LOADED) {
        std::fprintf(stderr, "korrin-bench: %s: result %d, line %u\n", path, result, fault.line);
        return 1;
    }
    fillPacket(&map);
    mmapDelete(&map);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], LOAD_ONLY) == 0)
        return loadOnly(argv[2]);
    bool strict = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--strict") == 0) {
            strict = true;
        } else {
            std::fprintf(stderr, "usage: %s [--strict]\n", argv[0]);
            return 2;
        }
    }
    // The hidden mode is reached through this very program.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    return comparison(self.c_str(), strict);
}
