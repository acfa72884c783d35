/*
 * Turns the directory of files captured for one case into a single Recording, and writes reduced
 * copies of such directories. load hands each file's text to the parser for its format; the report
 * must be parsed before the strace and beat records, because these are sections inside it. The
 * parsers share a few small text helpers, keep no state between calls and pass over lines that do
 * not fit instead of failing. trim writes formats that load also reads, so a reduced directory
 * goes through the same path: loadTrace picks up the elided counts, and digestOf gives the same
 * text for an image whether its bytes or only its digest were kept.
 */
#include "record.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace board {

namespace fs = std::filesystem;

// trim finds the end of a frame by counting writes up to this length, so a value that differs from
// the real frame size would make it lose step with the frames that follow.
constexpr int FRAME_BYTES = 1030;  // start byte, sequence, length, 1024 data bytes, CRC

// nullopt means the file could not be opened, while an empty file gives an empty string. trim
// needs the difference to carry over a file such as cut, whose mere existence load records.
static std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A final line without a newline still counts, and a final newline adds no empty line. A carriage
// return stays at the end of its line, so callers that may meet one must strip it.
static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Runs of white space count as one separator, so a blank line gives an empty vector: check the
// size before indexing.
static std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

// Accepts the text only if all of it is a number. Base 0 lets strtoll take "0x41" as 65, but also
// reads a leading zero as octal, so "010" is 8. *value is overwritten even when the trailing text
// makes this return false; only empty text leaves it alone.
static bool number(const std::string& text, long long* value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    *value = std::strtoll(text.c_str(), &end, 0);
    return *end == '\0';
}

// "1797464165.392734" -> microseconds.
static bool seconds(const std::string& text, Us* us) {
    const size_t dot = text.find('.');
    long long whole = 0, part = 0;
    if (dot == std::string::npos || !number(text.substr(0, dot), &whole))
        return false;
    std::string fraction = text.substr(dot + 1);
    // One to six digits are allowed, as more would not fit in whole microseconds. *us stays
    // untouched on each failing path.
    if (fraction.empty() || fraction.size() > 6 ||
        !std::all_of(fraction.begin(), fraction.end(), [](char c) { return std::isdigit(c); }))
        return false;
    // Padding on the right keeps the place value: "5.25" has the fraction "25", which becomes
    // "250000", giving 5'250'000 microseconds.
    fraction.resize(6, '0');
    // Base 10 is spelled out here instead of calling number, which would take a fraction such as
    // "039273" for octal.
    part = std::strtoll(fraction.c_str(), nullptr, 10);
    *us = whole * 1'000'000 + part;
    return true;
}

// Looks only at the first word, so "-1 EBUSY (Device or resource busy)" gives -1. A 0 can mean a
// real zero or a result that is not a plain number, such as "?"; look at result to tell them
// apart.
long long Call::value() const {
    long long v = 0;
    const std::string first = result.substr(0, result.find(' '));
    return number(first, &v) ? v : 0;
}

std::optional<std::string> Report::field(const std::string& key) const {
    const auto found = fields.find(key);
    if (found == fields.end())
        return std::nullopt;
    return found->second;
}

static const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Shifts six bits in per character and takes a byte out once eight are waiting. "QQ==" brings in
// 16 twice: after 12 bits the value is 1040, and 1040 >> 4 is 65, 'A'. The four bits left over are
// dropped.
std::string fromBase64(const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        // strchr also finds the terminating zero of BASE64, so a NUL in the text has to be ruled
        // out first or it would count as a 65th digit.
        const char* at = c != '\0' ? std::strchr(BASE64, c) : nullptr;
        if (at == nullptr)
            continue;  // white space and padding
        // Old bits run off the top of the unsigned value over a long text. That does no harm,
        // since at most the lowest 14 bits are still needed.
        bits = bits << 6 | static_cast<unsigned>(at - BASE64);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>(bits >> count & 0xFF));
        }
    }
    return out;
}

std::string toBase64(const std::string& bytes) {
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around to a huge number for inputs
    // shorter than two bytes. The casts to unsigned char keep bytes above 0x7F from being
    // sign-extended over their neighbours.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out.push_back(BASE64[v >> k & 63]);
    }
    // One or two bytes remain. They are padded with zero bits to whole digits and with '=' to four
    // characters: "A" is 65 << 16, whose top two digits are both 16, so it becomes "QQ==".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(BASE64[v >> 18 & 63]);
        out.push_back(BASE64[v >> 12 & 63]);
        out.push_back(i + 1 < bytes.size() ? BASE64[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The text ends in a newline and is stored by trim exactly as returned, so load can put a stored
// digest where a computed one would go and the two still compare equal.
std::string digestOf(const std::string& bytes) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[64];
    std::snprintf(text, sizeof text, "size %zu fnv1a %016llx\n", bytes.size(),
                  static_cast<unsigned long long>(hash));
    return text;
}

// The witness prints the later time first, "seen before ...", while the pairs and LineChange hold
// before first, hence the swap: "7002 7000 136 1" is stored as {7000, 7002, 136, '1'}. ended stays
// false if the closing "# samples" line never came.
static void loadHost(const std::string& text, HostWitness* host) {
    host->present = true;
    for (const std::string& line : linesOf(text)) {
        const std::vector<std::string> w = words(line);
        long long a = 0, b = 0;
        if (w.size() == 4 && w[0] == "#" && w[1] == "anchor" && number(w[2], &a) && number(w[3], &b))
            host->anchors.emplace_back(a, b);
        else if (w.size() == 3 && w[0] == "#" && w[1] == "policy")
            host->fifo = w[2] == "fifo";
        else if (!w.empty() && w[0] == "#" && w.size() > 1 && w[1] == "samples")
            host->ended = true;
        else if (w.size() == 3 && w[2] == "gap" && number(w[0], &a) && number(w[1], &b))
            host->gaps.emplace_back(b, a);
        else if (w.size() == 4 && number(w[0], &a) && number(w[1], &b) && w[3].size() == 1) {
            long long l = 0;
            if (number(w[2], &l))
                host->changes.push_back({b, a, static_cast<int>(l), w[3][0]});
        }
    }
}

// "PID@SECONDS.MICROS:pl011_write addr 0x... value 0x..." or a trimmed
// recording's "# elided N".
static void loadTrace(const std::string& text, std::vector<UartWrite>* uart) {
    for (const std::string& line : linesOf(text)) {
        const std::vector<std::string> w = words(line);
        long long n = 0;
        // The count belongs to the last write kept before the mark. With no such write, as when
        // trim passes single lines, it is ignored.
        if (w.size() == 3 && w[0] == "#" && w[1] == "elided" && number(w[2], &n)) {
            if (!uart->empty())
                uart->back().elided = static_cast<int>(n);
            continue;
        }
        if (line.find("pl011_write") == std::string::npos)
            continue;
        const size_t at = line.find('@');
        const size_t colon = line.find(':', at == std::string::npos ? 0 : at);
        Us wall = 0;
        if (at == std::string::npos || colon == std::string::npos ||
            !seconds(line.substr(at + 1, colon - at - 1), &wall))
            continue;
        // -1 marks a number that was not found; a write is stored only when both were, since 0 is
        // a valid register offset and a valid value.
        long long addr = -1, value = -1;
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            if (w[i] == "addr")
                number(w[i + 1], &addr);
            else if (w[i] == "value")
                number(w[i + 1], &value);
        }
        if (addr >= 0 && value >= 0)
            uart->push_back({wall, static_cast<unsigned>(addr), static_cast<unsigned>(value)});
    }
}

// strace -f -ttt -T: "PID SECONDS name(args) = result <took>", split into
// "... <unfinished ...>" and "PID SECONDS <... name resumed>rest" when calls
// of two processes overlap.
static void loadStrace(const std::vector<std::string>& lines, Strace* strace) {
    strace->present = true;
    // Holds indexes and not pointers, because calls grows while a call is open and may move its
    // elements.
    std::map<int, size_t> open;  // pid -> index of its unfinished call
    for (const std::string& line : lines) {
        std::istringstream in(line);
        int pid = 0;
        std::string stamp;
        if (!(in >> pid >> stamp))
            continue;
        Us at = 0;
        if (!seconds(stamp, &at))
            continue;
        std::string rest;
        std::getline(in, rest);
        // Columns may be padded, and the prefix tests below need the text to start at the first
        // character that is not a space.
        rest.erase(0, rest.find_first_not_of(' '));
        if (rest.rfind("+++ exited with ", 0) == 0) {
            // 16 is the length of "+++ exited with ", so atoi starts at the status.
            strace->exits[pid] = std::atoi(rest.c_str() + 16);
            strace->exitAt[pid] = at;
            continue;
        }
        if (rest.rfind("+++ killed by ", 0) == 0) {
            strace->killed[pid] = words(rest)[3];
            strace->exitAt[pid] = at;
            continue;
        }
        // Signal deliveries are not calls and are not recorded.
        if (rest.rfind("---", 0) == 0)
            continue;
        Call* call = nullptr;
        std::string body;
        if (rest.rfind("<... ", 0) == 0) {
            const size_t resumed = rest.find(" resumed>");
            const auto found = open.find(pid);
            if (resumed == std::string::npos || found == open.end())
                continue;
            // The call keeps the place and entry time it got from its first half, so calls stays
            // in order of entry. Its args held the text before the break; joining the rest to it
            // gives the line as if it had never been split, and the parsing below serves both
            // forms.
            call = &strace->calls[found->second];
            open.erase(found);
            body = call->args + rest.substr(resumed + 9);
        } else {
            const size_t paren = rest.find('(');
            if (paren == std::string::npos)
                continue;
            strace->calls.push_back({});
            call = &strace->calls.back();
            call->pid = pid;
            call->entry = at;
            call->name = rest.substr(0, paren);
            body = rest.substr(paren + 1);
        }
        // The first half of a split call: the arguments so far are parked in args, and finished
        // stays false unless the second half turns up.
        const std::string unfinished = " <unfinished ...>";
        if (body.size() >= unfinished.size() &&
            body.compare(body.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            call->args = body.substr(0, body.size() - unfinished.size());
            open[pid] = static_cast<size_t>(call - strace->calls.data());
            continue;
        }
        // "... ) = RESULT <TOOK>"; RESULT may be "?" (exit_group).
        const size_t tookAt = body.rfind(" <");
        // Arguments may contain " <" too, so the last one is taken, and it is cut off only if what
        // stands between it and the closing '>' reads as a time. The 3 in the length covers " <"
        // and '>'.
        if (tookAt != std::string::npos && body.back() == '>') {
            Us took = 0;
            if (seconds(body.substr(tookAt + 2, body.size() - tookAt - 3), &took)) {
                call->took = took;
                body.resize(tookAt);
            }
        }
        // Searched from the end, because a string among the arguments may itself contain ") = ".
        // Without a match the whole body is kept as args and the call remains unfinished.
        const size_t equals = body.rfind(") = ");
        if (equals == std::string::npos) {
            call->args = body;
            continue;
        }
        call->args = body.substr(0, equals);
        call->result = body.substr(equals + 4);
        while (!call->result.empty() && call->result.back() == ' ')
            call->result.pop_back();
        call->finished = call->result != "?";
    }
}

// pressure stays Untold when neither of the two comment lines appears. If there are several mark
// lines, the last one counts.
static void loadBeat(const std::vector<std::string>& lines, Beat* beat) {
    beat->present = true;
    for (const std::string& line : lines) {
        const std::vector<std::string> w = words(line);
        long long a = 0, b = 0, c = 0;
        if (line == "# cpu-pressure read")
            beat->pressure = Beat::Pressure::Read;
        else if (line == "# cpu-pressure unreadable")
            beat->pressure = Beat::Pressure::Unreadable;
        if (w.size() == 4 && w[0] == "busy" && number(w[1], &a) && number(w[2], &b) && number(w[3], &c))
            beat->busy.push_back({a, b, c});
        if (w.size() != 3 || !number(w[1], &a) || !number(w[2], &b))
            continue;
        if (w[0] == "anchor")
            beat->anchors.emplace_back(a, b);
        else if (w[0] == "mark")
            beat->mark = std::make_pair(a, b);
        else if (w[0] == "stop")
            beat->stops.emplace_back(a, b);
    }
}

// A line starting with "@@ " closes the section before it, then its word count decides: "done"
// sets the flag, NAME base64 and a lone NAME open a section, and anything else is a field, so "@@
// status 0" stores "0" under "status". Lines outside a section are dropped.
static void loadReport(const std::string& text, Report* report) {
    report->present = true;
    std::string section;
    std::map<std::string, std::string> encoded;
    for (std::string line : linesOf(text)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();  // the guest's tty may add one; korrin's bytes are in base64
        if (line.rfind("@@ ", 0) == 0) {
            const std::vector<std::string> w = words(line.substr(3));
            section.clear();
            if (w.empty())
                continue;
            if (w[0] == "done") {
                report->done = true;
            } else if (w.size() == 2 && w[1] == "base64") {
                section = w[0] + " base64";
                // Creates the entry at once, so a section without lines shows up as empty and not
                // as missing. The plain sections below do the same.
                encoded[w[0]];
            } else if (w.size() == 1) {
                section = w[0];
                report->sections[section];
            } else {
                report->fields[w[0]] = line.substr(3 + w[0].size() + 1);
            }
            continue;
        }
        // The marker holds a space and plain section names are single words, so the two kinds
        // cannot be confused.
        if (section.size() > 7 && section.compare(section.size() - 7, 7, " base64") == 0)
            encoded[section.substr(0, section.size() - 7)] += line;
        else if (!section.empty())
            report->sections[section].push_back(line);
    }
    // Decoding waits until the lines are joined: fromBase64 drops leftover bits at its end, so a
    // group of four characters split across lines would lose data if each line were decoded alone.
    for (const auto& [name, text64] : encoded)
        report->bytes[name] = fromBase64(text64);
}

// "@@ NAME MODE" and the file's lines, or "@@ unreadable" (run.sh's read_card).
static Card loadCard(const std::string& text) {
    Card card;
    card.present = true;
    // Points into card.files; a std::map does not move its elements, so adding files leaves it
    // valid. It is null before the first header and after "@@ unreadable", and text there is
    // dropped.
    CardFile* file = nullptr;
    for (const std::string& line : linesOf(text)) {
        if (line == "@@ unreadable") {
            card.readable = false;
            file = nullptr;
            continue;
        }
        const std::vector<std::string> w = words(line);
        if (line.rfind("@@ ", 0) == 0 && w.size() == 3) {
            file = &card.files[w[1]];
            file->mode = w[2];
            continue;
        }
        // Each line gets a newline back, so a file whose last line lacked one reads the same as a
        // file that had it.
        if (file != nullptr)
            file->text += line + "\n";
    }
    return card;
}

// The first matching line wins. The key must be followed directly by ": ", so a longer key that
// starts with the same letters does not match.
std::optional<std::string> recordLine(const std::string& text, const std::string& key) {
    for (const std::string& line : linesOf(text))
        if (line.rfind(key + ": ", 0) == 0)
            return line.substr(key.size() + 2);
    return std::nullopt;
}

// Splits at the first '=', so a value may contain more of them. A repeated key keeps its last
// value, unlike the manifest, where the first one stays.
static std::map<std::string, std::string> loadStats(const std::string& text) {
    std::map<std::string, std::string> stats;
    for (const std::string& line : linesOf(text)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            stats[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return stats;
}

// Reports no error: a directory that does not exist gives a Recording with its parts empty, so
// callers have to look at the present flags and optionals.
Recording load(const std::string& dir) {
    Recording r;
    r.dir = dir;
    const fs::path d(dir);
    if (const auto text = readFile(d / "manifest")) {
        for (const std::string& line : linesOf(*text)) {
            r.manifestLines.push_back(line);
            const size_t space = line.find(' ');
            const std::string key = line.substr(0, space);
            // A repeated key keeps its first value here, while manifestLines holds each of the
            // lines in order. A line without a space is a key with an empty value.
            if (!r.manifest.count(key))
                r.manifest[key] = space == std::string::npos ? "" : line.substr(space + 1);
        }
    }
    if (const auto text = readFile(d / "host.levels"))
        loadHost(*text, &r.host);
    if (const auto text = readFile(d / "trace")) {
        r.tracePresent = true;
        loadTrace(*text, &r.uart);
    }
    if (const auto text = readFile(d / "report")) {
        loadReport(*text, &r.report);
        const auto& sections = r.report.sections;
        if (const auto s = sections.find("strace"); s != sections.end())
            loadStrace(s->second, &r.strace);
        if (const auto s = sections.find("strace2"); s != sections.end())
            loadStrace(s->second, &r.strace2);
        if (const auto s = sections.find("beat"); s != sections.end())
            loadBeat(s->second, &r.beat);
    }
    if (const auto text = readFile(d / "qemu.sched")) {
        for (const std::string& line : linesOf(*text)) {
            const std::vector<std::string> w = words(line);
            Us wall = 0;
            long long waited = 0;
            if (w.size() == 2 && seconds(w[0], &wall) && number(w[1], &waited))
                r.sched.emplace_back(wall, waited);
        }
    }
    if (const auto text = readFile(d / "sim.stats"))
        r.simStats = loadStats(*text);
    if (const auto text = readFile(d / "card.before"))
        r.cardBefore = loadCard(*text);
    if (const auto text = readFile(d / "card.after"))
        r.cardAfter = loadCard(*text);
    if (const auto text = readFile(d / "image.sha256"))
        r.imageSha256 = linesOf(*text).empty() ? "" : linesOf(*text)[0];
    if (const auto text = readFile(d / "cut.sim.stats"))
        r.cutStats = loadStats(*text);
    // Only the existence of the file counts, not its text.
    r.cut = fs::exists(d / "cut");
    if (auto text = readFile(d / "cut.limit")) {
        while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
            text->pop_back();
        r.cutLimit = *text;
    }
    if (const auto text = readFile(d / "sim.status"))
        r.simStatus = std::atoi(text->c_str());
    // Kept as it is, with its newline; an empty file still sets limit.
    if (const auto text = readFile(d / "qemu.limit"))
        r.limit = *text;
    // The full bytes win over a stored digest. Both branches leave text in digestOf's format, so a
    // full and a trimmed recording can be compared; with neither file simOut stays empty.
    if (const auto text = readFile(d / "sim.out"))
        r.simOut = digestOf(*text);
    else if (const auto sum = readFile(d / "sim.out.digest"))
        r.simOut = *sum;
    if (const auto text = readFile(d / "image.pages"))
        r.imagePages = digestOf(*text);
    else if (const auto sum = readFile(d / "image.pages.digest"))
        r.imagePages = *sum;
    return r;
}

// --- trimming ---------------------------------------------------------------------

static bool writeFile(const fs::path& path, const std::string& text) {
    // If the file cannot be opened, the write does nothing and the stream tests false, so one
    // check at the end covers both failures.
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Stops at the first failure and leaves what it has already written. An output directory that
// exists is fine, and files of the same names in it are overwritten.
std::string trim(const std::string& dir, const std::string& out) {
    const fs::path d(dir), o(out);
    std::error_code error;
    fs::create_directories(o, error);
    if (error)
        return out + ": " + error.message();
    // A missing file is skipped and not written empty, because load tells the two apart.
    for (const char* name : {"manifest", "host.levels", "sim.stats", "sim.status", "qemu.limit", "card.before",
                             "card.after", "image.sha256", "cut.sim.stats", "cut", "cut.limit"}) {
        if (const auto text = readFile(d / name); text && !writeFile(o / name, *text))
            return std::string("cannot write ") + name;
    }
    for (const char* name : {"sim.out", "image.pages"}) {
        if (const auto text = readFile(d / name);
            text && !writeFile(o / (std::string(name) + ".digest"), digestOf(*text)))
            return std::string("cannot write ") + name + ".digest";
    }
    // The report without what no check reads: the images' reads, the boot
    // sync's settings read a byte at a time by its shell, the GPIO lines
    // korrin looked at while it searched, terminal settings it only read.
    if (const auto text = readFile(d / "report")) {
        std::string kept;
        for (const std::string& line : linesOf(*text)) {
            // The filter runs over the whole report, yet base64 lines cannot match: each pattern
            // has characters outside that alphabet, such as '.', '<' or '_'.
            if (line.find(".hex>,") != std::string::npos || line.find("</etc/korrin/") != std::string::npos ||
                line.find("GPIO_V2_GET_LINEINFO_IOCTL") != std::string::npos)
                continue;
            // Only the structure is shortened. The result and the time taken must survive for
            // loadStrace, so the line is joined again from its last ") = " on.
            if (const size_t at = line.find(", TCGETS, {"); at != std::string::npos) {
                const size_t equals = line.rfind(") = ");
                kept += line.substr(0, at) + ", TCGETS, {...}" + line.substr(equals) + "\n";
                continue;
            }
            kept += line + "\n";
        }
        if (!writeFile(o / "report", kept))
            return "cannot write report";
    }
    // The trace: only korrin's run (the host witness's run line, on the wall
    // clock with a second's margin) and the console mark before it; of each
    // frame its first four and last two bytes.
    const Recording r = load(dir);
    Us from = 0, to = INT64_MAX;
    if (r.host.anchors.size() >= 1) {
        // Moves the witness's monotonic times onto the wall clock of the trace. With an anchor of
        // (1'000'000'000, 400'000'000) the difference is 600'000'000, so a rise with before at
        // 410'000'000 lies at 1'010'000'000 and from becomes 1'007'000'000.
        const Us wallMinusMono = r.host.anchors.front().first - r.host.anchors.front().second;
        for (const LineChange& c : r.host.changes) {
            // The last rise and the last fall win, so a level printed when the witness started
            // gives way to later changes. from uses before and to uses seen, the outer ends of the
            // uncertainty, so the window cannot cut into the run.
            if (c.line == 255 && c.level == '1')
                from = c.before + wallMinusMono - 3'000'000;
            if (c.line == 255 && c.level == '0')
                to = c.seen + wallMinusMono + 20'000;
        }
    }
    if (const auto text = readFile(d / "qemu.sched")) {
        std::string kept;
        for (const std::string& line : linesOf(*text)) {
            Us wall = 0;
            const std::vector<std::string> w = words(line);
            if (w.size() == 2 && seconds(w[0], &wall) && wall >= from - 1'000'000 && wall <= to + 1'000'000)
                kept += line + "\n";
        }
        if (!writeFile(o / "qemu.sched", kept))
            return "cannot write qemu.sched";
    }
    if (const auto text = readFile(d / "trace")) {
        std::string kept;
        int position = -1;  // in a frame: 0 is its start byte, 1029 its last
        for (const std::string& line : linesOf(*text)) {
            std::vector<UartWrite> one;
            loadTrace(line, &one);
            if (one.empty() || one[0].wall < from || one[0].wall > to)
                continue;
            // Inside a frame each write to register 0 moves the position on, whatever its value,
            // so a data byte of 0x01 is not taken for a new start. Writes to other registers do
            // not count and are kept below.
            if (one[0].reg == 0 && position >= 0) {
                ++position;
                // Positions 0 to 4, 1028 and 1029 are kept, so 5 to 1027 are elided: 1030 - 2 - 5
                // = 1023 bytes. The mark is written just before position 1028, where loadTrace
                // adds the count to the write kept before it.
                if (position == FRAME_BYTES - 2)
                    kept += "# elided " + std::to_string(FRAME_BYTES - 2 - 5) + "\n";
                if (position <= 4 || position >= FRAME_BYTES - 2)
                    kept += line + "\n";
                if (position == FRAME_BYTES - 1)
                    position = -1;
                continue;
            }
            // Reached only outside a frame. The start byte itself is kept by the line after this
            // test.
            if (one[0].reg == 0 && one[0].value == 0x01)
                position = 0;
            kept += line + "\n";
        }
        if (!writeFile(o / "trace", kept))
            return "cannot write trace";
    }
    return {};
}

}  // namespace board
