// The board checker against recorded cases of the emulated board (trimmed
// recordings of real runs, tests/board/recordings/), and against faults
// planted into those recordings: each must trip the check it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include "cases.h"
#include "clocks.h"
#include "judge.h"
#include "record.h"

#ifndef KORRIN_BOARD_RECORDINGS
#error "KORRIN_BOARD_RECORDINGS names the recordings' directory"
#endif

namespace board {
namespace {

constexpr Us MS_ = 1000;

Recording recording(const std::string& name) {
    return load(std::string(KORRIN_BOARD_RECORDINGS) + "/" + name);
}

std::string failures(const Judgement& j) {
    std::string out;
    for (const Result& r : j.results)
        if (r.verdict != Verdict::Pass)
            out += r.id + ": " + r.why + "\n";
    return out;
}

// --- every recorded case passes as it was recorded --------------------------------

class Recorded : public ::testing::TestWithParam<std::string> {};

TEST_P(Recorded, Passes) {
    const CaseSpec* spec = findCase(GetParam());
    ASSERT_NE(spec, nullptr);
    const Recording r = recording(GetParam());
    ASSERT_TRUE(r.report.present) << "no recording of " << GetParam();
    const Judgement j = judge(*spec, r);
    EXPECT_EQ(j.count(Verdict::Fail) + j.count(Verdict::Inconclusive), 0) << failures(j);
    // The checks that make the case: its outcome and the in-guest record.
    for (const char* id : {"ran", "clocks", "status", "output", "stderr", "lines-asked"})
        EXPECT_NE(j.find(id), nullptr) << id;
}

std::vector<std::string> caseNames() {
    std::vector<std::string> names;
    for (const CaseSpec& c : cases())
        names.push_back(c.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Board, Recorded, ::testing::ValuesIn(caseNames()),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// --- planting faults ---------------------------------------------------------------

// The host's moment of the board's moment t, as the clocks set it.
Us hostOf(const Clocks& clocks, Us t) {
    const auto at = clocks.offsetAt(t);
    return t - (at->first + at->second) / 2;
}

// Everything from the board's moment from on (and the same moment on the
// host's clocks) happens delta later: the board, its witness, the trace.
void warp(Recording& r, Us from, Us delta) {
    const Clocks clocks = clocksOf(r);
    ASSERT_TRUE(clocks.board.known) << clocks.board.why;
    const Us hostFrom = hostOf(clocks, from);
    const Us wallFrom = hostFrom + (clocks.wall.lo + clocks.wall.hi) / 2;
    for (Strace* s : {&r.strace, &r.strace2}) {
        for (Call& c : s->calls) {
            if (c.entry >= from)
                c.entry += delta;
            else if (c.entry + c.took >= from)
                c.took += delta;  // the call was under way
        }
        for (auto& [pid, at] : s->exitAt)
            if (at >= from)
                at += delta;
    }
    for (auto& [due, woke] : r.beat.stops)
        if (due >= from) {
            due += delta;
            woke += delta;
        }
    for (LineChange& c : r.host.changes)
        if (c.before >= hostFrom) {
            c.before += delta;
            c.seen += delta;
        }
    for (auto& [b, s] : r.host.gaps)
        if (b >= hostFrom) {
            b += delta;
            s += delta;
        }
    for (auto& [wall, mono] : r.host.anchors)
        if (mono >= hostFrom) {
            wall += delta;
            mono += delta;
        }
    for (UartWrite& w : r.uart)
        if (w.wall >= wallFrom)
            w.wall += delta;
}

// The level korrin asked for on line, the n-th change (from 0).
LineAsk change(const Recording& r, int line, int n) {
    int seen = 0;
    char reset0 = 'z', flag0 = 'z';
    for (const LineChange& c : r.host.changes) {
        if (c.line == 255 && c.level == '1')
            break;
        if (c.line == 136)
            reset0 = c.level;
        if (c.line == 226)
            flag0 = c.level;
    }
    for (const LineAsk& a : lineAsks(r, r.strace, reset0, flag0))
        if (a.line == line && a.changes && seen++ == n)
            return a;
    ADD_FAILURE() << "no change " << n << " of line " << line;
    return {};
}

// korrin's sleep that asked for text ("tv_sec=0, tv_nsec=200000000"), the
// first after from.
Call* sleepAsking(Recording& r, const std::string& text, Us from = 0) {
    for (Call& c : r.strace.calls)
        if (c.name.find("nanosleep") != std::string::npos && c.entry >= from &&
            c.args.find(text) != std::string::npos)
            return &c;
    ADD_FAILURE() << "no sleep asking " << text;
    return nullptr;
}

// A pause korrin asked for made longer (or shorter) by delta, and kept so.
void stretchSleep(Recording& r, const std::string& asked, const std::string& now, Us delta, Us from = 0) {
    Call* sleep = sleepAsking(r, asked, from);
    if (sleep == nullptr)
        return;
    sleep->args.replace(sleep->args.find(asked), asked.size(), now);
    const Us end = sleep->entry + sleep->took;
    sleep->took += delta;
    warp(r, end, delta);
    sleep->took -= delta;  // warp stretched it once more: the call was under way
}

// The n-th write of korrin's to the port.
Call* ttyWrite(Recording& r, int n) {
    int seen = 0;
    for (Call& c : r.strace.calls)
        if (c.name == "write" && c.args.rfind("3</dev/ttyAMA1>", 0) == 0 && seen++ == n)
            return &c;
    ADD_FAILURE() << "no write " << n << " to the port";
    return nullptr;
}

// The text of file on the card with from replaced by to, once.
void replaceIn(Card& card, const std::string& file, const std::string& from, const std::string& to) {
    ASSERT_TRUE(card.files.count(file)) << "no " << file << " on the card";
    std::string& text = card.files[file].text;
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "no \"" << from << "\" in " << file;
    text.replace(at, from.size(), to);
}

// The first sync byte written 50 ms before the reset's release, in korrin's
// record and in the trace.
void syncBeforeRelease(Recording& r) {
    const LineAsk release = change(r, 136, 1);
    Call* sync = ttyWrite(r, 0);
    ASSERT_NE(sync, nullptr);
    const Us was = sync->entry;
    sync->entry = release.lo - 50 * MS_;
    const Clocks clocks = clocksOf(r);
    const Us shift = sync->entry - was;
    // the trace's sync byte with it
    const Us wall = hostOf(clocks, was) + (clocks.wall.lo + clocks.wall.hi) / 2;
    for (UartWrite& w : r.uart)
        if (w.reg == 0 && w.value == 0x43 && w.wall >= wall - 5 * MS_) {
            w.wall += shift;
            break;
        }
    std::stable_sort(r.uart.begin(), r.uart.end(),
                     [](const UartWrite& a, const UartWrite& b) { return a.wall < b.wall; });
    std::stable_sort(r.strace.calls.begin(), r.strace.calls.end(),
                     [](const Call& a, const Call& b) { return a.entry < b.entry; });
}

// The host witness took no sample from before to seen (host clock): what
// changed meanwhile it saw only at seen.
void witnessGap(Recording& r, Us before, Us seen) {
    for (LineChange& c : r.host.changes)
        if (c.seen > before && c.before < seen) {
            c.before = std::min(c.before, before);
            c.seen = std::max(c.seen, seen);
        }
    r.host.gaps.emplace_back(before, seen);
}

// Each frame 10 % slower than the line allows: korrin waits 10 ms after
// each answer.
void slowTransfer(Recording& r) {
    std::vector<Us> answers;
    for (const Call& c : r.strace.calls)
        if (c.name == "read" && c.args.find("\"\\6\"") != std::string::npos)
            answers.push_back(c.entry + c.took);
    for (auto at = answers.rbegin(); at != answers.rend(); ++at)
        warp(r, *at + 1, 10 * MS_);
}

// A loaded host: qemu's virtual CPU waited for a host CPU half the time
// from the share from to the share to of the transfer (the reset's release
// to the flag's fall), and so each turnaround there took twice as long;
// sampled every 50 ms over the whole case, as the recorder does.
void starve(Recording& r, double from, double to) {
    const auto fraction = [&](double share) {
        const Us start = change(r, 136, 1).hi, end = change(r, 226, 1).lo;
        return start + static_cast<Us>(share * static_cast<double>(end - start));
    };
    const Us lo = fraction(from), hi = fraction(to);
    std::vector<std::pair<Us, Us>> turns;  // (answer, next frame), board clock
    for (size_t i = 0; i < r.strace.calls.size(); ++i) {
        const Call& c = r.strace.calls[i];
        if (c.name != "read" || c.args.find("\"\\6\"") == std::string::npos || c.entry < lo || c.entry >= hi)
            continue;
        for (size_t k = i + 1; k < r.strace.calls.size(); ++k)
            if (r.strace.calls[k].name == "write" && r.strace.calls[k].value() == 1030) {
                turns.emplace_back(c.entry + c.took, r.strace.calls[k].entry);
                break;
            }
    }
    for (auto t = turns.rbegin(); t != turns.rend(); ++t)
        warp(r, t->first + 1, t->second - t->first);
    const Clocks clocks = clocksOf(r);
    ASSERT_TRUE(clocks.wall.known);
    const Us hostLo = hostOf(clocks, fraction(from)), hostHi = hostOf(clocks, fraction(to));
    const Us wall = (clocks.wall.lo + clocks.wall.hi) / 2;
    r.sched.clear();
    int64_t waited = 0;  // ns
    for (Us t = r.host.anchors.front().second; t <= r.host.anchors.back().second; t += 50 * MS_) {
        r.sched.emplace_back(t + wall, waited);
        if (t >= hostLo && t < hostHi)
            waited += 25 * MS_ * 1000;
    }
}

// The board's clock record says some task in the guest waited waited µs
// for its CPU from from to to (board clock): the guest's other work.
void guestBusy(Recording& r, Us from, Us to, Us waited) {
    r.beat.pressure = Beat::Pressure::Read;
    r.beat.busy.push_back({from, to, waited});
}

// The reset released 50 ms after korrin's hold ended; meanwhile tasks in the
// guest waited busy µs for its CPU (from 5 ms before korrin's request for
// the release, as it was, to the request).
void releaseLateGuestBusy(Recording& r, Us busy) {
    const Us asked = change(r, 136, 1).asked;
    warp(r, asked, 50 * MS_);
    guestBusy(r, asked - 5 * MS_, asked + 50 * MS_, busy);
}

// korrin's four steps from one call to the next before the reset's
// release and four after it each delta slower, the step into the release
// itself as it was: strace and the board that slow then.
void slowStepsAroundRelease(Recording& r, Us delta) {
    const Us asked = change(r, 136, 1).asked;
    const int korrin = r.strace.calls.front().pid;
    std::vector<Us> before, after;
    for (const Call& c : r.strace.calls)
        if (c.pid == korrin && c.entry < asked)
            before.push_back(c.entry);
        else if (c.pid == korrin && c.entry > asked && after.size() < 4)
            after.push_back(c.entry + delta);  // once the steps before are slower
    ASSERT_GE(before.size(), 5u);
    // the last call before the release ends the pause: the step into it
    // and the three before are slower, not the one out of it
    for (size_t i = before.size() - 4; i < before.size(); ++i)
        warp(r, before[i] + static_cast<Us>(i - (before.size() - 4)) * delta, delta);
    for (size_t i = 0; i < after.size(); ++i)
        warp(r, after[i] + static_cast<Us>(3 + i) * delta, delta);
}

// The boot ran out of its time (seconds on the host's clock) before the
// board's report, qemu's virtual CPU waiting for a host CPU waited of it.
void outOfTime(Recording& r, Us seconds, Us waited) {
    r.limit = "the board did not finish within 240 s";
    r.report.done = false;
    r.manifest["seconds"] = std::to_string(seconds);
    const Us start = r.sched.empty() ? 0 : r.sched.front().first;
    r.sched = {{start, 0}, {start + seconds * 1000 * MS_, waited * 1'000'000'000}};
}

// A reset pulse of 200 ms in the middle of the run (line 255's rise to its
// fall), as the host witness would see it, in a recording that has none.
void resetInTheRun(Recording& r) {
    Us from = 0, to = 0;
    for (const LineChange& c : r.host.changes) {
        ASSERT_FALSE(c.line == 136 && c.level != 'z') << "the recording has a reset";
        if (c.line == 255 && c.level == '1' && from == 0)
            from = c.seen;
        else if (c.line == 255 && from != 0 && to == 0)
            to = c.before;
    }
    ASSERT_LT(from, to);
    const Us at = (from + to) / 2;
    std::vector<LineChange>& c = r.host.changes;
    auto where = std::find_if(c.begin(), c.end(), [&](const LineChange& x) { return x.seen > at; });
    where = c.insert(where, LineChange{at - 1000, at, 136, '0'});
    c.insert(where + 1, LineChange{at + 200 * MS_, at + 201 * MS_, 136, '1'});
}

struct Fault {
    const char* name;
    const char* recorded;  // the case it is planted in
    std::function<void(Recording&)> plant;
    const char* trips;       // the check that must not pass
    Verdict verdict;
};

const Fault FAULTS[] = {
    // The reset released 50 ms after korrin's hold ended.
    {"ReleaseLate", "primary",
     [](Recording& r) { warp(r, change(r, 136, 1).asked, 50 * MS_); }, "prompt", Verdict::Fail},
    {"ReleaseLateCdev", "cdev",
     [](Recording& r) { warp(r, change(r, 136, 1).asked, 50 * MS_); }, "prompt", Verdict::Fail},
    // The same where the guest's other tasks took its CPU for as long:
    // korrin's own delay or not, the evidence cannot tell. Where they
    // took only 5 ms of it, or where the clock record tells nothing of
    // them (a guest without CPU pressure), korrin's delay or no verdict.
    {"ReleaseLateGuestBusy", "primary", [](Recording& r) { releaseLateGuestBusy(r, 50 * MS_); }, "prompt",
     Verdict::Inconclusive},
    {"ReleaseLateGuestBusyCdev", "cdev", [](Recording& r) { releaseLateGuestBusy(r, 50 * MS_); }, "prompt",
     Verdict::Inconclusive},
    {"ReleaseLateGuestBarelyBusy", "primary", [](Recording& r) { releaseLateGuestBusy(r, 5 * MS_); }, "prompt",
     Verdict::Fail},
    // The same where korrin's every step from one call to the next
    // around the release was 30 ms slower: strace's stops on a slow
    // board, which the release's step shares.
    {"ReleaseLateSlowSteps", "primary",
     [](Recording& r) {
         slowStepsAroundRelease(r, 30 * MS_);
         warp(r, change(r, 136, 1).asked, 50 * MS_);
     },
     "prompt", Verdict::Inconclusive},
    {"ReleaseLatePressureUnreadable", "primary",
     [](Recording& r) {
         warp(r, change(r, 136, 1).asked, 50 * MS_);
         r.beat.pressure = Beat::Pressure::Unreadable;
     },
     "prompt", Verdict::Inconclusive},
    // A boot that ran out of time: where the board itself ran 200 of the
    // 245 s, it hung; where qemu waited for a CPU 200 s of them, the load
    // may explain it.
    {"BootHung", "primary", [](Recording& r) { outOfTime(r, 245, 45); }, "ran", Verdict::Fail},
    {"BootStarved", "primary", [](Recording& r) { outOfTime(r, 245, 200); }, "ran", Verdict::Inconclusive},
    // korrin holds the reset 250 ms.
    {"Hold250", "primary",
     [](Recording& r) {
         stretchSleep(r, "tv_sec=0, tv_nsec=200000000", "tv_sec=0, tv_nsec=250000000", 50 * MS_);
     },
     "hold-asked", Verdict::Fail},
    {"Hold250Cdev", "cdev",
     [](Recording& r) {
         stretchSleep(r, "tv_sec=0, tv_nsec=200000000", "tv_sec=0, tv_nsec=250000000", 50 * MS_);
     },
     "hold-asked", Verdict::Fail},
    // The board never saw the reset pulse korrin asked for.
    {"MissingPulse", "primary",
     [](Recording& r) {
         std::erase_if(r.host.changes, [](const LineChange& c) { return c.line == 136 && c.level != 'z'; });
     },
     "pulses", Verdict::Fail},
    // The flag dips for 60 ms in the middle of the transfer.
    {"FlagDip", "primary",
     [](Recording& r) {
         const LineAsk fall = change(r, 226, 1);
         const Clocks clocks = clocksOf(r);
         const Us at = hostOf(clocks, fall.lo) - 3000 * MS_;
         std::vector<LineChange>& c = r.host.changes;
         auto where = std::find_if(c.begin(), c.end(), [&](const LineChange& x) { return x.seen > at; });
         where = c.insert(where, LineChange{at - 1000, at, 226, '0'});
         c.insert(where + 1, LineChange{at + 59 * MS_, at + 60 * MS_, 226, '1'});
     },
     "flag", Verdict::Fail},
    // korrin settles 900 ms.
    {"Settle900", "primary",
     [](Recording& r) {
         stretchSleep(r, "tv_sec=1, tv_nsec=0", "tv_sec=0, tv_nsec=900000000", -100 * MS_);
     },
     "settle-asked", Verdict::Fail},
    // The sync byte written 50 ms before the reset's release: seen so on the
    // line, and in what korrin asked.
    {"SyncBeforeRelease", "primary", syncBeforeRelease, "startup", Verdict::Fail},
    {"SyncBeforeReleaseAsked", "primary", syncBeforeRelease, "startup-asked", Verdict::Fail},
    // Carriage returns in the output.
    {"CrLf", "primary",
     [](Recording& r) {
         std::string& out = r.report.bytes["out"];
         for (size_t i = 0; (i = out.find('\n', i)) != std::string::npos; i += 2)
             out.insert(i, "\r");
     },
     "output", Verdict::Fail},
    // A line on standard error of a run that exits 0.
    {"StderrLine", "primary", [](Recording& r) { r.report.bytes["err"] = "korrin: a warning\n"; }, "stderr",
     Verdict::Fail},
    // Each frame 10 % slower than the line allows: korrin waits 10 ms after each answer.
    {"SlowTransfer", "primary", slowTransfer, "turnaround", Verdict::Fail},
    // The same on a loaded host, where qemu waited for a CPU half the time
    // in the whole transfer (no frame left to judge by), or in its first
    // half (enough left).
    {"SlowTransferStarved", "primary",
     [](Recording& r) {
         slowTransfer(r);
         starve(r, 0, 1);
     },
     "turnaround", Verdict::Inconclusive},
    {"SlowTransferHalfStarved", "primary",
     [](Recording& r) {
         slowTransfer(r);
         starve(r, 0, 0.5);
     },
     "turnaround", Verdict::Fail},
    // The witness's release of the reset 60 ms away from where korrin's record has it.
    {"ContradictoryResetEdges", "primary",
     [](Recording& r) {
         for (LineChange& c : r.host.changes)
             if (c.line == 136 && c.level == '1') {
                 c.before += 60 * MS_;
                 c.seen += 60 * MS_;
             }
     },
     "clocks", Verdict::Inconclusive},
    {"ContradictoryResetEdgesCdev", "cdev",
     [](Recording& r) {
         for (LineChange& c : r.host.changes)
             if (c.line == 136 && c.level == '0') {
                 c.before -= 60 * MS_;
                 c.seen -= 60 * MS_;
             }
     },
     "clocks", Verdict::Inconclusive},
    // The release 50 ms late where the board's clock and the host's cannot
    // be set side by side: qemu's waits for a CPU cannot be placed.
    {"ReleaseLateClocksInDoubt", "primary",
     [](Recording& r) {
         warp(r, change(r, 136, 1).asked, 50 * MS_);
         for (LineChange& c : r.host.changes)
             if (c.line == 136 && c.level == '1') {
                 c.before += 60 * MS_;
                 c.seen += 60 * MS_;
             }
     },
     "prompt", Verdict::Inconclusive},
    // The host witness took no sample for 100 ms around the reset's release.
    {"WitnessGapAtRelease", "primary",
     [](Recording& r) {
         const Us at = hostOf(clocksOf(r), change(r, 136, 1).lo);
         witnessGap(r, at - 60 * MS_, at + 40 * MS_);
     },
     "watch", Verdict::Inconclusive},
    // A silent loader's read given up after 4 s.
    {"Read4000", "silent",
     [](Recording& r) {
         for (Call& c : r.strace.calls)
             if (c.name.find("poll") != std::string::npos && c.args.size() > 6 &&
                 c.args.compare(c.args.size() - 6, 6, ", 5000") == 0) {
                 c.args.replace(c.args.size() - 6, 6, ", 4000");
                 c.took -= 1000 * MS_;
                 warp(r, c.entry + c.took + 1000 * MS_, -1000 * MS_);
                 break;
             }
     },
     "reads-asked", Verdict::Fail},
    // A read whose limit ends 1 ms short of 5 s after the sync byte's write.
    {"ReadEnds1msShort", "silent",
     [](Recording& r) {
         for (size_t i = 0; i < r.strace.calls.size(); ++i) {
             const Call& sync = r.strace.calls[i];
             if (sync.name != "write" || sync.args.find("\"C\"") == std::string::npos)
                 continue;
             for (size_t k = i + 1; k < r.strace.calls.size(); ++k) {
                 Call& poll = r.strace.calls[k];
                 if (poll.name.find("poll") == std::string::npos)
                     continue;
                 const Us asked = 5000 * MS_ - (poll.entry - sync.entry) - MS_;
                 poll.args.replace(poll.args.rfind(", ") + 2, std::string::npos, std::to_string(asked / MS_));
                 return;
             }
         }
         ADD_FAILURE() << "no sync byte and wait";
     },
     "reads-asked", Verdict::Fail},
    // The boot sync. The end of transmission acknowledged, but the record
    // left saying started.
    {"SyncRecordLeftStarted", "sync-first",
     [](Recording& r) { replaceIn(r.cardAfter, "primary.record", "state: completed", "state: started"); },
     "record-after", Verdict::Fail},
    // The record said the board holds the image, and korrin reset it all the same.
    {"SyncSameReset", "sync-same", resetInTheRun, "pulses", Verdict::Fail},
    // Bytes reached the loader's line although nothing was to be sent.
    {"SyncSameBytesHeard", "sync-same", [](Recording& r) { r.simStats["unheard"] = "3"; }, "sim-silent",
     Verdict::Fail},
    // The record written again (its time moved) although nothing was sent.
    {"SyncSameRecordRewritten", "sync-same",
     [](Recording& r) { replaceIn(r.cardAfter, "primary.record", "time: 20", "time: 19"); },
     "record-after", Verdict::Fail},
    // The power cut left the old image's completed record: the started
    // record never reached the card before the frames.
    {"SyncCutNotStarted", "sync-cut",
     [](Recording& r) {
         replaceIn(r.cardBefore, "primary.record", "state: started", "state: completed");
         replaceIn(r.cardBefore, "primary.record", "sha256: " + r.imageSha256.substr(0, 8),
                   "sha256: 0123abcd");
     },
     "record-before", Verdict::Fail},
    // The power cut left the target named as the last: its record was one
    // write away from passing for the board's image.
    {"SyncCutStillNamed", "sync-cut",
     [](Recording& r) { r.cardBefore.files["last-target"] = CardFile{"100644", "primary\n"}; },
     "record-before", Verdict::Fail},
    // The power went only after the end of transmission.
    {"SyncCutAfterTheEnd", "sync-cut",
     [](Recording& r) {
         r.cutStats["accepted"] = "32";
         r.cutStats["eot"] = "acked";
     },
     "cut", Verdict::Fail},
    // After the rollback the record still names the second image.
    {"SyncRollbackNotFollowed", "sync-rollback",
     [](Recording& r) { r.cardAfter = r.cardBefore; }, "record-after", Verdict::Fail},
    // On the read-only card korrin ran all the same: it reset the board, and
    // the loader got frames.
    {"SyncReadonlyReset", "sync-readonly", resetInTheRun, "pulses", Verdict::Fail},
    {"SyncReadonlyFramesHeard", "sync-readonly",
     [](Recording& r) {
         r.simStats["syncs"] = "1";
         r.simStats["accepted"] = "64";
     },
     "sim-silent", Verdict::Fail},
    // The sync sent nothing and said nothing of why.
    {"SyncReadonlySilent", "sync-readonly", [](Recording& r) { r.report.bytes["err"].clear(); }, "stderr",
     Verdict::Fail},
    // Stops. SIGTERM in the hold left the reset low: the board never saw
    // its release, and sysfs shows it low at the end.
    {"TermHoldResetLeftLow", "term-hold",
     [](Recording& r) {
         std::vector<LineChange>& c = r.host.changes;
         const auto last = std::find_if(c.rbegin(), c.rend(), [](const LineChange& x) { return x.line == 136; });
         ASSERT_TRUE(last != c.rend() && last->level == '1');
         c.erase(std::next(last).base());
         r.report.fields["reset"] = "0";
     },
     "pulses", Verdict::Fail},
    // The reset released 500 ms after the signal; 250 ms, on the recording's
    // board, whose calls took 3.7 ms each, may be its slowness: inconclusive.
    {"TermHoldLate", "term-hold",
     [](Recording& r) { warp(r, change(r, 136, 1).asked, 500 * MS_); }, "stop", Verdict::Fail},
    {"TermHoldLateSlowBoard", "term-hold",
     [](Recording& r) { warp(r, change(r, 136, 1).asked, 250 * MS_); }, "stop", Verdict::Inconclusive},
    // 500 ms where tasks in the guest waited for its CPU all that time; and
    // where they waited 20 ms of it.
    {"TermHoldLateGuestBusy", "term-hold",
     [](Recording& r) {
         const Us asked = change(r, 136, 1).asked;
         warp(r, asked, 500 * MS_);
         guestBusy(r, asked - 200 * MS_, asked + 500 * MS_, 700 * MS_);
     },
     "stop", Verdict::Inconclusive},
    {"TermHoldLateGuestBarelyBusy", "term-hold",
     [](Recording& r) {
         const Us asked = change(r, 136, 1).asked;
         warp(r, asked, 500 * MS_);
         guestBusy(r, asked - 200 * MS_, asked + 500 * MS_, 20 * MS_);
     },
     "stop", Verdict::Fail},
    // The stop's line missing after the frames acknowledged before it, or
    // one frame's line more than korrin wrote frames.
    {"TermTransferNoStopLine", "term-transfer",
     [](Recording& r) {
         std::string& out = r.report.bytes["out"];
         const size_t at = out.find("Stopped by SIGTERM.\n");
         ASSERT_NE(at, std::string::npos);
         out.erase(at);
     },
     "output", Verdict::Fail},
    {"TermTransferFrameLineTooMany", "term-transfer",
     [](Recording& r) {
         std::string& out = r.report.bytes["out"];
         int shown = 0;
         while (out.find("The " + std::to_string(shown) + "th frame data") != std::string::npos)
             ++shown;
         out.insert(out.find("Stopped by SIGTERM."),
                    "The " + std::to_string(shown) + "th frame data transmission is completed.\n");
     },
     "output", Verdict::Fail},
    // The stopped transfer's last frame cut short on the UART.
    {"TermTransferFrameCut", "term-transfer",
     [](Recording& r) {
         const auto last = std::find_if(r.uart.rbegin(), r.uart.rend(), [](const UartWrite& w) { return w.elided > 0; });
         ASSERT_TRUE(last != r.uart.rend());
         last->elided -= 500;
     },
     "stopped-transfer", Verdict::Fail},
    // An end of transmission written after the stop.
    {"TermTransferEot", "term-transfer",
     [](Recording& r) {
         const auto last = std::find_if(r.strace.calls.rbegin(), r.strace.calls.rend(),
                                        [](const Call& c) { return c.name == "write" && c.value() == 1030; });
         ASSERT_TRUE(last != r.strace.calls.rend());
         Call eot = *last;
         eot.args = eot.args.substr(0, eot.args.find(", ")) + ", \"\\4\", 1";
         eot.result = "1";
         eot.entry += 50 * MS_;
         r.strace.calls.insert(last.base(), eot);
     },
     "stopped-transfer", Verdict::Fail},
    // The killed run's port still exclusive for the next run.
    {"KillTransferPortHeld", "kill-transfer",
     [](Recording& r) {
         for (Call& c : r.strace2.calls)
             if (c.name == "ioctl" && c.args.find("TIOCEXCL") != std::string::npos)
                 c.result = "-1 EBUSY (Device or resource busy)";
     },
     "again", Verdict::Fail},
    // SIGTERM once the end of transmission was written: a run that ended as
    // stopped although the loader acknowledged the end; and a signal that
    // came only after korrin had read the answer, which shows nothing.
    {"TermEotEndedAsStopped", "term-eot",
     [](Recording& r) {
         std::string& out = r.report.bytes["out"];
         const std::string end = "STM32Write: success.\nVelmora finished.\n";
         ASSERT_TRUE(out.ends_with(end));
         out.replace(out.size() - end.size(), end.size(), "Stopped by SIGTERM.\n");
     },
     "output", Verdict::Fail},
    {"TermEotSignalAfterTheAnswer", "term-eot",
     [](Recording& r) {
         const auto answer = std::find_if(r.strace.calls.rbegin(), r.strace.calls.rend(), [](const Call& c) {
             return c.name == "read" && c.value() == 1 && c.args.find("\"\\6\"") != std::string::npos;
         });
         ASSERT_TRUE(answer != r.strace.calls.rend());
         r.report.sections["stop"] = {"signal TERM pid " + std::to_string(answer->pid) + " seen " +
                                      std::to_string(answer->entry + 4 * MS_) + " sent " +
                                      std::to_string(answer->entry + 5 * MS_)};
     },
     "stop", Verdict::Fail},
    // Wiring. The inverted board's pins at today's levels: korrin did not
    // invert.
    {"InvertedNotInverted", "inverted",
     [](Recording& r) {
         for (LineChange& c : r.host.changes)
             if ((c.line == 136 || c.line == 226) && c.level != 'z')
                 c.level = c.level == '0' ? '1' : '0';
     },
     "wiring", Verdict::Fail},
    // The open-drain reset driven high when let go.
    {"OpenDrainDrivenHigh", "open-drain",
     [](Recording& r) {
         bool held = false;
         for (LineChange& c : r.host.changes) {
             if (c.line == 136 && c.level == '0')
                 held = true;
             else if (c.line == 136 && held && c.level == 'z')
                 c.level = '1';
         }
     },
     "wiring", Verdict::Fail},
    // The character device's request without active-low.
    {"CdevInvertedNotActiveLow", "cdev-inverted",
     [](Recording& r) {
         for (std::string& line : r.report.sections["lineinfo"])
             if (const size_t at = line.find("active-low|"); at != std::string::npos)
                 line.erase(at, 11);
     },
     "line-flags", Verdict::Fail},
    {"OpenDrainNotOpenDrain", "open-drain",
     [](Recording& r) {
         for (std::string& line : r.report.sections["lineinfo"])
             if (const size_t at = line.find("|open-drain"); at != std::string::npos)
                 line.erase(at, 11);
     },
     "line-flags", Verdict::Fail},
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name << " in " << fault.recorded << ", trips " << fault.trips;
}

class Planted : public ::testing::TestWithParam<Fault> {};

TEST_P(Planted, TripsItsCheck) {
    const Fault& fault = GetParam();
    const CaseSpec* spec = findCase(fault.recorded);
    ASSERT_NE(spec, nullptr);
    Recording r = recording(fault.recorded);
    ASSERT_TRUE(r.report.present);
    const Judgement clean = judge(*spec, r);
    ASSERT_NE(clean.find(fault.trips), nullptr) << fault.trips << " is not a check of " << fault.recorded;
    ASSERT_EQ(clean.find(fault.trips)->verdict, Verdict::Pass) << clean.find(fault.trips)->why;
    fault.plant(r);
    if (::testing::Test::HasFatalFailure())
        return;
    const Judgement planted = judge(*spec, r);
    const Result* tripped = planted.find(fault.trips);
    ASSERT_NE(tripped, nullptr);
    EXPECT_EQ(static_cast<int>(tripped->verdict), static_cast<int>(fault.verdict))
        << fault.trips << ": " << tripped->why << "\nall:\n"
        << failures(planted);
}

INSTANTIATE_TEST_SUITE_P(Board, Planted, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.name); });

// A loaded host alone, qemu waiting for a CPU half the time in the
// transfer: a tenth of the frames still quick enough, no doubt.
TEST(Turnaround, LoadAlone) {
    Recording r = recording("primary");
    starve(r, 0, 1);
    const Judgement j = judge(*findCase("primary"), r);
    ASSERT_NE(j.find("turnaround"), nullptr);
    EXPECT_EQ(j.find("turnaround")->verdict, Verdict::Pass) << j.find("turnaround")->why;
}

// The same gap where korrin could not change a line, in the middle of the
// transfer: no doubt about what the lines did.
TEST(Watch, GapAwayFromKorrinsRequests) {
    Recording r = recording("primary");
    const Clocks clocks = clocksOf(r);
    const Us middle = (hostOf(clocks, change(r, 136, 1).hi) + hostOf(clocks, change(r, 226, 1).lo)) / 2;
    witnessGap(r, middle - 50 * MS_, middle + 50 * MS_);
    const Judgement j = judge(*findCase("primary"), r);
    ASSERT_NE(j.find("watch"), nullptr);
    EXPECT_EQ(j.find("watch")->verdict, Verdict::Pass) << j.find("watch")->why;
    EXPECT_EQ(j.count(Verdict::Fail) + j.count(Verdict::Inconclusive), 0) << failures(j);
}

}  // namespace
}  // namespace board
