// korrin-image: what korrin would make of Intel HEX files, told on the build
// machine before a file reaches a board. The files are read by korrin's own
// reader and page map, so the verdict is the one korrin reaches on the board.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"
#include "hexfile.h"
#include "memmap.h"

// Keys in the order they are set, so the document reads like the text report.
using json = nlohmann::ordered_json;

constexpr int EXIT_USABLE = 0;            // every file usable
constexpr int EXIT_REFUSED = 1;           // at least one file refused
constexpr int EXIT_USAGE = 2;             // the command line was wrong
constexpr int EXIT_TROUBLE = 3;           // the image or the report could not be written
constexpr size_t OUT_BUFFER = 64 * 1024;  // bytes of the image written at a time
// Signals that end the program: each removes a half-written image first.
constexpr std::array<int, 4> ENDING_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

namespace {

struct Settings {
    const char* out = nullptr;  // --out
    bool frames = false;        // --frames
    bool json = false;          // --json
    std::vector<const char*> files;
};

// One frame as korrin sends it.
struct Frame {
    uint8_t seq;
    uint32_t address;
    uint16_t length;
    uint16_t crc;
};

// What one file comes to.
struct Report {
    const char* name = nullptr;
    bool usable = false;
    std::string refusal;   // refused: the line that tells why
    bool byKorrin = true;  // the refusal is korrin's own line
    std::string detail;    // refused: what the system said, when it said something
    uint32_t low = 0;
    uint32_t high = 0;
    size_t frameCount = 0;
    uint16_t lastLength = 0;
    std::string note;  // empty: korrin prints no note
    size_t splits = 0;
    std::string sha256;
    std::vector<Frame> frames;  // with --frames
};

// Frees the map on every way out.
struct MapHolder {
    MemMap map;
    ~MapHolder() {
        mmapDelete(&map);
    }
};

// The temporary file --out is written to; a signal that ends the program
// removes it, so that no partial image is left behind.
char pendingTemp[4096];
volatile sig_atomic_t tempPending = 0;

void removeTempAndDie(int sig) {
    if (tempPending)
        unlink(pendingTemp);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Removes the temporary file unless it was renamed into place.
struct TempFile {
    std::string path;
    int fd = -1;
    bool kept = false;
    ~TempFile() {
        if (fd >= 0)
            close(fd);
        if (!kept && !path.empty()) {
            unlink(path.c_str());
            tempPending = 0;
        }
    }
};

void usage(FILE* to) {
    std::fprintf(to,
                 "Usage: korrin-image [--out FILE] [--frames] [--json] HEXFILE...\n"
                 "Tells what korrin would do with each Intel HEX file: the line it would\n"
                 "refuse the file with, or the image it would send.\n"
                 "\n"
                 "  --out FILE  write the image's bytes to FILE (one HEXFILE only)\n"
                 "  --frames    list every frame: sequence number, address, length, CRC-16\n"
                 "  --json      one JSON document on standard output\n"
                 "  --help      this text\n"
                 "\n"
                 "Exit status: 0 every file usable, 1 a file refused, 2 a wrong command\n"
                 "line, 3 the image or the report could not be written.\n");
}

// Fills settings from the arguments; returns an empty string, or what was wrong.
std::string parseArguments(int argc, char* argv[], Settings* settings, bool* help) {
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (optionsEnd || arg.size() < 2 || arg[0] != '-') {
            settings->files.push_back(argv[i]);
        } else if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help") {
            *help = true;
        } else if (arg == "--frames") {
            settings->frames = true;
        } else if (arg == "--json") {
            settings->json = true;
        } else if (arg == "--out" || arg.starts_with("--out=")) {
            if (settings->out != nullptr)
                return "--out is given twice";
            if (arg == "--out") {
                if (i + 1 >= argc)
                    return "--out needs a file name";
                settings->out = argv[++i];
            } else {
                settings->out = argv[i] + 6;
            }
            if (*settings->out == '\0')
                return "--out needs a file name";
        } else {
            return "unknown option " + std::string(arg);
        }
    }
    if (*help)
        return {};
    if (settings->files.empty())
        return "no HEX file named";
    if (settings->out != nullptr && settings->files.size() != 1)
        return "--out takes the image of one HEX file, and " +
               std::to_string(settings->files.size()) + " are named";
    // A slip of the hand must not replace the HEX file with its binary.
    struct stat in {
    }, out{};
    if (settings->out != nullptr && stat(settings->files[0], &in) == 0 &&
        stat(settings->out, &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        return "--out names the HEX file itself";
    return {};
}

// Writes the image's bytes to path: into a new file beside it, renamed over
// path once whole, so that path holds either the whole image or what it held
// before. Like the linker or objcopy, it leaves the flush to the disk to the
// system: an fsync would cost more than all the rest of a run. Returns an
// empty string, or what failed.
std::string writeImage(const MemMap& map, const char* path) {
    TempFile temp;
    temp.path = std::string(path) + ".XXXXXX";
    if (temp.path.size() >= sizeof pendingTemp)
        return std::string(path) + ": " + std::strerror(ENAMETOOLONG);
    // The name is known to the signal handler before a signal can come.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : ENDING_SIGNALS)
        sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &before);
    temp.fd = mkstemp(temp.path.data());
    const int made = errno;
    if (temp.fd >= 0) {
        std::memcpy(pendingTemp, temp.path.c_str(), temp.path.size() + 1);
        tempPending = 1;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (temp.fd < 0) {
        temp.path.clear();
        return std::string(path) + ": " + std::strerror(made);
    }
    // mkstemp makes the file private; an image gets the mode any new file would.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(temp.fd, 0666 & ~mask) == 0;
    FILE* file = ok ? fdopen(temp.fd, "wb") : nullptr;
    if (file == nullptr)
        return std::string(path) + ": " + std::strerror(errno);
    temp.fd = -1;  // the stream closes it
    ok = std::setvbuf(file, nullptr, _IOFBF, OUT_BUFFER) == 0;
    for (const MemPage* page = map.first; ok && page != nullptr; page = page->next) {
        const size_t used = page->end - page->start;
        ok = std::fwrite(page->data, 1, used, file) == used;
    }
    ok = ok && std::fflush(file) == 0;
    int err = ok ? 0 : errno;
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.path.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok)
        return std::string(path) + ": " + std::strerror(err);
    temp.kept = true;
    tempPending = 0;
    return {};
}

// Reads one file as korrin would, and writes its image for --out when it is
// usable. Returns why the image could not be written, or an empty string.
std::string examine(const char* name, const Settings& settings, Report* report) {
    report->name = name;
    // A pipe or a device may never end, and a FIFO with no writer would hold
    // the open: only a file, or a directory (which korrin's reader refuses),
    // is read.
    struct stat st {};
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        report->refusal = "Can not read file " + std::string(name) + ": not a regular file.";
        report->detail = "korrin-image reads files only: a pipe or a device may never end";
        report->byKorrin = false;
        return {};
    }
    MapHolder holder;
    HexFault fault{};
    const int loaded = readHexFile(name, &holder.map, &fault);
    if (loaded != HEX_LOADED) {
        report->refusal = hexRefusal(loaded, name, &fault);
        if (loaded == HEX_NOT_OPENED || loaded == HEX_READ_ERROR) {
            // Why the file did not open or read, as far as the system says.
            const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                report->detail = std::strerror(errno);
            } else {
                char byte;
                if (read(fd, &byte, 1) < 0)
                    report->detail = std::strerror(errno);
                close(fd);
            }
        }
        return {};
    }
    const MemMap& map = holder.map;
    fillPacket(&holder.map);
    report->usable = true;
    report->low = map.low;
    report->high = map.high;
    report->note = mmapLayoutNote(&map);
    report->splits = map.splits.size();
    report->lastLength = map.last->length;
    for (const MemPage* page = map.first; page != nullptr; page = page->next) {
        ++report->frameCount;
        if (settings.frames)
            report->frames.push_back({page->seq, page->start, page->length, page->crc});
    }
    report->sha256 = digestImage(&map);
    if (settings.out != nullptr)
        return writeImage(map, settings.out);
    return {};
}

// A text as one line of the report: a control character (a line end in a
// file name, say) would let a name fake a line of its own, so each is written
// as \n, \t or \xHH, and a backslash as \\; other bytes are left as they are.
std::string oneLine(std::string_view text) {
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\t') {
            line += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
    return line;
}

void printText(const Report& r, const Settings& settings) {
    if (!r.usable) {
        std::printf("%s: refused\n  %s\n", oneLine(r.name).c_str(), oneLine(r.refusal).c_str());
        if (!r.detail.empty())
            std::printf("  (%s)\n", r.detail.c_str());
        return;
    }
    std::printf("%s: usable\n", oneLine(r.name).c_str());
    std::printf("  lowest address: 0x%08X\n", static_cast<unsigned>(r.low));
    std::printf("  highest address: 0x%08X\n", static_cast<unsigned>(r.high));
    std::printf("  frames: %zu\n", r.frameCount);
    std::printf("  last frame: %u bytes\n", static_cast<unsigned>(r.lastLength));
    std::printf("  records split across two frames: %zu\n", r.splits);
    if (!r.note.empty())
        std::printf("  note: %s\n", r.note.c_str());
    std::printf("  sha256: %s\n", r.sha256.c_str());
    if (!settings.frames)
        return;
    std::printf("  frame  seq  address     length  crc     on the wire\n");
    size_t index = 0;
    for (const Frame& f : r.frames)
        std::printf("  %5zu  %3u  0x%08X  %6u  0x%04X  %02X %02X\n", index++,
                    static_cast<unsigned>(f.seq), static_cast<unsigned>(f.address),
                    static_cast<unsigned>(f.length), static_cast<unsigned>(f.crc),
                    static_cast<unsigned>(f.crc & 0xFF), static_cast<unsigned>(f.crc >> 8));
}

json toJson(const Report& r, const Settings& settings) {
    json j;
    j["name"] = r.name;
    j["usable"] = r.usable;
    if (!r.usable) {
        j["refusal"] = r.refusal;
        j["refused_by"] = r.byKorrin ? "korrin" : "korrin-image";
        if (!r.detail.empty())
            j["detail"] = r.detail;
        return j;
    }
    j["low"] = r.low;
    j["high"] = r.high;
    j["frames"] = r.frameCount;
    j["last_frame_length"] = r.lastLength;
    j["split_records"] = r.splits;
    j["note"] = r.note.empty() ? json(nullptr) : json(r.note);
    j["sha256"] = r.sha256;
    if (settings.frames) {
        json list = json::array();
        for (const Frame& f : r.frames)
            list.push_back(
                {{"seq", f.seq}, {"address", f.address}, {"length", f.length}, {"crc", f.crc}});
        j["frame_list"] = std::move(list);
    }
    return j;
}

int run(int argc, char* argv[]) {
    Settings settings;
    bool help = false;
    const std::string wrong = parseArguments(argc, argv, &settings, &help);
    if (help) {
        usage(stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? EXIT_USABLE : EXIT_TROUBLE;
    }
    if (!wrong.empty()) {
        std::fprintf(stderr, "korrin-image: %s\n", wrong.c_str());
        usage(stderr);
        return EXIT_USAGE;
    }
    bool anyRefused = false;
    bool trouble = false;
    json documents = json::array();
    for (const char* name : settings.files) {
        Report report;
        const std::string failed = examine(name, settings, &report);
        if (!failed.empty()) {
            std::fprintf(stderr, "korrin-image: %s\n", oneLine(failed).c_str());
            trouble = true;
        }
        anyRefused = anyRefused || !report.usable;
        if (settings.json)
            documents.push_back(toJson(report, settings));
        else
            printText(report, settings);
    }
    if (settings.json) {
        json document = {{"usable", !anyRefused}, {"files", std::move(documents)}};
        // A name that is not UTF-8 cannot go into JSON as it is: each byte
        // that does not fit becomes U+FFFD.
        const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "korrin-image: standard output: %s\n", std::strerror(errno));
        return EXIT_TROUBLE;
    }
    if (trouble)
        return EXIT_TROUBLE;
    return anyRefused ? EXIT_REFUSED : EXIT_USABLE;
}

}  // namespace

int main(int argc, char* argv[]) {
    // A signal the caller ignored (SIGHUP under nohup) stays ignored: it
    // would not have ended the run, so it has no image to remove.
    for (int sig : ENDING_SIGNALS) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            continue;
        std::signal(sig, removeTempAndDie);
    }
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "korrin-image: out of memory\n");
        return EXIT_TROUBLE;
    }
}
