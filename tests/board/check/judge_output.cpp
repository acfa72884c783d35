// The checks of what korrin's runs left: that the board ran the case, the
// exit status, output and standard error, a run after it on the same boot,
// the levels at the end, and how long a silent loader kept it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "judge_internal.h"

namespace board {

// Where two texts first differ, shown.
static std::string difference(const std::string& got, const std::string& want) {
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    const size_t from = i > 40 ? i - 40 : 0;
    return "differs at byte " + std::to_string(i) + ": got \"" + visible(got.substr(from), 80) +
           "\", want \"" + visible(want.substr(from), 80) + "\"";
}

// The share of time some task waited for a CPU, from the manifest's
// /proc/pressure/cpu line ("some avg10=96.61 ..."); 0 when unknown.
static double cpuPressure(const Recording& r, const std::string& key) {
    const auto found = r.manifest.find(key);
    if (found == r.manifest.end())
        return 0;
    const size_t at = found->second.find("avg10=");
    return at == std::string::npos ? 0 : std::atof(found->second.c_str() + at + 6);
}

// How long the board itself ran during its boot: the boot's seconds (the
// manifest's) less the time qemu's virtual CPU waited for a host CPU
// meanwhile (qemu.sched); -1 when unknown.
static Us boardRan(const Recording& r) {
    const auto seconds = r.manifest.find("seconds");
    if (seconds == r.manifest.end() || r.sched.size() < 2)
        return -1;
    const Us waited = (r.sched.back().second - r.sched.front().second) / 1000;
    return std::atoll(seconds->second.c_str()) * 1'000'000 - std::max<Us>(waited, 0);
}

void checkRan(Context& x) {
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
    // A board that did not finish in time because qemu waited for the
    // host's CPUs says nothing about korrin: booted again. One that ran
    // longer than any boot needs did not finish because something in it
    // hung: that fails, however busy the host.
    const double pressure = std::max(cpuPressure(r, "cpu-pressure-start"), cpuPressure(r, "cpu-pressure-end"));
    const Us ran = boardRan(r);
    const std::string ranShown = ran < 0 ? std::string() : ", the board ran " + ms(ran / 1000) + " s of it";
    if (r.limit && !r.report.done && ran >= BOOT_RAN_MAX_US)
        x.add("ran", text, Verdict::Fail,
              why.substr(1) + ranShown + ", more than any boot needs (" + ms(BOOT_RAN_MAX_US / 1000) + " s): it hung");
    else if (r.limit && !r.report.done && (ran >= 0 || pressure >= PRESSURE_HIGH))
        x.add("ran", text, Verdict::Inconclusive,
              why.substr(1) + ranShown + " (qemu waited for a CPU the rest; the host's CPUs were busy " +
                  std::to_string(static_cast<int>(pressure)) + " % of the time)");
    else
        x.expect("ran", text, why.empty() ? "" : why.substr(1));
}

static std::string frames(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i)
        out += "The " + std::to_string(i) + "th frame data transmission is completed.\n";
    return out;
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

void checkOutcome(Context& x) {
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
        // Refused at a lock, the state directory's before any line or the
        // port's: it never set the port up nor wrote to it.
        bool refused = false;
        for (const Call& c : r.strace2.calls) {
            if (c.name == "flock" && (isTty(c) || fdPath(c) == "/var/lib/korrin") &&
                (c.result.find("EWOULDBLOCK") != std::string::npos || c.result.find("EAGAIN") != std::string::npos))
                refused = true;
            if (isTty(c) && (c.name == "write" || c.args.find("TCSETS") != std::string::npos ||
                             c.args.find("TCFLSH") != std::string::npos))
                why += " it " + c.name + " the port (" + visible(c.args, 60) + ");";
        }
        if (!refused)
            why += " neither its lock of the state directory nor of the port was refused;";
        x.expect("second", "a second korrin on the board: exit " + std::to_string(x.spec.secondStatus) +
                               ", refused at the state directory's lock or the port's, the port untouched",
                 why.empty() ? "" : why.substr(1));
    }
}

static char hostLevelAtEnd(const Recording& r, int line) {
    char level = 'z';
    for (const LineChange& c : r.host.changes)
        if (c.line == line)
            level = c.level;
    return level;
}

void checkEnd(Context& x) {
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

void checkSilentTime(Context& x) {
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

}  // namespace board
