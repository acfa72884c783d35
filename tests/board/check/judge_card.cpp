// The checks of the boot sync: korrin's record on the SD card before and
// after, and a boot before that lost its power.
#include <cstdio>

#include "judge_internal.h"

namespace board {

// --- the boot sync: korrin's record on the SD card -----------------------------------

static std::string cardShown(const Card& card) {
    // The order matters: a card that was not read, one that could not be read and an empty one
    // each get their own words, so that a failure says which it was.
    if (!card.present)
        return "not read";
    if (!card.readable)
        return "unreadable";
    std::string out;
    for (const auto& [name, file] : card.files)
        out += (out.empty() ? "" : ", ") + name + " (" + file.mode + ")";
    return out.empty() ? "nothing" : out;
}

// Why the card does not hold a record of state for the primary target,
// named as the target written to last where the record is completed (a
// write that did not complete leaves no target named); sha256 of the image
// (with other: of another image).
static std::string recordWhy(const Card& card, const std::string& state, const std::string& sha256,
                             bool other = false) {
    // Gives an empty string when the record is as wanted, otherwise the reasons, joined. Later
    // steps look inside the files, so a missing card or file ends it at once.
    if (!card.present || !card.readable)
        return "the state directory " + cardShown(card);
    const auto last = card.files.find("last-target");
    const auto record = card.files.find("primary.record");
    const bool named = state == "completed";
    // A completed record needs last-target beside it and a started one must not have it. For
    // "started" with last-target present, both sides are false and the card is refused; past this
    // line, last may be used only if named is true.
    if (record == card.files.end() || (last == card.files.end()) == named)
        return "it holds " + cardShown(card);
    std::string why;
    if (named && last->second.text != "primary\n")
        why += " last-target says \"" + last->second.text + "\";";
    const std::string& text = record->second.text;
    if (recordLine(text, "target") != "primary")
        why += " the record's target is " + recordLine(text, "target").value_or("missing") + ";";
    if (recordLine(text, "state") != state)
        why += " the record says " + recordLine(text, "state").value_or("no state") + ", want " + state + ";";
    const std::string held = recordLine(text, "sha256").value_or("none");
    // Without a digest to compare, the record is refused in both modes, rather than passing
    // unchecked.
    if (sha256.empty())
        why += " no digest of the image to compare;";
    else if (!other && held != sha256)
        why += " the record holds " + held + ", the image is " + sha256 + ";";
    else if (other && (held == sha256 || held.size() != 64))
        why += " the record holds " + held + ", want another image's digest;";
    // Each reason starts with a space to part it from the one before; the first one's is cut off.
    return why.empty() ? "" : why.substr(1);
}

void checkCard(Context& x) {
    const Recording& r = x.r;
    if (x.spec.held == Held::NoCard)
        return;
    std::string text, why;
    switch (x.spec.held) {
        case Held::Nothing:
            text = "before: a new card, no record";
            // An empty but readable directory is wanted; an unreadable card proves nothing about a
            // record.
            if (!r.cardBefore.present || !r.cardBefore.readable || !r.cardBefore.files.empty())
                why = "the state directory held " + cardShown(r.cardBefore);
            break;
        case Held::Started:
            text = "before: the record said the image's write had started, after the power cut";
            why = recordWhy(r.cardBefore, "started", r.imageSha256);
            break;
        case Held::Completed:
            text = "before: a completed record of the image";
            why = recordWhy(r.cardBefore, "completed", r.imageSha256);
            break;
        case Held::Other:
            text = "before: a completed record of another image";
            why = recordWhy(r.cardBefore, "completed", r.imageSha256, true);
            break;
        case Held::NoCard: break;
    }
    x.expect("record-before", text + " (the SD card, read on the host)", why);

    if (x.spec.cardKept) {
        x.expect("record-after", "after: the state directory as it was, byte for byte (the SD card)",
                 r.cardAfter.present && r.cardAfter == r.cardBefore
                     ? ""
                     : "it holds " + cardShown(r.cardAfter) +
                           (r.cardAfter.files.count("primary.record")
                                ? ": " + visible(r.cardAfter.files.at("primary.record").text)
                                : ""));
    } else {
        // A completed record of exactly the image sent, and nothing beside it.
        std::string after = recordWhy(r.cardAfter, "completed", r.imageSha256);
        // An empty answer means primary.record exists, so at() below cannot throw. If the record
        // is already wrong, its reasons stand alone.
        if (after.empty()) {
            const std::string& record = r.cardAfter.files.at("primary.record").text;
            char want[160];
            // The four lines must stand together in this order. Each frame covers 1024 bytes and
            // high is the last byte written: 10 pages give 0x08000000 + 10240 - 1 = 0x080027FF.
            std::snprintf(want, sizeof want, "frames: %d\nlow: 0x08000000\nhigh: 0x%08X\nfile: %s\n", x.spec.pages,
                          0x08000000u + static_cast<unsigned>(x.spec.pages) * 1024u - 1u, x.spec.imageFile.c_str());
            if (record.find(want) == std::string::npos)
                after += " the record does not say \"" + visible(want) + "\": " + visible(record) + ";";
            // Only the presence of these two lines is checked, not what they say.
            if (!recordLine(record, "time") || !recordLine(record, "korrin"))
                after += " no time or no version in the record;";
            for (const auto& [name, file] : r.cardAfter.files) {
                if (name != "primary.record" && name != "last-target")
                    after += " " + name + " beside the record;";
                if (file.mode != "100644")
                    after += " " + name + " has mode " + file.mode + ";";
            }
        }
        // Reasons from recordWhy() have already lost their leading space and those added here have
        // not, hence the test before cutting.
        x.expect("record-after", "after: a completed record of the image, its digest, frames, addresses and file (the SD card)",
                 after.size() > 1 && after[0] == ' ' ? after.substr(1) : after);
    }

    if (x.spec.cutFrames > 0) {
        // A key that korrin-sim did not report reads as "none", which fails the accepted and
        // hangup tests but is exactly what the eot test wants.
        const auto stat = [&](const char* key) {
            const auto f = r.cutStats.find(key);
            return f == r.cutStats.end() ? std::string("none") : f->second;
        };
        std::string cut;
        // Without a cut, a recorded limit is given as the reason; with none, the boot is taken to
        // have ended by itself.
        if (!r.cut && r.cutLimit)
            cut += " the power was not cut: " + *r.cutLimit + ";";
        else if (!r.cut)
            cut += " the power was not cut: the boot before ended by itself;";
        // The count must match exactly: with cutFrames at 5, holding 4 or 6 frames fails, as does
        // a missing hangup.
        if (stat("accepted") != std::to_string(x.spec.cutFrames) || stat("hangup") != "1")
            cut += " korrin-sim held " + stat("accepted") + " frames at the cut;";
        if (stat("eot") != "none")
            cut += " korrin-sim saw an end of transmission (" + stat("eot") + ");";
        x.expect("cut", "the boot before lost its power with " + std::to_string(x.spec.cutFrames) + " of " +
                            std::to_string(x.spec.pages) + " frames held, no end of transmission (korrin-sim)",
                 cut.empty() ? "" : cut.substr(1));
    }
}

}  // namespace board
