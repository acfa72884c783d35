/*
 * Turns the command line into a filled Options, or into a message saying what was wrong with it.
 * parseOptions walks argv once, splits each argument into a name and perhaps a value, and settles
 * the plain switches before it looks for a value. What remains must be known to takesValue, and
 * its text then goes through one of the small parsers, which check the whole string and leave
 * their output untouched when they refuse it. Rules that involve two options are checked only
 * after the walk, so the order of arguments does not matter to them.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Kept by hand beside the parser: a new option needs its text here, a branch in parseOptions and,
// if it takes a value, an entry in takesValue.
static const char USAGE[] =
    "usage: korrin-sim [options]\n"
    "Plays a board's loader on a pseudo-terminal; prints the terminal's path first.\n"
    "\n"
    "  --link PATH            also make PATH a symlink to the terminal (removed on exit)\n"
    "  --out FILE             write the accepted pages to FILE on exit\n"
    "  --stats FILE           write key=value counters to FILE on exit\n"
    "  --idle-exit SECONDS    give up (status 3) after this long without input; 0 never\n"
    "                         (default 30)\n"
    "  --n32                  answer a sync as an N32 target (0x08) instead of 0x06\n"
    "  --reset-line FILE      restart the loader whenever FILE (the reset line's\n"
    "                         sysfs value file) turns to 0\n"
    "  --reset-first          with --reset-line: hear nothing until the line has been\n"
    "                         low and released, nor while it is low\n"
    "  --reset-inverted       with --reset-line: FILE shows the SoC's side of an\n"
    "                         inverting buffer; the loader is held in reset while it is 1\n"
    "  --events FILE          append each event (sync, frame, reset, port taken or\n"
    "                         given up...) to FILE with its time, as it happens\n"
    "  --read-rate BAUD       read the host's bytes no faster than an 8E1 line at\n"
    "                         BAUD brings them; the rest waits in the terminal\n"
    "\n"
    "faults (combinable):\n"
    "  --no-sync              never answer a sync byte\n"
    "  --refuse-sync N        answer the first N sync bytes with NAK\n"
    "  --sync-byte HEX        answer a sync with this byte\n"
    "  --refuse K:N           refuse the first N tries of frame K (repeatable)\n"
    "  --stray K:N            send N stray 0x55 bytes before the answer to the first\n"
    "                         try of frame K (repeatable)\n"
    "  --late K:MS            hold every answer to frame K MS milliseconds longer\n"
    "                         (repeatable)\n"
    "  --silent-after K       after K accepted frames, answer nothing more\n"
    "  --hangup-after K       after K accepted frames, hang up on the next byte\n"
    "  --refuse-eot           answer the end of transmission with NAK\n"
    "  --silent-eot           do not answer the end of transmission\n"
    "  --noise RATE           flip one bit of a received frame byte with this\n"
    "                         probability (0..1)\n"
    "  --seed S               seed of --noise (default 1)\n"
    "  --line-rate BAUD       hold answers as long as an 8E1 line at BAUD would take\n"
    "  --answer-delay-ms MS   hold every answer MS milliseconds longer\n"
    "  --chaos SEED           act as an unreliable board, reproducibly from SEED\n"
    "\n"
    "  -h, --help             show this text\n"
    "\n"
    "exit status: 0 end of transmission acknowledged, 1 any other end,\n"
    "2 usage error, 3 idle exit\n";

void printUsage(FILE* to) {
    std::fputs(USAGE, to);
}

// Decimal digits only: a sign or a blank would let "-1" wrap to a huge count.
static bool parseUnsigned(const char* text, uint64_t max, uint64_t& value) {
    // The terminator is below '0', so this test turns away an empty string too.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    // strtoull sets errno on overflow but never clears it, so a stale error from an earlier call
    // would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    // The conversion stops at the first non-digit, so "12x" leaves end at 'x' and is refused
    // instead of being read as 12.
    if (errno != 0 || *end != '\0' || parsed > max)
        return false;
    value = parsed;
    return true;
}

// The first character must be a digit or a point, which shuts out signs, blanks, "inf" and "nan"
// before strtod could accept them. ".5" passes; a lone "." gets through this test, but strtod
// converts nothing, end stays on the point and the value is refused. Both bounds are inclusive.
static bool parseDouble(const char* text, double min, double max, double& value) {
    if (text == nullptr || *text == '\0' || ((*text < '0' || *text > '9') && *text != '.'))
        return false;
    errno = 0;
    char* end = nullptr;
    double parsed = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed < min || parsed > max)
        return false;
    value = parsed;
    return true;
}

// Reads hexadecimal with or without the 0x prefix, so "10" means 16. For "43" the loop goes 4,
// then 4 * 16 + 3 = 67. At most two digits keep the result within 0..255, so it can't collide with
// the -1 that marks the option as not given.
static bool parseByte(const char* text, int& value) {
    if (text == nullptr)
        return false;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    // Measured after the prefix is skipped, so a bare "0x" has length 0 and is refused.
    size_t length = std::strlen(text);
    if (length < 1 || length > 2)
        return false;
    int parsed = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        parsed = parsed * 16 + digit;
    }
    value = parsed;
    return true;
}

// Splits at the first colon: "3:2" gives index 3 and count 2. An empty half fails in
// parseUnsigned, and so does "3:2:1", whose second half is "2:1".
static bool parseRule(const char* text, uint32_t maxCount, FrameRule& rule) {
    if (text == nullptr)
        return false;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr)
        return false;
    // parseUnsigned wants digits right up to the terminator, so the part before the colon needs
    // its own string; the part after it already ends where the argument does.
    std::string index(text, colon);
    uint64_t k = 0;
    uint64_t n = 0;
    if (!parseUnsigned(index.c_str(), UINT32_MAX, k) || !parseUnsigned(colon + 1, maxCount, n))
        return false;
    // Neither cast can lose bits, as both limits passed above fit in 32 bits.
    rule.index = static_cast<uint32_t>(k);
    rule.count = static_cast<uint32_t>(n);
    return true;
}

// Must list the same names as the value branches in parseOptions. A name missing here is reported
// as unknown; one listed here without a branch would be accepted and ignored.
static bool takesValue(const std::string& name) {
    static const char* const NAMES[] = {
        "--link",        "--out",        "--stats",        "--idle-exit",
        "--refuse-sync", "--reset-line", "--sync-byte",    "--refuse",
        "--stray",       "--late",       "--silent-after", "--hangup-after",
        "--noise",       "--seed",       "--line-rate",    "--answer-delay-ms",
        "--chaos",       "--events",     "--read-rate",
    };
    for (const char* known : NAMES)
        if (name == known)
            return true;
    return false;
}

// A repeated option overwrites its earlier value, except the frame rules, which add up. Help and
// Error return at once, so opts may then be half filled and should not be used; message is set
// only on Error.
ParseResult parseOptions(int argc, char** argv, Options& opts, std::string& message) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        const char* value = nullptr;
        bool inlineValue = false;
        size_t equals = name.find('=');
        // Only the first '=' splits, so "--out=a=b" has the value "a=b". Arguments without the two
        // dashes are left whole.
        if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = argv[i] + equals + 1;
            name.resize(equals);
            inlineValue = true;
        }

        // Switches without a value.
        if (name == "-h" || name == "--help")
            return ParseResult::Help;
        bool* flag = nullptr;
        if (name == "--n32")
            flag = &opts.n32;
        else if (name == "--reset-first")
            flag = &opts.resetFirst;
        else if (name == "--reset-inverted")
            flag = &opts.resetInverted;
        else if (name == "--no-sync")
            flag = &opts.noSync;
        else if (name == "--refuse-eot")
            flag = &opts.refuseEot;
        else if (name == "--silent-eot")
            flag = &opts.silentEot;
        if (flag != nullptr) {
            // Tests the presence of '=', not the text after it, so "--n32=" is refused as well.
            if (inlineValue) {
                message = name + " takes no value";
                return ParseResult::Error;
            }
            *flag = true;
            continue;
        }

        // Comes before a value is fetched, so an unknown name is reported as such even when it is
        // the last argument.
        if (!takesValue(name)) {
            message = "unknown option " + name;
            return ParseResult::Error;
        }
        // Advancing i keeps the loop from reading the value as an option. The next argument is
        // taken as it stands, even if it starts with dashes.
        if (!inlineValue && i + 1 < argc)
            value = argv[++i];
        // Null only when the arguments have run out. "--out=" yields an empty string instead,
        // which the branches below refuse as a bad value.
        if (value == nullptr) {
            message = name + " needs a value";
            return ParseResult::Error;
        }

        // Scratch for the narrower fields. It stays 0 when parsing fails, and the branches store
        // it before ok is checked, which matters little because Error follows.
        uint64_t number = 0;
        bool ok = true;
        if (name == "--link") {
            opts.link = value;
            ok = *value != '\0';
        } else if (name == "--out") {
            opts.out = value;
            ok = *value != '\0';
        } else if (name == "--stats") {
            opts.stats = value;
            ok = *value != '\0';
        } else if (name == "--reset-line") {
            opts.resetLine = value;
            ok = *value != '\0';
        } else if (name == "--events") {
            opts.events = value;
            ok = *value != '\0';
        } else if (name == "--idle-exit") {
            ok = parseDouble(value, 0, 1e6, opts.idleExitSeconds);
        } else if (name == "--refuse-sync") {
            ok = parseUnsigned(value, UINT32_MAX, number);
            opts.refuseSync = static_cast<uint32_t>(number);
        } else if (name == "--sync-byte") {
            ok = parseByte(value, opts.syncByte);
        } else if (name == "--refuse" || name == "--stray" || name == "--late") {
            FrameRule rule{};
            const uint32_t most = name == "--stray"  ? MAX_STRAY_BYTES
                                  : name == "--late" ? MAX_LATE_MS
                                                     : UINT32_MAX;
            ok = parseRule(value, most, rule);
            // Rules are appended in command-line order without merging, so two rules for the same
            // frame both stay in the list.
            if (ok)
                (name == "--stray"  ? opts.stray
                 : name == "--late" ? opts.late
                                    : opts.refuse)
                    .push_back(rule);
        } else if (name == "--silent-after") {
            // The 32-bit limit keeps the signed field from going negative, leaving -1 free for
            // "not given" while 0 remains a real count.
            ok = parseUnsigned(value, UINT32_MAX, number);
            opts.silentAfter = static_cast<int64_t>(number);
        } else if (name == "--hangup-after") {
            ok = parseUnsigned(value, UINT32_MAX, number);
            opts.hangupAfter = static_cast<int64_t>(number);
        } else if (name == "--noise") {
            ok = parseDouble(value, 0, 1, opts.noiseRate);
        } else if (name == "--seed") {
            ok = parseUnsigned(value, UINT64_MAX, opts.noiseSeed);
        } else if (name == "--line-rate") {
            // Zero is refused because the field uses it for an instant line, which is had by
            // leaving the option out.
            ok = parseUnsigned(value, 100000000, number) && number > 0;
            opts.lineRate = static_cast<uint32_t>(number);
        } else if (name == "--read-rate") {
            ok = parseUnsigned(value, 100000000, number) && number > 0;
            opts.readRate = static_cast<uint32_t>(number);
        } else if (name == "--answer-delay-ms") {
            ok = parseUnsigned(value, 3600000, number);
            opts.answerDelayMs = static_cast<uint32_t>(number);
        } else if (name == "--chaos") {
            // The separate flag is needed because every 64-bit seed, 0 included, is valid and none
            // could mean "not given".
            ok = parseUnsigned(value, UINT64_MAX, opts.chaosSeed);
            opts.chaos = true;
        }
        if (!ok) {
            message = "bad value for " + name + ": '" + value + "'";
            return ParseResult::Error;
        }
    }
    // Checked after the loop so that "--reset-first --reset-line FILE" works as well as the
    // reverse order.
    if (opts.resetFirst && opts.resetLine.empty()) {
        message = "--reset-first needs --reset-line";
        return ParseResult::Error;
    }
    if (opts.resetInverted && opts.resetLine.empty()) {
        message = "--reset-inverted needs --reset-line";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}
