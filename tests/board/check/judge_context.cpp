// The judgement's evidence, read: what korrin asked of the kernel (its
// strace), the host witness's view of its run, its UART in qemu's trace,
// and the clocks that set them side by side; and the text helpers.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "judge_internal.h"

namespace board {

// --- text -----------------------------------------------------------------------

std::string ms(Us us) {
    char text[32];
    if (us % 1000 == 0 || us >= 100 * MS || us <= -100 * MS)
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(us) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
    return text;
}

std::string span(Us shortest, Us longest) {
    if (longest - shortest < 2 * MS)
        return ms((shortest + longest) / 2) + " ms";
    return ms(shortest) + "-" + ms(longest) + " ms";
}

std::string visible(const std::string& bytes, size_t limit) {
    std::string out;
    for (unsigned char c : bytes.substr(0, limit)) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 32 || c > 126) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out.push_back(static_cast<char>(c));
    }
    return bytes.size() > limit ? out + "..." : out;
}

// --- what korrin asked for (strace) ------------------------------------------------

// The quoted string that begins at args[from] ('"'), unescaped.
std::string quoted(const std::string& args, size_t from) {
    std::string out;
    for (size_t i = from + 1; i < args.size() && args[i] != '"'; ++i) {
        if (args[i] != '\\' || i + 1 >= args.size()) {
            out.push_back(args[i]);
            continue;
        }
        const char c = args[++i];
        if (c == 'n')
            out.push_back('\n');
        else if (c == 'r')
            out.push_back('\r');
        else if (c == 't')
            out.push_back('\t');
        else if (c == 'x' && i + 2 < args.size()) {
            out.push_back(static_cast<char>(std::strtol(args.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else if (c >= '0' && c <= '7') {
            int v = 0, n = 0;
            while (n < 3 && i < args.size() && args[i] >= '0' && args[i] <= '7') {
                v = v * 8 + (args[i++] - '0');
                ++n;
            }
            --i;
            out.push_back(static_cast<char>(v));
        } else
            out.push_back(c);
    }
    return out;
}

// The path strace -y shows for the call's first descriptor: "3</dev/ttyAMA1>".
std::string fdPath(const Call& call) {
    const size_t lt = call.args.find('<');
    const size_t gt = call.args.find(">,");
    if (lt == std::string::npos || gt == std::string::npos || lt > gt)
        return {};
    return call.args.substr(lt + 1, gt - lt - 1);
}

static int fdNumber(const Call& call) {
    return std::atoi(call.args.c_str());
}

// The value after "key=" in a struct strace printed, up to the next ',' or '}'.
std::string member(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + "=");
    if (at == std::string::npos)
        return {};
    size_t end = at + key.size() + 1;
    int depth = 0;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '[' || c == '{')
            ++depth;
        else if ((c == ']' || c == '}') && depth-- == 0)
            break;
        else if (c == ',' && depth == 0)
            break;
    }
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
}

std::set<std::string> flagsOf(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string flag;
    while (std::getline(in, flag, '|'))
        if (!flag.empty())
            out.insert(flag);
    return out;
}

// A sleep's asked time: "{tv_sec=0, tv_nsec=200000000}".
Us sleepAsked(const Call& call) {
    const long long sec = std::atoll(member(call.args, "tv_sec").c_str());
    const long long nsec = std::atoll(member(call.args, "tv_nsec").c_str());
    return sec * 1'000'000 + nsec / 1000;
}

// korrin's pauses: nanosleep, or ppoll on its stop pipe alone, which a stop
// ends at once (a read's wait is a poll on the port).
bool isSleep(const Call& c) {
    return c.name.find("nanosleep") != std::string::npos ||
           (c.name == "ppoll" && c.args.find("tv_sec=") != std::string::npos);
}

bool isTty(const Call& c) {
    return fdPath(c).rfind("/dev/tty", 0) == 0;
}

// korrin's process: the one that ran /data/korrin, or /usr/bin/korrin where
// the boot sync runs it.
int korrinPid(const Strace& strace) {
    // The boot sync asks korrin for its state directory (--version) before
    // the run: not the run.
    for (const Call& c : strace.calls)
        if (c.name == "execve" &&
            (c.args.rfind("\"/data/korrin\"", 0) == 0 || c.args.rfind("\"/usr/bin/korrin\"", 0) == 0) &&
            c.args.find("\"--version\"") == std::string::npos)
            return c.pid;
    return strace.calls.empty() ? 0 : strace.calls.front().pid;
}

std::vector<LineAsk> lineAsks(const Recording& r, const Strace& strace, char reset0, char flag0) {
    std::vector<LineAsk> asks;
    const int korrin = korrinPid(strace);
    // The sysfs numbers of the lines as the board numbered them.
    int resetNumber = 136, flagNumber = 226;
    if (const auto lines = r.report.field("lines"))
        std::sscanf(lines->c_str(), "%d %d", &resetNumber, &flagNumber);
    std::map<int, Us> started;  // shell pid -> when korrin started it
    std::map<int, Us> reaped;   // shell pid -> when korrin's wait for it returned
    for (const Call& c : strace.calls) {
        if (c.pid == korrin && (c.name == "clone" || c.name == "clone3" || c.name == "vfork" ||
                                c.name == "fork") && c.value() > 0)
            started[static_cast<int>(c.value())] = c.entry;
        if (c.pid == korrin && c.name == "wait4" && c.value() > 0)
            reaped[static_cast<int>(c.value())] = c.entry + c.took;
    }
    std::map<int, char> level{{136, reset0}, {226, flag0}};
    std::map<int, bool> output{{136, reset0 != 'z'}, {226, flag0 != 'z'}};
    auto add = [&](int line, char to, const Call& c, Us asked, const std::string& how) {
        LineAsk a;
        a.returned = reaped.count(c.pid) ? reaped[c.pid] : c.entry + c.took;
        a.line = line;
        a.level = to;
        a.changes = level[line] != to;
        a.lo = c.entry;
        a.hi = c.entry + c.took;
        a.asked = asked;
        a.how = how;
        level[line] = to;
        asks.push_back(a);
    };
    std::map<std::string, std::string> chipLabel;  // "/dev/gpiochip4" -> label
    std::map<int, int> requestLine;                 // request descriptor -> 136 or 226
    // The character device's values are the line's active state: the pin
    // shows the inverse with active-low, and an open-drain line let go is
    // an input (the level its pull-up gives).
    std::map<int, std::set<std::string>> requestFlags;  // request descriptor -> its flags
    auto pin = [&](int fd, long value) {
        const std::set<std::string>& f = requestFlags[fd];
        const bool high = ((value & 1) != 0) != (f.count("GPIO_V2_LINE_FLAG_ACTIVE_LOW") != 0);
        return high ? (f.count("GPIO_V2_LINE_FLAG_OPEN_DRAIN") ? 'z' : '1') : '0';
    };
    for (const Call& c : strace.calls) {
        if (c.value() < 0)
            continue;
        if (c.name == "write" && c.pid != korrin) {
            const std::string path = fdPath(c);
            const size_t g = path.rfind("/gpio");
            if (g == std::string::npos)
                continue;
            const int number = std::atoi(path.c_str() + g + 5);
            const int line = number == resetNumber ? 136 : number == flagNumber ? 226 : 0;
            const size_t q = c.args.find(", \"");
            if (line == 0 || q == std::string::npos)
                continue;
            std::string text = quoted(c.args, q + 2);
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            const Us asked = started.count(c.pid) ? started[c.pid] : c.entry;
            const std::string how = "echo " + text + " > " + path.substr(g + 1);
            if (path.size() > 10 && path.compare(path.size() - 10, 10, "/direction") == 0) {
                // sysfs: "high" and "low" make an output at that level, "out" a low one
                if (text == "in") {
                    output[line] = false;
                    add(line, 'z', c, asked, how);
                } else {
                    output[line] = true;
                    add(line, text == "high" ? '1' : '0', c, asked, how);
                }
            } else if (path.size() > 6 && path.compare(path.size() - 6, 6, "/value") == 0) {
                if (output[line] && (text == "0" || text == "1"))
                    add(line, text[0], c, asked, how);
            }
            continue;
        }
        if (c.pid != korrin || c.name != "ioctl")
            continue;
        if (c.args.find("GPIO_GET_CHIPINFO_IOCTL") != std::string::npos) {
            chipLabel[fdPath(c)] = quoted(member(c.args, "label"), 0);
        } else if (c.args.find("GPIO_V2_GET_LINE_IOCTL") != std::string::npos) {
            const std::string label = chipLabel[fdPath(c)];
            const std::string offsets = member(c.args, "offsets");  // "[8]"
            const int offset = offsets.size() > 1 ? std::atoi(offsets.c_str() + 1) : -1;
            const size_t fdAt = c.args.find("=> {fd=");
            if (fdAt == std::string::npos)
                continue;
            const int fd = std::atoi(c.args.c_str() + fdAt + 7);
            // The board's wiring: line 8 of the first bank, 2 of the second.
            requestLine[fd] = label == "8ff00000.gpio" && offset == 8   ? 136
                              : label == "8ff04000.gpio" && offset == 2 ? 226
                                                                        : 0;
            requestFlags[fd] = flagsOf(member(c.args, "flags"));
        } else if (c.args.find("GPIO_V2_LINE_SET_CONFIG_IOCTL") != std::string::npos) {
            const int line = requestLine[fdNumber(c)];
            if (line == 0)
                continue;
            const std::set<std::string> flags = flagsOf(member(c.args, "flags"));
            requestFlags[fdNumber(c)] = flags;
            if (flags.count("GPIO_V2_LINE_FLAG_OUTPUT")) {
                const long values = std::strtol(member(c.args, "values").c_str(), nullptr, 0);
                add(line, pin(fdNumber(c), values), c, c.entry, "output " + std::to_string(values & 1));
            } else if (flags.count("GPIO_V2_LINE_FLAG_INPUT")) {
                add(line, 'z', c, c.entry, "input");
            }
        } else if (c.args.find("GPIO_V2_LINE_SET_VALUES_IOCTL") != std::string::npos) {
            const int line = requestLine[fdNumber(c)];
            if (line == 0)
                continue;
            const long bits = std::strtol(member(c.args, "bits").c_str(), nullptr, 0);
            add(line, pin(fdNumber(c), bits), c, c.entry, "set " + std::to_string(bits & 1));
        }
    }
    return asks;
}

char levelBefore(const std::vector<LineChange>& changes, int line, Us at) {
    char level = 'z';
    for (const LineChange& c : changes)
        if (c.line == line && c.seen <= at)
            level = c.level;
    return level;
}

void readWitness(Context& x) {
    const HostWitness& h = x.r.host;
    for (const LineChange& c : h.changes) {
        if (c.line == 255 && c.level == '1' && !x.runSeen) {
            x.runFrom = {c.before, c.seen};
            x.runSeen = true;
        } else if (c.line == 255 && c.level != '1' && x.runSeen) {
            x.runTo = {c.before, c.seen};
        }
    }
    if (x.runSeen && x.runTo.hi == 0)
        x.runSeen = false;
    if (!x.runSeen)
        return;
    x.before136 = levelBefore(h.changes, 136, x.runFrom.lo);
    x.before226 = levelBefore(h.changes, 226, x.runFrom.lo);
    for (const LineChange& c : h.changes) {
        if (c.before < x.runFrom.lo || c.seen > x.runTo.hi)
            continue;
        if (c.line == 136)
            x.seen136.push_back(c);
        if (c.line == 226)
            x.seen226.push_back(c);
    }
}

// korrin's UART: its writes from the first line-control setting with parity
// (only korrin asks for parity; the console and the report stay at 8N1) to
// the end of its run.
void readTrace(Context& x) {
    if (!x.runSeen || !x.clocks.wall.known)
        return;
    bool on = false;
    int inFrame = 0;
    const UartWrite* ibrd = nullptr;
    const UartWrite* fbrd = nullptr;
    for (const UartWrite& w : x.r.uart) {
        const Window at = *x.clocks.fromWall(w.wall);
        if (at.lo > x.runTo.hi)
            break;
        if (!on && w.reg == 0x24)
            ibrd = &w;
        if (!on && w.reg == 0x28)
            fbrd = &w;
        if (!on && w.reg == 0x2c && (w.value & 0x2) && at.hi >= x.runFrom.lo) {
            on = true;
            if (ibrd != nullptr)
                x.korrinUart.push_back(*ibrd);
            if (fbrd != nullptr)
                x.korrinUart.push_back(*fbrd);
        }
        if (!on)
            continue;
        x.korrinUart.push_back(w);
        if (w.reg != 0)
            continue;
        if (inFrame > 0) {
            inFrame -= 1 + w.elided;
            continue;
        }
        if (w.value == 0x01) {
            inFrame = FRAME_BYTES - 1;
            x.frameStarts.push_back(at);
        } else if (w.value == 0x43) {
            x.syncs.push_back(at);
        } else if (w.value == 0x04) {
            x.eot = at;
        }
    }
    x.frameLeft = inFrame;
}

// The same moments on the board's clock and the host's: each change of a
// line that korrin asked for and the host witness saw (when both saw the
// same sequence), and the console mark.
std::vector<Sighting> sightingsOf(const Recording& r, const std::vector<LineAsk>& asks,
                                         const std::vector<LineChange>& seen136,
                                         const std::vector<LineChange>& seen226,
                                         const Offset& wall) {
    std::vector<Sighting> out;
    for (int line : {136, 226}) {
        std::vector<const LineAsk*> asked;
        for (const LineAsk& a : asks)
            if (a.line == line && a.changes)
                asked.push_back(&a);
        const std::vector<LineChange>& seen = line == 136 ? seen136 : seen226;
        if (asked.size() != seen.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < seen.size(); ++i)
            same = same && asked[i]->level == seen[i].level;
        if (!same)
            continue;
        for (size_t i = 0; i < seen.size(); ++i) {
            char what[96];
            std::snprintf(what, sizeof what, "line %d's change to %c (%zu of %zu)", line,
                          seen[i].level, i + 1, seen.size());
            out.push_back({what, asked[i]->lo - SIGHTING_SLACK_US, asked[i]->hi + SIGHTING_SLACK_US,
                           seen[i].before, seen[i].seen});
        }
    }
    if (r.beat.mark && wall.known) {
        // The mark's first byte in the trace, on the console before korrin ran.
        static const std::string MARK = "@@ clock";
        size_t k = 0;
        Us first = 0;
        for (const UartWrite& w : r.uart) {
            if (w.reg != 0)
                continue;
            if (static_cast<char>(w.value) != MARK[k])
                k = 0;
            if (static_cast<char>(w.value) == MARK[k]) {
                if (k == 0)
                    first = w.wall;
                if (++k == MARK.size()) {
                    out.push_back({"the console mark", r.beat.mark->first - SIGHTING_SLACK_US,
                                   r.beat.mark->second + SIGHTING_SLACK_US, first - wall.hi,
                                   first - wall.lo});
                    break;
                }
            }
        }
    }
    return out;
}

Clocks clocksOf(const Recording& r) {
    Clocks wallOnly = setClocks(r.host, {});
    Context x(*findCase("primary"), r);
    x.clocks = wallOnly;
    readWitness(x);
    const std::vector<LineAsk> asks = lineAsks(r, r.strace, x.before136, x.before226);
    return setClocks(r.host, sightingsOf(r, asks, x.seen136, x.seen226, wallOnly.wall));
}

// The frames korrin wrote to the port, whole.
int framesWritten(const Context& x) {
    int n = 0;
    for (const Call& c : x.r.strace.calls)
        if (c.pid == x.korrin && c.name == "write" && isTty(c) && c.value() == FRAME_BYTES)
            ++n;
    return n;
}

}  // namespace board
