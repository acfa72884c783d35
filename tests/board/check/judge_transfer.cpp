// The checks of korrin's talk with the loader: the port's setting, its
// reads and frames as it asked for them, the UART, the sync bytes and the
// transfer as the board delivered them, and what korrin-sim got.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "judge_internal.h"

namespace board {

// Judges korrin's port set-up from strace's decoded arguments, in two passes over its calls: first
// the attributes of every TCSETS request on the terminal, then the order of lock and exclusive
// mode. Reasons are collected as " reason;" pieces, so the leading space is cut off at the end.
void checkTerminalAsked(Context& x) {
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
        // 8E1 is spelled out by presence and absence together: CS8 for the data bits, PARENB
        // without PARODD for even parity, no CSTOPB for a single stop bit. A flag missing here or
        // present in the next list is named in the verdict.
        for (const char* f : {"B115200", "CS8", "CREAD", "PARENB", "CLOCAL"})
            if (!cflag.count(f))
                why += std::string(" no ") + f + ";";
        for (const char* f : {"PARODD", "CSTOPB", "CRTSCTS", "CMSPAR"})
            if (cflag.count(f))
                why += std::string(" ") + f + ";";
        // Parity is generated by PARENB but checked on input by INPCK. With IGNPAR and PARMRK
        // cleared as well, a byte with a parity error is read as a zero byte instead of being
        // dropped or marked.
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
        // The character after the 0 is part of the search, since "[VMIN]=0" alone would also match
        // a value such as "[VMIN]=0x1". It is a comma within the list, or the bracket when VMIN is
        // printed last.
        if (cc.find("[VMIN]=0,") == std::string::npos && cc.find("[VMIN]=0]") == std::string::npos)
            why += " VMIN not 0;";
        // VTIME counts tenths of a second: 0x32 is 50, so 5 s.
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
    // A small state machine over the calls in order. The terminal's exclusive mode counts once the
    // lock was obtained, and the release counts once the exclusive mode did; a TIOCEXCL before the
    // flock leaves exclusive false, although both calls succeeded.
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
    // The giving back is asked for in update runs alone; other runs are judged on the taking of
    // the port.
    if (x.spec.update && !released)
        why += " the exclusive mode not given back;";
    x.expect("terminal-asked",
             "korrin took the port with an exclusive lock and exclusive mode and set it to raw 8E1 at 115200, no "
             "flow control, reads of VMIN 0 and VTIME 5 s (in-guest record)",
             why.empty() ? "" : why.substr(1));
}

// Pairs each sync byte korrin wrote with its next poll call, and compares both the limit asked for
// and the time that really passed with READ_US. The pairs go into the figure as asked/waited,
// whether they pass or not.
void checkReadsAsked(Context& x) {
    std::string why, list;
    const std::vector<Call>& calls = x.r.strace.calls;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        // The quotes belong to the search: they make it a write of the single byte C, not a frame
        // that happens to contain one.
        if (c.pid != x.korrin || c.name != "write" || !isTty(c) || c.args.find("\"C\"") == std::string::npos)
            continue;
        // The wait that follows.
        const Call* poll = nullptr;
        // Calls of other processes and korrin's own calls in between, such as the write of a
        // progress dot, are passed over; any call with poll in its name will do.
        for (size_t k = i + 1; k < calls.size(); ++k)
            if (calls[k].pid == x.korrin && calls[k].name.find("poll") != std::string::npos) {
                poll = &calls[k];
                break;
            }
        if (poll == nullptr) {
            why += " a sync byte with no wait after it;";
            continue;
        }
        // The timeout is the last argument, in milliseconds; atoll stops at whatever follows the
        // digits, and MS turns it into the unit of the clock.
        const size_t comma = poll->args.rfind(", ");
        const Us asked = std::atoll(poll->args.c_str() + comma + 2) * MS;
        // Measured from the start of the write to the return of poll, so time spent between the
        // two calls counts as waiting.
        const Us waited = poll->entry + poll->took - c.entry;
        list += " " + ms(asked) + "/" + ms(waited);
        // korrin counts the limit from its own moment after the write, and
        // asks poll for what is left of it then (its progress dot written
        // in between): the wait must end no sooner than the limit after the
        // write began, and never ask for more than the limit.
        const Us deadline = poll->entry + asked - c.entry;
        // With a limit of 5000 ms, say, a poll that begins 3 ms after the write and asks for 4998
        // ms ends at 5001 ms and passes; one that asks for 4990 ms ends at 4993 ms and is
        // reported. The second half catches a wait that asks for more than the limit and its
        // slack.
        if (deadline < READ_US || asked > READ_US + READ_ASK_SLACK_US)
            why += " a wait of " + ms(asked) + " ms asked, " + ms(deadline) + " ms after the sync byte's write began;";
        // poll returns 0 when its time ran out, so another value means that the wait ended some
        // other way than these silent reads should.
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

// Gives two verdicts: that nothing held up the transfer between the first and the last frame, and
// how quickly korrin followed an answer with the next frame. The second is given only when there
// are enough turnarounds.
void checkTransferAsked(Context& x) {
    const std::vector<Call>& calls = x.r.strace.calls;
    std::string why;
    Us first = -1, last = -1;
    int frames = 0;
    for (const Call& c : calls)
        if (c.pid == x.korrin && c.name == "write" && isTty(c) && c.value() == FRAME_BYTES) {
            // -1 stands for no frame yet; last moves on with every frame, so the two end up
            // spanning the transfer.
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
        // The window begins after the first frame's write and ends with the last one's. Sleeps and
        // drains of the set-up, or after the last frame, are therefore not counted.
        if (c.pid != x.korrin || c.entry <= first || c.entry > last)
            continue;
        if (isSleep(c))
            why += " a sleep of " + ms(sleepAsked(c)) + " ms;";
        // TCSBRK is the request behind tcdrain on Linux.
        if (c.name == "ioctl" && (c.args.find("TCSBRK") != std::string::npos))
            why += " a drain (" + visible(c.args, 40) + ");";
        // A frame split over several writes shows up here as other lengths, and so does a failed
        // write with its negative result. Single bytes are let through, being control bytes and
        // not pieces of a frame.
        if (c.name == "write" && isTty(c) && c.value() != FRAME_BYTES && c.value() != 1)
            why += " a write of " + std::to_string(c.value()) + " bytes;";
    }
    // korrin's turnaround: from an answer's read to the next write, the
    // board's stops taken out; apart, those of the frames in which qemu
    // waited long for a CPU, which tell the host's load, not korrin's time.
    std::vector<Us> all, fed;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        // strace prints the acknowledgement, byte 6, as the octal escape \6; the quotes restrict
        // the match to an answer of just that byte.
        if (c.pid != x.korrin || c.name != "read" || !isTty(c) || c.value() != 1 ||
            c.args.find("\"\\6\"") == std::string::npos)
            continue;
        // The answer is in korrin's hands when the read returns, not when it is entered, since
        // most of that call may be waiting for the loader.
        const Us answered = c.entry + c.took;
        for (size_t k = i + 1; k < calls.size(); ++k) {
            const Call& w = calls[k];
            // Calls that are not writes to the port do not end the search, but the time they take
            // stays in the turnaround.
            if (w.pid != x.korrin || w.name != "write" || !isTty(w))
                continue;
            if (w.value() == FRAME_BYTES) {
                // For example, an answer read at 1000 us and a frame begun at 1900 us, with the
                // board stopped for 600 us in between, give a turnaround of 300 us.
                const Us turn = w.entry - answered - x.stoppedWithinBoard(answered, w.entry);
                all.push_back(turn);
                // The interval is carried over to the host's clock to look up qemu's share of
                // waiting. Where it cannot be carried over, the frame is kept among the fed ones,
                // as nothing shows that the host was at fault.
                const auto host = x.clocks.fromBoard(answered, w.entry);
                if (!host || x.starvedShare(host->lo, host->hi) <= STARVED_SHARE_MAX)
                    fed.push_back(turn);
            }
            // The first write to the port after the answer settles it: if that is not a frame, as
            // with the end of transmission, this answer gives no turnaround.
            break;
        }
    }
    x.expect("transfer-asked",
             "no pause and no drain during the transfer, each frame in one write (in-guest record)",
             why.empty() ? "" : why.substr(1));
    // Sorted so that an index is a rank: size / 2 is the median and size / 10 the bound of the
    // quickest tenth. Of 35 frames, index 3 is the fourth quickest.
    std::sort(all.begin(), all.end());
    std::sort(fed.begin(), fed.end());
    // Too few samples leave a figure in the report but no turnaround verdict at all, neither a
    // pass nor a failure.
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
        // All the frames together were too slow, and too few of them ran with qemu fed, so the
        // slowness can be pinned neither on korrin nor on the host.
        x.add("turnaround", text, Verdict::Inconclusive,
              "a tenth at most " + ms(quickAll) + " ms over " + std::to_string(all.size()) +
                  " frames, but qemu waited for a CPU in " + std::to_string(all.size() - fed.size()) +
                  " of them for more than a tenth of the time: too few left to judge");
    } else {
        // Here fed has at least TURNAROUNDS_MIN entries, and this is the one place where a slow
        // turnaround becomes a failure.
        const Us quick = fed[fed.size() / 10];
        x.expect("turnaround", text,
                 quick <= TURNAROUND_MAX_US ? "" : "a tenth at most " + ms(quick) + " ms over the " +
                                                       std::to_string(fed.size()) + " frames in which qemu had a CPU");
    }
}

// For a case that leaves the port alone, checks that neither the trace nor strace shows korrin
// setting it up. Otherwise replays the register writes in order and judges each line control and
// control value, with the bit rate that the divisors give.
void checkUart(Context& x) {
    if (!x.spec.port) {
        std::string why;
        for (const UartWrite& w : x.korrinUart)
            if (w.reg == 0x2c) {
                why = "a line control write with parity while korrin ran";
                break;
            }
        // Opening the port is allowed; the first other call on it is enough to fail.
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
    // The rate is clock / (16 * (ibrd + fbrd / 64)), rewritten as 4 * clock / (64 * ibrd + fbrd).
    // With a clock of 48 MHz, say, divisors 26 and 3 give 192000000 / 1667, about 115177 bit/s,
    // well within the 1 % allowed. Divisors never written are 0 and give a rate of 0, which is
    // reported.
    auto rateOk = [&]() {
        const double divisor = 64.0 * ibrd + fbrd;
        const double rate = divisor > 0 ? UART_CLOCK_HZ * 4.0 / divisor : 0;
        if (rate < BAUD * 0.99 || rate > BAUD * 1.01) {
            char text[96];
            std::snprintf(text, sizeof text, " divisors %u + %u/64 give %.0f bit/s;", ibrd, fbrd, rate);
            why += text;
        }
    };
    // The two divisors arrive in separate writes, so they are only remembered, and the rate is
    // judged at the next line control write. Judging at each divisor write would report the
    // passing mixture of a new and an old value.
    for (const UartWrite& w : x.korrinUart) {
        if (w.reg == 0x24)
            ibrd = w.value;
        else if (w.reg == 0x28)
            fbrd = w.value;
        else if (w.reg == 0x2c) {
            ++lcrs;
            // For example, 0x66 and 0x76 both pass, as bit 0x10 is not looked at; 0x70 is
            // reported, since it lacks 0x2 and 0x4.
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
void checkSyncs(Context& x) {
    // A negative number of syncs goes on, as only 0 says that none are expected.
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
    // A pulse is a 0 directly followed by a 1. The pairs point into x.seen136, which must not
    // change while they are in use.
    for (size_t i = 0; i + 1 < x.seen136.size(); ++i)
        if (x.seen136[i].level == '0' && x.seen136[i + 1].level == '1')
            pulses.push_back({&x.seen136[i], &x.seen136[i + 1]});
    if (x.syncs.empty())
        why += " no sync byte in the trace;";
    // The reads get their own reasons and doubts, because this loop feeds two verdicts, startup
    // and reads.
    std::string readWhy, readDoubt;
    for (size_t k = 0; k < x.syncs.size(); ++k) {
        const Window& s = x.syncs[k];
        // the release it follows: the last whose window began before it
        const LineChange* release = nullptr;
        // No break here: the pulses are in order, so the last one to match is the latest that
        // began before the sync byte.
        for (const auto& [f, r] : pulses)
            if (f->before < s.hi)
                release = r;
        // Either no fall came before the byte, or the byte was over before the line can have risen
        // again. Such a byte takes no part in the timings below.
        if (release == nullptr || s.hi < release->before) {
            why += " a sync byte at " + ms(s.lo - x.runFrom.lo) + " ms, with the reset line low or never released;";
            continue;
        }
        // The first byte after this release is the one whose predecessor lies wholly before the
        // release; later ones measure the reads instead.
        const bool first = k == 0 || x.syncs[k - 1].hi < release->before;
        if (first) {
            // Both moments are known only as windows. A release between 100 and 102 ms and a sync
            // byte between 150 and 151 ms are at least 48 and at most 51 ms apart.
            const Us shortest = s.lo - release->seen, longest = s.hi - release->before;
            list += " " + span(shortest, longest);
            Us notKorrins = 0;
            // The witness's changes and those of changes136 can be matched by index only when both
            // lists have the same length; otherwise no waiting for shells is allowed for.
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
            // bounded leaves its doubt in x.doubt, so the start-up's doubt is put aside during the
            // call and put back after it.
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
            // The last byte before another fall, or of the whole run. The lambda looks at the next
            // sync byte, which is there because the comparison before it has already dealt with
            // the final one.
            const bool last = k + 1 == x.syncs.size() || [&] {
                for (const auto& [f, r] : pulses)
                    if (f->before > x.syncs[k].hi && f->before < x.syncs[k + 1].lo)
                        return true;
                return false;
            }();
            if (!last)
                continue;
            // The end of the read is the first fall after the byte, or else the end of the run.
            Us end = x.runTo.lo;
            for (const auto& [f, r] : pulses)
                if (f->before > x.syncs[k].hi) {
                    end = f->seen;
                    break;
                }
            if (k + 1 == x.syncs.size() && !x.seen226.empty())
                end = x.seen226.back().seen;
            // Only a lower limit can be judged here, as no further sync byte marks the read's end;
            // hence the > in the figure.
            reads += " >" + ms(end - x.syncs[k].lo);
            if (end - x.syncs[k].lo < READ_US)
                readWhy += " a reset's last read gave up after " + ms(end - x.syncs[k].lo) + " ms at most;";
        }
    }
    x.settle("startup", text, why);
    if (x.spec.reads) {
        x.figure("reads [" + reads + " ] (trace)");
        // Set only after startup was settled, so that each verdict is given with its own doubt.
        x.doubt = readDoubt;
        x.settle("reads", "each read " + ms(READ_US) + "-" + ms(READ_US + DELIVERED_LATE_US) +
                              " ms from one sync byte to the next (qemu's trace)",
                 readWhy);
    }
}

// Compares the time from the first frame to the end of transmission with the time the bytes need
// on the line. Applies only to updates whose case asks for the line's rate.
void checkTransfer(Context& x) {
    if (!x.spec.update || !x.spec.lineRate)
        return;
    const std::string text = "the transfer at most " + std::to_string(static_cast<int>(TRANSFER_LOOSE * 100)) +
                             " % of the line-bound time (qemu's trace)";
    // With a known clock the trace could be read, so missing frames are korrin's failure; without
    // it their absence proves nothing.
    if (x.frameStarts.empty() || !x.eot) {
        x.add("transfer", text, x.clocks.wall.known ? Verdict::Fail : Verdict::Inconclusive,
              x.clocks.wall.known ? "no frames or no end of transmission in the trace" : x.clocks.wall.why);
        return;
    }
    const int frames = static_cast<int>(x.frameStarts.size());
    const Us ideal = frames * FRAME_LINE_US;
    // The shortest time runs from the latest possible start to the earliest possible end, the
    // longest the other way round. The figure below shows the shortest, while bounded gets both.
    const Us shortest = x.eot->lo - x.frameStarts.front().hi, longest = x.eot->hi - x.frameStarts.front().lo;
    char line[160];
    std::snprintf(line, sizeof line, "transfer of %d frames %.2f s, line-bound %.2f s (%.0f %%)", frames,
                  static_cast<double>(shortest) / 1e6, static_cast<double>(ideal) / 1e6,
                  100.0 * static_cast<double>(shortest) / static_cast<double>(ideal));
    x.figure(line);
    std::string why;
    // The lower limit is 0: a transfer can fail for being slow, not for being quick.
    x.bounded(shortest, longest, 0, static_cast<Us>(static_cast<double>(ideal) * TRANSFER_LOOSE),
              x.frameStarts.front().lo, x.eot->hi, &why);
    x.settle("transfer", text, why);
}

// Compares korrin-sim's own counts with what the case expects. The counts are compared as text,
// and a missing one reads "none", which equals no number and so fails the check instead of passing
// as 0.
void checkSimulator(Context& x) {
    const auto& s = x.r.simStats;
    const auto stat = [&](const char* key) {
        const auto f = s.find(key);
        return f == s.end() ? std::string("none") : f->second;
    };
    if (x.spec.port) {
        std::string why;
        // A case may give korrin-sim a reset count of its own; a negative one means that the count
        // for the whole case holds.
        const int resets = x.spec.simResets >= 0 ? x.spec.simResets : x.spec.resets;
        if (stat("resets") != std::to_string(resets))
            why += " korrin-sim saw " + stat("resets") + " resets;";
        if (stat("unheard") != "0")
            why += " " + stat("unheard") + " bytes came while it was in reset or before the first;";
        x.expect("sim-reset", "korrin-sim followed the reset line: " + std::to_string(resets) +
                                  " resets, every byte heard",
                 why.empty() ? "" : why.substr(1));
    }
    // 0 is a real expectation here, unlike a negative number, which leaves the sync bytes
    // unjudged.
    if (x.spec.syncs >= 0)
        x.expect("syncs", "korrin-sim got " + std::to_string(x.spec.syncs) + " sync bytes",
                 stat("syncs") == std::to_string(x.spec.syncs) ? "" : "it got " + stat("syncs"));
    if (x.spec.resends > 0)
        x.expect("resends", "korrin-sim refused " + std::to_string(x.spec.resends) + " tries, each sent again",
                 stat("refused") == std::to_string(x.spec.resends) ? "" : "it refused " + stat("refused"));
    if (x.spec.update || x.spec.again) {
        // An empty output is refused first, or it would count as equal to an empty image.
        x.expect("image", "korrin-sim holds exactly the image",
                 !x.r.simOut.empty() && x.r.simOut == x.r.imagePages
                     ? ""
                     : "it holds " + visible(x.r.simOut) + ", want " + visible(x.r.imagePages));
        // simStatus may hold no value; that is unequal to 0, so it fails, and is shown as -1.
        x.expect("eot", "korrin-sim saw the end of transmission",
                 x.r.simStatus == 0 ? "" : "korrin-sim ended with status " + std::to_string(x.r.simStatus.value_or(-1)));
    } else if (x.spec.port) {
        x.expect("eot", "korrin-sim saw no end of transmission", stat("eot") == "none" ? "" : "eot " + stat("eot"));
    }
    if (!x.spec.port) {
        // Not a byte, not a reset: every count 0.
        std::string why;
        // target and eot are not counts and are left out; eot is judged below.
        for (const auto& [key, value] : s)
            if (key != "target" && key != "eot" && value != "0")
                why += " " + key + "=" + value + ";";
        // With no statistics at all the loop finds nothing to object to, so the empty case is made
        // to fail here, with "eot none" as its reason.
        if (s.empty() || stat("eot") != "none")
            why += " eot " + stat("eot") + ";";
        x.expect("sim-silent", "korrin-sim heard nothing: no byte, no reset, no end of transmission",
                 why.empty() ? "" : why.substr(1));
    }
}

}  // namespace board
