// Every bound the board checker judges by, once. The times korrin keeps are
// its shipped settings (CMakeLists.txt); the others say where they come from.
#pragma once

#include "record.h"

namespace board {

constexpr Us MS = 1000;

// What korrin asks for: its shipped settings.
constexpr Us SETTLE_US = 1000 * MS;   // flag raised, then this long before the reset
constexpr Us HOLD_US = 200 * MS;      // reset held low
constexpr Us STARTUP_US = 200 * MS;   // reset released, then this long before the sync byte
constexpr Us READ_US = 5000 * MS;     // silence that ends one read
constexpr Us STEP_US = 2 * MS;        // korrin's pause after each GPIO step (src/gpio.cpp)
// A timed pause as korrin asks for it may include the GPIO step pauses
// around it: the settle and the hold each have two or three (sysfs: after
// the direction and the value, before the next command; the character
// device: three after its one ioctl).
constexpr Us STEPS_IN_PAUSE_MAX_US = 4 * STEP_US;
// From the end of a pause to korrin's next request of the kernel (a shell
// command started, an ioctl, a sync byte written): korrin's own work is a
// few system calls, each stopped once by strace on an emulated CPU (0.5-3 ms
// each measured, 12 ms at most on a machine with both cores busy; 31 ms from
// a sleep's end to the next call with a core busy and a load of 17).
constexpr Us PROMPT_US = 40 * MS;
constexpr Us PROMPT_PER_CALL_US = 10 * MS;
// A board whose calls of korrin's took this long each (their median; 0.3-0.8
// ms measured quiet) was too slow to judge korrin's promptness there: the
// host's load slows the emulated CPU itself, which no stop shows.
constexpr Us SLOW_CALL_US = 2 * MS;
// The read's first wait: the limit from when the sync byte has left the
// line (one byte, under a millisecond at 115200), rounded up to a ms.
constexpr Us READ_ASK_SLACK_US = 2 * MS;

// The line.
constexpr int BAUD = 115200;
constexpr int CHAR_BITS = 11;                  // 8E1: start, 8 data, parity, stop
constexpr int FRAME_BYTES = 1030;              // start, sequence, length, 1024 data, CRC
constexpr long UART_CLOCK_HZ = 24'000'000;     // the vexpress UARTs' clock, as the device tree gives it
// One frame and its answer on the line: korrin-sim --line-rate answers no
// sooner, so no transfer can be faster.
constexpr Us FRAME_LINE_US = (FRAME_BYTES + 1) * CHAR_BITS * 1'000'000LL / BAUD;

// What the emulated board delivers: at least what korrin asked for, and
// later only by the emulator's and the guest kernel's work (a shell started
// through fork and exec takes 50-250 ms on the emulated CPU, more under
// load), so the upper bounds are loose: they catch a step that went astray,
// never a slow machine. The time the board was stopped (its clock record)
// and the time korrin waited for its shells (the in-guest record) are set
// aside; an overrun that cannot be set beside the board's stops (clocks in
// doubt) is inconclusive.
constexpr Us DELIVERED_LATE_US = 1000 * MS;
// The whole transfer against the line's own time: the frames' turnaround
// on an emulated CPU adds 5-25 %, and resends their own turnarounds; twice
// as long is a fault.
constexpr double TRANSFER_LOOSE = 2.0;
// korrin's own time from an answer to its next frame (in-guest record), the
// board's stops taken out, in a tenth of the frames at least: 4.8-8 ms
// measured on a machine with both cores busy, strace's stops and the
// board's clock record included; a frame's time on the line is 98 ms, so
// 10 % more is 10 ms, and at least 4.8 + 10 ms is more than this.
constexpr Us TURNAROUND_MAX_US = 14 * MS;
// A frame whose turnaround fell where qemu's virtual CPU waited for a host
// CPU more than this share of the time tells the host's load, not korrin's.
constexpr double STARVED_SHARE_MAX = 0.1;
// Fewer frames than this cannot tell korrin's time from the host's load.
constexpr size_t TURNAROUNDS_MIN = 20;
// A stop of the board that makes a frame's turnaround not korrin's.
constexpr Us STOP_NOTE_US = 3 * MS;

// How far a moment the board's strace stamps and the same moment the host
// witness saw may stand apart beyond their windows: the emulator's clock
// and strace's stamps agree with the host's to about a millisecond (0.5 ms
// and 0.7 ms beyond the windows measured between sightings of one run).
constexpr Us SIGHTING_SLACK_US = 2 * MS;

// The shortest glitch the host witness must be able to see: one of korrin's
// shell commands and the next (a fork, an exec and a shell start-up, 50 ms
// and more on the emulated board).
constexpr Us GLITCH_US = 50 * MS;

// A host whose CPUs some task waited for this share of the time (percent,
// /proc/pressure/cpu over 10 s) cannot be expected to finish a boot in time.
constexpr double PRESSURE_HIGH = 50.0;
// The board's own running time (its boot's time less qemu's wait for a
// host CPU) that no boot needs: the longest case took 95 s on the wall
// clock with the host's load at 14-27 (sync-first: the boot, the boot
// sync's shell under strace, 64 frames and the report). A boot that ran
// this long without finishing hung.
constexpr Us BOOT_RAN_MAX_US = 150'000 * MS;

// A stop (SIGTERM) ends any wait at once and korrin acts on it at its next
// safe point: within 100 ms, and a frame's time on the line where one was
// under way; korrin's own calls meanwhile, each stopped by strace, within
// PROMPT_US. From the signal sent to korrin's first request of a line after
// it (the reset's release, the flag's fall), the board's stops aside.
constexpr Us STOP_US = 100 * MS + PROMPT_US;

// A silent board: the settle, then twice a reset (hold and start-up) and two
// reads: 21.8 s of korrin's own pauses; the whole run held to a loose bound.
constexpr Us SILENT_MIN_US = SETTLE_US + 2 * (HOLD_US + STARTUP_US + 2 * READ_US);
constexpr Us SILENT_MAX_US = 40'000 * MS;

}  // namespace board
