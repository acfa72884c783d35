/*
 * Plays the board's side of the transfer, one host byte at a time, and hands back answers for the
 * caller to send. loaderInit must run first; after that loaderByte sorts each byte that comes
 * outside a frame, and gathers frame bytes until a whole frame goes to finishFrame, which checks
 * it, applies the configured faults, builds the answer and stores the page. loaderTick covers the
 * frame that never completes. All state lives in the Loader, and noise and chaos draw from
 * separate generators, so turning one on leaves the other's sequence as it was.
 */
#include "loader.h"

#include <algorithm>

// Bits on an 8E1 line: start, 8 data, parity, stop.
constexpr int64_t BITS_PER_BYTE = 11;

// --chaos odds, in thousandths. A few dozen frames get through a third to half
// of the time when the host tries each frame 10 times and takes whatever byte
// comes next as the answer, about two thirds of the time when it also drops
// stale answers. What sinks a run is a hang-up, an end of transmission left
// unacknowledged, or stray bytes that leave the host reading stale answers;
// a single frame almost never fails 10 tries in a row.
constexpr unsigned CHAOS_SYNC_RIGHT = 850;
constexpr unsigned CHAOS_SYNC_WRONG = 75;  // the rest: silence

constexpr unsigned CHAOS_FRAME_ACK = 850;
constexpr unsigned CHAOS_FRAME_NAK = 50;
constexpr unsigned CHAOS_FRAME_WRONG = 25;          // taken, answered with a wrong byte
constexpr unsigned CHAOS_FRAME_SILENT_ACCEPT = 25;  // taken, not answered
constexpr unsigned CHAOS_FRAME_SILENT_REFUSE = 20;  // dropped, not answered
constexpr unsigned CHAOS_FRAME_STRAY = 25;          // stray bytes, then the right answer
constexpr unsigned CHAOS_FRAME_HANGUP = 5;
static_assert(CHAOS_FRAME_ACK + CHAOS_FRAME_NAK + CHAOS_FRAME_WRONG + CHAOS_FRAME_SILENT_ACCEPT +
                  CHAOS_FRAME_SILENT_REFUSE + CHAOS_FRAME_STRAY + CHAOS_FRAME_HANGUP ==
              1000);

constexpr unsigned CHAOS_EOT_ACK = 800;
constexpr unsigned CHAOS_EOT_REFUSE = 100;  // the rest: silence

enum class Verdict { Good, Unsynced, BadStart, BadLength, BadCrc, BadSeq, Overflow };

enum class Answer { Normal, Silent, Wrong };

// Draws are done by hand rather than with <random>'s distributions, whose
// output differs between standard libraries: a seed must replay the same
// board whichever compiler built the simulator.
static unsigned perMille(std::mt19937_64& rng) {
    return static_cast<unsigned>(rng() % 1000);
}

static double unitInterval(std::mt19937_64& rng) {
    // The top 53 bits scaled by 2^-53 fill a double exactly and give a value from 0 up to but not
    // including 1, so a rate of 1 hits every byte.
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

// Draws again until the byte differs from both a and b, so one call may use up several values of
// the generator.
static uint8_t byteOtherThan(std::mt19937_64& rng, uint8_t a, uint8_t b) {
    for (;;) {
        auto value = static_cast<uint8_t>(rng() & 0xFF);
        if (value != a && value != b)
            return value;
    }
}

// Gives the later of now and lineDone, plus the fixed answer delay. Without a line rate lineDone
// plays no part.
static Nanos holdUntil(const Loader& loader, Nanos now, Nanos lineDone) {
    Nanos at = now;
    if (loader.opts.lineRate > 0)
        at = std::max(at, lineDone);
    return at + static_cast<Nanos>(loader.opts.answerDelayMs) * 1'000'000;
}

// Time an 8E1 line at --line-rate needs for count bytes.
static Nanos lineTime(const Loader& loader, int64_t count) {
    if (loader.opts.lineRate == 0)
        return 0;
    // Multiplying before dividing keeps the precision: 2 bytes at 115200 baud make 22,000,000,000
    // / 115200 = 190,972 ns.
    return count * BITS_PER_BYTE * NANOS_PER_SECOND / loader.opts.lineRate;
}

// The first rule for an index wins; later ones for the same index have no effect. Null means no
// rule.
static const FrameRule* findRule(const std::vector<FrameRule>& rules, size_t index) {
    for (const FrameRule& rule : rules)
        if (rule.index == index)
            return &rule;
    return nullptr;
}

// Only sets the flags, never clears them, and a negative limit turns its check off.
static void checkLatches(Loader& loader) {
    auto held = static_cast<int64_t>(loader.pages.size());
    if (loader.opts.silentAfter >= 0 && held >= loader.opts.silentAfter)
        loader.mute = true;
    if (loader.opts.hangupAfter >= 0 && held >= loader.opts.hangupAfter)
        loader.hangupArmed = true;
}

void loaderInit(Loader& loader, const Options& opts) {
    loader = Loader{};
    loader.opts = opts;
    loader.noise.seed(opts.noiseSeed);
    loader.chaos.seed(opts.chaosSeed);
    loader.pages.reserve(64);
    // A limit of 0 is already met with no pages held, so it has to take hold before the first byte
    // arrives.
    checkLatches(loader);
}

static Reply handleSync(Loader& loader, Nanos now) {
    Stats& stats = loader.stats;
    ++stats.syncs;
    Reply reply;
    // A board that stopped answering is not listening either: keep what it holds.
    if (loader.mute)
        return reply;

    // The old session ends before the answer is chosen, so a refused or unanswered sync loses the
    // held pages too. The tries counts are kept, since the frame rules count over the whole run.
    loader.synced = false;
    loader.pages.clear();
    loader.haveLast = false;

    // -1 stands for silence. The cases below go by priority: noSync beats refuseSync, which beats
    // a configured sync byte.
    int answer = -1;
    bool normal = false;
    if (loader.opts.noSync) {
        answer = -1;
    } else if (loader.syncsRefused < loader.opts.refuseSync) {
        ++loader.syncsRefused;
        answer = NAK;
    } else if (loader.opts.syncByte >= 0) {
        answer = loader.opts.syncByte;
        normal = true;
    } else {
        answer = loader.opts.n32 ? N32_ACK : ACK;
        normal = true;
    }
    if (loader.opts.chaos) {
        unsigned roll = perMille(loader.chaos);
        // Only a normal answer is changed, though the roll is drawn for every sync that gets this
        // far. Rolls 850 to 924 send a wrong byte, 925 to 999 send nothing.
        if (normal && roll >= CHAOS_SYNC_RIGHT) {
            if (roll < CHAOS_SYNC_RIGHT + CHAOS_SYNC_WRONG)
                answer = byteOtherThan(loader.chaos, ACK, N32_ACK);
            else
                answer = -1;
        }
    }

    // The byte really sent decides whether a session opens, so a configured sync byte opens one
    // only if it equals ACK or N32_ACK. After any other outcome, frames are refused as unsynced.
    if (answer == ACK || answer == N32_ACK) {
        loader.synced = true;
        ++stats.syncAnswered;
    }
    if (answer >= 0) {
        reply.bytes.push_back(static_cast<uint8_t>(answer));
        reply.notBefore = holdUntil(loader, now, now + lineTime(loader, 2));
    }
    return reply;
}

static Reply handleEot(Loader& loader, Nanos now) {
    Reply reply;
    reply.finish = true;
    // Set whatever the answer turns out to be: after a refused or silent end, loaderByte ignores
    // further bytes as well.
    loader.finished = true;

    EotResult result = EotResult::Acked;
    if (loader.mute || loader.opts.silentEot)
        result = EotResult::Silent;
    else if (loader.opts.refuseEot)
        result = EotResult::Refused;
    if (loader.opts.chaos) {
        unsigned roll = perMille(loader.chaos);
        if (result == EotResult::Acked && roll >= CHAOS_EOT_ACK)
            result =
                roll < CHAOS_EOT_ACK + CHAOS_EOT_REFUSE ? EotResult::Refused : EotResult::Silent;
    }

    loader.stats.eot = result;
    if (result != EotResult::Silent) {
        reply.bytes.push_back(result == EotResult::Acked ? ACK : NAK);
        reply.notBefore = holdUntil(loader, now, now + lineTime(loader, 2));
    }
    return reply;
}

// Returns the first failure found, so a frame with several defects raises just one counter.
static Verdict checkFrame(const Loader& loader) {
    const std::array<uint8_t, FRAME_SIZE>& f = loader.frame;
    if (!loader.synced)
        return Verdict::Unsynced;
    // loaderByte starts a frame only on SOH, so this fails only when noise has changed the first
    // byte.
    if (f[0] != SOH)
        return Verdict::BadStart;
    // Low byte first: 0x00 then 0x02 is 512. The length may be less than PAGE_SIZE, but the CRC is
    // still taken over the whole data area.
    unsigned length = f[2] | (unsigned{f[3]} << 8);
    if (length > PAGE_SIZE)
        return Verdict::BadLength;
    unsigned crc = f[4 + PAGE_SIZE] | (unsigned{f[5 + PAGE_SIZE]} << 8);
    if (crc != crc16Xmodem(f.data() + 4, PAGE_SIZE))
        return Verdict::BadCrc;
    uint8_t sequence = f[1];
    bool resend = loader.haveLast && sequence == loader.lastSequence;
    // A session starts at 0, and the cast wraps the number, so 255 is followed by 0. The last
    // accepted number also passes, as a resend.
    auto expected = static_cast<uint8_t>(loader.haveLast ? loader.lastSequence + 1 : 0);
    if (!resend && sequence != expected)
        return Verdict::BadSeq;
    // A resend replaces a page instead of adding one, so it is still taken when MAX_PAGES are
    // held.
    if (!resend && loader.pages.size() >= MAX_PAGES)
        return Verdict::Overflow;
    return Verdict::Good;
}

static void countVerdict(Stats& stats, Verdict verdict) {
    switch (verdict) {
        case Verdict::Good: break;
        case Verdict::Unsynced: ++stats.unsynced; break;
        case Verdict::BadStart: ++stats.badStart; break;
        case Verdict::BadLength: ++stats.badLength; break;
        case Verdict::BadCrc: ++stats.badCrc; break;
        case Verdict::BadSeq: ++stats.badSeq; break;
        case Verdict::Overflow: ++stats.overflow; break;
    }
}

static void addNoise(Loader& loader) {
    if (loader.opts.noiseRate <= 0)
        return;
    // Header and CRC bytes are hit as well as data. Each byte takes one draw, plus a second on a
    // hit to pick the bit, so at most one bit per byte flips.
    for (uint8_t& byte : loader.frame) {
        if (unitInterval(loader.noise) < loader.opts.noiseRate) {
            byte ^= static_cast<uint8_t>(1u << (loader.noise() % 8));
            ++loader.stats.corruptedBytes;
        }
    }
}

static void storePage(Loader& loader, bool resend) {
    Page page{};
    page.sequence = loader.frame[1];
    page.length = static_cast<uint16_t>(loader.frame[2] | (loader.frame[3] << 8));
    std::copy_n(loader.frame.begin() + 4, PAGE_SIZE, page.data.begin());
    // A resend implies haveLast, which is set only after a page is pushed and cleared together
    // with the pages, so back() exists here.
    if (resend) {
        loader.pages.back() = page;
        return;
    }
    loader.pages.push_back(page);
    loader.haveLast = true;
    loader.lastSequence = page.sequence;
}

static Reply finishFrame(Loader& loader, Nanos now) {
    Stats& stats = loader.stats;
    Reply reply;
    ++stats.frames;
    // A mute board only counts the frame: nothing is checked or stored, and neither generator
    // advances.
    if (loader.mute) {
        ++stats.unanswered;
        return reply;
    }

    addNoise(loader);
    Verdict verdict = checkFrame(loader);
    countVerdict(stats, verdict);
    bool accept = verdict == Verdict::Good;
    bool resend = accept && loader.haveLast && loader.frame[1] == loader.lastSequence;

    // A bad frame is charged to the page the loader is waiting for.
    size_t index = resend ? loader.pages.size() - 1 : loader.pages.size();
    if (loader.tries.size() <= index)
        loader.tries.resize(index + 1, 0);
    // Bad frames count as tries too. With a refuse count of 2, a corrupted first try and a good
    // second one both fail, and a good third is taken.
    uint32_t tryNumber = ++loader.tries[index];

    const FrameRule* refuse = findRule(loader.opts.refuse, index);
    if (accept && refuse != nullptr && tryNumber <= refuse->count) {
        accept = false;
        ++stats.refused;
    }

    Answer answer = Answer::Normal;
    std::vector<uint8_t> strays;
    if (loader.opts.chaos) {
        unsigned roll = perMille(loader.chaos);
        // Each failed test moves the edge up by the next share: ACK below 850, NAK to 899, wrong
        // to 924, silent accept to 949, silent refuse to 969, strays to 994, hang-up to 999.
        unsigned edge = CHAOS_FRAME_ACK;
        if (roll < edge) {
            // taken as checked
        } else if (roll < (edge += CHAOS_FRAME_NAK)) {
            if (accept)
                ++stats.refused;
            accept = false;
        } else if (roll < (edge += CHAOS_FRAME_WRONG)) {
            // accept stays as it was, so a good frame is stored although the host sees no ACK. Its
            // repeat then counts as a resend and overwrites the same page.
            answer = Answer::Wrong;
        } else if (roll < (edge += CHAOS_FRAME_SILENT_ACCEPT)) {
            answer = Answer::Silent;
        } else if (roll < (edge += CHAOS_FRAME_SILENT_REFUSE)) {
            if (accept)
                ++stats.refused;
            accept = false;
            answer = Answer::Silent;
        } else if (roll < (edge += CHAOS_FRAME_STRAY)) {
            auto count = 1 + loader.chaos() % 3;
            for (uint64_t i = 0; i < count; ++i)
                strays.push_back(byteOtherThan(loader.chaos, ACK, NAK));
        } else {
            // Returning here skips storePage, so the frame is lost even if it was good.
            stats.hangup = true;
            reply.hangUp = true;
            return reply;
        }
    }

    const FrameRule* stray = findRule(loader.opts.stray, index);
    if (stray != nullptr && tryNumber == 1)
        strays.insert(strays.begin(), stray->count, STRAY);
    // Counted before the move below empties the vector.
    stats.strays += strays.size();
    reply.bytes = std::move(strays);

    switch (answer) {
        case Answer::Normal:
            reply.bytes.push_back(accept ? ACK : NAK);
            ++(accept ? stats.acks : stats.naks);
            break;
        case Answer::Wrong:
            reply.bytes.push_back(byteOtherThan(loader.chaos, ACK, NAK));
            ++stats.otherAnswers;
            break;
        case Answer::Silent: ++stats.unanswered; break;
    }
    // Strays from a rule can go out even when the answer itself is silent, so the test is on the
    // bytes and not on the answer.
    if (!reply.bytes.empty()) {
        // Timed from the frame's first byte, because a pseudo-terminal can deliver the frame
        // faster than the line rate allows. The extra byte is the answer.
        reply.notBefore =
            holdUntil(loader, now, loader.frameStart + lineTime(loader, FRAME_SIZE + 1));
        if (const FrameRule* late = findRule(loader.opts.late, index); late != nullptr)
            reply.notBefore += static_cast<Nanos>(late->count) * 1'000'000;
    }

    // The limits are checked after the answer is built, so the page that reaches one is still
    // answered and the effect starts with what follows.
    if (accept) {
        storePage(loader, resend);
        checkLatches(loader);
    }
    return reply;
}

Reply loaderByte(Loader& loader, uint8_t byte, Nanos now) {
    Reply reply;
    if (loader.finished)
        return reply;
    // Inside a frame every byte is content, even one equal to SYNC or EOT, so this test must come
    // before the switch.
    if (loader.fill > 0) {
        loader.frame[loader.fill++] = byte;
        loader.lastByte = now;
        if (loader.fill < FRAME_SIZE)
            return reply;
        loader.fill = 0;
        return finishFrame(loader, now);
    }
    // Whatever the host sends after the last answered page finds the line dead.
    if (loader.hangupArmed) {
        loader.stats.hangup = true;
        reply.hangUp = true;
        return reply;
    }
    switch (byte) {
        case SOH:
            loader.frame[0] = byte;
            loader.fill = 1;
            loader.frameStart = now;
            loader.lastByte = now;
            return reply;
        case SYNC: return handleSync(loader, now);
        case EOT: return handleEot(loader, now);
        default: ++loader.stats.garbage; return reply;
    }
}

void loaderReset(Loader& loader) {
    ++loader.stats.resets;
    loader.fill = 0;
    // Pages and haveLast stay together until the next sync clears both; until then frames fail as
    // unsynced.
    loader.synced = false;
}

Reply loaderTick(Loader& loader, Nanos now) {
    Reply reply;
    if (loader.fill == 0 || now - loader.lastByte < PARTIAL_FRAME_TIMEOUT)
        return reply;
    // The session stays open, so the host can send the frame again without a new sync.
    loader.fill = 0;
    ++loader.stats.partial;
    if (loader.mute)
        return reply;
    ++loader.stats.naks;
    reply.bytes.push_back(NAK);
    reply.notBefore = holdUntil(loader, now, now);
    return reply;
}

Nanos loaderDeadline(const Loader& loader) {
    // loaderTick acts once the full time-out has passed, so a call at exactly this time already
    // drops the frame.
    return loader.fill > 0 ? loader.lastByte + PARTIAL_FRAME_TIMEOUT : -1;
}

static const char* eotName(EotResult eot) {
    switch (eot) {
        case EotResult::None: return "none";
        case EotResult::Acked: return "acked";
        case EotResult::Refused: return "refused";
        case EotResult::Silent: return "silent";
    }
    return "none";
}

std::string statsText(const Loader& loader) {
    const Stats& s = loader.stats;
    // The accepted count is the number of pages held now: a resend does not raise it, and a sync
    // that clears the pages sets it back to 0.
    const std::pair<const char*, uint64_t> counters[] = {
        {"syncs", s.syncs},
        {"sync_answered", s.syncAnswered},
        {"frames", s.frames},
        {"accepted", loader.pages.size()},
        {"acks", s.acks},
        {"naks", s.naks},
        {"bad_crc", s.badCrc},
        {"bad_seq", s.badSeq},
        {"bad_start", s.badStart},
        {"bad_length", s.badLength},
        {"partial", s.partial},
        {"garbage", s.garbage},
        {"corrupted_bytes", s.corruptedBytes},
        {"unsynced", s.unsynced},
        {"overflow", s.overflow},
        {"refused", s.refused},
        {"other_answers", s.otherAnswers},
        {"unanswered", s.unanswered},
        {"strays", s.strays},
        {"resets", s.resets},
        {"unheard", s.unheard},
    };
    std::string text;
    for (const auto& [key, value] : counters)
        text += std::string(key) + "=" + std::to_string(value) + "\n";
    text += std::string("eot=") + eotName(s.eot) + "\n";
    text += std::string("hangup=") + (s.hangup ? "1" : "0") + "\n";
    text += std::string("target=") + (loader.opts.n32 ? "n32" : "primary") + "\n";
    return text;
}

std::vector<uint8_t> outImage(const Loader& loader) {
    std::vector<uint8_t> image;
    image.reserve(loader.pages.size() * OUT_RECORD_SIZE);
    for (const Page& page : loader.pages) {
        image.push_back(page.sequence);
        // Low byte first, as in the frame. The whole data area follows whatever the length says,
        // so all records are the same size.
        image.push_back(static_cast<uint8_t>(page.length & 0xFF));
        image.push_back(static_cast<uint8_t>(page.length >> 8));
        image.insert(image.end(), page.data.begin(), page.data.end());
    }
    return image;
}
