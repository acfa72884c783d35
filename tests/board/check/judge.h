// The checks of one recorded case: what korrin asked of the board's kernel
// (its strace, exact), what the board delivered (the host witness and qemu's
// trace, bounded below exactly and above loosely), and what it left (the
// report, korrin-sim). Each check passes, fails, or is inconclusive when the
// evidence cannot decide (a witness that did not watch closely enough, clocks
// that cannot be set side by side, a bound overrun while the board stopped).
#pragma once

#include <string>
#include <vector>

#include "cases.h"
#include "clocks.h"
#include "record.h"

namespace board {

enum class Verdict { Pass, Fail, Skip, Inconclusive };

struct Result {
    std::string id;    // a short name that stays: "hold-asked"
    std::string text;  // what it shows, with its bound
    Verdict verdict = Verdict::Pass;
    std::string why;   // the evidence, for a verdict other than Pass
};

struct Judgement {
    std::vector<Result> results;
    std::vector<std::string> figures;  // measured times, for the "time" lines
    int count(Verdict v) const;
    const Result* find(const std::string& id) const;
};

Judgement judge(const CaseSpec& spec, const Recording& recording);

// A level korrin asked the kernel for, on the board's clock: the change
// happened within [lo, hi] (the system call that made it); korrin asked at
// asked (its ioctl, or the start of the shell that wrote the file).
struct LineAsk {
    int line = 0;     // 136 or 226, whatever the kernel numbers them
    char level = 'z';  // '0', '1' or 'z'
    bool changes = false;  // the level differs from the one before
    Us lo = 0, hi = 0, asked = 0;
    Us returned = 0;  // when korrin had control again (its ioctl, or its wait for the shell, returned)
    std::string how;
};

// The levels korrin asked for, in order, given the levels the lines had
// before it ran.
std::vector<LineAsk> lineAsks(const Recording& recording, const Strace& strace, char reset0,
                              char flag0);

// The clocks of a recording, as the judgement sets them.
Clocks clocksOf(const Recording& recording);

// The text of a judgement, one line a result and figure, as make board-test
// prints it, and the closing "# counts PASSED FAILED SKIPPED INCONCLUSIVE".
std::string reportText(const std::string& name, const Judgement& judgement);

}  // namespace board
