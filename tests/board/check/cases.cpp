#include "cases.h"

#include <string>

namespace board {

static const std::string NATIONS = "nationsFileName: /data/n32.hex\n";

static std::string frames(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i)
        out += "The " + std::to_string(i) + "th frame data transmission is completed.\n";
    return out;
}

static std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

static std::string connected(const std::string& port = "/dev/ttyAMA1") {
    return NATIONS + "Serial port " + port + " open.\nstm32 reset\n.\nConnected to board.\n";
}

// A whole update of pages pages; the resends given as (frame, times).
static std::string update(int pages, const std::string& layout = "", int resentFrame = -1,
                          int resends = 0) {
    std::string out = connected() + layout + "STM-32 Wirting\n";
    for (int i = 0; i < pages; ++i)
        out += (i == resentFrame ? repeat("send error. again\n", resends) : "") + frames(i, i + 1);
    return out + "STM32Write: success.\nVelmora finished.\n";
}

static std::string refusal(const std::string& line, const std::string& reason) {
    return NATIONS + "GPIO line " + line + " is not available: " + reason + ".\n";
}

static std::vector<CaseSpec> table() {
    std::vector<CaseSpec> all;
    CaseSpec c;

    // A primary update of 64 KiB at 115200 on a board never updated.
    c = {};
    c.name = "primary";
    c.output = update(64);
    c.pages = 64;
    c.update = c.lineRate = true;
    all.push_back(c);

    // An N32 update on a board whose flag an earlier N32 update left raised.
    c = {};
    c.name = "n32";
    c.output = update(8);
    c.pages = 8;
    c.update = c.n32 = true;
    c.flag = FlagMode::Held;
    c.flagEnd = '1';
    all.push_back(c);

    // A loader that never answers.
    c = {};
    c.name = "silent";
    c.status = 255;
    c.output = NATIONS + "Serial port /dev/ttyAMA1 open.\n" +
               repeat("stm32 reset\n..\nCan not connect to board,  timeout.\n", 2) +
               "Can not connect to board.\n";
    c.resets = 2;
    c.syncs = 4;
    c.reads = true;
    all.push_back(c);

    // The shipped build on a board whose banks the kernel numbers
    // dynamically: line 136 is no line there.
    c = {};
    c.name = "dynamic";
    c.board = "dynamic";
    c.status = 255;
    c.output = refusal("136", "no gpio136 directory in /sys/class/gpio after the export");
    c.errors = "sh: write error: Invalid argument\n";
    c.resets = 0;
    c.flag = FlagMode::Untouched;
    c.syncs = 0;
    c.port = false;
    c.flagEnd = c.resetEnd = 'z';
    all.push_back(c);

    // A build that names the lines (MCU_RESET, 8ff04000.gpio:2) on that board.
    c = all[0];
    c.name = "dynamic-lines";
    c.board = "dynamic";
    all.push_back(c);

    // The character-device build on that board without sysfs.
    c = all[0];
    c.name = "cdev";
    c.board = "nosysfs";
    c.cdev = true;
    all.push_back(c);

    // An N32 update over a flag another program raised and released.
    c = all[1];
    c.name = "cdev-n32";
    c.board = "nosysfs";
    c.cdev = true;
    all.push_back(c);

    // Another program holds the reset line, or the flag.
    c = all[3];
    c.name = "busy";
    c.board = "nosysfs";
    c.cdev = true;
    c.errors.clear();
    // The reason names the line's holder, as the chip gives it.
    c.output = refusal("8ff00000.gpio:8", "Device or resource busy, held by korrin-board-line");
    all.push_back(c);
    c.name = "busy-flag";
    c.output = refusal("MCU_UPDATE", "Device or resource busy, held by korrin-board-line");
    all.push_back(c);

    // A loader that refuses frame 2 three times, then takes it.
    c = all[0];
    c.name = "resend";
    c.output = update(8, "", 2, 3);
    c.pages = 8;
    c.resends = 3;
    all.push_back(c);

    // A loader that refuses frame 2 every time: korrin gives up after ten tries.
    c = all[0];
    c.name = "give-up";
    c.status = 255;
    c.output = connected() + "STM-32 Wirting\n" + frames(0, 2) + repeat("send error. again\n", 9) +
               "Frame 2 not acknowledged, giving up.\n";
    c.pages = 8;
    c.resends = 10;
    c.update = false;
    all.push_back(c);

    // A port that does not open: the flag stays raised, nothing reset.
    c = {};
    c.name = "no-port";
    c.status = 255;
    c.output = NATIONS + "Serial port /dev/ttyAMA9 open failed.\n";
    c.resets = 0;
    c.flag = FlagMode::Raised;
    c.syncs = 0;
    c.port = false;
    c.flagEnd = '1';
    c.resetEnd = 'z';
    all.push_back(c);

    // Two korrins on the real tty: the second is refused, the first unharmed.
    c = all[0];
    c.name = "second";
    c.second = true;
    c.secondStatus = 255;
    c.secondOutput =
        NATIONS + "Can not record the update in /var/lib/korrin: another korrin is updating the board.\n";
    all.push_back(c);

    // A HEX file with a gap: 8 KiB, 4 KiB of nothing, 2 KiB.
    c = all[0];
    c.name = "gapped";
    c.output = update(14, "Image 0x08000000 to 0x080037FF: gaps filled with 0xFF.\n");
    c.pages = 14;
    all.push_back(c);

    // SIGTERM while the reset is held: released at once, the flag lowered
    // (raised, and no loader answered yet), the stop's line last.
    c = {};
    c.name = "term-hold";
    c.status = 255;
    c.output = NATIONS + "Serial port /dev/ttyAMA1 open.\nstm32 reset\nStopped by SIGTERM.\n";
    c.syncs = 0;
    c.stop = Stop::Hold;
    all.push_back(c);
    // SIGTERM in the middle of the frames: the frame under way finished,
    // no end of transmission, the reset high, the flag lowered; then a run
    // on the same boot updates the board.
    c = all[0];
    c.name = "term-transfer";
    c.status = 255;
    c.output = connected() + "STM-32 Wirting\n";
    c.framesCut = true;
    c.outputTail = "Stopped by SIGTERM.\n";
    c.update = false;
    c.stop = Stop::Transfer;
    c.again = true;
    c.secondOutput = update(64);
    c.simResets = c.syncs = 2;
    all.push_back(c);
    // SIGKILL there: the flag stays raised, the port's lock and exclusive
    // mode go with the process, and the next run updates the board.
    c.name = "kill-transfer";
    c.status = 128 + 9;
    c.outputTail.clear();
    c.errors = "Killed\n";  // the board's shell, of its child killed
    c.flag = FlagMode::Raised;
    c.stop = Stop::Kill;
    all.push_back(c);
    // SIGTERM once the end of transmission is written, its answer held
    // 100 ms by korrin-sim (every answer is: no line's pace to time the
    // transfer by): the board acknowledges it and holds the whole image,
    // so the run is a success.
    c = all[0];
    c.name = "term-eot";
    c.lineRate = false;
    c.stop = Stop::Eot;
    all.push_back(c);

    // A board that inverts both lines between the SoC and the
    // microcontroller (sysfs: korrin writes the inverse levels), the same
    // through the character device's active-low flag, and a reset driven
    // open-drain there.
    c = all[0];
    c.name = "inverted";
    c.resetInverted = c.flagInverted = true;
    all.push_back(c);
    c = all[0];
    c.name = "cdev-inverted";
    c.board = "nosysfs";
    c.cdev = true;
    c.resetInverted = c.flagInverted = true;
    c.lineInfo = true;
    all.push_back(c);
    c.name = "open-drain";
    c.resetInverted = c.flagInverted = false;
    c.resetOpenDrain = true;
    all.push_back(c);

    // The boot sync: the board's init mounts the SD card that holds korrin's
    // state directory and runs korrin-sync (the init script, the script,
    // /etc/korrin/sync.conf), which runs korrin -if-changed with the images
    // the root file system ships. The card is kept from case to case.
    const std::string image = "/usr/lib/firmware/korrin/main.hex";
    const std::string n32 = "/usr/lib/firmware/korrin/n32.hex";
    // korrin's output as the sync shows it, after the init script's line.
    const auto atBoot = [&](std::string out) {
        if (const size_t at = out.find("/data/n32.hex"); at != std::string::npos)
            out.replace(at, 13, n32);
        return "korrin-sync: bringing the microcontroller in step\n" + out;
    };
    // A new card: the image is sent, a completed record holds its digest.
    c = all[0];
    c.name = "sync-first";
    c.output = atBoot(c.output);
    c.held = Held::Nothing;
    c.imageFile = image;
    all.push_back(c);
    const CaseSpec sent = c;
    // Booted again with the same image: nothing sent, no line driven, no
    // port touched, the record as it was.
    c = {};
    c.name = "sync-same";
    c.output = atBoot(NATIONS + "Board holds " + image + " already, nothing sent.\n");
    c.resets = 0;
    c.flag = FlagMode::Untouched;
    c.syncs = 0;
    c.port = false;
    c.flagEnd = c.resetEnd = 'z';
    c.held = Held::Completed;
    c.cardKept = true;
    c.imageFile = image;
    all.push_back(c);
    const CaseSpec same = c;
    // A second image of 32 KiB, whose first boot lost its power once
    // korrin-sim held 12 frames: the record says started; booted again, the
    // whole image is sent.
    c = sent;
    c.name = "sync-cut";
    c.output = atBoot(update(32));
    c.pages = 32;
    c.held = Held::Started;
    c.cutFrames = 12;
    all.push_back(c);
    // Booted with the first image again, as after a rollback: it is sent.
    c = sent;
    c.name = "sync-rollback";
    c.held = Held::Other;
    all.push_back(c);
    // The card mounted read-only, holding the second image's completed
    // record: korrin could keep no record of what it sends, and would send
    // the image at every boot. The sync runs no update, says why and that
    // it left the board as it was, and exits 0: nothing sent, no line
    // driven, no port touched, the card as it was.
    c = same;
    c.name = "sync-readonly";
    c.output = atBoot("");
    c.errors = "korrin-sync: the state directory /var/lib/korrin cannot keep a record (Read-only file system): "
               "korrin not run; the board left as it was, on purpose.\n";
    c.held = Held::Other;
    all.push_back(c);
    return all;
}

const std::vector<CaseSpec>& cases() {
    static const std::vector<CaseSpec> all = table();
    return all;
}

const CaseSpec* findCase(const std::string& name) {
    for (const CaseSpec& c : cases())
        if (c.name == name)
            return &c;
    return nullptr;
}

}  // namespace board
