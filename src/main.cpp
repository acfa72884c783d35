#include "main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "digest.h"
#include "hexfile.h"
#include "memmap.h"
#include "progress.h"
#include "record.h"
#include "serial.h"
#include "stm32.h"
#include "stop.h"

#ifndef KORRIN_N32_MARKER
#define KORRIN_N32_MARKER "/root/N32"
#endif
#ifndef KORRIN_SETTLE_MS
#define KORRIN_SETTLE_MS 1000
#endif
#ifndef KORRIN_STATE_DIR
#define KORRIN_STATE_DIR "/var/lib/korrin"
#endif
#ifndef KORRIN_VERSION
#define KORRIN_VERSION "(unknown)"
#endif
// What --version names. The build gives every source all of its settings;
// the modules that act on them keep their own defaults, which --version
// cannot know, so it needs them given.
#if !defined(KORRIN_GPIO_CDEV) || !defined(KORRIN_RESET_LINE) || !defined(KORRIN_FLAG_LINE) || \
    !defined(KORRIN_GPIO_DIR) || !defined(KORRIN_GPIO_DEV_DIR) ||                            \
    !defined(KORRIN_READ_TIMEOUT_MS) || !defined(KORRIN_RESET_HOLD_MS) ||                    \
    !defined(KORRIN_RESET_INVERTED) || !defined(KORRIN_FLAG_INVERTED) ||                     \
    !defined(KORRIN_RESET_OPEN_DRAIN)
#error "build with every KORRIN_ setting defined, as CMakeLists.txt does"
#endif

// Fixed at build time and checked there to hold no shell metacharacters.
constexpr const char* MARKER_COMMAND = "touch " KORRIN_N32_MARKER;
constexpr const char* DEFAULT_PORT = "/dev/ttyS8";
constexpr int32_t DEFAULT_BAUD = 57600;
constexpr long SETTLE_BEFORE_CONNECT_US = KORRIN_SETTLE_MS * 1000L;  // the board sees the raised flag
constexpr int EXIT_FAILED = -1;                                  // the parent sees 255
// Where the record of what the board was sent is kept; empty: nowhere.
constexpr const char* STATE_DIR = KORRIN_STATE_DIR;

static const char* shown(const char* text) {
    return text != nullptr ? text : "(none)";
}

// The usage text after its first line, which --help and a refused command
// line word differently.
constexpr const char* USAGE_REST =
    "Example: korrin test.hex /dev/ttyS0 115200\n\n"
    "Options: -verbose          for more information\n";

// What a refused command line gets, word for word as it always was (three
// positional arguments named).
static void prompt() {
    std::printf("Syntax:  korrin [Options] <file> <comport> <baudrate>\n\n%s", USAGE_REST);
}

// Every option and argument, for --help; one line each after the usage text.
constexpr const char* OPTION_LIST[][2] = {
    {"<file>", "Intel HEX image sent when the loader answers as the primary target"},
    {"<comport>", "serial device to the loader (default /dev/ttyS8)"},
    {"<baudrate>", "line speed in bit/s (default 57600)"},
    {"<n32file>", "Intel HEX image sent when the loader answers as the N32 target"},
    {"-verbose", "print the settings after parsing"},
    {"-if-changed", "send nothing when the record says the board holds this image"},
    {"-status-fd N", "write the progress as JSON lines to the open descriptor N (> 2)"},
    {"-probe", "korrin -probe [<comport> [<baudrate>]]: reset the board, say which target"},
    {"", "answers, reset it again; sends no image; exit status 0 on an answer"},
    {"-h, --help", "print this text"},
    {"--version", "print the version and the build's settings: lines, paths, time limits"},
};

// The first line is the whole command line: asked for help, nobody should
// miss the fourth argument.
static void printHelp() {
    std::printf("Syntax:  korrin [Options] <file> <comport> <baudrate> [<n32file>]\n\n%s",
                USAGE_REST);
    std::printf("\n");
    for (const auto& [word, meaning] : OPTION_LIST)
        std::printf("  %-11s %s\n", word, meaning);
}

// The version and every build setting that decides what korrin touches,
// one "name: value" line each.
static void printVersion() {
    const std::pair<const char*, std::string> settings[] = {
        {"GPIO backend", KORRIN_GPIO_CDEV ? "cdev" : "sysfs"},
        {"reset line", KORRIN_RESET_LINE " (active low)"},
        {"update-flag line", KORRIN_FLAG_LINE},
        {"reset line wiring", std::string(KORRIN_RESET_INVERTED ? "inverted" : "not inverted") +
                                  (KORRIN_RESET_OPEN_DRAIN ? ", open drain" : ", push-pull")},
        {"update-flag line wiring", KORRIN_FLAG_INVERTED ? "inverted" : "not inverted"},
        {"sysfs GPIO directory", KORRIN_GPIO_DIR},
        {"GPIO character devices", KORRIN_GPIO_DEV_DIR},
        {"read time-out", std::to_string(KORRIN_READ_TIMEOUT_MS) + " ms"},
        {"settle after raising the flag", std::to_string(KORRIN_SETTLE_MS) + " ms"},
        {"reset hold and loader start", std::to_string(KORRIN_RESET_HOLD_MS) + " ms each"},
        {"N32 marker", KORRIN_N32_MARKER},
        {"state directory", *STATE_DIR != '\0' ? STATE_DIR : "(none: no record is kept)"},
    };
    std::printf("korrin %s\n", KORRIN_VERSION);
    for (const auto& [name, value] : settings)
        std::printf("%s: %s\n", name, value.c_str());
}

static void dumpOptions(const Options* options) {
    std::printf("Options:\n");
    std::printf("\tfile name:%s\n", shown(options->fileName));
    std::printf("\tfile name:%s\n", shown(options->nationsFileName));
    std::printf("\tserial port:%s\n", options->serialPort);
    std::printf("\tbaud rate:%d\n", static_cast<int>(options->baudRate));
    if (options->verbose)
        std::printf("\tin verbose mode\n");
}

// Reads a decimal number as "%d" would: leading white space, an optional
// sign, digits up to the first non-digit. Returns false when there are no
// digits or the number does not fit 32 signed bits.
static bool readDecimal(const char* text, int32_t* value) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (*p < '0' || *p > '9')
        return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > int64_t{INT32_MAX} + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// Reads a descriptor number for -status-fd: decimal digits only, above the
// standard descriptors 0 to 2 and within int. Returns false otherwise.
static bool readStatusFd(const char* text, int32_t* fd) {
    int64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX)
            return false;
    }
    if (*text == '\0' || v <= STDERR_FILENO)
        return false;
    *fd = static_cast<int32_t>(v);
    return true;
}

// parseOptions results
constexpr int PARSE_RUN = 0;      // every argument taken
constexpr int PARSE_UNKNOWN = 1;  // an unknown option stopped the walk
constexpr int PARSE_HELP = 2;     // --help or -h stopped the walk
constexpr int PARSE_VERSION = 3;  // --version stopped the walk

constexpr int POSITIONALS_TAKEN = 4;  // a fifth positional argument and later ones are ignored

// Fills options from the arguments; returns a PARSE_ result. The walk only
// sorts the arguments: -probe, which may stand anywhere, decides what the
// positional ones mean.
static int parseOptions(int argc, char* argv[], Options* options) {
    const char* positional[POSITIONALS_TAKEN] = {};
    int positionals = 0;
    const char* unknown = nullptr;
    int result = PARSE_RUN;
    for (int i = 1; i < argc && result == PARSE_RUN; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            if (positionals < POSITIONALS_TAKEN)
                positional[positionals++] = arg;
            continue;
        }
        const std::string_view word = arg;
        if (word == "-verbose") {
            options->verbose = 1;
        } else if (word == "-probe") {
            options->probe = 1;
        } else if (word == "-if-changed") {
            options->ifChanged = 1;
        } else if (word == "-status-fd" && i + 1 < argc &&
                   readStatusFd(argv[i + 1], &options->statusFd)) {
            ++i;  // the number; without a good one the option is unknown
        } else if (word == "--help" || word == "-h") {
            result = PARSE_HELP;
        } else if (word == "--version") {
            result = PARSE_VERSION;
        } else {
            unknown = arg;
            result = PARSE_UNKNOWN;
        }
    }
    // A question is answered alone.
    if (result == PARSE_HELP || result == PARSE_VERSION)
        return result;
    // -probe takes no image: its first positional argument is the port.
    const int shift = options->probe ? 1 : 0;
    if (!options->probe && positional[0] != nullptr)
        options->fileName = positional[0];
    if (const char* port = positional[1 - shift]; port != nullptr)
        options->serialPort = port;
    if (const char* rate = positional[2 - shift]; rate != nullptr)
        readDecimal(rate, &options->baudRate);
    if (!options->probe && positional[3] != nullptr) {
        options->nationsFileName = positional[3];
        std::printf("nationsFileName: %s\n", positional[3]);
    }
    if (unknown != nullptr)
        std::printf("Unknown option: %s\n", unknown);
    if (options->verbose)
        dumpOptions(options);
    return result;
}

// Ends a run that a stop cut short, the board link leaving the flag at
// level; returns the exit value.
static int stopped(int level) {
    stm32Stop(level);
    progressFailure("Stopped by %s.", stopName(stopSignal()));
    return EXIT_FAILED;
}

// One image named on the command line, read before the board is touched.
struct Image {
    const char* name;
    MemMap map;
    int loaded;  // a HEX_ result
    HexFault fault;
};

// Frees both images on every way out of run().
struct Images {
    Image primary;
    Image n32;
    ~Images() {
        mmapDelete(&primary.map);
        mmapDelete(&n32.map);
    }
};

static void readImage(Image* image, const char* name) {
    image->name = name;
    image->fault = {};
    image->loaded = readHexFile(name, &image->map, &image->fault);
}

static void printLoadFailure(const Image& image) {
    progressFailure("%s", hexRefusal(image.loaded, image.name, &image.fault).c_str());
}

// The lines that tell how the frames were cut: each record split across two
// frames, then, when the frames are not simply the records one after another,
// what was filled in or moved.
static void printLayout(const MemMap& map) {
    for (const MemSplit& split : map.splits)
        std::printf("recusive, len=%d, nlen=%d\n", static_cast<int>(split.count),
                    static_cast<int>(split.fit));
    const std::string note = mmapLayoutNote(&map);
    if (!note.empty())
        std::printf("%s\n", note.c_str());
}

// The image's frames as the record and the progress events tell of them.
static RecordImage recordImage(const Image& image) {
    RecordImage r{image.name, digestImage(&image.map), 0, image.map.low, image.map.high};
    for (const MemPage* page = image.map.first; page != nullptr; page = page->next)
        ++r.frames;
    return r;
}

// The one line that tells a record could not be written: on standard error,
// after the board's answer has decided the run. Returns nothing.
static void recordFailed(int error) {
    if (error != 0)
        std::fprintf(stderr, "Can not record the update in %s: %s.\n", STATE_DIR,
                     std::strerror(error));
}

// Sends and closes; returns 0 when the board took the whole image. Prints the
// load failure of an unusable image; the board link prints the transfer's own.
// The record says the write has started before the first frame goes out, and
// that it completed only once the board acknowledged the end of transmission.
static int sendImage(Image* image, const RecordImage& sent, int target, RecordRun* record,
                     int failLevel) {
    if (image->loaded != HEX_LOADED) {
        stm32LeaveFlag(failLevel);
        printLoadFailure(*image);
        return EXIT_FAILED;
    }
    printLayout(image->map);
    fillPacket(&image->map);
    (void)recordStarted(record, target);
    progressStart(target == RECORD_N32 ? "n32" : "primary", sent.frames, sent.sha256);
    const int written = stm32Write(&image->map);
    progressTransferEnd();
    if (written == 0)
        (void)recordCompleted(record, target, sent);
    recordFailed(record->error);
    // The record stays "started": the board holds part of the image.
    if (written == WRITE_STOPPED)
        return stopped(failLevel);
    if (written == 0)
        stm32Close();
    mmapDelete(&image->map);
    if (written != 0) {
        stm32LeaveFlag(failLevel);
        return EXIT_FAILED;
    }
    return 0;
}

// Takes both lines, raises the flag, gives the board its settle time and
// connects, as an update and a probe both begin; returns false when the run
// ended there (reported, the board left as the state it reached asks), else
// true with the loader's answer (CONNECT_PRIMARY, CONNECT_N32 or
// CONNECT_NONE) in *outcome.
static bool connectBoard(const Options& options, int* outcome) {
    // A line that cannot be driven would leave the board as it is, and the
    // loader unreached: found before either line is driven or the port opened.
    if (stm32TakeLines() != 0)
        return false;
    // Up to here a stop ended the run at once; from the first level driven
    // on, the run leaves the board as the state it reached asks.
    stopDefer();
    // The board link reports a line the character device will not drive, or
    // a sysfs step whose shell cannot be started (a failing sysfs command
    // goes unnoticed). A refused first raise drove nothing, so the flag is
    // left as it was.
    if (stm32UpdateFLag(1) != 0)
        return false;
    // Raised, and no loader has answered: lowered as when none answers.
    if (stopWaitUs(SETTLE_BEFORE_CONNECT_US) != 0) {
        stopped(0);
        return false;
    }
    *outcome = stm32Init(options.serialPort, static_cast<uint32_t>(options.baudRate));
    if (*outcome == CONNECT_STOPPED) {
        stopped(0);
        return false;
    }
    if (*outcome == CONNECT_NO_PORT)
        return false;  // the flag stays raised, as the board link left it
    if (*outcome == CONNECT_NO_LINE) {
        // Nothing was sent: lowered as when the board does not answer.
        stm32LeaveFlag(0);
        return false;
    }
    return true;
}

// Connects as an update does and says which target answered, then resets the
// board once more with the flag where an update to that target leaves it, so
// that it starts as after power-on; sends no frame and reads no image.
static int probe(const Options& options) {
    int outcome = CONNECT_NONE;
    if (!connectBoard(options, &outcome))
        return EXIT_FAILED;
    if (outcome == CONNECT_PRIMARY)
        std::printf("Board answers as the primary target.\n");
    else if (outcome == CONNECT_N32)
        std::printf("Board answers as the N32 target.\n");
    else
        progressFailure("Can not connect to board.");
    stm32Close();
    const int flag = outcome == CONNECT_N32 ? 1 : 0;
    if (outcome == CONNECT_NONE)
        stm32LeaveFlag(flag);
    else if (stm32UpdateFLag(flag) != 0)
        return EXIT_FAILED;
    const int restarted = stm32Restart();
    // A stop that cut the last reset short: released, the flag kept.
    if (stopSignal() != 0)
        return stopped(flag);
    if (restarted != 0 || outcome == CONNECT_NONE)
        return EXIT_FAILED;
    return 0;
}

// Takes the state directory for the run before anything is driven; returns
// RECORD_GO when the run goes on to the board, else the run's end (reported).
static int prepareRecord(RecordRun* record, const RecordImage* const sent[],
                         const Images& images, bool ifChanged) {
    const int verdict = recordPrepare(record, STATE_DIR, sent, ifChanged);
    if (record->distrusted)
        std::fprintf(stderr, "Can not trust the record in %s: others may write to it.\n",
                     STATE_DIR);
    if (verdict == RECORD_HELD)
        std::printf("Board holds %s already, nothing sent.\n",
                    record->heldTarget == RECORD_N32 ? images.n32.name : images.primary.name);
    else if (verdict == RECORD_FOREIGN)
        progressFailure("Can not record the update in %s: it belongs to user %u, not to root "
                        "or the user running korrin.",
                        STATE_DIR, static_cast<unsigned>(record->owner));
    else if (verdict == RECORD_STUCK)
        progressFailure("Can not record the update in %s: %s.", STATE_DIR,
                        std::strerror(record->error));
    else if (verdict == RECORD_BUSY)
        progressFailure("Can not record the update in %s: another korrin is updating the board.",
                        STATE_DIR);
    return verdict;
}

// The run after the command line was taken; returns the exit value.
static int update(const Options& options) {
    // Caught before any line or port is touched, so the board is left as it was.
    if (!serialRateSupported(options.baudRate)) {
        progressFailure("Unsupported baud rate %d.", static_cast<int>(options.baudRate));
        return EXIT_FAILED;
    }
    if (options.probe)
        return probe(options);
    // Both images are read before the reset: a board left in its loader for
    // want of a usable image would stay there until someone comes by.
    Images images;
    readImage(&images.primary, options.fileName);
    readImage(&images.n32, options.nationsFileName);
    if (images.primary.loaded != HEX_LOADED && images.n32.loaded != HEX_LOADED) {
        printLoadFailure(images.primary);
        if (options.nationsFileName != nullptr)
            printLoadFailure(images.n32);
        return EXIT_FAILED;
    }
    // What the record will say of each usable image, worked out while the
    // board still runs as it did.
    RecordImage primary{}, n32{};
    const RecordImage* sent[RECORD_TARGETS] = {};
    if (images.primary.loaded == HEX_LOADED) {
        primary = recordImage(images.primary);
        sent[RECORD_PRIMARY] = &primary;
    }
    if (images.n32.loaded == HEX_LOADED) {
        n32 = recordImage(images.n32);
        sent[RECORD_N32] = &n32;
    }
    RecordRun record;
    if (const int verdict = prepareRecord(&record, sent, images, options.ifChanged);
        verdict != RECORD_GO)
        return verdict == RECORD_HELD ? 0 : EXIT_FAILED;
    int outcome = CONNECT_NONE;
    if (!connectBoard(options, &outcome))
        return EXIT_FAILED;
    // Success only with the flag where the board must find it.
    if (outcome == CONNECT_PRIMARY) {
        if (sendImage(&images.primary, primary, RECORD_PRIMARY, &record, 0) != 0 ||
            stm32UpdateFLag(0) != 0)
            return EXIT_FAILED;
        std::printf("Velmora finished.\n");
        return 0;
    }
    if (outcome == CONNECT_N32) {
        if (sendImage(&images.n32, n32, RECORD_N32, &record, 1) != 0 || stm32UpdateFLag(1) != 0)
            return EXIT_FAILED;
        std::printf("Velmora finished.\n");
        std::fflush(stdout);
        // The update is over: a stop now changes nothing, and the marker is
        // written whole.
        (void)stopShieldedCommand(MARKER_COMMAND);
        sync();
        return 0;
    }
    stm32LeaveFlag(0);
    progressFailure("Can not connect to board.");
    return EXIT_FAILED;
}

static int run(int argc, char* argv[]) {
    Options options{};
    options.serialPort = DEFAULT_PORT;
    options.baudRate = DEFAULT_BAUD;
    switch (parseOptions(argc, argv, &options)) {
        case PARSE_UNKNOWN: prompt(); return EXIT_FAILED;
        case PARSE_HELP: printHelp(); return 0;
        case PARSE_VERSION: printVersion(); return 0;
        default: break;
    }
    // A number that was free at the start may have become the stop's pipe
    // since: events written there would wake every wait as a stop would.
    progressOpen(stopOwns(options.statusFd) ? 0 : options.statusFd);
    int result = EXIT_FAILED;
    try {
        result = update(options);
    } catch (const std::bad_alloc&) {
        progressFailure("Out of memory.");
    }
    progressEnd(result == 0);
    return result;
}

// Opens /dev/null on any of descriptors 0 to 2 that the caller left closed:
// the serial port would otherwise get that number, and a closed standard
// output would send the progress lines down the line to the loader.
static bool fillStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int opened;
        do {
            opened = open("/dev/null", O_RDWR);
        } while (opened < 0 && errno == EINTR);
        if (opened != fd)
            return false;
    }
    return true;
}

int main(int argc, char* argv[]) {
    if (!fillStandardDescriptors())
        return EXIT_FAILED;
    // After the standard descriptors, so that its pipe cannot take their place.
    stopInstall();
    // A reader of our output that goes away must not end an update halfway.
    std::signal(SIGPIPE, SIG_IGN);
    // Progress lines reach a log or a pipe as they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::printf("Out of memory.\n");
        return EXIT_FAILED;
    }
}
