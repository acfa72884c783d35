// What each case of the emulated board must show. A case here and a line of
// run.sh's CASE_TABLE (how it boots) make a case.
#pragma once

#include <string>
#include <vector>

namespace board {

// How korrin must drive the update flag.
enum class FlagMode {
    RaiseLower,  // raised before the first reset, high until korrin is done, then 0
    Held,        // already 1 before korrin started, never anything else
    Raised,      // raised before the reset, left at 1 (the port did not open)
    Untouched,   // never driven
};

// What korrin's state directory on the SD card held before a case of the
// boot sync, as the host read it.
enum class Held {
    NoCard,     // not a case of the boot sync
    Nothing,    // a new card: no record
    Started,    // a write of the case's image that began and never completed
    Completed,  // the case's image, completed
    Other,      // another image, completed
};

// A stop sent to korrin in the middle of its run (korrin-board-stop).
enum class Stop {
    None,
    Hold,      // SIGTERM while the reset is held low
    Transfer,  // SIGTERM in the middle of the frames
    Kill,      // SIGKILL in the middle of the frames
    Eot,       // SIGTERM once the end of transmission is written, before its answer is read
};

// What the board must be like and what korrin must print.
struct CaseSpec {
    std::string name;
    std::string board = "fixed";  // fixed, dynamic or nosysfs: the chips the board shows
    bool cdev = false;            // the character-device build: no shell command on a line
    int status = 0;
    std::string output;   // standard output, byte for byte
    std::string errors;   // standard error, byte for byte
    int resets = 1;       // reset pulses
    FlagMode flag = FlagMode::RaiseLower;
    int pages = 0;        // pages of the image (frames acknowledged when the update succeeds)
    int resends = 0;      // frames korrin-sim refused
    bool update = false;  // korrin-sim must hold the image and have seen the end of transmission
    bool n32 = false;     // an N32 update: the marker file
    int syncs = 1;        // sync bytes korrin-sim got; -1: not checked
    bool port = true;     // korrin set up the serial port
    bool reads = false;   // a silent loader: every read waits the whole limit
    bool lineRate = false;  // korrin-sim keeps a real line's pace: the transfer is timed
    char flagEnd = '0';   // the lines after korrin exited
    char resetEnd = '1';
    bool second = false;  // a second korrin ran on the same port while the first held it
    int secondStatus = 0;
    std::string secondOutput;
    // The boot sync (korrin-sync run by the board's init, the state
    // directory on the SD card): what the card held before, and whether the
    // case leaves it as it was (else with a completed record of the image).
    Held held = Held::NoCard;
    bool cardKept = false;
    std::string imageFile;  // the image as the sync names it to korrin
    int cutFrames = 0;      // a boot before, cut off once korrin-sim held these frames
    // A stop, and a run after it on the same boot (outside line 255's
    // watch) that must update the board: secondStatus, secondOutput.
    Stop stop = Stop::None;
    bool again = false;
    int simResets = -1;  // resets korrin-sim saw, where korrin ran twice; -1: resets
    // A transfer cut short: korrin printed output, then the lines of the
    // frames acknowledged before the stop, then outputTail.
    bool framesCut = false;
    std::string outputTail;
    // The board's wiring (the builds' settings): the levels korrin asks for
    // and the witness sees are the SoC's pins; the checks judge the levels
    // at the microcontroller, and "wiring" the pins themselves.
    bool resetInverted = false;
    bool flagInverted = false;
    bool resetOpenDrain = false;  // released, the pin is an input: the pull-up holds it high
    bool lineInfo = false;        // the request flags read back in the guest (preset "watch")
};

const std::vector<CaseSpec>& cases();
const CaseSpec* findCase(const std::string& name);

}  // namespace board
