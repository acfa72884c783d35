// The judgement's own parts, shared by its files and included by no other:
// the evidence read once (judge_context.cpp), the context every check works
// in, and the checks, each family in its file, that judge() (judge.cpp)
// runs in order. A helper that one file needs alone stays static there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bounds.h"
#include "judge.h"

namespace board {

// --- text and the evidence, read (judge_context.cpp) -----------------------------

std::string ms(Us us);
std::string span(Us shortest, Us longest);
std::string visible(const std::string& bytes, size_t limit = 200);

std::string quoted(const std::string& args, size_t from);
std::string fdPath(const Call& call);
std::string member(const std::string& text, const std::string& key);
std::set<std::string> flagsOf(const std::string& text);
Us sleepAsked(const Call& call);
bool isSleep(const Call& c);
bool isTty(const Call& c);
int korrinPid(const Strace& strace);

// --- the judgement ---------------------------------------------------------------------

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
    // How long some task in the guest waited for the board's CPU within
    // [lo, hi] of the board's clock while the board ran (its clock record's
    // busy stretches, each spread evenly over its time): the guest's other
    // work that held korrin or strace back. 0 when the record tells none.
    Us busyWithinBoard(Us lo, Us hi) const {
        double total = 0;
        for (const Beat::Busy& b : r.beat.busy) {
            const Us overlap = std::min(b.to, hi) - std::max(b.from, lo);
            if (overlap > 0 && b.to > b.from)
                total += static_cast<double>(b.waited) * static_cast<double>(overlap) /
                         static_cast<double>(b.to - b.from);
        }
        return std::min(static_cast<Us>(total), hi - lo);
    }
    // Why a delay of korrin's within [lo, hi] (the board's stops aside),
    // over its bound by over, may not be korrin's own: the guest's other
    // tasks took the board's CPU meanwhile, and korrin's steps from one
    // call to the next (steps of them in the delay) were as slow then,
    // together as long as the overrun; or the clock record cannot tell
    // whether other tasks held korrin back. Empty when the delay is
    // korrin's.
    std::string notKorrinsDelay(Us lo, Us hi, Us over, int steps = 0) const {
        if (r.beat.pressure == Beat::Pressure::Unreadable)
            return "the board's clock record cannot tell whether other tasks in the guest held korrin back";
        const Us busy = busyWithinBoard(lo, hi);
        const Us pace = steps > 0 ? stepPace(lo, hi) : -1;
        if (busy + steps * std::max<Us>(pace, 0) < over || (busy == 0 && pace <= 0))
            return {};
        std::string why;
        if (busy > 0)
            why = "other tasks in the guest took its CPU meanwhile (some task waited " + ms(busy) + " ms for it)";
        if (pace > 0)
            why += std::string(why.empty() ? "" : ", and ") + "korrin's steps around it took " + ms(pace) +
                   " ms each from one call to the next (strace's stops on the board then), " +
                   std::to_string(steps) + " of them here";
        return why;
    }
    // How long korrin took, the board's stops aside, from one of its calls'
    // return to its next call around [from, to] of the board's clock (the
    // median of up to four steps before from and four after to, none
    // within): strace stopping it at each call, and how fast the board and
    // strace were then; -1 with fewer than three such steps. A delay of
    // korrin's within [from, to] no longer than as many of these steps is
    // the pace of the moment, not korrin's own.
    Us stepPace(Us from, Us to) const {
        std::vector<const Call*> own;
        for (const Call& c : r.strace.calls)
            if (c.pid == korrin && c.finished)
                own.push_back(&c);
        std::vector<Us> before, after;
        for (size_t i = 0; i + 1 < own.size(); ++i) {
            const Us end = own[i]->entry + own[i]->took;
            const Us next = own[i + 1]->entry;
            if (next < end)
                continue;
            const Us step = next - end - stoppedWithinBoard(end, next);
            if (next <= from)
                before.push_back(step);
            else if (end >= to && after.size() < 4)
                after.push_back(step);
        }
        std::vector<Us> steps(before.size() > 4 ? before.end() - 4 : before.begin(), before.end());
        steps.insert(steps.end(), after.begin(), after.end());
        if (steps.size() < 3)
            return -1;
        std::sort(steps.begin(), steps.end());
        return steps[steps.size() / 2];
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

// The evidence as the checks read it (judge_context.cpp).
char levelBefore(const std::vector<LineChange>& changes, int line, Us at);
void readWitness(Context& x);
void readTrace(Context& x);
std::vector<Sighting> sightingsOf(const Recording& r, const std::vector<LineAsk>& asks,
                                  const std::vector<LineChange>& seen136,
                                  const std::vector<LineChange>& seen226, const Offset& wall);
int framesWritten(const Context& x);

// --- the checks, by family; judge() runs them in its order ------------------------

// judge_output.cpp
void checkRan(Context& x);
void checkOutcome(Context& x);
void checkSilentTime(Context& x);
void checkEnd(Context& x);

// judge_lines.cpp
void checkLinesAsked(Context& x);
void checkPausesAsked(Context& x);
void checkWitness(Context& x);
char atMcu(const CaseSpec& spec, int line, char pin);
Recording atMicrocontroller(const CaseSpec& spec, const Recording& raw);
void checkWiring(Context& x, const Recording& raw);
void checkLineInfo(Context& x);

// judge_transfer.cpp
void checkTerminalAsked(Context& x);
void checkReadsAsked(Context& x);
void checkTransferAsked(Context& x);
void checkUart(Context& x);
void checkSyncs(Context& x);
void checkTransfer(Context& x);
void checkSimulator(Context& x);

// judge_card.cpp
void checkCard(Context& x);

// judge_stops.cpp
void readStop(Context& x);
void checkStop(Context& x);
void checkStoppedTransfer(Context& x);

}  // namespace board
