// The record of what the board was sent, -if-changed, the -status-fd events
// and the progress line on a terminal, all against the simulated board.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e.h"
#include "pty.h"
#include "tracer.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* STATE = "var/lib/korrin";  // the test build's state directory

// The SHA-256 of bytes as sha256sum, another implementation, prints it.
std::string sha256sum(const fs::path& dir, const std::vector<uint8_t>& bytes) {
    const fs::path file = dir / "digest.bin";
    if (!writeFile(file, bytes))
        return "cannot write " + file.string();
    FILE* pipe = popen(("sha256sum '" + file.string() + "'").c_str(), "r");
    if (pipe == nullptr)
        return "no sha256sum";
    char digest[65] = {};
    const size_t got = std::fread(digest, 1, 64, pipe);
    pclose(pipe);
    fs::remove(file);
    return std::string(digest, got);
}

// Where text, from at, begins with shape: the end of the match, or npos. In
// shape '#' is one digit, '*' one or more; every other character stands
// for itself.
size_t shapeAt(std::string_view text, size_t at, std::string_view shape) {
    const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    for (const char c : shape) {
        if (c == '#' || c == '*') {
            if (!digit(at))
                return std::string_view::npos;
            ++at;
            while (c == '*' && digit(at))
                ++at;
        } else if (at < text.size() && text[at] == c) {
            ++at;
        } else {
            return std::string_view::npos;
        }
    }
    return at;
}

// Whether the whole of text has the shape.
bool hasShape(std::string_view text, std::string_view shape) {
    return shapeAt(text, 0, shape) == text.size();
}

// Whether text holds the shape somewhere.
bool holdsShape(std::string_view text, std::string_view shape) {
    for (size_t at = 0; at < text.size(); ++at)
        if (shapeAt(text, at, shape) != std::string_view::npos)
            return true;
    return false;
}

// text without what a launcher of the program adds to its standard error
// (valgrind's "==PID== ...", up to its line's end, wherever the program's
// own line stood): only the program's own.
std::string withoutLauncher(const std::string& text) {
    std::string kept;
    for (size_t at = 0; at < text.size();) {
        const size_t end = shapeAt(text, at, "==*==") == std::string::npos ? std::string::npos : text.find('\n', at);
        if (end != std::string::npos) {
            at = end + 1;
        } else {
            kept += text[at];
            ++at;
        }
    }
    return kept;
}

// A record's "key: value" lines.
std::map<std::string, std::string> fieldsOf(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

// Two images of three frames each: A, which the tests send, and B, which
// the board held before.
class Record : public EndToEnd {
   public:
    void SetUp() override {
        EndToEnd::SetUp();
        imageA = randomBytes(2600, 21);
        imageB = randomBytes(2300, 22);
        hexA = (dir / "a.hex").string();
        hexB = (dir / "b.hex").string();
        writeHex(hexA, FLASH, imageA);
        writeHex(hexB, FLASH, imageB);
        shaA = sha256sum(dir, imageA);
        shaB = sha256sum(dir, imageB);
    }
    fs::path state() const {
        return dir / STATE;
    }
    std::string boardPort() const {
        return port();
    }
    std::optional<std::string> record(const char* target) const {
        return readFile(state() / (std::string(target) + ".record"));
    }
    // "state digest" of a target's record, or "none".
    std::string recordSays(const char* target) const {
        const std::optional<std::string> text = record(target);
        if (!text)
            return "none";
        auto f = fieldsOf(*text);
        return f["state"] + " " + (f["sha256"] == shaA ? "A" : f["sha256"] == shaB ? "B" : "?");
    }
    // What -if-changed goes by: the last target's record when it is completed.
    std::string heldSays() const {
        if (readFile(state() / "last-target") != "primary\n")
            return "nothing held";
        const std::string says = recordSays("primary");
        return says.starts_with("completed ") ? says.substr(10) + " held" : "nothing held";
    }
    // One whole run against a fresh simulator.
    RunResult runOnBoard(const std::vector<std::string>& args,
                         const std::vector<std::string>& simFlags = {}) {
        startSim(simFlags);
        RunResult r = runKorrin(args);
        stopSim();
        return r;
    }
    // Forgets what the lines were driven to, so that a later run can be seen
    // to leave them alone.
    void forgetLines() {
        for (const char* line : {"gpio136", "gpio226"})
            for (const char* file : {"value", "direction"})
                fs::remove(dir / "sys/class/gpio" / line / file);
    }
    std::string updateOutput(const std::string& port) const {
        return connectedOutput(port) + "STM-32 Wirting\n" + completed(0) + completed(1) +
               completed(2) + "STM32Write: success.\nVelmora finished.\n";
    }
    std::string stderrText() const {
        return withoutLauncher(readFile(dir / "korrin.err").value_or(""));
    }
    std::vector<uint8_t> imageA, imageB;
    std::string hexA, hexB, shaA, shaB;
};

TEST_F(Record, SaysWhatWasSentAndThatItCompleted) {
    RunResult r = runOnBoard({hexA, port(), "115200"});
    EXPECT_EQ(r.out, updateOutput(port()));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stderrText(), "");
    const std::optional<std::string> text = record("primary");
    ASSERT_TRUE(text);
    // Every line, in order; the time as the board's clock had it, in UTC.
    ASSERT_EQ(hexA.find_first_of("#*"), std::string::npos) << hexA;
    EXPECT_TRUE(hasShape(*text, "target: primary\nstate: completed\nsha256: " + shaA +
                                    "\nframes: 3\nlow: 0x08000000\nhigh: 0x08000A27\nfile: " + hexA +
                                    "\ntime: ####-##-##T##:##:##Z\nkorrin: *.*.*\n"))
        << *text;
    EXPECT_EQ(readFile(state() / "last-target"), "primary\n");
    EXPECT_FALSE(record("n32"));
    // Made for anyone to read, whatever the umask.
    EXPECT_EQ(fs::status(state()).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(state() / "primary.record").permissions(), fs::perms(0644));
    // Only the records: nothing half-written left beside them.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(state()))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"last-target", "primary.record"}));
}

TEST_F(Record, EachTargetHasItsOwnAndTheLastOneIsNamed) {
    runOnBoard({hexB, port(), "115200"});
    RunResult r = runOnBoard({hexB, port(), "115200", hexA}, {"--n32"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(recordSays("n32"), "completed A");
    EXPECT_EQ(fieldsOf(*record("n32"))["target"], "n32");
    EXPECT_EQ(recordSays("primary"), "completed B");
    EXPECT_EQ(readFile(state() / "last-target"), "n32\n");
    // The primary target's record, prepared before the answer, is not left behind.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(state()))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"last-target", "n32.record", "primary.record"}));
    runOnBoard({hexB, port(), "115200"});
    EXPECT_EQ(readFile(state() / "last-target"), "primary\n");
}

struct Outcome {
    const char* name;
    std::vector<std::string> flags;  // the board's faults
    const char* after;               // what the primary record says then
};

void PrintTo(const Outcome& c, std::ostream* os) {
    *os << c.name;
}

class RecordAfter : public Record, public testing::WithParamInterface<Outcome> {};

// The board held B by a completed record; A is sent and the run fails.
TEST_P(RecordAfter, AFailedRunNeverLeavesACompletedRecord) {
    runOnBoard({hexB, port(), "115200"});
    ASSERT_EQ(recordSays("primary"), "completed B");
    RunResult r = runOnBoard({hexA, port(), "115200"}, GetParam().flags);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(recordSays("primary"), GetParam().after);
    EXPECT_EQ(stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(Failures, RecordAfter,
                         testing::Values(
                             // Nothing was sent: the board still holds B.
                             Outcome{"NoAnswer", {"--no-sync"}, "completed B"},
                             Outcome{"FrameGivenUp", {"--refuse", "1:10"}, "started A"},
                             Outcome{"HangUp", {"--hangup-after", "1"}, "started A"},
                             Outcome{"EotRefused", {"--refuse-eot"}, "started A"},
                             Outcome{"EotUnanswered", {"--silent-eot"}, "started A"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the state directory holds before a run with -if-changed, made by real
// runs and then damaged by hand where the case says so.
struct Holding {
    const char* name;
    std::function<void(Record*)> prepare;
    std::vector<std::string> args;  // "A" and "B" stand for the images
    const char* held;               // the file named as held, or nullptr: a normal run
};

void PrintTo(const Holding& c, std::ostream* os) {
    *os << c.name;
}

class IfChanged : public Record, public testing::WithParamInterface<Holding> {
   public:
    void updateWith(const std::string& hex, const std::vector<std::string>& flags = {}) {
        runOnBoard({hex, port(), "115200"}, flags);
    }
    void rewrite(const char* file, const std::function<void(std::string*)>& change) {
        std::string text = readFile(state() / file).value_or("");
        change(&text);
        ASSERT_TRUE(writeFile(state() / file, text));
    }
};

TEST_P(IfChanged, SendsOnlyWhenTheLastTargetHoldsAnotherImage) {
    GetParam().prepare(this);
    forgetLines();
    std::vector<std::string> args = {"-if-changed"};
    for (const std::string& a : GetParam().args)
        args.push_back(a == "A" ? hexA : a == "B" ? hexB : a == "PORT" ? port() : a);
    const bool n32 = args.size() > 4 && GetParam().held == nullptr;
    RunResult r =
        runOnBoard(args, n32 ? std::vector<std::string>{"--n32"} : std::vector<std::string>{});
    EXPECT_EQ(r.status, 0) << r.out;
    if (GetParam().held != nullptr) {
        const std::string held = std::string(GetParam().held) == "A" ? hexA : hexB;
        std::string expected = args.size() > 4 ? "nationsFileName: " + args[4] + "\n" : "";
        EXPECT_EQ(r.out, expected + "Board holds " + held + " already, nothing sent.\n");
        EXPECT_EQ(gpio(226, "value"), std::nullopt);
        EXPECT_EQ(gpio(136, "value"), std::nullopt);
        EXPECT_EQ(stats["syncs"], "0");
        EXPECT_EQ(received(), std::vector<Page>{});
    } else {
        EXPECT_TRUE(r.out.ends_with("Velmora finished.\n")) << r.out;
        EXPECT_EQ(stats["eot"], "acked");
    }
}

const auto NOTHING = [](Record*) {};

INSTANTIATE_TEST_SUITE_P(
    States, IfChanged,
    testing::Values(
        Holding{"NoRecord", NOTHING, {"A", "PORT", "115200"}, nullptr},
        Holding{"CompletedSame",
                [](Record* t) { static_cast<IfChanged*>(t)->updateWith(t->hexA); },
                {"A", "PORT", "115200"},
                "A"},
        Holding{"CompletedOther",
                [](Record* t) { static_cast<IfChanged*>(t)->updateWith(t->hexB); },
                {"A", "PORT", "115200"},
                nullptr},
        Holding{
            "StartedSame",
            [](Record* t) { static_cast<IfChanged*>(t)->updateWith(t->hexA, {"--refuse-eot"}); },
            {"A", "PORT", "115200"},
            nullptr},
        Holding{"CompletedThenCutHalfway",
                [](Record* t) {
                    static_cast<IfChanged*>(t)->updateWith(t->hexA);
                    static_cast<IfChanged*>(t)->updateWith(t->hexA, {"--hangup-after", "1"});
                },
                {"A", "PORT", "115200"},
                nullptr},
        Holding{"TruncatedRecord",
                [](Record* t) {
                    auto* c = static_cast<IfChanged*>(t);
                    c->updateWith(t->hexA);
                    c->rewrite("primary.record", [](std::string* s) { s->resize(s->size() - 1); });
                },
                {"A", "PORT", "115200"},
                nullptr},
        Holding{"DigestDamaged",
                [](Record* t) {
                    auto* c = static_cast<IfChanged*>(t);
                    c->updateWith(t->hexA);
                    c->rewrite("primary.record",
                               [](std::string* s) { (*s)[s->find("sha256: ") + 8] = 'g'; });
                },
                {"A", "PORT", "115200"},
                nullptr},
        Holding{"LineAdded",
                [](Record* t) {
                    auto* c = static_cast<IfChanged*>(t);
                    c->updateWith(t->hexA);
                    c->rewrite("primary.record", [](std::string* s) { *s += "x: y\n"; });
                },
                {"A", "PORT", "115200"},
                nullptr},
        Holding{"NoLastTarget",
                [](Record* t) {
                    static_cast<IfChanged*>(t)->updateWith(t->hexA);
                    fs::remove(t->state() / "last-target");
                },
                {"A", "PORT", "115200"},
                nullptr},
        Holding{"LastTargetDamaged",
                [](Record* t) {
                    auto* c = static_cast<IfChanged*>(t);
                    c->updateWith(t->hexA);
                    c->rewrite("last-target", [](std::string* s) { *s = "primary"; });
                },
                {"A", "PORT", "115200"},
                nullptr},
        // The N32 target was written last, with A: the first file plays no part.
        Holding{"OtherTargetHoldsTheFirstFile",
                [](Record* t) {
                    t->runOnBoard({t->hexB, t->boardPort(), "115200", t->hexA}, {"--n32"});
                },
                {"A", "PORT", "115200", "B"},
                nullptr},
        Holding{"OtherTargetHoldsTheFourthFile",
                [](Record* t) {
                    t->runOnBoard({t->hexB, t->boardPort(), "115200", t->hexA}, {"--n32"});
                },
                {"B", "PORT", "115200", "A"},
                "A"},
        Holding{"OtherTargetWithoutItsFile",
                [](Record* t) {
                    t->runOnBoard({t->hexB, t->boardPort(), "115200", t->hexA}, {"--n32"});
                },
                {"A", "PORT", "115200"},
                nullptr},
        // The primary target's completed record is not the last target's.
        Holding{"PrimaryCompletedButN32Last",
                [](Record* t) {
                    static_cast<IfChanged*>(t)->updateWith(t->hexA);
                    t->runOnBoard({t->hexA, t->boardPort(), "115200", t->hexB}, {"--n32"});
                },
                {"A", "PORT", "115200"},
                nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Record, IfChangedStandsAnywhereAndUnknownOptionsAreStillRefused) {
    runOnBoard({hexA, port(), "115200"});
    forgetLines();
    RunResult r = runOnBoard({hexA, port(), "-if-changed", "115200"});
    EXPECT_EQ(r.out, "Board holds " + hexA + " already, nothing sent.\n");
    EXPECT_EQ(r.status, 0);
    r = runOnBoard({hexA, "-if-changedx", port(), "115200"});
    EXPECT_TRUE(r.out.starts_with("Unknown option: -if-changedx\nSyntax:")) << r.out;
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), std::nullopt);
}

// --- whose the state directory is ----------------------------------------------

TEST_F(Record, ADirectoryOthersMayWriteIsWrittenButNeverBelieved) {
    for (const fs::perms others : {fs::perms::group_write, fs::perms::others_write}) {
        runOnBoard({hexB, port(), "115200"});
        fs::permissions(state(), fs::perms(0755) | others);
        // Kept up to date all the same: the board gets A, the record says so.
        fs::remove(dir / "korrin.err");
        RunResult r = runOnBoard({"-if-changed", hexA, port(), "115200"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, updateOutput(port()));
        EXPECT_EQ(stderrText(), std::string("Can not trust the record in ") + STATE +
                                    ": others may write to it.\n");
        EXPECT_EQ(recordSays("primary"), "completed A");
        EXPECT_EQ(readFile(state() / "last-target"), "primary\n");
        // But never gone by: A is sent again.
        forgetLines();
        r = runOnBoard({"-if-changed", hexA, port(), "115200"});
        EXPECT_EQ(r.out, updateOutput(port()));
        fs::permissions(state(), fs::perms(0755));
    }
}

TEST_F(Record, ARecordOthersMayWriteIsNeverBelieved) {
    runOnBoard({hexA, port(), "115200"});
    for (const char* file : {"primary.record", "last-target"}) {
        fs::permissions(state() / file, fs::perms(0664));
        fs::remove(dir / "korrin.err");
        RunResult r = runOnBoard({"-if-changed", hexA, port(), "115200"});
        EXPECT_EQ(r.out, updateOutput(port())) << file;
        EXPECT_EQ(stderrText(), std::string("Can not trust the record in ") + STATE +
                                    ": others may write to it.\n");
        // Written anew by this run, as korrin writes it.
        EXPECT_EQ(fs::status(state() / file).permissions(), fs::perms(0644));
    }
}

TEST_F(Record, AStateDirectoryThatCannotBeOpenedRefusesTheRun) {
    // A loop of links: whatever it holds, no record there could be changed.
    fs::create_directories(state().parent_path());
    fs::create_symlink("korrin", state());
    RunResult r = runOnBoard({hexA, port(), "115200"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, std::string("Can not record the update in ") + STATE +
                         ": Too many levels of symbolic links.\n");
    EXPECT_EQ(gpio(226, "value"), std::nullopt);
    EXPECT_EQ(stats["syncs"], "0");
    // No directory can be there at all: nothing to lie, the update goes on.
    fs::remove(state());
    fs::remove(state().parent_path());
    ASSERT_TRUE(writeFile(state().parent_path(), std::string("a file\n")));
    fs::remove(dir / "korrin.err");
    r = runOnBoard({hexA, port(), "115200"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, updateOutput(port()));
    EXPECT_EQ(stderrText(), std::string("Can not record the update in ") + STATE +
                                ": Not a directory.\n");
}

TEST_F(Record, ADirectoryOfAnotherUserIsRefusedBeforeAnythingIsDriven) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory away";
    runOnBoard({hexB, port(), "115200"});
    ASSERT_EQ(chown(state().c_str(), 4321, 4321), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{hexA, port(), "115200"},
          std::vector<std::string>{"-if-changed", hexB, port(), "115200"}}) {
        forgetLines();
        RunResult r = runOnBoard(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, std::string("Can not record the update in ") + STATE +
                             ": it belongs to user 4321, not to root or the user running korrin.\n");
        EXPECT_EQ(gpio(226, "value"), std::nullopt);
        EXPECT_EQ(stats["syncs"], "0");
        EXPECT_EQ(recordSays("primary"), "completed B");
    }
}

TEST_F(Record, FilesLeftBesideTheRecordsAreNeverWrittenThrough) {
    runOnBoard({hexB, port(), "115200"});
    // What a run cut off, or someone else, left where the records are written.
    const fs::path victim = dir / "victim";
    ASSERT_TRUE(writeFile(victim, std::string("keep\n")));
    fs::create_symlink(victim, state() / ".primary.record.new");
    fs::create_symlink(victim, state() / ".last-target.new");
    ASSERT_TRUE(writeFile(state() / ".n32.record.new", std::string("stale")));
    // No N32 image this time: what a cut-off run prepared for it goes too.
    RunResult r = runOnBoard({hexA, port(), "115200"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stderrText(), "");
    EXPECT_EQ(readFile(victim), "keep\n");
    EXPECT_EQ(recordSays("primary"), "completed A");
    EXPECT_EQ(readFile(state() / "last-target"), "primary\n");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(state()))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"last-target", "primary.record"}));
}

// --- the record on a state directory that cannot take it ----------------------

struct Unwritable {
    const char* name;
    const char* before;              // the update that made the state: "B" whole, "A cut", "" none
    const char* sent;                // the image the run is given: "A" or "B"
    std::string mount;               // what is done to the state directory's file system
    std::vector<std::string> flags;  // the board's faults
    int status;
    const char* refusal;  // why the run is refused before anything is driven, or nullptr
    const char* told;     // the line's reason on standard error, or nullptr
    const char* after;    // what the primary record says then
};

void PrintTo(const Unwritable& c, std::ostream* os) {
    *os << c.name;
}

class UnwritableState : public Record, public testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableState, RefusedWhereARecordWouldLieElseToldOnceOnStandardError) {
    if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs root and mount namespaces";
    const std::string before = GetParam().before;
    if (before == "B")
        runOnBoard({hexB, port(), "115200"});
    else if (before == "A cut")
        runOnBoard({hexA, port(), "115200"}, {"--hangup-after", "1"});
    fs::create_directories(state());
    fs::rename(state(), dir / "saved");
    fs::create_directories(state());
    forgetLines();
    // The state directory on a small file system of its own, in a mount
    // namespace of the run's own; what it holds afterwards is copied out.
    const std::string script = std::string("set -e; mount -t tmpfs -o size=8k,mode=0755 tmpfs ") +
                               STATE + "; cp -r saved/. " + STATE + "/; " + GetParam().mount +
                               "; set +e; \"$@\"; status=$?; cp " + STATE +
                               "/primary.record after.record 2>/dev/null; cp " + STATE +
                               "/last-target after.last 2>/dev/null; exit $status";
    std::vector<std::string> command = {"unshare", "-m", "sh", "-c", script, "sh"};
    for (const std::string& word :
         programCommand(KORRIN_E2E_DEFAULT_PROGRAM,
                        {std::string(GetParam().sent) == "A" ? hexA : hexB, port(), "115200"}))
        command.push_back(word);
    startSim(GetParam().flags);
    RunResult r = runProgram(command, dir, 60);
    stopSim();
    EXPECT_EQ(r.status, GetParam().status) << r.out;
    if (GetParam().refusal != nullptr) {
        EXPECT_EQ(r.out, std::string("Can not record the update in ") + STATE + ": " +
                             GetParam().refusal + ".\n");
        // Nothing driven, nothing sent: the board runs what it ran.
        EXPECT_EQ(gpio(226, "value"), std::nullopt);
        EXPECT_EQ(gpio(136, "value"), std::nullopt);
        EXPECT_EQ(stats["syncs"], "0");
        EXPECT_EQ(received(), std::vector<Page>{});
    } else if (GetParam().status == 0) {
        EXPECT_EQ(r.out, updateOutput(port()));
    }
    EXPECT_EQ(stderrText(), GetParam().told == nullptr
                                ? std::string()
                                : std::string("Can not record the update in ") + STATE + ": " +
                                      GetParam().told + ".\n");
    const std::optional<std::string> after = readFile(dir / "after.record");
    std::string says = "none";
    if (after) {
        auto f = fieldsOf(*after);
        says = f["state"] + " " + (f["sha256"] == shaA ? "A" : f["sha256"] == shaB ? "B" : "?");
    }
    EXPECT_EQ(says, GetParam().after);
    // The last target is named only where its record tells the truth.
    EXPECT_EQ(readFile(dir / "after.last").has_value(), std::string_view(says).starts_with("completed"));
}

// A file system with no room left: the fill takes what the records left.
const std::string FILL = "dd if=/dev/zero of=" + std::string(STATE) +
                         "/fill bs=1k count=64 2>/dev/null || true";
const std::string READ_ONLY = "mount --bind " + std::string(STATE) + " " + STATE +
                              "; mount -o remount,bind,ro " + STATE;

INSTANTIATE_TEST_SUITE_P(
    Mounts, UnwritableState,
    testing::Values(
        // The record of B could not be changed: it would still say B after A went out.
        Unwritable{"ReadOnlyOther", "B", "A", READ_ONLY, {}, 255, "Read-only file system", nullptr,
                   "completed B"},
        // Nor when the same image goes again: its write may be cut off.
        Unwritable{"ReadOnlySame", "B", "B", READ_ONLY, {}, 255, "Read-only file system", nullptr,
                   "completed B"},
        // Cut off halfway, A's started record would stay after B went out whole.
        Unwritable{"FullAfterACut", "A cut", "B", FILL, {}, 255, "No space left on device", nullptr,
                   "started A"},
        // No record to outlive the run: it goes on, unrecorded.
        Unwritable{"ReadOnlyWithoutRecord", "", "A", READ_ONLY, {}, 0, nullptr, "Read-only file system",
                   "none"},
        Unwritable{"FullWithoutRecord", "", "A", FILL, {}, 0, nullptr, "No space left on device",
                   "none"},
        Unwritable{"FullWithoutRecordAndTheBoardRefusesTheEnd", "", "A", FILL, {"--refuse-eot"}, 255,
                   nullptr, "No space left on device", "none"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a run stopped at every step ----------------------------------------------

// The system calls at which a run is stopped: each write (a line, a frame,
// a record) and each step that makes a record durable.
bool isStep(uint64_t nr) {
    static const std::set<uint64_t> steps = {
        SYS_write,     SYS_fsync,    SYS_fdatasync, SYS_renameat,
        SYS_renameat2, SYS_unlinkat, SYS_mkdirat,
#ifdef SYS_rename
        SYS_rename,    SYS_unlink,   SYS_mkdir,
#endif
    };
    return steps.count(nr) != 0;
}

// Runs command in dir, its output to /dev/null, and kills it (SIGKILL) as it
// enters its step-th step (counting from 1). Returns 1 when it was killed
// there, 0 when it ended before, -1 when it could not be traced.
int runKilledAt(const std::vector<std::string>& command, const fs::path& dir, int step) {
    int seen = 0;
    const int status = traceProgram(command, dir, {}, {}, [&](pid_t, const __ptrace_syscall_info& info) {
        return info.op == PTRACE_SYSCALL_INFO_ENTRY && isStep(info.entry.nr) && ++seen == step
                   ? TRACE_KILL
                   : TRACE_GO_ON;
    });
    if (status == -1)
        return -1;
    return seen >= step ? 1 : 0;
}

TEST_F(Record, ARunKilledAtAnyStepLeavesNoRecordThatLies) {
    // Traced at every system call, valgrind takes seconds for each of its
    // own thousands at start-up: minutes per step. The steps are korrin's
    // own, and plain or under qemu they are the same.
    if (const char* launcher = getenv("KORRIN_E2E_LAUNCHER");
        launcher != nullptr && std::string_view(launcher).find("valgrind") != std::string_view::npos)
        GTEST_SKIP() << "not under valgrind";
    runOnBoard({hexB, port(), "115200"});
    ASSERT_EQ(recordSays("primary"), "completed B");
    const fs::path before = dir / "before";
    fs::copy(state(), before);
    std::set<std::string> seen;
    for (int step = 1;; ++step) {
        fs::remove_all(state());
        fs::copy(before, state());
        forgetLines();
        startSim({});
        const int killed = runKilledAt(
            programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hexA, port(), "115200"}), dir, step);
        stopSim();
        if (killed < 0)
            GTEST_SKIP() << "the program cannot be traced here";
        const std::string says = recordSays("primary");
        const std::string held = heldSays();
        const size_t frames = received().size();
        seen.insert(held + ", " + says + (frames > 0 ? " after frames" : ""));
        // From the first line driven on, nothing passes for the board's image
        // until the board acknowledged the end of transmission, and then A.
        const bool driven = gpio(136, "value") || gpio(226, "value");
        if (driven && stats["eot"] != "acked") {
            EXPECT_EQ(held, "nothing held") << "killed at step " << step;
        }
        if (held == "A held") {
            EXPECT_EQ(stats["eot"], "acked") << "killed at step " << step;
        }
        EXPECT_TRUE(says == "completed A" || says == "completed B" || says == "started A")
            << "killed at step " << step << ": " << says;
        if (killed == 0) {
            EXPECT_EQ(held, "A held") << "the whole run";
            break;
        }
        ASSERT_LT(step, 500) << "the run never ended";
    }
    // The kills fell before anything was changed, before the record, among
    // the frames and after the end: -if-changed goes by nothing from the
    // start of the run to the end of its record.
    EXPECT_EQ(seen, (std::set<std::string>{
                        "B held, completed B", "nothing held, completed B",
                        "nothing held, started A", "nothing held, started A after frames",
                        "nothing held, completed A after frames", "A held, completed A after frames"}));
}

// --- the events on -status-fd --------------------------------------------------

// The events a run wrote to the file given as its status descriptor.
std::vector<json> eventsIn(const fs::path& file) {
    std::vector<json> events;
    std::istringstream lines(readFile(file).value_or(""));
    for (std::string line; std::getline(lines, line);)
        events.push_back(
            json::parse(line));  // throws, and fails the test, on a line that is not JSON
    return events;
}

class StatusFd : public Record {
   protected:
    // Runs with the events going to dir/events.json through descriptor fd.
    RunResult runWithEvents(std::vector<std::string> args, const std::vector<std::string>& simFlags,
                            int fd = 7) {
        const int file = open((dir / "events.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(file, 0);
        EXPECT_EQ(dup2(file, fd), fd);
        close(file);
        RunResult r = runOnBoard(args, simFlags);
        close(fd);
        return r;
    }
};

TEST_F(StatusFd, TellsEveryFrameEveryResendAndTheEnd) {
    // Frame 0 refused once, a stray byte before frame 1's answer, frame 2's
    // first answer later than the read time-out, and before the resend's
    // time-out. korrin counts from when the frame has left a real line (90
    // ms at 115200), the simulator from when the pseudo-terminal handed it
    // over: 300 ms more lies about 200 ms from either edge, so that a loaded
    // machine's pause does not move the answer across one.
    const std::string late = "2:" + std::to_string(KORRIN_TEST_READ_TIMEOUT_MS + 300);
    RunResult r = runWithEvents({hexA, "-status-fd", "7", port(), "115200"},
                                {"--refuse", "0:1", "--stray", "1:1", "--late", late});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, connectedOutput(port()) + "STM-32 Wirting\nsend error. again\n" +
                         completed(0) + "send error. again\n" + completed(1) +
                         "send error. again\n" + completed(2) +
                         "STM32Write: success.\nVelmora finished.\n");
    EXPECT_EQ(stderrText(), "");
    const std::vector<json> expected = {
        {{"event", "start"}, {"target", "primary"}, {"frames", 3}, {"sha256", shaA}},
        {{"event", "resend"}, {"index", 0}, {"frames", 3}, {"tries", 1}, {"reason", "refused"}},
        {{"event", "frame"}, {"index", 0}, {"frames", 3}, {"tries", 2}},
        {{"event", "resend"},
         {"index", 1},
         {"frames", 3},
         {"tries", 1},
         {"reason", "other byte"},
         {"byte", 0x55}},
        {{"event", "frame"}, {"index", 1}, {"frames", 3}, {"tries", 2}},
        {{"event", "resend"}, {"index", 2}, {"frames", 3}, {"tries", 1}, {"reason", "no answer"}},
        {{"event", "frame"}, {"index", 2}, {"frames", 3}, {"tries", 2}},
        {{"event", "end"}, {"success", true}},
    };
    EXPECT_EQ(eventsIn(dir / "events.json"), expected);
}

TEST_F(StatusFd, CountsFramesPastTheWrapOfTheSequenceNumber) {
    imageA = randomBytes(257 * 1024, 23);
    writeHex(hexA, FLASH, imageA);
    RunResult r = runWithEvents({"-status-fd", "7", hexA, port(), "115200", "-if-changed"}, {}, 7);
    EXPECT_EQ(r.status, 0);
    const std::vector<json> events = eventsIn(dir / "events.json");
    ASSERT_EQ(events.size(), 259u);
    EXPECT_EQ(events[0]["frames"], 257);
    EXPECT_EQ(events[0]["sha256"], sha256sum(dir, imageA));
    for (size_t i = 0; i < 257; ++i)
        EXPECT_EQ(events[1 + i]["index"], i);
}

struct Failing {
    const char* name;
    std::vector<std::string> flags;  // the board's faults
    std::vector<std::string> args;   // "A" the image, "PORT" the board's port
    bool started;                    // frames were sent
    std::string failure;             // the last line on standard output, as JSON carries it
};

void PrintTo(const Failing& c, std::ostream* os) {
    *os << c.name;
}

class StatusEnd : public StatusFd, public testing::WithParamInterface<Failing> {};

TEST_P(StatusEnd, CarriesTheLineTheRunFailedWith) {
    std::vector<std::string> args = {"-status-fd", "7"};
    for (const std::string& a : GetParam().args)
        args.push_back(a == "A" ? hexA : a == "PORT" ? port() : a);
    RunResult r = runWithEvents(args, GetParam().flags);
    EXPECT_EQ(r.status, 255);
    const std::vector<json> events = eventsIn(dir / "events.json");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["event"] == "start", GetParam().started);
    std::string failure = GetParam().failure;
    if (const size_t at = failure.find("PORT"); at != std::string::npos)
        failure.replace(at, 4, port());
    EXPECT_TRUE(r.out.ends_with(failure + "\n") || GetParam().name == std::string("OddFileName"))
        << r.out;
    const json end = {{"event", "end"}, {"success", false}, {"failure", failure}};
    EXPECT_EQ(events.back(), end) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Failures, StatusEnd,
                         testing::Values(Failing{"EotUnanswered",
                                                 {"--silent-eot"},
                                                 {"A", "PORT", "115200"},
                                                 true,
                                                 "End of transmission not acknowledged."},
                                         Failing{"FrameGivenUp",
                                                 {"--refuse", "2:10"},
                                                 {"A", "PORT", "115200"},
                                                 true,
                                                 "Frame 2 not acknowledged, giving up."},
                                         Failing{"NoAnswer",
                                                 {"--no-sync"},
                                                 {"A", "PORT", "115200"},
                                                 false,
                                                 "Can not connect to board."},
                                         Failing{"NoPort",
                                                 {},
                                                 {"A", "no-such-port", "115200"},
                                                 false,
                                                 "Serial port no-such-port open failed."},
                                         Failing{"N32WithoutItsImage",
                                                 {"--n32"},
                                                 {"A", "PORT", "115200"},
                                                 false,
                                                 "Can not open file (none)."},
                                         // A name with a quote, a line end and a byte that is not
                                         // UTF-8: the byte comes as U+FFFD.
                                         Failing{"OddFileName",
                                                 {},
                                                 {"bad\"\n\xff.hex", "PORT", "115200"},
                                                 false,
                                                 "Can not open file bad\"\n\xEF\xBF\xBD.hex."}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Trouble {
    const char* name;
    std::function<int()> makeFd;  // the descriptor the run is given, at 7
};

void PrintTo(const Trouble& c, std::ostream* os) {
    *os << c.name;
}

class StatusTrouble : public Record, public testing::WithParamInterface<Trouble> {};

TEST_P(StatusTrouble, NeverStopsTheUpdate) {
    // Twenty frames: a wait for every event would take twenty seconds more
    // than the same run with its events going to a file.
    imageA = randomBytes(20 * 1024, 24);
    writeHex(hexA, FLASH, imageA);
    shaA = sha256sum(dir, imageA);
    const auto timed = [&](RunResult* r) {
        const auto start = std::chrono::steady_clock::now();
        *r = runOnBoard({"-status-fd", "7", hexA, port(), "115200"});
        close(7);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    RunResult r;
    const int file = open((dir / "events.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(dup2(file, 7), 7);
    close(file);
    const double usual = timed(&r);
    ASSERT_EQ(r.status, 0) << r.out;
    const int kept = GetParam().makeFd();  // a descriptor to close afterwards, or -1
    const double seconds = timed(&r);
    if (kept >= 0)
        close(kept);
    EXPECT_TRUE(r.out.ends_with(completed(19) + "STM32Write: success.\nVelmora finished.\n"))
        << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(recordSays("primary"), "completed A");
    // A reader that takes nothing costs one wait of a second, not one per event.
    EXPECT_LT(seconds, usual + 8.0) << "the usual run took " << usual << " s";
}

INSTANTIATE_TEST_SUITE_P(Descriptors, StatusTrouble,
                         testing::Values(Trouble{"NotOpen",
                                                 [] {
                                                     close(7);
                                                     return -1;
                                                 }},
                                         Trouble{"ReaderGone",
                                                 [] {
                                                     int fds[2];
                                                     if (pipe(fds) != 0)
                                                         return -1;
                                                     dup2(fds[1], 7);
                                                     close(fds[1]);
                                                     close(fds[0]);
                                                     return -1;
                                                 }},
                                         Trouble{"ReaderTakesNothing",
                                                 [] {
                                                     int fds[2];
                                                     if (pipe2(fds, O_CLOEXEC) != 0)
                                                         return -1;
                                                     // Filled to the brim, the read end kept but
                                                     // never read.
                                                     fcntl(fds[1], F_SETFL, O_NONBLOCK);
                                                     const std::string block(4096, 'x');
                                                     while (write(fds[1], block.data(),
                                                                  block.size()) > 0) {
                                                     }
                                                     while (write(fds[1], "x", 1) > 0) {
                                                     }
                                                     fcntl(fds[1], F_SETFL, 0);
                                                     dup2(fds[1], 7);
                                                     close(fds[1]);
                                                     return fds[0];
                                                 }},
                                         Trouble{"ReadOnly",
                                                 [] {
                                                     const int fd = open("/dev/null", O_RDONLY);
                                                     dup2(fd, 7);
                                                     close(fd);
                                                     return -1;
                                                 }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Record, StatusFdNotOpenAtStartIsNotTheRunsOwnDescriptor) {
    // The run starts with descriptors 0 to 2 only, and opens its own from 3
    // on: a number it was given that no descriptor had must not become one
    // of those, whichever it is.
    for (const char* fd : {"3", "4", "5", "6"}) {
        SCOPED_TRACE(std::string("-status-fd ") + fd);
        RunResult r = runOnBoard({"-status-fd", fd, hexA, port(), "115200"});
        EXPECT_EQ(r.out, updateOutput(port()));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(recordSays("primary"), "completed A");
    }
}

struct BadNumber {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const BadNumber& c, std::ostream* os) {
    *os << c.name;
}

class StatusFdNumber : public EndToEnd, public testing::WithParamInterface<BadNumber> {};

TEST_P(StatusFdNumber, IsRefusedAsAnUnknownOption) {
    std::vector<std::string> args = {"a.hex", "-verbose"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult r = runKorrin(args);
    EXPECT_EQ(r.out,
              "Unknown option: -status-fd\nOptions:\n\tfile name:a.hex\n\tfile name:(none)\n"
              "\tserial port:/dev/ttyS8\n\tbaud rate:57600\n\tin verbose mode\n"
              "Syntax:  korrin [Options] <file> <comport> <baudrate>\n\n"
              "Example: korrin test.hex /dev/ttyS0 115200\n\n"
              "Options: -verbose          for more information\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(gpio(226, "value"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / STATE));
}

INSTANTIATE_TEST_SUITE_P(Numbers, StatusFdNumber,
                         testing::Values(BadNumber{"Missing", {"-status-fd"}},
                                         BadNumber{"Empty", {"-status-fd", ""}},
                                         BadNumber{"Letters", {"-status-fd", "x"}},
                                         BadNumber{"DigitsThenLetters", {"-status-fd", "5x"}},
                                         BadNumber{"Sign", {"-status-fd", "+5"}},
                                         BadNumber{"Negative", {"-status-fd", "-5"}},
                                         BadNumber{"Blank", {"-status-fd", " 5"}},
                                         BadNumber{"StandardError", {"-status-fd", "2"}},
                                         BadNumber{"StandardInput", {"-status-fd", "0"}},
                                         BadNumber{"BeyondInt", {"-status-fd", "2147483648"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the progress line on a terminal -------------------------------------------

// What a terminal shows after text: its lines, each carriage return going
// back to the line's start and overwriting from there.
std::vector<std::string> screen(const std::string& text) {
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (const char c : text) {
        if (c == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (c == '\r') {
            column = 0;
        } else {
            std::string& line = lines.back();
            if (column < line.size())
                line[column] = c;
            else
                line += c;
            ++column;
        }
    }
    for (std::string& line : lines)
        line.erase(line.find_last_not_of(' ') + 1 == 0 ? 0 : line.find_last_not_of(' ') + 1);
    return lines;
}

class Terminal : public Record {
   protected:
    // Runs with standard error (and standard output, when shared) on a
    // terminal; returns what the terminal received, and the pipe's output in *out.
    std::string runOnTerminal(bool shared, RunResult* result) {
        Pty pty;
        EXPECT_TRUE(openPty(&pty));
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const int slave = open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        // Frames far enough apart for the line to be redrawn at each.
        startSim({"--line-rate", "57600"});
        const pid_t pid =
            spawnProcess(programCommand(KORRIN_E2E_DEFAULT_PROGRAM, {hexA, port(), "57600"}), dir,
                         shared ? slave : fds[1], pty.slavePath);
        close(fds[1]);
        close(slave);
        std::string shown;
        std::string piped;
        char buf[4096];
        // Read until the program has ended and both sides are drained; a
        // terminal with no writer left stays readable (hang-up), a pipe ends.
        int status = 0;
        for (bool running = true;;) {
            pollfd p[2] = {{pty.master, POLLIN, 0}, {fds[0], POLLIN, 0}};
            const int ready = poll(p, 2, running ? 100 : 0);
            bool got = false;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & POLLIN) == 0)
                    continue;
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? shown : piped).append(buf, static_cast<size_t>(n));
                    got = true;
                }
            }
            if (running && waitpid(pid, &status, WNOHANG) == pid) {
                result->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                running = false;
            } else if (!running && (ready <= 0 || !got)) {
                break;
            }
        }
        stopSim();
        close(fds[0]);
        closePty(&pty);
        result->out = piped;
        return withoutLauncher(shown);
    }
};

TEST_F(Terminal, OneLineRedrawnInPlaceAndClearedAtTheEnd) {
    RunResult r;
    const std::string shown = runOnTerminal(false, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, updateOutput(port()));
    // Never a line end: one line, drawn over and over, with the rate and the time left.
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
    EXPECT_NE(shown.find("0/3 frames, 0%"), std::string::npos) << shown;
    EXPECT_TRUE(holdsShape(shown, "2/3 frames, 66%, *.# KiB/s, 0:0# left")) << shown;
    EXPECT_NE(shown.find("3/3 frames, 100%"), std::string::npos) << shown;
    EXPECT_EQ(screen(shown), std::vector<std::string>{""}) << shown;
}

TEST_F(Terminal, SharedWithStandardOutputLeavesItsLinesWhole) {
    RunResult r;
    const std::string shown = runOnTerminal(true, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(shown.find("3/3 frames, 100%"), std::string::npos) << shown;
    EXPECT_EQ(screen(shown), screen(updateOutput(port()))) << shown;
}

TEST_F(Record, NothingOnStandardErrorWhenItIsNoTerminal) {
    RunResult r = runOnBoard({hexA, port(), "115200"}, {"--line-rate", "115200"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(stderrText(), "");
}

}  // namespace
