// Command line of korrin-sim: where to publish the line and which faults to play.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// "--refuse K:N" / "--stray K:N" / "--late K:MS": frame index K (the K-th
// page of the image, counted from 0), count N or milliseconds MS.
struct FrameRule {
    uint32_t index;
    uint32_t count;
};

struct Options {
    std::string link;               // --link: symlink to the pty slave, or empty
    std::string out;                // --out: accepted pages, or empty
    std::string stats;              // --stats: counters, or empty
    std::string resetLine;          // --reset-line: value file of the reset line, or empty
    std::string events;             // --events: what happened when, as it happens, or empty
    bool resetFirst = false;        // --reset-first: the loader runs only after a reset
    bool resetInverted = false;     // --reset-inverted: the file shows the line before an inverter
    double idleExitSeconds = 30;    // --idle-exit; 0 never gives up
    bool n32 = false;               // --n32: sync answer 0x08 instead of 0x06
    bool noSync = false;            // --no-sync
    uint32_t refuseSync = 0;        // --refuse-sync N
    int syncByte = -1;              // --sync-byte HEX, -1 when not given
    std::vector<FrameRule> refuse;  // --refuse K:N
    std::vector<FrameRule> stray;   // --stray K:N
    std::vector<FrameRule> late;    // --late K:MS
    int64_t silentAfter = -1;       // --silent-after K, -1 when not given
    int64_t hangupAfter = -1;       // --hangup-after K, -1 when not given
    bool refuseEot = false;         // --refuse-eot
    bool silentEot = false;         // --silent-eot
    double noiseRate = 0;           // --noise RATE
    uint64_t noiseSeed = 1;         // --seed S
    uint32_t lineRate = 0;          // --line-rate BAUD, 0 for an instant line
    uint32_t answerDelayMs = 0;     // --answer-delay-ms MS
    uint32_t readRate = 0;          // --read-rate BAUD, 0 to read what comes at once
    bool chaos = false;             // --chaos SEED given
    uint64_t chaosSeed = 0;
};

// Stray bytes one --stray rule may ask for; far beyond any line's noise burst.
constexpr uint32_t MAX_STRAY_BYTES = 4096;
// Longest hold one --late rule may ask for, in milliseconds.
constexpr uint32_t MAX_LATE_MS = 600000;

enum class ParseResult { Run, Help, Error };

// Fills opts from argv; on Error, message says what was wrong.
ParseResult parseOptions(int argc, char** argv, Options& opts, std::string& message);

void printUsage(FILE* to);
