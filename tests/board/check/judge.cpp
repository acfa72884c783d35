/*
 * Turns one recording into a list of verdicts and prints it. judge() fills a Context in stages,
 * then runs the checks over it, and their results collect in x.j in the order of the calls. The
 * stages depend on each other: the wall clock and the witness's view of the run come first, then
 * the levels korrin asked for, then the board's clock, which is found by matching those two, and
 * then the trace.
 */
#include "judge.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "judge_internal.h"

namespace board {

int Judgement::count(Verdict v) const {
    return static_cast<int>(
        std::count_if(results.begin(), results.end(), [v](const Result& r) { return r.verdict == v; }));
}

// Gives the first result with this id, or null. The pointer is into results, so adding a result
// may invalidate it.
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
        // A pass drops its why even if one was set.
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

Judgement judge(const CaseSpec& spec, const Recording& raw) {
    const Recording r = atMicrocontroller(spec, raw);
    Context x(spec, r);
    // Sets the wall clock only: the sightings that bound the board's clock need the asks and the
    // witness's changes, read below.
    x.clocks = setClocks(r.host, {});
    readWitness(x);
    x.korrin = korrinPid(r.strace);
    // korrin asks for the pins' levels; the checks judge the microcontroller's.
    x.asks = lineAsks(r, r.strace, x.runSeen ? levelBefore(raw.host.changes, 136, x.runFrom.lo) : 'z',
                      x.runSeen ? levelBefore(raw.host.changes, 226, x.runFrom.lo) : 'z');
    std::map<int, char> level{{136, x.before136}, {226, x.before226}};
    for (LineAsk& a : x.asks) {
        a.level = atMcu(spec, a.line, a.level);
        // lineAsks() set this flag from pin levels, so it is worked out again: two asks in a row
        // that atMcu() gives the same level are no change. sightingsOf() pairs flagged asks with
        // the witness's changes one to one, so a stale flag would lose a line's sightings.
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
    // The result of checkRan() then stands alone, without even the time figure.
    if (!r.report.done)
        return x.j;  // nothing else to judge
    // An unknown clock does not end the judgement; the checks below still run. The board's reason
    // is given first if both are unknown.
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
