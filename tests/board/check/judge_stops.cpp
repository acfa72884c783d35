// The checks of a stop korrin-board-stop sent: the signal, korrin's answer
// to it, and a transfer it cut short.
#include <algorithm>
#include <cstdio>

#include "judge_internal.h"

namespace board {

// --- stops -----------------------------------------------------------------------------

// korrin-board-stop's line: "signal TERM pid 93 seen US sent US", or "never WHY".
void readStop(Context& x) {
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

// SIGTERM once the end of transmission was written: it must have come
// before korrin read the answer (else the case showed nothing), and the
// answer, an acknowledgement, makes the run a success. why holds what the
// signal's line showed wrong already.
static void checkStopAtTheEnd(Context& x, std::string why) {
    const Call* eot = nullptr;
    const Call* answer = nullptr;
    for (const Call& c : x.r.strace.calls) {
        const size_t bytes = c.args.find(", \"");
        if (c.pid != x.korrin || !isTty(c) || c.value() != 1 || bytes == std::string::npos)
            continue;
        const std::string byte = quoted(c.args, bytes + 2);
        if (c.name == "write" && byte == "\x04")
            eot = &c;
        else if (c.name == "read" && eot != nullptr && answer == nullptr && byte == "\x06")
            answer = &c;
    }
    if (eot == nullptr)
        why += " korrin wrote no end of transmission;";
    else if (x.stopSent < eot->entry)
        why += " the signal came before korrin wrote the end of transmission;";
    if (answer == nullptr)
        why += " korrin read no acknowledgement of the end of transmission;";
    else if (x.stopSent > answer->entry)
        why += " the signal came " + ms(x.stopSent - answer->entry) + " ms after korrin read the answer;";
    const auto exited = x.r.strace.exits.find(x.korrin);
    if (exited == x.r.strace.exits.end() || exited->second != 0)
        why += " korrin did not exit with 0;";
    if (eot != nullptr && answer != nullptr)
        x.figure("stop: the signal " + ms(x.stopSent - eot->entry) +
                 " ms after korrin wrote the end of transmission, " + ms(answer->entry - x.stopSent) +
                 " ms before it read the answer");
    x.expect("stop",
             "SIGTERM sent to korrin once it had written the end of transmission, before it read the "
             "answer; korrin exited 0 (korrin-board-stop, in-guest record)",
             why.empty() ? "" : why.substr(1));
}

void checkStop(Context& x) {
    if (x.spec.stop == Stop::None)
        return;
    const bool kill = x.spec.stop == Stop::Kill;
    const std::string signal = kill ? "KILL" : "TERM";
    const std::string when = x.spec.stop == Stop::Hold  ? "while the reset was held"
                             : x.spec.stop == Stop::Eot ? "once the end of transmission was written"
                                                        : "in the middle of the frames";
    if (x.stopSent < 0) {
        x.add("stop", "SIG" + signal + " sent to korrin " + when, Verdict::Fail, x.stopWhy);
        return;
    }
    std::string why;
    if (x.stopName != signal)
        why += " SIG" + x.stopName + " sent;";
    if (x.stopPid != x.korrin)
        why += " sent to pid " + std::to_string(x.stopPid) + ", korrin is " + std::to_string(x.korrin) + ";";
    if (x.spec.stop == Stop::Eot) {
        checkStopAtTheEnd(x, why);
        return;
    }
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
        const std::string guest = late > bound + work ? x.notKorrinsDelay(x.stopSent, first->asked, late - bound - work)
                                                      : std::string();
        if (late > bound + slowWork && guest.empty())
            why += what + ";";
        else if (late > bound + slowWork)
            doubt = what + ", but " + guest;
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
void checkStoppedTransfer(Context& x) {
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

}  // namespace board
