// The simulator's loader on its own: it judges every whole-program test, so
// each of its flags must answer and record exactly what docs/sim.md says.
// A session is a script of host events fed straight into the state machine;
// the transcript shows every answer, and when it is due if not at once.
#include "loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "options.h"

namespace {

constexpr Nanos EVENT_STEP = 1'000'000;  // host events 1 ms apart
constexpr Nanos NANOS_PER_US = 1000;

// The bytes of page index: a pattern of its own, and a length of its own.
std::array<uint8_t, FRAME_SIZE> frameOf(unsigned index) {
    std::array<uint8_t, FRAME_SIZE> f{};
    const uint16_t length = static_cast<uint16_t>(PAGE_SIZE - 10 * index);
    f[0] = SOH;
    f[1] = static_cast<uint8_t>(index);
    f[2] = static_cast<uint8_t>(length & 0xFF);
    f[3] = static_cast<uint8_t>(length >> 8);
    for (size_t i = 0; i < PAGE_SIZE; ++i)
        f[4 + i] = static_cast<uint8_t>(i * 7 + index * 31);
    const uint16_t crc = crc16Xmodem(f.data() + 4, PAGE_SIZE);
    f[4 + PAGE_SIZE] = static_cast<uint8_t>(crc & 0xFF);
    f[5 + PAGE_SIZE] = static_cast<uint8_t>(crc >> 8);
    return f;
}

// The --out record of page index as frameOf sends it.
std::vector<uint8_t> outRecordOf(unsigned index) {
    const auto f = frameOf(index);
    std::vector<uint8_t> r = {f[1], f[2], f[3]};
    r.insert(r.end(), f.begin() + 4, f.begin() + 4 + PAGE_SIZE);
    return r;
}

// "06", "555506", "-" for silence, "HUP" for a hang-up; "@<us>" when the
// answer is held back.
std::string show(const Reply& reply, Nanos now) {
    if (reply.hangUp)
        return "HUP";
    if (reply.bytes.empty())
        return "-";
    std::string s;
    char hex[3];
    for (uint8_t b : reply.bytes) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        s += hex;
    }
    if (reply.notBefore > now)
        s += "@" + std::to_string((reply.notBefore - now) / NANOS_PER_US);
    return s;
}

// Events, blank-separated:
//   S      the sync byte        E    the end of transmission
//   Fi     the frame of page i  Ci   that frame with its CRC broken
//   Li     that frame with a length of 1025
//   G      a byte that means nothing outside a frame
//   P      the first 10 bytes of a frame, then the host falls quiet
// The transcript is "event:answer" per event; a hang-up ends the session.
std::string play(Loader& loader, const std::string& script) {
    std::istringstream events(script);
    std::string transcript;
    Nanos now = 0;
    for (std::string event; events >> event;) {
        now += EVENT_STEP;
        Reply reply;
        const char kind = event[0];
        if (kind == 'S' || kind == 'E' || kind == 'G') {
            reply = loaderByte(loader, kind == 'S' ? SYNC : kind == 'E' ? EOT : STRAY, now);
        } else if (kind == 'P') {
            const auto f = frameOf(0);
            for (size_t i = 0; i < 10; ++i)
                reply = loaderByte(loader, f[i], now);
            EXPECT_EQ(loaderDeadline(loader), now + PARTIAL_FRAME_TIMEOUT);
            now += PARTIAL_FRAME_TIMEOUT;
            reply = loaderTick(loader, now);
        } else {
            auto f = frameOf(static_cast<unsigned>(std::stoul(event.substr(1))));
            if (kind == 'C')
                f[4 + PAGE_SIZE] ^= 0x01;
            if (kind == 'L') {
                f[2] = 0x01;
                f[3] = 0x04;
            }
            for (size_t i = 0; i < f.size() && !reply.hangUp; ++i) {
                Reply r = loaderByte(loader, f[i], now);
                if (!r.bytes.empty() || r.hangUp)
                    reply = r;
            }
        }
        transcript += (transcript.empty() ? "" : " ") + event + ":" + show(reply, now);
        if (reply.hangUp)
            break;
    }
    return transcript;
}

// The counters that moved from their start, in the --stats file's order.
std::string moved(const Loader& loader) {
    std::istringstream lines(statsText(loader));
    std::string s;
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with("=0") || line == "eot=none" || line == "target=primary")
            continue;
        s += (s.empty() ? "" : " ") + line;
    }
    return s;
}

struct Session {
    const char* name;
    std::vector<std::string> flags;
    const char* script;
    const char* answers;          // the transcript
    const char* records;          // the counters that moved
    std::vector<unsigned> pages;  // the pages in the --out file
};

void PrintTo(const Session& s, std::ostream* os) {
    *os << s.name;
}

class LoaderSession : public testing::TestWithParam<Session> {};

TEST_P(LoaderSession, AnswersAndRecordsAsItsFlagsSay) {
    const Session& s = GetParam();
    std::vector<std::string> words = {"korrin-sim"};
    words.insert(words.end(), s.flags.begin(), s.flags.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    Options opts;
    std::string message;
    ASSERT_EQ(parseOptions(static_cast<int>(argv.size()), argv.data(), opts, message),
              ParseResult::Run)
        << message;
    Loader loader;
    loaderInit(loader, opts);

    EXPECT_EQ(play(loader, s.script), s.answers);
    EXPECT_EQ(moved(loader), s.records);
    std::vector<uint8_t> out;
    for (unsigned page : s.pages) {
        const std::vector<uint8_t> r = outRecordOf(page);
        out.insert(out.end(), r.begin(), r.end());
    }
    EXPECT_TRUE(outImage(loader) == out) << "the --out file holds other pages";
}

const char* const FULL = "S F0 F1 F2 E";

INSTANTIATE_TEST_SUITE_P(
    Flags, LoaderSession,
    testing::Values(
        Session{"NoFaults",
                {},
                FULL,
                "S:06 F0:06 F1:06 F2:06 E:06",
                "syncs=1 sync_answered=1 frames=3 accepted=3 acks=3 eot=acked",
                {0, 1, 2}},
        Session{"N32",
                {"--n32"},
                "S F0 E",
                "S:08 F0:06 E:06",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 eot=acked target=n32",
                {0}},
        Session{"NoSync",
                {"--no-sync"},
                "S S F0 E",
                "S:- S:- F0:15 E:06",
                "syncs=2 frames=1 naks=1 unsynced=1 eot=acked",
                {}},
        Session{"RefuseSync",
                {"--refuse-sync", "2"},
                "S S S F0 E",
                "S:15 S:15 S:06 F0:06 E:06",
                "syncs=3 sync_answered=1 frames=1 accepted=1 acks=1 eot=acked",
                {0}},
        Session{"SyncByte",
                {"--sync-byte", "0x15"},
                "S F0 E",
                "S:15 F0:15 E:06",
                "syncs=1 frames=1 naks=1 unsynced=1 eot=acked",
                {}},
        Session{"SyncByteAck",
                {"--sync-byte", "08"},
                "S F0 E",
                "S:08 F0:06 E:06",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 eot=acked",
                {0}},
        Session{"RefuseCountsTriesOfOneFrame",
                {"--refuse", "1:2"},
                "S F0 F1 F1 F1 F2 E",
                "S:06 F0:06 F1:15 F1:15 F1:06 F2:06 E:06",
                "syncs=1 sync_answered=1 frames=5 accepted=3 acks=3 naks=2 refused=2 eot=acked",
                {0, 1, 2}},
        Session{"StrayOnlyBeforeTheFirstTry",
                {"--stray", "1:2"},
                "S F0 F1 F1 E",
                "S:06 F0:06 F1:555506 F1:06 E:06",
                "syncs=1 sync_answered=1 frames=3 accepted=2 acks=3 strays=2 eot=acked",
                {0, 1}},
        Session{"LateHoldsOneFramesAnswers",
                {"--late", "1:250"},
                "S F0 F1 F1 F2 E",
                "S:06 F0:06 F1:06@250000 F1:06@250000 F2:06 E:06",
                "syncs=1 sync_answered=1 frames=4 accepted=3 acks=4 eot=acked",
                {0, 1, 2}},
        Session{"AnswerDelayHoldsEveryAnswer",
                {"--answer-delay-ms", "40"},
                "S F0 E",
                "S:06@40000 F0:06@40000 E:06@40000",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 eot=acked",
                {0}},
        Session{"LineRateHoldsAnswersForTheLine",
                {"--line-rate", "115200"},
                "S F0 E",
                // 2 bytes (request and answer) and 1031 bytes of 11 bits at 115200 baud
                "S:06@190 F0:06@98446 E:06@190",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 eot=acked",
                {0}},
        Session{"SilentAfterKeepsWhatItHolds",
                {"--silent-after", "1"},
                "S F0 F1 S E",
                "S:06 F0:06 F1:- S:- E:-",
                "syncs=2 sync_answered=1 frames=2 accepted=1 acks=1 unanswered=1 eot=silent",
                {0}},
        Session{"HangupAfterOnTheNextByte",
                {"--hangup-after", "1"},
                "S F0 F1 E",
                "S:06 F0:06 F1:HUP",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 hangup=1",
                {0}},
        Session{"RefuseEot",
                {"--refuse-eot"},
                "S F0 E",
                "S:06 F0:06 E:15",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 eot=refused",
                {0}},
        Session{"SilentEot",
                {"--silent-eot"},
                "S F0 E",
                "S:06 F0:06 E:-",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 eot=silent",
                {0}},
        // At a rate of 1 every byte has a bit flipped, the start byte first.
        Session{"NoiseSpoilsTheFrame",
                {"--noise", "1"},
                "S F0 E",
                "S:06 F0:15 E:06",
                "syncs=1 sync_answered=1 frames=1 naks=1 bad_start=1 corrupted_bytes=1030 "
                "eot=acked",
                {}},
        // Not flags: the loader's own checks, in the order it makes them.
        Session{"BadCrc",
                {},
                "S C0 F0 E",
                "S:06 C0:15 F0:06 E:06",
                "syncs=1 sync_answered=1 frames=2 accepted=1 acks=1 naks=1 bad_crc=1 eot=acked",
                {0}},
        Session{"BadLength",
                {},
                "S L0 E",
                "S:06 L0:15 E:06",
                "syncs=1 sync_answered=1 frames=1 naks=1 bad_length=1 eot=acked",
                {}},
        Session{"SkippedSequence",
                {},
                "S F0 F2 E",
                "S:06 F0:06 F2:15 E:06",
                "syncs=1 sync_answered=1 frames=2 accepted=1 acks=1 naks=1 bad_seq=1 eot=acked",
                {0}},
        Session{"ByteOutsideAFrame",
                {},
                "S G F0 E",
                "S:06 G:- F0:06 E:06",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 garbage=1 eot=acked",
                {0}},
        Session{"PartialFrame",
                {},
                "S P F0 E",
                "S:06 P:15 F0:06 E:06",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 naks=1 partial=1 eot=acked",
                {0}},
        Session{"SyncStartsAFreshSession",
                {},
                "S F0 F1 S F0 E",
                "S:06 F0:06 F1:06 S:06 F0:06 E:06",
                "syncs=2 sync_answered=2 frames=3 accepted=1 acks=3 eot=acked",
                {0}},
        Session{"NothingAfterTheEnd",
                {},
                "S F0 E S F1",
                "S:06 F0:06 E:06 S:- F1:-",
                "syncs=1 sync_answered=1 frames=1 accepted=1 acks=1 eot=acked",
                {0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Chaos draws its faults by hand, not through <random>'s distributions, so a
// seed that failed a run replays the same board anywhere.
TEST(LoaderChaos, ASeedReplaysTheSameBoard) {
    std::string script = "S";
    for (unsigned i = 0; i < 200; ++i)
        script += " F" + std::to_string(i % 256);
    script += " E";
    auto session = [&](const char* seed) {
        Options opts;
        opts.chaos = true;
        opts.chaosSeed = std::stoull(seed);
        Loader loader;
        loaderInit(loader, opts);
        return play(loader, script) + " | " + moved(loader);
    };
    const std::string first = session("7");
    EXPECT_EQ(session("7"), first);
    EXPECT_NE(session("8"), first);
    // 200 frames at the odds in loader.cpp: some answer is not a plain ACK.
    EXPECT_NE(first.find(":15"), std::string::npos) << first;
}

}  // namespace
