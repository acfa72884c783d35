// The checks of korrin's lines: the levels and pauses it asked for, what
// the host witness saw of them, the wiring between the pins and the
// microcontroller, and the request flags the kernel held for it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "judge_internal.h"

namespace board {

// The levels korrin asked for on each line, exactly (the in-guest record).
void checkLinesAsked(Context& x) {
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

void checkPausesAsked(Context& x) {
    const auto bound = [](Us want) { return ms(want) + "-" + ms(want + STEPS_IN_PAUSE_MAX_US) + " ms"; };
    std::vector<std::string> prompt;  // korrin's delays after its pauses, shown
    std::string promptWhy;
    std::string promptDoubt;
    auto promptly = [&](const Pause& p, Us asked, const std::string& what, Us work = 0) {
        if (p.sleeps == 0 || work < 0)
            return;
        // each of korrin's system calls in between is stopped by strace
        std::vector<Us> took;
        int steps = 1;  // from the pause's return to the next call, and on from each call
        for (const Call& c : x.r.strace.calls) {
            if (c.pid != x.korrin)
                continue;
            if (c.entry > p.lastEnd && c.entry < asked) {
                work += PROMPT_PER_CALL_US;
                ++steps;
            }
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
        else if (const std::string guest = x.notKorrinsDelay(p.lastEnd, asked, late - PROMPT_US - work, steps);
                 !guest.empty())
            // korrin was ready, the guest's CPU was not (a board that
            // still boots, the kernel's own threads), or every step of
            // korrin's was as slow then (strace and the board)
            promptDoubt += " " + what + " " + ms(late) + " ms after the pause ended, but " + guest + ";";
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

// What the host witness saw, against what korrin asked.
void checkWitness(Context& x) {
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

// The level at the microcontroller of a line whose SoC pin shows pin, as the
// case's wiring has it: an inverting buffer between them, or an open-drain
// reset let go, which the microcontroller's pull-up holds high.
char atMcu(const CaseSpec& spec, int line, char pin) {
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
Recording atMicrocontroller(const CaseSpec& spec, const Recording& raw) {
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
void checkWiring(Context& x, const Recording& raw) {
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

// The request flags of the lines as the kernel held them while korrin used
// them, read back in the guest: output, active-low where the wiring
// inverts, open-drain for an open-drain reset, nothing else; both released
// at the end.
void checkLineInfo(Context& x) {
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

}  // namespace board
