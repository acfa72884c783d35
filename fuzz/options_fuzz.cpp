// libFuzzer target: the command-line parser of src/main.cpp.
//
// parseOptions() and its helpers are file-local, so the program's source is
// compiled into this file with its main() renamed out of the way; only the
// parsing functions are ever called here, never the update sequence (which
// would drive GPIO lines and a serial port).
//
// The input is split on NUL bytes into arguments after argv[0]; a NUL at the
// very end closes the last argument rather than opening an empty one. Each
// argument gets a heap block of its own size so that reading past its end is
// caught.

// Everything main.cpp includes from the system comes first, so that the
// renaming below can only reach main.cpp's own text.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>
#include <vector>

#include "digest.h"
#include "gpio.h"
#include "hexfile.h"
#include "main.h"
#include "memmap.h"
#include "progress.h"
#include "record.h"
#include "serial.h"
#include "stm32.h"
#include "stop.h"

#define main korrin_main_unused
#include "../src/main.cpp"
#undef main

namespace {

#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "options_fuzz: %s:%d: check failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                                \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

// What "%d" makes of text when the result has to fit 32 signed bits: white
// space, an optional sign, at least one digit. Done on the digit string so
// that no arithmetic can overflow on the way.
bool referenceDecimal(const char* text, int32_t* value) {
    const char* p = text;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9')
        ++p;
    std::string_view number(digits, static_cast<size_t>(p - digits));
    if (number.empty())
        return false;
    while (number.size() > 1 && number.front() == '0')
        number.remove_prefix(1);
    const std::string_view limit = negative ? "2147483648" : "2147483647";
    if (number.size() > limit.size() || (number.size() == limit.size() && number > limit))
        return false;
    int64_t v = 0;
    for (char c : number)
        v = v * 10 + (c - '0');
    *value = static_cast<int32_t>(negative ? -v : v);
    return true;
}

struct Arguments {
    std::vector<char*> argv;  // argv[argc] is nullptr, as the C runtime leaves it
    ~Arguments() {
        for (char* a : argv)
            std::free(a);
    }
    void add(const char* text, size_t length) {
        auto* copy = static_cast<char*>(std::malloc(length + 1));
        if (copy == nullptr)
            std::abort();
        std::memcpy(copy, text, length);
        copy[length] = '\0';
        argv.push_back(copy);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // parseOptions reports on stdout; keep that off the fuzzer's terminal.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("options_fuzz: stdout");
        std::exit(1);
    }
    // The rates the program defaults to and the ones its manual shows.
    FUZZ_CHECK(serialRateSupported(DEFAULT_BAUD));
    FUZZ_CHECK(serialRateSupported(115200));
    FUZZ_CHECK(!serialRateSupported(0));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Arguments args;
    args.add("korrin", 6);
    const char* text = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size;) {
        const void* nul = std::memchr(text + at, '\0', size - at);
        const size_t end =
            nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
        args.add(text + at, end - at);
        at = end + 1;
    }
    const int argc = static_cast<int>(args.argv.size());
    args.argv.push_back(nullptr);
    char** argv = args.argv.data();

    // What the parse must come to, worked out on its own.
    int stop = argc;  // index of the first unknown option, or argc
    int question = 0;  // the PARSE_ result of --help, -h or --version, or 0
    int32_t verbose = 0;
    int32_t ifChanged = 0;
    int32_t statusFd = 0;
    int32_t probe = 0;
    const char* positional[5] = {};
    int positionals = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            const std::string_view word(argv[i]);
            if (word == "-verbose" || word == "-probe") {
                (word == "-verbose" ? verbose : probe) = 1;
                continue;
            }
            if (std::string_view(argv[i]) == "-if-changed") {
                ifChanged = 1;
                continue;
            }
            // A descriptor above 2 in plain decimal digits that fits an int.
            if (std::string_view(argv[i]) == "-status-fd" && i + 1 < argc) {
                std::string_view number = argv[i + 1];
                const bool digits = !number.empty() && number.find_first_not_of("0123456789") ==
                                                           std::string_view::npos;
                while (digits && number.size() > 1 && number.front() == '0')
                    number.remove_prefix(1);
                const bool fits = digits && (number.size() < 10 ||
                                             (number.size() == 10 && number <= "2147483647"));
                if (fits && !(number.size() == 1 && number[0] <= '2')) {
                    statusFd = static_cast<int32_t>(std::strtol(argv[i + 1], nullptr, 10));
                    ++i;
                    continue;
                }
            }
            if (word == "--help" || word == "-h" || word == "--version") {
                question = word == "--version" ? PARSE_VERSION : PARSE_HELP;
                break;
            }
            stop = i;
            break;
        }
        if (++positionals <= 4)
            positional[positionals] = argv[i];
    }
    // A question leaves every field but the flags as it was; -probe takes
    // the port and the rate from the first two positional arguments.
    if (question != 0)
        std::fill(std::begin(positional), std::end(positional), nullptr);
    const char* file = probe ? nullptr : positional[1];
    const char* port = probe ? positional[1] : positional[2];
    const char* rate = probe ? positional[2] : positional[3];
    const char* n32 = probe ? nullptr : positional[4];
    int32_t baud = DEFAULT_BAUD;
    if (rate != nullptr) {
        int32_t parsed = 0;
        if (referenceDecimal(rate, &parsed))
            baud = parsed;
    }

    // As main() sets the defaults before parsing.
    Options options{};
    options.serialPort = DEFAULT_PORT;
    options.baudRate = DEFAULT_BAUD;
    const int result = parseOptions(argc, argv, &options);

    FUZZ_CHECK(result == (question != 0 ? question : stop < argc ? PARSE_UNKNOWN : PARSE_RUN));
    FUZZ_CHECK(options.fileName == file);
    FUZZ_CHECK(options.serialPort == (port != nullptr ? port : DEFAULT_PORT));
    FUZZ_CHECK(options.nationsFileName == n32);
    FUZZ_CHECK(options.verbose == verbose);
    FUZZ_CHECK(options.ifChanged == ifChanged);
    FUZZ_CHECK(options.statusFd == statusFd);
    FUZZ_CHECK(options.probe == probe);
    FUZZ_CHECK(options.baudRate == baud);

    // The check main() makes before touching the board: only positive rates
    // the terminal driver knows pass it.
    const bool supported = serialRateSupported(options.baudRate);
    FUZZ_CHECK(!supported || (options.baudRate >= 50 && options.baudRate <= 4000000));
    FUZZ_CHECK(supported == serialRateSupported(int64_t{baud}));

    // The diagnostics print every field, which catches a pointer that does not
    // lead to a string.
    dumpOptions(&options);
    if (result == PARSE_UNKNOWN)
        prompt();
    return 0;
}
