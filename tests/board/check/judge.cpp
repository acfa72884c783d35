#include "judge.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "bounds.h"

namespace board {

// --- text -----------------------------------------------------------------------

static std::string ms(Us us) {
    char text[32];
    if (us % 1000 == 0 || us >= 100 * MS || us <= -100 * MS)
        std::snprintf(text, sizeof text, "%.0f", static_cast<double>(us) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
    return text;
}

static std::string span(Us shortest, Us longest) {
    if (longest - shortest < 2 * MS)
        return ms((shortest + longest) / 2) + " ms";
    return ms(shortest) + "-" + ms(longest) + " ms";
}

static std::string visible(const std::string& bytes, size_t limit = 200) {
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

// Where two texts first differ, shown.
static std::string difference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    const size_t from = i > 40 ? i - 40 : 0;
    return "differs at byte " + std::to_string(i) + ": got \"" + visible(got.substr(from), 80) +
           "\", want \"" + visible(want.substr(from), 80) + "\"";
}

int Judgement::count(Verdict v) const {
    return static_cast<int>(
        std::count_if(results.begin(), results.end(), [v](const Result& r) { return r.verdict == v; }));
}

const Result* Judgement::find(const std::string& id) const {
    for (const Result& r : results)
        if (r.id == id)
            return &r;
    return nullptr;
}

std::string reportText(const std::string& name, const Judgement& judgement) {
    std::string out;
    for (const Result& r : judgement.results) {
        switch (r.verdict) {
            case Verdict::Pass: out += "ok   "; break;
            case Verdict::Fail: out += "FAIL "; break;
            case Verdict::Skip: out += "SKIP "; break;
            case Verdict::Inconclusive: out += "INCONCLUSIVE "; break;
        }
        out += name + ": " + r.id + ": " + r.text;
        if (r.verdict != Verdict::Pass && !r.why.empty())
            out += ": " + r.why;
        out += "\n";
    }
    for (const std::string& figure : judgement.figures)
        out += "time " + name + ": " + figure + "\n";
    char counts[96];
    std::snprintf(counts, sizeof counts, "# counts %d %d %d %d\n", judgement.count(Verdict::Pass),
                  judgement.count(Verdict::Fail), judgement.count(Verdict::Skip),
                  judgement.count(Verdict::Inconclusive));
    return out + counts;
}

// --- what korrin asked for (strace) ------------------------------------------------

// The quoted string that begins at args[from] ('"'), unescaped.
static std::string quoted(const std::string& args, size_t from) {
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
static std::string fdPath(const Call& call) {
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
static std::string member(const std::string& text, const std::string& key) {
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

static std::set<std::string> flagsOf(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string flag;
    while (std::getline(in, flag, '|'))
        if (!flag.empty())
            out.insert(flag);
    return out;
}

// A sleep's asked time: "{tv_sec=0, tv_nsec=200000000}".
static Us sleepAsked(const Call& call) {
    const long long sec = std::atoll(member(call.args, "tv_sec").c_str());
    const long long nsec = std::atoll(member(call.args, "tv_nsec").c_str());
    return sec * 1'000'000 + nsec / 1000;
}

// korrin's pauses: nanosleep, or ppoll on its stop pipe alone, which a stop
// ends at once (a read's wait is a poll on the port).
static bool isSleep(const Call& c) {
    return c.name.find("nanosleep") != std::string::npos ||
           (c.name == "ppoll" && c.args.find("tv_sec=") != std::string::npos);
}

static bool isTty(const Call& c) {
    return fdPath(c).rfind("/dev/tty", 0) == 0;
}

// korrin's process: the one that ran /data/korrin, or /usr/bin/korrin where
// the boot sync runs it.
static int korrinPid(const Strace& strace) {
    for (const Call& c : strace.calls)
        if (c.name == "execve" && (c.args.rfind("\"/data/korrin\"", 0) == 0 ||
                                   c.args.rfind("\"/usr/bin/korrin\"", 0) == 0))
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

// --- the judgement ---------------------------------------------------------------------

namespace {

// What the judgement works from, on one clock where it can.
struct Context {
    const CaseSpec& spec;
    const Recording& r;
    Judgement j;
    Clocks clocks;
    int korrin = 0;
    std::vector<LineAsk> asks;
    std::vector<LineAsk> changes136, changes226;  // asks that change the level
    // The host witness: korrin's run (line 255), the lines' changes in it.
    bool runSeen = false;
    Window runFrom{}, runTo{};
    std::vector<LineChange> seen136, seen226;  // during the run, with the level before first
    char before136 = 'z', before226 = 'z';
    // qemu's trace: korrin's UART writes on the host's clock.
    struct Byte {
        Window at;
        unsigned value;
        int elided;
    };
    std::vector<UartWrite> korrinUart;  // its register writes
    std::vector<Window> syncs;          // sync bytes
    std::vector<Window> frameStarts;    // frames' start bytes
    std::optional<Window> eot;
    int frameLeft = 0;  // bytes of the last frame that never left korrin's UART
    std::vector<std::pair<Us, Us>> stops;  // the board's stops, board clock
    // The stop korrin-board-stop sent (board clock), -1 without one.
    Us stopSeen = -1, stopSent = -1;
    int stopPid = 0;
    std::string stopName;
    std::string stopWhy;  // why no stop was read

    Context(const CaseSpec& s, const Recording& rec) : spec(s), r(rec) {}

    void add(const std::string& id, const std::string& text, Verdict v, const std::string& why = {}) {
        j.results.push_back({id, text, v, why});
    }
    void pass(const std::string& id, const std::string& text) { add(id, text, Verdict::Pass); }
    // Passes when why is empty, else fails with it.
    void expect(const std::string& id, const std::string& text, const std::string& why) {
        add(id, text, why.empty() ? Verdict::Pass : Verdict::Fail, why);
    }
    void figure(const std::string& text) { j.figures.push_back(text); }

    // How long the board was stopped within [lo, hi] of the host's clock, as
    // far as its clock record tells; -1 when the clocks cannot say.
    Us stoppedWithin(Us lo, Us hi) const {
        const Us starved = starvedWithin(lo, hi);
        const auto board = clocks.toBoard(Window{lo, hi});
        if (!board)
            return starved;
        Us total = 0;
        for (const auto& [due, woke] : stops)
            total += std::max<Us>(0, std::min(woke, board->second) - std::max(due, board->first));
        return std::max(total, std::min(starved, hi - lo));
    }
    // How long qemu's virtual CPU waited for a host CPU within [lo, hi] of
    // the host's clock, as its share of the time around it tells; -1 when
    // unknown.
    Us starvedWithin(Us lo, Us hi) const {
        if (!clocks.wall.known || r.sched.size() < 2)
            return -1;
        return static_cast<Us>(starvedShare(lo, hi) * static_cast<double>(hi - lo));
    }
    // The share of the time around [lo, hi] of the host's clock (between the
    // samples around it) that qemu's virtual CPU waited for a host CPU; 0
    // when unknown.
    double starvedShare(Us lo, Us hi) const {
        if (!clocks.wall.known || r.sched.size() < 2)
            return 0;
        const Us toHost = (clocks.wall.lo + clocks.wall.hi) / 2;
        const std::pair<Us, int64_t>* before = nullptr;
        const std::pair<Us, int64_t>* after = nullptr;
        for (const auto& sample : r.sched) {
            if (sample.first - toHost <= lo)
                before = &sample;
            if (sample.first - toHost >= hi && after == nullptr)
                after = &sample;
        }
        if (before == nullptr || after == nullptr || after->first <= before->first)
            return 0;
        return static_cast<double>(after->second - before->second) / 1000.0 /
               static_cast<double>(after->first - before->first);
    }
    // The board's stops within [lo, hi] of its own clock: its clock record's,
    // or the time qemu waited for a CPU, whichever tells more.
    Us stoppedWithinBoard(Us lo, Us hi) const {
        Us total = 0;
        for (const auto& [due, woke] : stops)
            total += std::max<Us>(0, std::min(woke, hi) - std::max(due, lo));
        if (const auto host = clocks.fromBoard(lo, hi)) {
            const Us mid = (host->lo + host->hi) / 2;
            total = std::max(total, std::min(starvedWithin(mid - (hi - lo) / 2, mid + (hi - lo) / 2), hi - lo));
        }
        return total;
    }
    // Of the time between the a-th change of line la and the b-th of lb as
    // the host witness saw them, what the in-guest record shows was not
    // korrin's: the shell that made the first change still running after
    // it, and the one that makes the second starting up. 0 when the record
    // and the witness do not tell the same changes.
    Us notKorrins(int la, size_t a, int lb, size_t b) const {
        const std::vector<LineAsk>& asksA = la == 136 ? changes136 : changes226;
        const std::vector<LineAsk>& asksB = lb == 136 ? changes136 : changes226;
        const std::vector<LineChange>& seenA = la == 136 ? seen136 : seen226;
        const std::vector<LineChange>& seenB = lb == 136 ? seen136 : seen226;
        if (asksA.size() != seenA.size() || asksB.size() != seenB.size() || a >= asksA.size() ||
            b >= asksB.size())
            return 0;
        return waitingForShells(asksA[a].hi, asksB[b].lo);
    }
    // How long korrin waited for its shells within [from, to] of the board's clock.
    Us waitingForShells(Us from, Us to) const {
        Us total = 0;
        for (const Call& c : r.strace.calls)
            if (c.pid == korrin && (c.name == "wait4" || c.name == "clone" || c.name == "clone3" || c.name == "vfork"))
                total += std::max<Us>(0, std::min(c.entry + c.took, to) - std::max(c.entry, from));
        return total;
    }
    // The longest host witness gap within [lo, hi].
    Us witnessGapWithin(Us lo, Us hi) const {
        Us longest = 0;
        for (const auto& [b, s] : r.host.gaps)
            if (s > lo && b < hi)
                longest = std::max(longest, s - b);
        return longest;
    }

    // A duration known to lie in [shortest, longest], held to [min, max]
    // (max 0: none). Below min fails only when no moment in the windows
    // passes; above max fails only when the board was not stopped long
    // enough meanwhile to explain it (from..to on the host's clock).
    void bounded(Us shortest, Us longest, Us min, Us max, Us from, Us to, std::string* why,
                 Us notKorrins = 0) {
        if (longest < min) {
            *why += " " + span(shortest, longest) + ", less than " + ms(min) + " ms;";
            return;
        }
        if (shortest < min) {
            doubt += " " + span(shortest, longest) + " may be less than " + ms(min) +
                     " ms (the witnesses' windows are that wide);";
        }
        if (max > 0 && longest > max) {
            // What the board's stops and its shells account for is not held
            // against the bound.
            const Us stopped = stoppedWithin(from, to);
            const Us aside = std::max<Us>(stopped, 0) + notKorrins;
            const std::string shown = span(shortest, longest) + " (" + ms(notKorrins) +
                                      " ms the board's shells took, the board stopped " +
                                      (stopped < 0 ? std::string("an unknown time") : ms(stopped) + " ms") + ")";
            if (longest - aside <= max) {
                // within the bound once they are set aside
            } else if (shortest - aside > max && stopped >= 0) {
                *why += " " + shown + ", more than " + ms(max) + " ms;";
            } else if (shortest - aside > max) {
                doubt += " " + shown + " is more than " + ms(max) + " ms, and the board's stops cannot be placed (" +
                         clocks.board.why + ");";
            } else {
                doubt += " " + shown + " may be more than " + ms(max) + " ms;";
            }
        }
    }
    std::string doubt;  // why the current check may be inconclusive
    // Ends a check that used bounded(): fails with why, else inconclusive
    // with doubt, else passes.
    void settle(const std::string& id, const std::string& text, const std::string& why) {
        if (!why.empty())
            add(id, text, Verdict::Fail, why.substr(why[0] == ' ' ? 1 : 0));
        else if (!doubt.empty())
            add(id, text, Verdict::Inconclusive, doubt.substr(1));
        else
            pass(id, text);
        doubt.clear();
    }
};

}  // namespace

static char levelBefore(const std::vector<LineChange>& changes, int line, Us at) {
    char level = 'z';
    for (const LineChange& c : changes)
        if (c.line == line && c.seen <= at)
            level = c.level;
    return level;
}

static void readWitness(Context& x) {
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
static void readTrace(Context& x) {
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
static std::vector<Sighting> sightingsOf(const Recording& r, const std::vector<LineAsk>& asks,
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

static char hostLevelAtEnd(const Recording& r, int line) {
    char level = 'z';
    for (const LineChange& c : r.host.changes)
        if (c.line == line)
            level = c.level;
    return level;
}

Clocks clocksOf(const Recording& r) {
    Clocks wallOnly = setClocks(r.host, {});
    Context x(*findCase("primary"), r);
    x.clocks = wallOnly;
    readWitness(x);
    const std::vector<LineAsk> asks = lineAsks(r, r.strace, x.before136, x.before226);
    return setClocks(r.host, sightingsOf(r, asks, x.seen136, x.seen226, wallOnly.wall));
}

// --- the checks -----------------------------------------------------------------------

// The share of time some task waited for a CPU, from the manifest's
// /proc/pressure/cpu line ("some avg10=96.61 ..."); 0 when unknown.
static double cpuPressure(const Recording& r, const std::string& key) {
    const auto found = r.manifest.find(key);
    if (found == r.manifest.end())
        return 0;
    const size_t at = found->second.find("avg10=");
    return at == std::string::npos ? 0 : std::atof(found->second.c_str() + at + 6);
}

static void checkRan(Context& x) {
    const Recording& r = x.r;
    std::string why;
    if (r.limit)
        why += " " + *r.limit;
    if (!r.report.present || !r.report.done)
        why += " no complete report from the board;";
    if (!r.strace.present || r.strace.calls.empty())
        why += " no strace of korrin;";
    if (!r.beat.present)
        why += " no clock record of the board;";
    if (!r.host.present || !r.host.ended)
        why += " no whole history from the host witness;";
    if (!r.tracePresent)
        why += " no trace from qemu;";
    if (!x.runSeen)
        why += " the host witness did not see line 255 rise and fall;";
    const auto& chips = r.report.sections.count("chips") ? r.report.sections.at("chips")
                                                         : std::vector<std::string>{};
    auto chipAt = [&](const std::string& label, bool fixed) {
        for (const std::string& line : chips) {
            char name[64], l[64];
            int base = -1;
            if (std::sscanf(line.c_str(), "%63s %63s base %d", name, l, &base) == 3 && label == l)
                return fixed ? (base == 128 || base == 224) : (base != 128 && base != 224);
        }
        return false;
    };
    if (x.spec.board == "fixed" && !(chipAt("8ff00000.gpio", true) && chipAt("8ff04000.gpio", true)))
        why += " no GPIO chips at 128 and 224;";
    if (x.spec.board == "dynamic" &&
        !(chipAt("8ff00000.gpio", false) && chipAt("8ff04000.gpio", false)))
        why += " the GPIO chips are not numbered dynamically;";
    if (x.spec.board == "nosysfs" && r.report.field("sysfs") != "no")
        why += " the board has /sys/class/gpio;";
    const std::string text = "the board ran the case (report, strace, clock record, witness, trace, line 255)";
    // A board that did not finish in time on a host whose CPUs were
    // over-booked says nothing about korrin: booted again.
    const double pressure = std::max(cpuPressure(r, "cpu-pressure-start"), cpuPressure(r, "cpu-pressure-end"));
    if (r.limit && !r.report.done && pressure >= PRESSURE_HIGH)
        x.add("ran", text, Verdict::Inconclusive,
              why.substr(1) + " (the host's CPUs were busy " + std::to_string(static_cast<int>(pressure)) +
                  " % of the time)");
    else
        x.expect("ran", text, why.empty() ? "" : why.substr(1));
}

static std::string frames(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i)
        out += "The " + std::to_string(i) + "th frame data transmission is completed.\n";
    return out;
}

// The frames korrin wrote to the port, whole.
static int framesWritten(const Context& x) {
    int n = 0;
    for (const Call& c : x.r.strace.calls)
        if (c.pid == x.korrin && c.name == "write" && isTty(c) && c.value() == FRAME_BYTES)
            ++n;
    return n;
}

// What the run after the first, on the same boot, showed other than its
// case wants: its exit status, its output byte for byte, an empty
// standard error; each " ...;", or "".
static std::string secondRunDiffers(const Context& x) {
    const Recording& r = x.r;
    const auto status2 = r.report.field("status2");
    const auto out2 = r.report.bytes.find("out2");
    const auto err2 = r.report.bytes.find("err2");
    std::string why;
    if (status2 != std::to_string(x.spec.secondStatus))
        why += " exit status " + status2.value_or("none") + ";";
    if (out2 == r.report.bytes.end() || out2->second != x.spec.secondOutput)
        why += " output " + (out2 == r.report.bytes.end() ? std::string("none")
                                                          : difference(out2->second, x.spec.secondOutput)) + ";";
    if (err2 == r.report.bytes.end() || !err2->second.empty())
        why += " standard error \"" + visible(err2 == r.report.bytes.end() ? "" : err2->second) + "\";";
    return why;
}

// The run after a stop, on the same boot: it updates the board, and the
// port it finds is free (its lock and exclusive mode went with the run
// before).
static void checkAgain(Context& x) {
    const Recording& r = x.r;
    std::string why = secondRunDiffers(x);
    const int korrin = korrinPid(r.strace2);
    bool locked = false, exclusive = false;
    for (const Call& c : r.strace2.calls) {
        if (c.pid != korrin || !isTty(c))
            continue;
        if (c.name == "flock" && c.args.find("LOCK_EX") != std::string::npos)
            locked = c.value() == 0;
        if (c.name == "ioctl" && c.args.find("TIOCEXCL") != std::string::npos)
            exclusive = locked && c.value() == 0;
    }
    if (!exclusive)
        why += " it did not take the port's lock and exclusive mode;";
    x.expect("again", "the next run on the same boot: exit " + std::to_string(x.spec.secondStatus) +
                          ", the whole update's output, the port's lock and exclusive mode taken (in-guest record)",
             why.empty() ? "" : why.substr(1));
}

static void checkOutcome(Context& x) {
    const Recording& r = x.r;
    const auto status = r.report.field("status");
    x.expect("status", "exit status " + std::to_string(x.spec.status),
             status == std::to_string(x.spec.status) ? "" : "exit status " + status.value_or("none"));
    const auto out = r.report.bytes.find("out");
    std::string want = x.spec.output;
    if (x.spec.framesCut && out != r.report.bytes.end()) {
        // A line for each frame acknowledged before the stop: each answer
        // korrin read after its first frame (the frame under way, written,
        // may have had none read).
        int acked = 0;
        bool framing = false;
        for (const Call& c : x.r.strace.calls) {
            if (c.pid != x.korrin || !isTty(c))
                continue;
            if (c.name == "write" && c.value() == FRAME_BYTES)
                framing = true;
            else if (framing && c.name == "read" && c.value() == 1 && c.args.find("\"\\6\"") != std::string::npos)
                ++acked;
        }
        const int written = framesWritten(x);
        want += frames(0, acked) + x.spec.outputTail;
        if (acked == 0 || acked >= x.spec.pages || acked < written - 1 || acked > written)
            want += " (" + std::to_string(acked) + " frames acknowledged, " + std::to_string(written) + " written)";
    }
    x.expect("output", x.spec.framesCut ? "standard output byte for byte, the frames acknowledged before the stop"
                                        : "standard output byte for byte",
             out == r.report.bytes.end() ? "no output in the report"
             : out->second == want       ? ""
                                         : difference(out->second, want));
    const auto err = r.report.bytes.find("err");
    const std::string errText = x.spec.errors.empty() ? "standard error empty"
                                                      : "standard error \"" + visible(x.spec.errors) + "\"";
    x.expect("stderr", errText,
             err == r.report.bytes.end()        ? "no standard error in the report"
             : err->second == x.spec.errors ? ""
                                                : difference(err->second, x.spec.errors));
    if (x.spec.again)
        checkAgain(x);
    if (x.spec.second) {
        std::string why = secondRunDiffers(x);
        // Refused at the lock: it never set the port up nor wrote to it.
        bool refused = false;
        for (const Call& c : r.strace2.calls) {
            if (c.name == "flock" && isTty(c) &&
                (c.result.find("EWOULDBLOCK") != std::string::npos || c.result.find("EAGAIN") != std::string::npos))
                refused = true;
            if (isTty(c) && (c.name == "write" || c.args.find("TCSETS") != std::string::npos ||
                             c.args.find("TCFLSH") != std::string::npos))
                why += " it " + c.name + " the port (" + visible(c.args, 60) + ");";
        }
        if (!refused)
            why += " its lock of the port was not refused;";
        x.expect("second", "a second korrin on the port: exit " + std::to_string(x.spec.secondStatus) +
                               ", refused at the port's lock, the port untouched",
                 why.empty() ? "" : why.substr(1));
    }
}

// The levels korrin asked for on each line, exactly (the in-guest record).
static void checkLinesAsked(Context& x) {
    std::string why;
    auto levels = [](const std::vector<LineAsk>& changes) {
        std::string s;
        for (const LineAsk& a : changes)
            s.push_back(a.level);
        return s;
    };
    std::string resetWant;
    for (int i = 0; i < x.spec.resets; ++i)
        resetWant += "01";
    if (levels(x.changes136) != resetWant)
        why += " reset 136 went " + (levels(x.changes136).empty() ? "nowhere" : levels(x.changes136)) +
               ", want " + (resetWant.empty() ? "nowhere" : resetWant) + ";";
    std::string flagWant;
    switch (x.spec.flag) {
        case FlagMode::RaiseLower: flagWant = "10"; break;
        case FlagMode::Raised: flagWant = "1"; break;
        default: break;
    }
    if (levels(x.changes226) != flagWant)
        why += " flag 226 went " + (levels(x.changes226).empty() ? "nowhere" : levels(x.changes226)) +
               ", want " + (flagWant.empty() ? "nowhere" : flagWant) + ";";
    if (x.spec.flag == FlagMode::Untouched || x.spec.resets == 0) {
        for (const LineAsk& a : x.asks)
            if ((a.line == 226 && x.spec.flag == FlagMode::Untouched) || (a.line == 136 && x.spec.resets == 0)) {
                why += " line " + std::to_string(a.line) + " driven (" + a.how + ");";
                break;
            }
    }
    // The flag raised before the first reset, lowered after the last release.
    if (!x.changes226.empty() && x.changes226[0].level == '1' && !x.changes136.empty() &&
        x.changes226[0].lo > x.changes136[0].lo)
        why += " the flag was raised after the reset fell;";
    if (x.changes226.size() == 2 && !x.changes136.empty() &&
        x.changes226[1].lo < x.changes136.back().hi)
        why += " the flag fell before the reset's last release;";
    x.expect("lines-asked",
             "the line levels korrin asked for, in order: reset low and high " +
                 std::to_string(x.spec.resets) + " times, the flag as the case wants (in-guest record)",
             why.empty() ? "" : why.substr(1));
}

// korrin's sleeps from the end of one call to the start of another: the
// sum of what it asked, the sleeps' own time, the steps' count.
struct Pause {
    Us asked = 0;
    int sleeps = 0;
    Us lastEnd = 0;  // when the last sleep returned
    Us stepAsked = 0;  // of it, the short GPIO step pauses
    Us overshoot = 0;  // how much later than asked the last sleep returned
};
static Pause pauseBetween(const Context& x, Us from, Us to) {
    Pause p;
    for (const Call& c : x.r.strace.calls) {
        if (c.pid != x.korrin || !isSleep(c) || c.entry < from || c.entry >= to)
            continue;
        const Us a = sleepAsked(c);
        p.asked += a;
        ++p.sleeps;
        p.lastEnd = c.entry + c.took;
        p.overshoot = std::max<Us>(0, c.took - a);
        if (a <= STEP_US * 3)
            p.stepAsked += a;
    }
    return p;
}

// The first write of korrin's to the port after from (board clock).
static const Call* ttyWriteAfter(const Context& x, Us from) {
    for (const Call& c : x.r.strace.calls)
        if (c.pid == x.korrin && c.name == "write" && isTty(c) && c.entry >= from)
            return &c;
    return nullptr;
}

static void checkPausesAsked(Context& x) {
    const auto bound = [](Us want) { return ms(want) + "-" + ms(want + STEPS_IN_PAUSE_MAX_US) + " ms"; };
    std::vector<std::string> prompt;  // korrin's delays after its pauses, shown
    std::string promptWhy;
    std::string promptDoubt;
    auto promptly = [&](const Pause& p, Us asked, const std::string& what, Us work = 0) {
        if (p.sleeps == 0 || work < 0)
            return;
        // each of korrin's system calls in between is stopped by strace
        std::vector<Us> took;
        for (const Call& c : x.r.strace.calls) {
            if (c.pid != x.korrin)
                continue;
            if (c.entry > p.lastEnd && c.entry < asked)
                work += PROMPT_PER_CALL_US;
            // how quick the board was then: korrin's calls in between
            if (c.entry > p.lastEnd && c.entry < asked && !isSleep(c) && c.name != "wait4" &&
                c.name.find("poll") == std::string::npos && c.name != "clone")
                took.push_back(c.took);
        }
        const Us late = asked - p.lastEnd - x.stoppedWithinBoard(p.lastEnd, asked);
        prompt.push_back(ms(late));
        if (late <= PROMPT_US + work)
            return;
        std::sort(took.begin(), took.end());
        const Us pace = took.empty() ? 0 : took[took.size() / 2];
        if (pace > SLOW_CALL_US)
            promptDoubt += " " + what + " " + ms(late) + " ms after the pause ended, but the board was slow then (korrin's calls in between took " +
                           ms(pace) + " ms each);";
        else if (!x.clocks.board.known)
            // qemu's waits for a CPU, on the host's clock, cannot be placed
            // on the board's: what they took of the delay is unknown.
            promptDoubt += " " + what + " " + ms(late) + " ms after the pause ended, and the board's stops cannot be placed (" +
                           x.clocks.board.why + ");";
        else
            promptWhy += " " + what + " " + ms(late) + " ms after the pause ended;";
    };
    // The settle, from the flag's rise.
    if (x.spec.flag == FlagMode::RaiseLower && x.spec.resets > 0) {
        std::string why;
        if (x.changes226.empty() || x.changes136.empty() || x.changes226[0].level != '1' ||
            x.changes226[0].hi > x.changes136[0].lo) {
            why = "the flag did not rise before the reset fell";
        } else {
            const LineAsk& rise = x.changes226[0];
            const LineAsk& fall = x.changes136[0];
            const Pause p = pauseBetween(x, rise.hi, fall.asked);
            x.figure("settle asked " + ms(p.asked) + " ms, " + ms(fall.lo - rise.hi) + " ms on the board's clock");
            if (p.asked < SETTLE_US || p.asked > SETTLE_US + STEPS_IN_PAUSE_MAX_US)
                why = "korrin slept " + ms(p.asked) + " ms between the flag's rise and the reset's fall";
            else if (fall.hi - rise.lo < SETTLE_US)
                why = "the reset fell " + ms(fall.hi - rise.lo) + " ms after the flag rose";
            // korrin opens the port between the settle and the reset: its
            // own work, judged by the settle's bounds, not here
            promptly(p, fall.asked, "the reset fell", -1);
        }
        x.expect("settle-asked", "korrin slept " + bound(SETTLE_US) +
                                     " from the flag's rise to the reset's fall (in-guest record)", why);
    }
    if (x.spec.resets == 0)
        return;
    std::string holdWhy, startWhy, holds, starts;
    for (size_t i = 0; i + 1 < x.changes136.size(); i += 2) {
        const LineAsk& fall = x.changes136[i];
        const LineAsk& rise = x.changes136[i + 1];
        const Pause p = pauseBetween(x, fall.hi, rise.asked);
        holds += " " + ms(p.asked);
        // A stop while it is held ends the hold: released at once, no sync.
        const bool cut = x.stopSent >= 0 && x.stopSent > fall.lo && x.stopSent < rise.lo;
        if (p.asked < HOLD_US || p.asked > HOLD_US + STEPS_IN_PAUSE_MAX_US)
            holdWhy += " korrin slept " + ms(p.asked) + " ms between the reset's fall and its release;";
        else if (rise.hi - fall.lo < HOLD_US && !cut)
            holdWhy += " released " + ms(rise.hi - fall.lo) + " ms after it fell;";
        promptly(p, rise.asked, "the release");
        if (cut)
            continue;
        // Nothing written to the port before the first release, nor while
        // the reset is held: the loader is not listening then.
        for (const Call& c : x.r.strace.calls)
            if (c.pid == x.korrin && c.name == "write" && isTty(c) && c.entry < rise.hi &&
                (i == 0 || c.entry >= fall.lo)) {
                startWhy += " a byte written to the port " + ms(rise.lo - c.entry) + " ms before a release;";
                break;
            }
        // The start-up pause: to the first sync byte after the release.
        const Call* sync = ttyWriteAfter(x, rise.hi);
        if (sync == nullptr || (i + 2 < x.changes136.size() && sync->entry > x.changes136[i + 2].lo)) {
            startWhy += " no sync byte after a release;";
            continue;
        }
        const Pause s = pauseBetween(x, rise.hi, sync->entry);
        starts += " " + ms(s.asked);
        if (s.asked < STARTUP_US || s.asked > STARTUP_US + STEPS_IN_PAUSE_MAX_US)
            startWhy += " korrin slept " + ms(s.asked) + " ms between a release and its sync byte;";
        promptly(s, sync->entry, "a sync byte");
    }
    x.figure("reset held [" + holds + " ] ms asked, start-up pause [" + starts + " ] ms asked");
    x.expect("hold-asked", "korrin slept " + bound(HOLD_US) + " from each fall of the reset to its release (in-guest record)",
             holdWhy.empty() ? "" : holdWhy.substr(1));
    if (x.spec.port)
        x.expect("startup-asked", "korrin slept " + bound(STARTUP_US) +
                                      " from each release to its sync byte, and sent none before (in-guest record)",
                 startWhy.empty() ? "" : startWhy.substr(1));
    std::string shown;
    for (const std::string& p : prompt)
        shown += " " + p;
    x.figure("korrin's own delay after each pause [" + shown + " ] ms");
    const std::string promptText = "korrin released the reset and sent each sync byte within " + ms(PROMPT_US) +
                                   " ms, and " + ms(PROMPT_PER_CALL_US) +
                                   " ms for each system call of its own, of the end of the pause before, the board's stops aside (in-guest record)";
    x.doubt = promptDoubt;
    x.settle("prompt", promptText, promptWhy);
}

static void checkTerminalAsked(Context& x) {
    std::string why;
    int settings = 0;
    static const char* CLEARED_INPUT[] = {"IGNBRK", "BRKINT", "IGNPAR", "PARMRK", "ISTRIP", "INLCR",
                                          "IGNCR",  "ICRNL",  "IUCLC",  "IXON",   "IXOFF",  "IXANY",
                                          "IMAXBEL"};
    static const char* CLEARED_LOCAL[] = {"ISIG", "ICANON", "ECHO", "ECHOE", "ECHOK", "ECHONL",
                                          "IEXTEN", "ECHOCTL", "ECHOKE"};
    for (const Call& c : x.r.strace.calls) {
        if (c.pid != x.korrin || c.name != "ioctl" || !isTty(c))
            continue;
        const std::string& a = c.args;
        if (a.find("TCSETS") == std::string::npos && a.find("TCSETSW") == std::string::npos &&
            a.find("TCSETSF") == std::string::npos)
            continue;
        ++settings;
        const auto iflag = flagsOf(member(a, "c_iflag"));
        const auto oflag = flagsOf(member(a, "c_oflag"));
        const auto cflag = flagsOf(member(a, "c_cflag"));
        const auto lflag = flagsOf(member(a, "c_lflag"));
        for (const char* f : {"B115200", "CS8", "CREAD", "PARENB", "CLOCAL"})
            if (!cflag.count(f))
                why += std::string(" no ") + f + ";";
        for (const char* f : {"PARODD", "CSTOPB", "CRTSCTS", "CMSPAR"})
            if (cflag.count(f))
                why += std::string(" ") + f + ";";
        if (!iflag.count("INPCK"))
            why += " no INPCK;";
        for (const char* f : CLEARED_INPUT)
            if (iflag.count(f))
                why += std::string(" ") + f + ";";
        if (oflag.count("OPOST"))
            why += " OPOST;";
        for (const char* f : CLEARED_LOCAL)
            if (lflag.count(f))
                why += std::string(" ") + f + ";";
        const std::string cc = member(a, "c_cc");
        if (cc.find("[VMIN]=0,") == std::string::npos && cc.find("[VMIN]=0]") == std::string::npos)
            why += " VMIN not 0;";
        if (cc.find("[VTIME]=0x32") == std::string::npos)
            why += " VTIME not 5 s;";
        if (c.value() != 0)
            why += " the setting failed: " + c.result + ";";
    }
    if (settings == 0)
        why = " korrin set no terminal attributes;";
    // The port taken for this process alone before it was set up, and given
    // back at the end: an exclusive lock, then the terminal's exclusive mode.
    bool locked = false, exclusive = false, released = false;
    for (const Call& c : x.r.strace.calls) {
        if (c.pid != x.korrin || !isTty(c))
            continue;
        if (c.name == "flock" && c.args.find("LOCK_EX") != std::string::npos && c.value() == 0)
            locked = true;
        if (c.name == "ioctl" && c.args.find("TIOCEXCL") != std::string::npos && c.value() == 0)
            exclusive = locked;
        if (c.name == "ioctl" && c.args.find("TIOCNXCL") != std::string::npos)
            released = exclusive;
    }
    if (!exclusive)
        why += " the port not taken with an exclusive lock and then exclusive mode;";
    if (x.spec.update && !released)
        why += " the exclusive mode not given back;";
    x.expect("terminal-asked",
             "korrin took the port with an exclusive lock and exclusive mode and set it to raw 8E1 at 115200, no "
             "flow control, reads of VMIN 0 and VTIME 5 s (in-guest record)",
             why.empty() ? "" : why.substr(1));
}

static void checkReadsAsked(Context& x) {
    std::string why, list;
    const std::vector<Call>& calls = x.r.strace.calls;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.pid != x.korrin || c.name != "write" || !isTty(c) || c.args.find("\"C\"") == std::string::npos)
            continue;
        // The wait that follows.
        const Call* poll = nullptr;
        for (size_t k = i + 1; k < calls.size(); ++k)
            if (calls[k].pid == x.korrin && calls[k].name.find("poll") != std::string::npos) {
                poll = &calls[k];
                break;
            }
        if (poll == nullptr) {
            why += " a sync byte with no wait after it;";
            continue;
        }
        const size_t comma = poll->args.rfind(", ");
        const Us asked = std::atoll(poll->args.c_str() + comma + 2) * MS;
        const Us waited = poll->entry + poll->took - c.entry;
        list += " " + ms(asked) + "/" + ms(waited);
        // korrin counts the limit from its own moment after the write, and
        // asks poll for what is left of it then (its progress dot written
        // in between): the wait must end no sooner than the limit after the
        // write began, and never ask for more than the limit.
        const Us deadline = poll->entry + asked - c.entry;
        if (deadline < READ_US || asked > READ_US + READ_ASK_SLACK_US)
            why += " a wait of " + ms(asked) + " ms asked, " + ms(deadline) + " ms after the sync byte's write began;";
        if (poll->value() != 0)
            why += " the loader answered;";
        if (waited < READ_US)
            why += " a read gave up after " + ms(waited) + " ms on the board's clock;";
    }
    x.figure("reads asked/waited [" + list + " ] ms");
    x.expect("reads-asked", "after each sync byte korrin waited for an answer until " + ms(READ_US) +
                                " ms after its write at least, asking at most " + ms(READ_US + READ_ASK_SLACK_US) +
                                " ms (in-guest record)",
             list.empty() ? "no sync byte" : why.empty() ? "" : why.substr(1));
}

static void checkTransferAsked(Context& x) {
    const std::vector<Call>& calls = x.r.strace.calls;
    std::string why;
    Us first = -1, last = -1;
    int frames = 0;
    for (const Call& c : calls)
        if (c.pid == x.korrin && c.name == "write" && isTty(c) && c.value() == FRAME_BYTES) {
            if (first < 0)
                first = c.entry;
            last = c.entry;
            ++frames;
        }
    if (frames == 0) {
        x.add("transfer-asked", "no pause and no drain during the transfer (in-guest record)", Verdict::Fail, "no frame written");
        return;
    }
    for (const Call& c : calls) {
        if (c.pid != x.korrin || c.entry <= first || c.entry > last)
            continue;
        if (isSleep(c))
            why += " a sleep of " + ms(sleepAsked(c)) + " ms;";
        if (c.name == "ioctl" && (c.args.find("TCSBRK") != std::string::npos))
            why += " a drain (" + visible(c.args, 40) + ");";
        if (c.name == "write" && isTty(c) && c.value() != FRAME_BYTES && c.value() != 1)
            why += " a write of " + std::to_string(c.value()) + " bytes;";
    }
    // korrin's turnaround: from an answer's read to the next write, the
    // board's stops taken out; apart, those of the frames in which qemu
    // waited long for a CPU, which tell the host's load, not korrin's time.
    std::vector<Us> all, fed;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        if (c.pid != x.korrin || c.name != "read" || !isTty(c) || c.value() != 1 ||
            c.args.find("\"\\6\"") == std::string::npos)
            continue;
        const Us answered = c.entry + c.took;
        for (size_t k = i + 1; k < calls.size(); ++k) {
            const Call& w = calls[k];
            if (w.pid != x.korrin || w.name != "write" || !isTty(w))
                continue;
            if (w.value() == FRAME_BYTES) {
                const Us turn = w.entry - answered - x.stoppedWithinBoard(answered, w.entry);
                all.push_back(turn);
                const auto host = x.clocks.fromBoard(answered, w.entry);
                if (!host || x.starvedShare(host->lo, host->hi) <= STARVED_SHARE_MAX)
                    fed.push_back(turn);
            }
            break;
        }
    }
    x.expect("transfer-asked",
             "no pause and no drain during the transfer, each frame in one write (in-guest record)",
             why.empty() ? "" : why.substr(1));
    std::sort(all.begin(), all.end());
    std::sort(fed.begin(), fed.end());
    if (all.size() < TURNAROUNDS_MIN) {
        if (!all.empty())
            x.figure("turnaround median " + ms(all[all.size() / 2]) + " ms over " +
                     std::to_string(all.size()) + " frames (too few to judge)");
        return;
    }
    // A tenth of the frames at least as quick: korrin's own time shows in
    // every frame, the host's load only in some. A wait for a CPU only
    // lengthens a turnaround: when a tenth of all frames are quick enough,
    // korrin is; else the frames qemu was fed in judge.
    const Us quickAll = all[all.size() / 10];
    const std::string text = "a tenth of korrin's turnarounds from an answer to its next frame at most " +
                             ms(TURNAROUND_MAX_US) + " ms, the board's stops aside (in-guest record)";
    x.figure("turnaround: a tenth at most " + ms(quickAll) + " ms, median " + ms(all[all.size() / 2]) +
             " ms, longest " + ms(all.back()) + " ms over " + std::to_string(all.size()) + " frames; " +
             std::to_string(fed.size()) + " in which qemu waited for a CPU a tenth of the time or less" +
             (fed.empty() ? std::string() : ", a tenth of them at most " + ms(fed[fed.size() / 10]) + " ms"));
    if (quickAll <= TURNAROUND_MAX_US) {
        x.pass("turnaround", text);
    } else if (fed.size() < TURNAROUNDS_MIN) {
        x.add("turnaround", text, Verdict::Inconclusive,
              "a tenth at most " + ms(quickAll) + " ms over " + std::to_string(all.size()) +
                  " frames, but qemu waited for a CPU in " + std::to_string(all.size() - fed.size()) +
                  " of them for more than a tenth of the time: too few left to judge");
    } else {
        const Us quick = fed[fed.size() / 10];
        x.expect("turnaround", text,
                 quick <= TURNAROUND_MAX_US ? "" : "a tenth at most " + ms(quick) + " ms over the " +
                                                       std::to_string(fed.size()) + " frames in which qemu had a CPU");
    }
}

// What the host witness saw, against what korrin asked.
static void checkWitness(Context& x) {
    if (!x.runSeen)
        return;
    // Close enough to see a glitch, wherever korrin could make one: while
    // one of its GPIO ioctls or a shell it started was under way, and from
    // its exit (which releases its lines) to the end of its run. Elsewhere
    // the lines change only through such requests, which the in-guest
    // record shows exactly (lines-asked). Without the board's clock, the
    // whole run.
    std::vector<Window> touching;
    bool whole = !x.clocks.board.known;
    // From the board's moment lo (or the window lo..hi) to the host's.
    auto add = [&](Us lo, Us hi) { touching.push_back(*x.clocks.fromBoard(lo, hi)); };
    for (const Strace* strace : {&x.r.strace, &x.r.strace2}) {  // korrin's, and a second korrin's
        if (whole || strace->calls.empty())
            continue;
        const int korrin = korrinPid(*strace);
        std::map<int, Us> shells;  // pid -> when korrin started it
        Us exit = -1;
        for (const Call& c : strace->calls) {
            if (c.pid != korrin)
                continue;
            const int child = static_cast<int>(c.value());
            if ((c.name == "clone" || c.name == "clone3" || c.name == "vfork" || c.name == "fork") && child > 0)
                shells[child] = c.entry;
            else if (c.name == "wait4" && shells.count(child)) {
                add(shells[child], c.entry + c.took);
                shells.erase(child);
            } else if (c.name == "ioctl" && fdPath(c).find("gpio") != std::string::npos)
                add(c.entry, c.entry + c.took);
            else if (c.name == "exit_group")
                exit = c.entry;
        }
        if (const auto at = strace->exitAt.find(korrin); exit < 0 && at != strace->exitAt.end())
            exit = at->second;
        whole = exit < 0;  // no end of korrin in its record
        shells[0] = exit;  // its exit, and the shells it never reaped: to the end of the run
        for (const auto& [pid, started] : shells) {
            add(started, started);
            touching.back().hi = x.runTo.hi;
        }
    }
    if (whole)
        touching.clear();
    if (touching.empty())
        touching.push_back({x.runFrom.lo, x.runTo.hi});
    Us gap = 0;
    for (const Window& w : touching)
        gap = std::max(gap, x.witnessGapWithin(w.lo, w.hi));
    const std::string watchText = "the host witness took a sample at least every " + ms(GLITCH_US) +
                                  " ms wherever korrin could change a line (its GPIO requests and shells, its exit)";
    if (gap <= GLITCH_US)
        x.pass("watch", watchText);
    else
        x.add("watch", watchText, Verdict::Inconclusive,
              "it took none for " + ms(gap) + " ms" + (x.r.host.fifo ? "" : " (it had no real-time priority)"));
    const bool watched = gap <= GLITCH_US;
    // Every change korrin asked for reached the lines, and no other.
    std::string why;
    for (int line : {136, 226}) {
        std::string asked, seen;
        for (const LineAsk& a : line == 136 ? x.changes136 : x.changes226)
            asked.push_back(a.level);
        for (const LineChange& c : line == 136 ? x.seen136 : x.seen226)
            seen.push_back(c.level);
        if (asked != seen)
            why += " line " + std::to_string(line) + " went " + (seen.empty() ? "nowhere" : seen) +
                   ", korrin asked " + (asked.empty() ? "nothing" : asked) + ";";
    }
    if (!why.empty() && !watched)
        x.add("seen-as-asked", "the host witness saw each level korrin asked for, and no other",
              Verdict::Inconclusive, why.substr(1) + " (the witness did not watch closely)");
    else
        x.expect("seen-as-asked", "the host witness saw each level korrin asked for, and no other",
                 why.empty() ? "" : why.substr(1));

    // The reset pulses: at least the hold, each.
    if (x.spec.resets > 0) {
        std::string why2, lens;
        int pulses = 0;
        for (size_t i = 0; i < x.seen136.size(); ++i) {
            if (x.seen136[i].level != '0' || i + 1 >= x.seen136.size())
                continue;
            const LineChange& fall = x.seen136[i];
            const LineChange& rise = x.seen136[i + 1];
            ++pulses;
            const Us shortest = rise.before - fall.seen, longest = rise.seen - fall.before;
            lens += " " + span(shortest, longest);
            const bool cut = x.spec.stop == Stop::Hold && i + 2 >= x.seen136.size();
            x.bounded(shortest, longest, cut ? 0 : HOLD_US, HOLD_US + DELIVERED_LATE_US, fall.before,
                      rise.seen, &why2, x.notKorrins(136, i, 136, i + 1));
            if (rise.level != '1')
                why2 += " released to " + std::string(1, rise.level) + ";";
        }
        if (pulses != x.spec.resets)
            why2 += " " + std::to_string(pulses) + " low pulses, want " + std::to_string(x.spec.resets) + ";";
        if (x.seen136.empty() || x.seen136.back().level != '1')
            why2 += " the reset line does not end high;";
        x.figure("reset pulses [" + lens + " ] (host witness)");
        x.settle("pulses", "reset line 136 low " + std::to_string(x.spec.resets) + " times for " +
                               (x.spec.stop == Stop::Hold ? "at most " : ms(HOLD_US) + "-") +
                               ms(HOLD_US + DELIVERED_LATE_US) + " ms, high at the end (host witness)",
                 why2);
    } else {
        std::string why2;
        for (const LineChange& c : x.seen136)
            why2 += " 136 went " + std::string(1, c.level) + ";";
        x.expect("pulses", "reset line 136 never driven (host witness)", why2.empty() ? "" : why2.substr(1));
    }

    // The flag.
    std::string why3, seq;
    for (const LineChange& c : x.seen226)
        seq += " " + std::string(1, c.level) + "@" + ms(c.seen - x.runFrom.lo);
    switch (x.spec.flag) {
        case FlagMode::RaiseLower:
        case FlagMode::Raised: {
            const size_t want = x.spec.flag == FlagMode::RaiseLower ? 2 : 1;
            if (x.seen226.size() != want || x.seen226[0].level != '1' ||
                (want == 2 && x.seen226[1].level != '0')) {
                why3 = " not raised once and then " + std::string(want == 2 ? "lowered once" : "left high") + ";";
                break;
            }
            if (!x.seen136.empty() && x.seen226[0].before > x.seen136[0].seen)
                why3 += " raised after the reset fell;";
            if (want == 2 && x.spec.pages > 0 && x.spec.lineRate && x.spec.update) {
                // high at least as long as the loader's start-up and the frames on the line
                const Us hold = STARTUP_US + x.spec.pages * FRAME_LINE_US;
                const Us release = x.seen136.empty() ? 0 : x.seen136.back().before;
                if (x.seen226[1].seen < release + hold)
                    why3 += " fell " + ms(x.seen226[1].seen - release) + " ms after the last release, before the transfer's " + ms(hold) + " ms;";
            }
            break;
        }
        case FlagMode::Held:
            if (x.before226 != '1' || !x.seen226.empty())
                why3 = " not high all the time (before korrin: " + std::string(1, x.before226) + ");";
            break;
        case FlagMode::Untouched:
            if (!x.seen226.empty())
                why3 = " driven;";
            break;
    }
    x.expect("flag", "flag 226 as the case wants, no glitch (host witness)",
             why3.empty() ? "" : why3.substr(1) + " seen:" + seq);

    // The settle as the board delivered it, from the flag's rise.
    if (x.spec.flag == FlagMode::RaiseLower && x.spec.resets > 0) {
        std::string why4;
        if (x.seen226.empty() || x.seen136.empty() || x.seen226[0].level != '1') {
            why4 = " no rise of the flag before a fall of the reset;";
        } else {
            const LineChange& rise = x.seen226[0];
            const LineChange& fall = x.seen136[0];
            const Us shortest = fall.before - rise.seen, longest = fall.seen - rise.before;
            x.figure("flag settled " + span(shortest, longest) + " (host witness)");
            x.bounded(shortest, longest, SETTLE_US, SETTLE_US + DELIVERED_LATE_US, rise.before,
                      fall.seen, &why4, x.notKorrins(226, 0, 136, 0));
        }
        x.settle("settle", "flag settled " + ms(SETTLE_US) + "-" + ms(SETTLE_US + DELIVERED_LATE_US) +
                               " ms from its rise to the reset's fall (host witness)",
                 why4);
    }
}

static void checkUart(Context& x) {
    if (!x.spec.port) {
        std::string why;
        for (const UartWrite& w : x.korrinUart)
            if (w.reg == 0x2c) {
                why = "a line control write with parity while korrin ran";
                break;
            }
        for (const Call& c : x.r.strace.calls)
            if (c.pid == x.korrin && isTty(c) && c.name != "openat") {
                why += (why.empty() ? "" : "; ") + std::string("korrin called ") + c.name + " on the port";
                break;
            }
        x.expect("port-untouched", "korrin never set up the port (in-guest record, qemu's trace)", why);
        return;
    }
    if (!x.clocks.wall.known) {
        x.add("uart", "UART kept at 8E1 115200 without flow control (qemu's trace)", Verdict::Inconclusive,
              x.clocks.wall.why);
        return;
    }
    std::string why;
    int lcrs = 0;
    unsigned ibrd = 0, fbrd = 0;
    auto rateOk = [&]() {
        const double divisor = 64.0 * ibrd + fbrd;
        const double rate = divisor > 0 ? UART_CLOCK_HZ * 4.0 / divisor : 0;
        if (rate < BAUD * 0.99 || rate > BAUD * 1.01) {
            char text[96];
            std::snprintf(text, sizeof text, " divisors %u + %u/64 give %.0f bit/s;", ibrd, fbrd, rate);
            why += text;
        }
    };
    for (const UartWrite& w : x.korrinUart) {
        if (w.reg == 0x24)
            ibrd = w.value;
        else if (w.reg == 0x28)
            fbrd = w.value;
        else if (w.reg == 0x2c) {
            ++lcrs;
            const unsigned l = w.value;
            // 8 data bits (WLEN 3), even parity (PEN, EPS), 1 stop bit, no stick parity, no break
            if (!(l & 0x20) || !(l & 0x40) || !(l & 0x2) || !(l & 0x4) || (l & 0x8) || (l & 0x80) || (l & 0x1)) {
                char text[48];
                std::snprintf(text, sizeof text, " line control 0x%02x is not 8E1;", l);
                why += text;
            }
            rateOk();
        } else if (w.reg == 0x30) {
            // CTSEn, RTSEn, loopback, SIR
            if (w.value & (1u << 15 | 1u << 14 | 1u << 7 | 1u << 1)) {
                char text[64];
                std::snprintf(text, sizeof text, " control 0x%04x turns on flow control, loopback or IrDA;", w.value);
                why += text;
            }
        }
    }
    if (lcrs == 0)
        why = " no parity-enabled setting of a UART in the trace;";
    x.expect("uart", "UART kept at 8E1 115200 without flow control (qemu's trace)", why.empty() ? "" : why.substr(1));
}

// The sync bytes against the releases (trace, host witness).
static void checkSyncs(Context& x) {
    if (!x.spec.port || x.spec.resets == 0 || x.spec.syncs == 0 || !x.runSeen)
        return;
    const std::string text = "each reset's first sync byte " + ms(STARTUP_US) + "-" +
                             ms(STARTUP_US + DELIVERED_LATE_US) +
                             " ms after its release, none while the line is low (qemu's trace, host witness)";
    if (!x.clocks.wall.known) {
        x.add("startup", text, Verdict::Inconclusive, x.clocks.wall.why);
        return;
    }
    std::string why, list, reads;
    std::vector<std::pair<const LineChange*, const LineChange*>> pulses;  // fall, release
    for (size_t i = 0; i + 1 < x.seen136.size(); ++i)
        if (x.seen136[i].level == '0' && x.seen136[i + 1].level == '1')
            pulses.push_back({&x.seen136[i], &x.seen136[i + 1]});
    if (x.syncs.empty())
        why += " no sync byte in the trace;";
    std::string readWhy, readDoubt;
    for (size_t k = 0; k < x.syncs.size(); ++k) {
        const Window& s = x.syncs[k];
        // the release it follows: the last whose window began before it
        const LineChange* release = nullptr;
        for (const auto& [f, r] : pulses)
            if (f->before < s.hi)
                release = r;
        if (release == nullptr || s.hi < release->before) {
            why += " a sync byte at " + ms(s.lo - x.runFrom.lo) + " ms, with the reset line low or never released;";
            continue;
        }
        const bool first = k == 0 || x.syncs[k - 1].hi < release->before;
        if (first) {
            const Us shortest = s.lo - release->seen, longest = s.hi - release->before;
            list += " " + span(shortest, longest);
            Us notKorrins = 0;
            for (size_t p = 0; p < x.seen136.size(); ++p)
                if (&x.seen136[p] == release && x.changes136.size() == x.seen136.size())
                    notKorrins = x.waitingForShells(x.changes136[p].hi, x.changes136[p].hi + longest);
            x.bounded(shortest, longest, STARTUP_US, STARTUP_US + DELIVERED_LATE_US,
                      release->before, s.hi, &why, notKorrins);
        } else if (x.spec.reads) {
            const Window& prev = x.syncs[k - 1];
            const Us shortest = s.lo - prev.hi, longest = s.hi - prev.lo;
            reads += " " + span(shortest, longest);
            // the reads' doubts are theirs, not the start-up pause's
            std::string startDoubt;
            std::swap(startDoubt, x.doubt);
            x.bounded(shortest, longest, READ_US, READ_US + DELIVERED_LATE_US, prev.lo, s.hi, &readWhy);
            readDoubt += x.doubt;
            x.doubt = startDoubt;
        }
    }
    x.figure("first sync [" + list + " ] after the release (trace, host witness)");
    if (x.spec.reads) {
        // A reset's last read: at least the limit before the next fall or the flag's fall.
        for (size_t k = 0; k < x.syncs.size(); ++k) {
            const bool last = k + 1 == x.syncs.size() || [&] {
                for (const auto& [f, r] : pulses)
                    if (f->before > x.syncs[k].hi && f->before < x.syncs[k + 1].lo)
                        return true;
                return false;
            }();
            if (!last)
                continue;
            Us end = x.runTo.lo;
            for (const auto& [f, r] : pulses)
                if (f->before > x.syncs[k].hi) {
                    end = f->seen;
                    break;
                }
            if (k + 1 == x.syncs.size() && !x.seen226.empty())
                end = x.seen226.back().seen;
            reads += " >" + ms(end - x.syncs[k].lo);
            if (end - x.syncs[k].lo < READ_US)
                readWhy += " a reset's last read gave up after " + ms(end - x.syncs[k].lo) + " ms at most;";
        }
    }
    x.settle("startup", text, why);
    if (x.spec.reads) {
        x.figure("reads [" + reads + " ] (trace)");
        x.doubt = readDoubt;
        x.settle("reads", "each read " + ms(READ_US) + "-" + ms(READ_US + DELIVERED_LATE_US) +
                              " ms from one sync byte to the next (qemu's trace)",
                 readWhy);
    }
}

static void checkTransfer(Context& x) {
    if (!x.spec.update || !x.spec.lineRate)
        return;
    const std::string text = "the transfer at most " + std::to_string(static_cast<int>(TRANSFER_LOOSE * 100)) +
                             " % of the line-bound time (qemu's trace)";
    if (x.frameStarts.empty() || !x.eot) {
        x.add("transfer", text, x.clocks.wall.known ? Verdict::Fail : Verdict::Inconclusive,
              x.clocks.wall.known ? "no frames or no end of transmission in the trace" : x.clocks.wall.why);
        return;
    }
    const int frames = static_cast<int>(x.frameStarts.size());
    const Us ideal = frames * FRAME_LINE_US;
    const Us shortest = x.eot->lo - x.frameStarts.front().hi, longest = x.eot->hi - x.frameStarts.front().lo;
    char line[160];
    std::snprintf(line, sizeof line, "transfer of %d frames %.2f s, line-bound %.2f s (%.0f %%)", frames,
                  static_cast<double>(shortest) / 1e6, static_cast<double>(ideal) / 1e6,
                  100.0 * static_cast<double>(shortest) / static_cast<double>(ideal));
    x.figure(line);
    std::string why;
    x.bounded(shortest, longest, 0, static_cast<Us>(static_cast<double>(ideal) * TRANSFER_LOOSE),
              x.frameStarts.front().lo, x.eot->hi, &why);
    x.settle("transfer", text, why);
}

static void checkSimulator(Context& x) {
    const auto& s = x.r.simStats;
    const auto stat = [&](const char* key) {
        const auto f = s.find(key);
        return f == s.end() ? std::string("none") : f->second;
    };
    if (x.spec.port) {
        std::string why;
        const int resets = x.spec.simResets >= 0 ? x.spec.simResets : x.spec.resets;
        if (stat("resets") != std::to_string(resets))
            why += " korrin-sim saw " + stat("resets") + " resets;";
        if (stat("unheard") != "0")
            why += " " + stat("unheard") + " bytes came while it was in reset or before the first;";
        x.expect("sim-reset", "korrin-sim followed the reset line: " + std::to_string(resets) +
                                  " resets, every byte heard",
                 why.empty() ? "" : why.substr(1));
    }
    if (x.spec.syncs >= 0)
        x.expect("syncs", "korrin-sim got " + std::to_string(x.spec.syncs) + " sync bytes",
                 stat("syncs") == std::to_string(x.spec.syncs) ? "" : "it got " + stat("syncs"));
    if (x.spec.resends > 0)
        x.expect("resends", "korrin-sim refused " + std::to_string(x.spec.resends) + " tries, each sent again",
                 stat("refused") == std::to_string(x.spec.resends) ? "" : "it refused " + stat("refused"));
    if (x.spec.update || x.spec.again) {
        x.expect("image", "korrin-sim holds exactly the image",
                 !x.r.simOut.empty() && x.r.simOut == x.r.imagePages
                     ? ""
                     : "it holds " + visible(x.r.simOut) + ", want " + visible(x.r.imagePages));
        x.expect("eot", "korrin-sim saw the end of transmission",
                 x.r.simStatus == 0 ? "" : "korrin-sim ended with status " + std::to_string(x.r.simStatus.value_or(-1)));
    } else if (x.spec.port) {
        x.expect("eot", "korrin-sim saw no end of transmission", stat("eot") == "none" ? "" : "eot " + stat("eot"));
    }
    if (!x.spec.port) {
        // Not a byte, not a reset: every count 0.
        std::string why;
        for (const auto& [key, value] : s)
            if (key != "target" && key != "eot" && value != "0")
                why += " " + key + "=" + value + ";";
        if (s.empty() || stat("eot") != "none")
            why += " eot " + stat("eot") + ";";
        x.expect("sim-silent", "korrin-sim heard nothing: no byte, no reset, no end of transmission",
                 why.empty() ? "" : why.substr(1));
    }
}

// --- stops -----------------------------------------------------------------------------

// korrin-board-stop's line: "signal TERM pid 93 seen US sent US", or "never WHY".
static void readStop(Context& x) {
    const auto section = x.r.report.sections.find("stop");
    if (section == x.r.report.sections.end() || section->second.empty()) {
        x.stopWhy = "no stop in the report";
        return;
    }
    const std::string& line = section->second.front();
    char name[16];
    long long seen = 0, sent = 0;
    int pid = 0;
    if (std::sscanf(line.c_str(), "signal %15s pid %d seen %lld sent %lld", name, &pid, &seen, &sent) != 4) {
        x.stopWhy = line;
        return;
    }
    x.stopName = name;
    x.stopPid = pid;
    x.stopSeen = seen;
    x.stopSent = sent;
}

static void checkStop(Context& x) {
    if (x.spec.stop == Stop::None)
        return;
    const bool kill = x.spec.stop == Stop::Kill;
    const std::string signal = kill ? "KILL" : "TERM";
    const std::string when = x.spec.stop == Stop::Hold ? "while the reset was held" : "in the middle of the frames";
    if (x.stopSent < 0) {
        x.add("stop", "SIG" + signal + " sent to korrin " + when, Verdict::Fail, x.stopWhy);
        return;
    }
    std::string why;
    if (x.stopName != signal)
        why += " SIG" + x.stopName + " sent;";
    if (x.stopPid != x.korrin)
        why += " sent to pid " + std::to_string(x.stopPid) + ", korrin is " + std::to_string(x.korrin) + ";";
    const std::vector<Call>& calls = x.r.strace.calls;
    // When: between the reset's fall and its release, or between frames.
    int before = 0, after = 0;
    for (const Call& c : calls)
        if (c.pid == x.korrin && c.name == "write" && isTty(c) && c.value() == FRAME_BYTES)
            ++(c.entry < x.stopSent ? before : after);
    if (x.spec.stop == Stop::Hold) {
        if (x.changes136.size() < 2)
            why += " the reset was never released;";
        else if (x.stopSent < x.changes136[0].hi || x.stopSent > x.changes136[1].lo)
            why += " the signal did not come while the reset was held;";
    } else {
        if (before == 0 || before >= x.spec.pages)
            why += " sent after " + std::to_string(before) + " frames;";
        // The frame under way may be one that strace showed begun only
        // after the signal; no other.
        if (after > 1)
            why += " " + std::to_string(after) + " frames written after the signal;";
    }
    if (kill) {
        // strace goes with its tracee and may not say so: then korrin's
        // record just ends, with no exit, and the shell saw 128 + 9.
        const auto killed = x.r.strace.killed.find(x.korrin);
        const bool ended = x.r.strace.exits.count(x.korrin) != 0 ||
                           std::any_of(calls.begin(), calls.end(), [&](const Call& c) {
                               return c.pid == x.korrin && c.name == "exit_group";
                           });
        if (killed != x.r.strace.killed.end() ? killed->second != "SIGKILL"
                                              : ended || x.r.report.field("status") != "137")
            why += " korrin was not killed by SIGKILL;";
        x.expect("stop", "SIGKILL sent to korrin " + when + ", korrin killed (korrin-board-stop, in-guest record)",
                 why.empty() ? "" : why.substr(1));
        return;
    }
    // Prompt: korrin's first request of a line after the signal.
    const Us bound = STOP_US + (x.spec.stop == Stop::Transfer ? FRAME_LINE_US : 0);
    const LineAsk* first = nullptr;
    for (const LineAsk& a : x.asks)
        if (a.changes && a.asked >= x.stopSeen) {
            first = &a;
            break;
        }
    std::string doubt;
    if (first == nullptr) {
        why += " korrin changed no line after the signal;";
    } else {
        // Each of korrin's calls in between (the port's close, a step
        // pause) stopped by strace, as in prompt; how quick the board was.
        Us work = 0;
        std::vector<Us> pace;
        for (const Call& c : calls)
            if (c.pid == x.korrin && c.entry > x.stopSent && c.entry < first->asked) {
                work += PROMPT_PER_CALL_US;
                if (!isSleep(c) && c.name.find("poll") == std::string::npos && c.name != "wait4")
                    pace.push_back(c.took);
            }
        std::sort(pace.begin(), pace.end());
        const Us took = first->asked - x.stopSent;
        const Us late = took - x.stoppedWithinBoard(x.stopSent, first->asked);
        x.figure("stop: korrin asked for line " + std::to_string(first->line) + " at " + std::string(1, first->level) +
                 " " + ms(took) + " ms after the signal (" + ms(late) + " ms the board's stops aside, " +
                 ms(work) + " ms allowed for its calls in between)");
        // On a slow board (its calls slower than SLOW_CALL_US) each call
        // may take as many times longer; beyond that it is korrin.
        const Us median = pace.empty() ? 0 : pace[pace.size() / 2];
        const Us slowWork = median > SLOW_CALL_US ? work * median / SLOW_CALL_US : work;
        const std::string what = " line " + std::to_string(first->line) + " changed " + ms(late) + " ms after the signal";
        if (late > bound + slowWork)
            why += what + ";";
        else if (late > bound + work)
            doubt = what + ", but the board was slow then (korrin's calls took " + ms(median) + " ms each)";
    }
    const auto exited = x.r.strace.exits.find(x.korrin);
    if (exited == x.r.strace.exits.end() || exited->second != 255)
        why += " korrin did not exit with 255;";
    const std::string text = "SIGTERM sent to korrin " + when + "; its first line change after it within " + ms(bound) +
                             " ms and " + ms(PROMPT_PER_CALL_US) +
                             " ms for each system call of its own, the board's stops aside (korrin-board-stop, in-guest record)";
    x.doubt = doubt;
    x.settle("stop", text, why);
}

// A transfer that SIGTERM stopped: the frame under way left whole, no end
// of transmission.
static void checkStoppedTransfer(Context& x) {
    if (x.spec.stop != Stop::Transfer)
        return;
    std::string why;
    for (const Call& c : x.r.strace.calls)
        if (c.pid == x.korrin && c.name == "write" && isTty(c) && c.value() == 1 &&
            c.args.find(", \"") != std::string::npos && quoted(c.args, c.args.find(", \"") + 2) == "\x04")
            why += " korrin wrote an end of transmission;";
    if (!x.clocks.wall.known) {
        x.add("stopped-transfer", "no end of transmission, every frame whole", Verdict::Inconclusive, x.clocks.wall.why);
        return;
    }
    if (x.eot)
        why += " an end of transmission left the UART;";
    if (x.frameLeft != 0)
        why += " the last frame lacks " + std::to_string(x.frameLeft) + " bytes in qemu's trace;";
    const auto& s = x.r.simStats;
    const auto stat = [&](const char* key) {
        const auto f = s.find(key);
        return f == s.end() ? std::string("none") : f->second;
    };
    // Both runs' frames reached korrin-sim whole: the first's and the second's.
    const int written = framesWritten(x);
    if (stat("partial") != "0")
        why += " korrin-sim saw " + stat("partial") + " partial frames;";
    if (stat("frames") != std::to_string(written + x.spec.pages))
        why += " korrin-sim got " + stat("frames") + " frames, korrin wrote " + std::to_string(written) + " and " +
               std::to_string(x.spec.pages) + ";";
    x.expect("stopped-transfer",
             "no end of transmission from the stopped run, each of its frames whole on the UART and at korrin-sim "
             "(in-guest record, qemu's trace, korrin-sim)",
             why.empty() ? "" : why.substr(1));
}

// The request flags of the lines as the kernel held them while korrin used
// them, read back in the guest: output, active-low where the wiring
// inverts, open-drain for an open-drain reset, nothing else; both released
// at the end.
static void checkLineInfo(Context& x) {
    if (!x.spec.lineInfo)
        return;
    const auto section = x.r.report.sections.find("lineinfo");
    std::string why;
    if (section == x.r.report.sections.end() || section->second.empty()) {
        x.add("line-flags", "the lines' request flags read back in the guest", Verdict::Fail, "no line info in the report");
        return;
    }
    std::string shown;
    for (const auto& [label, offset, line] : {std::tuple<const char*, int, int>{"8ff00000.gpio", 8, 136},
                                              {"8ff04000.gpio", 2, 226}}) {
        std::string want = "used|";
        if ((line == 136 && x.spec.resetInverted) || (line == 226 && x.spec.flagInverted))
            want += "active-low|";
        want += "output";
        if (line == 136 && x.spec.resetOpenDrain)
            want += "|open-drain";
        std::string output, last;
        for (const std::string& l : section->second) {
            char what[16], lab[64], flags[200], consumer[64];
            int off = -1;
            if (std::sscanf(l.c_str(), "%15s %63s %d flags %199s consumer %63s", what, lab, &off, flags, consumer) != 5 ||
                label != std::string(lab) || off != offset)
                continue;
            last = what;
            if (std::string(consumer) == "korrin" && std::string(flags).find("output") != std::string::npos)
                output = flags;
        }
        shown += " " + std::to_string(line) + ": " + (output.empty() ? "never an output" : output);
        if (output != want)
            why += " line " + std::to_string(line) + " held as " + (output.empty() ? "no output" : output) +
                   ", want " + want + ";";
        if (last != "released")
            why += " line " + std::to_string(line) + " not released at the end (" + (last.empty() ? "nothing" : last) + ");";
    }
    x.figure("request flags read back:" + shown);
    x.expect("line-flags",
             "the lines' request flags as the kernel held them for korrin, read back in the guest: output, active-low "
             "where the wiring inverts, open-drain for an open-drain reset, nothing else; released at the end",
             why.empty() ? "" : why.substr(1));
}

// --- the boot sync: korrin's record on the SD card -----------------------------------

static std::string cardShown(const Card& card) {
    if (!card.present)
        return "not read";
    if (!card.readable)
        return "unreadable";
    std::string out;
    for (const auto& [name, file] : card.files)
        out += (out.empty() ? "" : ", ") + name + " (" + file.mode + ")";
    return out.empty() ? "nothing" : out;
}

// Why the card does not hold a record of state for the target written to
// last, the primary; sha256 of the image (with other: of another image).
static std::string recordWhy(const Card& card, const std::string& state, const std::string& sha256,
                             bool other = false) {
    if (!card.present || !card.readable)
        return "the state directory " + cardShown(card);
    const auto last = card.files.find("last-target");
    const auto record = card.files.find("primary.record");
    if (last == card.files.end() || record == card.files.end())
        return "it holds " + cardShown(card);
    std::string why;
    if (last->second.text != "primary\n")
        why += " last-target says \"" + last->second.text + "\";";
    const std::string& text = record->second.text;
    if (recordLine(text, "target") != "primary")
        why += " the record's target is " + recordLine(text, "target").value_or("missing") + ";";
    if (recordLine(text, "state") != state)
        why += " the record says " + recordLine(text, "state").value_or("no state") + ", want " + state + ";";
    const std::string held = recordLine(text, "sha256").value_or("none");
    if (sha256.empty())
        why += " no digest of the image to compare;";
    else if (!other && held != sha256)
        why += " the record holds " + held + ", the image is " + sha256 + ";";
    else if (other && (held == sha256 || held.size() != 64))
        why += " the record holds " + held + ", want another image's digest;";
    return why.empty() ? "" : why.substr(1);
}

static void checkCard(Context& x) {
    const Recording& r = x.r;
    if (x.spec.held == Held::NoCard)
        return;
    std::string text, why;
    switch (x.spec.held) {
        case Held::Nothing:
            text = "before: a new card, no record";
            if (!r.cardBefore.present || !r.cardBefore.readable || !r.cardBefore.files.empty())
                why = "the state directory held " + cardShown(r.cardBefore);
            break;
        case Held::Started:
            text = "before: the record said the image's write had started, after the power cut";
            why = recordWhy(r.cardBefore, "started", r.imageSha256);
            break;
        case Held::Completed:
            text = "before: a completed record of the image";
            why = recordWhy(r.cardBefore, "completed", r.imageSha256);
            break;
        case Held::Other:
            text = "before: a completed record of another image";
            why = recordWhy(r.cardBefore, "completed", r.imageSha256, true);
            break;
        case Held::NoCard: break;
    }
    x.expect("record-before", text + " (the SD card, read on the host)", why);

    if (x.spec.cardKept) {
        x.expect("record-after", "after: the state directory as it was, byte for byte (the SD card)",
                 r.cardAfter.present && r.cardAfter == r.cardBefore
                     ? ""
                     : "it holds " + cardShown(r.cardAfter) +
                           (r.cardAfter.files.count("primary.record")
                                ? ": " + visible(r.cardAfter.files.at("primary.record").text)
                                : ""));
    } else {
        // A completed record of exactly the image sent, and nothing beside it.
        std::string after = recordWhy(r.cardAfter, "completed", r.imageSha256);
        if (after.empty()) {
            const std::string& record = r.cardAfter.files.at("primary.record").text;
            char want[160];
            std::snprintf(want, sizeof want, "frames: %d\nlow: 0x08000000\nhigh: 0x%08X\nfile: %s\n", x.spec.pages,
                          0x08000000u + static_cast<unsigned>(x.spec.pages) * 1024u - 1u, x.spec.imageFile.c_str());
            if (record.find(want) == std::string::npos)
                after += " the record does not say \"" + visible(want) + "\": " + visible(record) + ";";
            if (!recordLine(record, "time") || !recordLine(record, "korrin"))
                after += " no time or no version in the record;";
            for (const auto& [name, file] : r.cardAfter.files) {
                if (name != "primary.record" && name != "last-target")
                    after += " " + name + " beside the record;";
                if (file.mode != "100644")
                    after += " " + name + " has mode " + file.mode + ";";
            }
        }
        x.expect("record-after", "after: a completed record of the image, its digest, frames, addresses and file (the SD card)",
                 after.size() > 1 && after[0] == ' ' ? after.substr(1) : after);
    }

    if (x.spec.cutFrames > 0) {
        const auto stat = [&](const char* key) {
            const auto f = r.cutStats.find(key);
            return f == r.cutStats.end() ? std::string("none") : f->second;
        };
        std::string cut;
        if (!r.cut)
            cut += " the power was not cut: the boot before ended by itself;";
        if (stat("accepted") != std::to_string(x.spec.cutFrames) || stat("hangup") != "1")
            cut += " korrin-sim held " + stat("accepted") + " frames at the cut;";
        if (stat("eot") != "none")
            cut += " korrin-sim saw an end of transmission (" + stat("eot") + ");";
        x.expect("cut", "the boot before lost its power with " + std::to_string(x.spec.cutFrames) + " of " +
                            std::to_string(x.spec.pages) + " frames held, no end of transmission (korrin-sim)",
                 cut.empty() ? "" : cut.substr(1));
    }
}

static void checkEnd(Context& x) {
    // The levels korrin left: sysfs as the guest read it after korrin, or
    // the host witness's last sample after the board shut down.
    const bool sysfs = x.spec.board != "nosysfs";
    const char flag = sysfs ? x.r.report.field("flag").value_or("?")[0] : hostLevelAtEnd(x.r, 226);
    const char reset = sysfs ? x.r.report.field("reset").value_or("?")[0] : hostLevelAtEnd(x.r, 136);
    const std::string want = std::string(1, x.spec.flagEnd) + "/" + std::string(1, x.spec.resetEnd);
    const std::string got = std::string(1, flag) + "/" + std::string(1, reset);
    x.expect("levels-end", "flag 226 and reset 136 " + want + " after korrin exited" +
                               (sysfs ? " (sysfs)" : " (host witness)"),
             got == want ? "" : "they are " + got);
    x.expect("marker", std::string("/root/N32 ") + (x.spec.n32 ? "exists" : "does not exist"),
             x.r.report.field("marker") == (x.spec.n32 ? "yes" : "no") ? ""
                                                                       : "marker " + x.r.report.field("marker").value_or("none"));
    if (!x.spec.cdev) {
        // The sysfs build drives the lines only through the shell.
        return;
    }
    std::string why;
    for (const Call& c : x.r.strace.calls)
        if (c.name == "execve" && c.pid != x.korrin && c.args.find("touch ") == std::string::npos) {
            why = "korrin ran " + visible(c.args, 60);
            break;
        }
    x.expect("no-shell", "korrin ran no shell command (in-guest record)", why);
}

static void checkSilentTime(Context& x) {
    if (!x.spec.reads)
        return;
    // Its end: strace's "+++ exited" line, or its exit_group.
    Us end = -1;
    if (const auto exit = x.r.strace.exitAt.find(x.korrin); exit != x.r.strace.exitAt.end())
        end = exit->second;
    Us start = -1;
    for (const Call& c : x.r.strace.calls) {
        if (c.pid != x.korrin)
            continue;
        if (start < 0)
            start = c.entry;
        if (c.name == "exit_group" && end < 0)
            end = c.entry;
    }
    const std::string text = "korrin gave up after " + ms(SILENT_MIN_US) + "-" + ms(SILENT_MAX_US) +
                             " ms (in-guest record)";
    if (end < 0 || start < 0) {
        x.add("silent-time", text, Verdict::Fail, "no start or end of korrin in its strace");
        return;
    }
    const Us took = end - start;
    x.figure("korrin gave up after " + ms(took) + " ms");
    std::string why;
    if (took < SILENT_MIN_US)
        why = ms(took) + " ms";
    else if (took > SILENT_MAX_US && took - x.stoppedWithinBoard(start, end) > SILENT_MAX_US)
        why = ms(took) + " ms";
    else if (took > SILENT_MAX_US)
        x.doubt = " " + ms(took) + " ms, the board stopped " + ms(x.stoppedWithinBoard(start, end)) + " ms of it;";
    x.settle("silent-time", text, why);
}

// The level at the microcontroller of a line whose SoC pin shows pin, as the
// case's wiring has it: an inverting buffer between them, or an open-drain
// reset let go, which the microcontroller's pull-up holds high.
static char atMcu(const CaseSpec& spec, int line, char pin) {
    if (line == 136 && spec.resetOpenDrain && pin == 'z')
        return '1';
    if ((line == 136 && spec.resetInverted) || (line == 226 && spec.flagInverted))
        return pin == '0' ? '1' : pin == '1' ? '0' : pin;
    return pin;
}

static bool wired(const CaseSpec& spec) {
    return spec.resetInverted || spec.flagInverted || spec.resetOpenDrain;
}

// The recording with the lines' levels at the microcontroller: the host
// witness's changes (those that change nothing there dropped) and the
// levels the board's sysfs showed at the end.
static Recording atMicrocontroller(const CaseSpec& spec, const Recording& raw) {
    Recording r = raw;
    if (!wired(spec))
        return r;
    std::map<int, char> level;
    r.host.changes.clear();
    for (LineChange c : raw.host.changes) {
        c.level = atMcu(spec, c.line, c.level);
        if (level.count(c.line) && level[c.line] == c.level)
            continue;
        level[c.line] = c.level;
        r.host.changes.push_back(c);
    }
    for (const auto& [key, line] : {std::pair<const char*, int>{"reset", 136}, {"flag", 226}})
        if (const auto f = r.report.fields.find(key); f != r.report.fields.end() && f->second.size() == 1)
            f->second = std::string(1, atMcu(spec, line, f->second[0]));
    return r;
}

// The lines' pins as the host witness saw them during korrin's run, against
// what the wiring makes of the levels the microcontroller must see.
static void checkWiring(Context& x, const Recording& raw) {
    if (!wired(x.spec) || !x.runSeen)
        return;
    auto pinOf = [&](int line, char mcu) {
        if (line == 136 && x.spec.resetOpenDrain && mcu == '1')
            return 'z';
        if ((line == 136 && x.spec.resetInverted) || (line == 226 && x.spec.flagInverted))
            return mcu == '0' ? '1' : mcu == '1' ? '0' : mcu;
        return mcu;
    };
    std::string wantReset, wantFlag, gotReset, gotFlag;
    for (int i = 0; i < x.spec.resets; ++i) {
        wantReset.push_back(pinOf(136, '0'));
        wantReset.push_back(pinOf(136, '1'));
    }
    if (x.spec.flag == FlagMode::RaiseLower || x.spec.flag == FlagMode::Raised)
        wantFlag.push_back(pinOf(226, '1'));
    if (x.spec.flag == FlagMode::RaiseLower)
        wantFlag.push_back(pinOf(226, '0'));
    for (const LineChange& c : raw.host.changes) {
        if (c.before < x.runFrom.lo || c.seen > x.runTo.hi)
            continue;
        if (c.line == 136)
            gotReset.push_back(c.level);
        if (c.line == 226)
            gotFlag.push_back(c.level);
    }
    std::string why;
    if (gotReset != wantReset)
        why += " reset 136's pin went " + (gotReset.empty() ? "nowhere" : gotReset) + ";";
    if (gotFlag != wantFlag)
        why += " flag 226's pin went " + (gotFlag.empty() ? "nowhere" : gotFlag) + ";";
    x.expect("wiring", "the pins as the wiring wants them (z: an input): reset 136 " + wantReset + ", flag 226 " +
                           wantFlag + " (host witness)",
             why.empty() ? "" : why.substr(1));
}

Judgement judge(const CaseSpec& spec, const Recording& raw) {
    const Recording r = atMicrocontroller(spec, raw);
    Context x(spec, r);
    x.clocks = setClocks(r.host, {});
    readWitness(x);
    x.korrin = korrinPid(r.strace);
    // korrin asks for the pins' levels; the checks judge the microcontroller's.
    x.asks = lineAsks(r, r.strace, x.runSeen ? levelBefore(raw.host.changes, 136, x.runFrom.lo) : 'z',
                      x.runSeen ? levelBefore(raw.host.changes, 226, x.runFrom.lo) : 'z');
    std::map<int, char> level{{136, x.before136}, {226, x.before226}};
    for (LineAsk& a : x.asks) {
        a.level = atMcu(spec, a.line, a.level);
        a.changes = level[a.line] != a.level;
        level[a.line] = a.level;
    }
    for (const LineAsk& a : x.asks) {
        if (a.changes && a.line == 136)
            x.changes136.push_back(a);
        if (a.changes && a.line == 226)
            x.changes226.push_back(a);
    }
    x.clocks = setClocks(r.host, sightingsOf(r, x.asks, x.seen136, x.seen226, x.clocks.wall));
    x.stops = r.beat.stops;
    readTrace(x);
    readStop(x);

    checkRan(x);
    if (!r.report.done)
        return x.j;  // nothing else to judge
    if (!x.clocks.board.known || !x.clocks.wall.known)
        x.add("clocks", "the board's clock and qemu's trace set beside the host witness's", Verdict::Inconclusive,
              !x.clocks.board.known ? x.clocks.board.why : x.clocks.wall.why);
    else
        x.pass("clocks", "the board's clock and qemu's trace set beside the host witness's (" + x.clocks.board.why + ")");
    checkOutcome(x);
    checkLinesAsked(x);
    checkPausesAsked(x);
    if (spec.port) {
        checkTerminalAsked(x);
        if (spec.reads)
            checkReadsAsked(x);
        if (spec.pages > 0)
            checkTransferAsked(x);
    }
    checkWitness(x);
    checkUart(x);
    checkSyncs(x);
    checkTransfer(x);
    checkSilentTime(x);
    checkSimulator(x);
    checkEnd(x);
    checkCard(x);
    checkStop(x);
    checkStoppedTransfer(x);
    checkWiring(x, raw);
    checkLineInfo(x);

    // The evidence the case had, for its time line.
    Us longestStop = 0;
    for (const auto& [due, woke] : r.beat.stops)
        longestStop = std::max(longestStop, woke - due);
    Us longestGap = 0;
    for (const auto& [b, s] : r.host.gaps)
        longestGap = std::max(longestGap, s - b);
    x.figure("boot and run " + (r.manifest.count("seconds") ? r.manifest.at("seconds") : std::string("?")) +
             " s; host witness " + (r.host.fifo ? "real-time" : "without real-time priority") +
             ", longest gap " + ms(longestGap) + " ms; board stopped " + std::to_string(r.beat.stops.size()) +
             " times, longest " + ms(longestStop) + " ms; load " +
             (r.manifest.count("load-start") ? r.manifest.at("load-start") : std::string("?")));
    return x.j;
}

}  // namespace board
