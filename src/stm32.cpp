#include "stm32.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gpio.h"
#include "progress.h"
#include "serial.h"
#include "stop.h"

#ifndef KORRIN_RESET_HOLD_MS
#define KORRIN_RESET_HOLD_MS 200
#endif
// Reset held low, then as long again for the loader to start.
constexpr long RESET_HOLD_US = KORRIN_RESET_HOLD_MS * 1000L;

#ifndef KORRIN_RESET_LINE
#define KORRIN_RESET_LINE "136"
#endif
#ifndef KORRIN_FLAG_LINE
#define KORRIN_FLAG_LINE "226"
#endif
// Fixed at build time and checked there to be a line number, CHIP:OFFSET or
// a line name.
constexpr const char* GPIO_BOARD_RESET = KORRIN_RESET_LINE;  // the microcontroller's reset line, active low
constexpr const char* GPIO_UPDATE_FLAG = KORRIN_FLAG_LINE;   // the update-flag line

// How the board wires each line, fixed at build time: an inverting buffer or
// transistor between the SoC and the microcontroller; the reset driven low
// and otherwise left to the microcontroller's own pull-up (open drain).
#ifndef KORRIN_RESET_INVERTED
#define KORRIN_RESET_INVERTED 0
#endif
#ifndef KORRIN_FLAG_INVERTED
#define KORRIN_FLAG_INVERTED 0
#endif
#ifndef KORRIN_RESET_OPEN_DRAIN
#define KORRIN_RESET_OPEN_DRAIN 0
#endif
constexpr GpioWiring RESET_WIRING = {KORRIN_RESET_INVERTED != 0, KORRIN_RESET_OPEN_DRAIN != 0};
constexpr GpioWiring FLAG_WIRING = {KORRIN_FLAG_INVERTED != 0, false};

constexpr int DATA_BITS = 8;                              // the loader's line: 8 data bits,
constexpr char PARITY = 'E';                              // even parity,
constexpr int STOP_BITS = 1;                              // one stop bit
constexpr int CHAR_BITS = 1 + DATA_BITS + 1 + STOP_BITS;  // on the wire: start, data, parity, stop

constexpr uint8_t SYNC = 0x43;        // 'C': asks the loader who it is
constexpr uint8_t ACK = 0x06;         // sync answer of the primary target; frame accepted
constexpr uint8_t NAK = 0x15;         // frame refused
constexpr uint8_t N32_ANSWER = 0x08;  // sync answer of the N32 target
constexpr uint8_t SOH = 0x01;         // start of a frame
constexpr uint8_t EOT = 0x04;         // end of transmission

constexpr int SYNC_ATTEMPTS = 2;      // sync bytes per reset
constexpr int CONNECT_CYCLES = 2;     // resets per connection
constexpr int FRAME_TRIES = 10;       // unanswered tries before a frame is given up (as XMODEM)
constexpr int LATE_ANSWERS_MAX = 64;  // bytes dropped at most while waiting for a quiet line
constexpr int LATE_QUIET_WAITS = 2;   // silent read time-outs in a row that make a quiet line
constexpr size_t FRAME_SIZE = 4 + MEM_PAGE_SIZE + 2;  // SOH, seq, length, data, CRC
// How much longer a stop that comes while the end of transmission's answer
// is awaited waits for it, from when the end has left the line: a loader
// that acknowledges the end holds the whole image, and the run is then a
// success whatever came meanwhile.
constexpr int EOT_ANSWER_GRACE_MS = 200;
constexpr int64_t US_PER_MS = 1000;

namespace {
struct Board {
    int descriptor;
    uint32_t baud;
    int64_t sentUs;   // serialNowUs time when what was written last leaves the line
    bool resetHeld;   // the reset line is driven low
};
}  // namespace

static Board board = {-1, 0, 0, false};

// The lines, once stm32TakeLines has found them.
static GpioLine resetLine = {GPIO_BOARD_RESET, RESET_WIRING, -1, -1, false, {}};
static GpioLine flagLine = {GPIO_UPDATE_FLAG, FLAG_WIRING, -1, -1, false, {}};

// Reports a line the character device would not drive, or whose sysfs
// step's shell could not be started, with errno's reason; returns -1. (A
// sysfs command that ran and failed goes unnoticed.)
static int lineRefused(const GpioLine& line) {
    progressFailure("GPIO line %s is not available: %s.", line.setting, std::strerror(errno));
    return -1;
}

// Writes count bytes; returns the serialNowUs time at which they will have
// left the line, or -1 with errno from the failing write. The silence limit
// of the answer starts then: waiting for the driver to drain instead would
// cost a UART one or two timer ticks per write, while the answer waits.
static int64_t sendBytes(const uint8_t* bytes, int count) {
    if (serialWrite(board.descriptor, bytes, count, board.baud) != count)
        return -1;
    board.sentUs = serialNowUs() + serialLineTimeUs(board.baud, CHAR_BITS, count);
    return board.sentUs;
}

// Reports a write that the port refused; the board never saw the bytes.
static void writeFailed() {
    progressFailure("Serial port write failed: %s.", std::strerror(errno));
}

// Reads and drops bytes until the line has been quiet for LATE_QUIET_WAITS
// read time-outs in a row. After a wait that timed out, the loader's answer
// to that try may still be on its way, and the answer to each resend follows
// it one try later, a read time-out apart: none of them may be taken for the
// answer to what is sent next.
static void drainLateAnswers() {
    uint8_t b = 0;
    int quiet = 0;
    for (int dropped = 0; dropped < LATE_ANSWERS_MAX && quiet < LATE_QUIET_WAITS;) {
        const int status = serialRead(board.descriptor, &b, 1);
        if (status == SERIAL_ERROR || status == SERIAL_STOPPED)
            return;
        if (status == SERIAL_OK) {
            ++dropped;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
}

// Pulses the reset line low for RESET_HOLD_US, then gives the loader as long
// to start; returns 0, also when a stop cut a hold short (the caller looks
// for it before the next step), or -1 after printing why the line could not
// be driven.
static int pulseReset() {
    if (gpio_line_out(&resetLine, 0) != 0)
        return lineRefused(resetLine);
    board.resetHeld = true;
    if (stopWaitUs(RESET_HOLD_US) != 0)
        return 0;
    if (gpio_line_set(&resetLine, 1) != 0)
        return lineRefused(resetLine);
    board.resetHeld = false;
    (void)stopWaitUs(RESET_HOLD_US);
    return 0;
}

static int stm32Reboot() {
    std::printf("stm32 reset\n");
    return pulseReset();
}

int stm32Restart() {
    return pulseReset();
}

// Sends the sync byte up to twice; returns a connect outcome.
static int stm32Sync() {
    int outcome = CONNECT_NONE;
    int status = SERIAL_TIMEOUT;
    bool timedOut = false;
    int dots = 0;
    std::fflush(stdout);
    for (int attempt = 0; attempt < SYNC_ATTEMPTS; ++attempt) {
        if (stopSignal() != 0) {
            status = SERIAL_STOPPED;
            break;
        }
        std::printf(".");
        std::fflush(stdout);
        ++dots;
        // Discard before asking, never after: a quick answer, or the sync byte
        // itself, could still be in the queues.
        serialFlush(board.descriptor);
        const int64_t sent = sendBytes(&SYNC, 1);
        if (sent < 0 && stopSignal() != 0) {
            status = SERIAL_STOPPED;
            break;
        }
        if (sent < 0) {
            std::printf("serail write %d failed: %s\n", SYNC, std::strerror(errno));
            status = SERIAL_ERROR;
            continue;
        }
        uint8_t answer = 0;
        status = serialRead(board.descriptor, &answer, 1, sent);
        timedOut = timedOut || status == SERIAL_TIMEOUT;
        if (status == SERIAL_STOPPED)
            break;
        if (status == SERIAL_OK && answer == ACK) {
            outcome = CONNECT_PRIMARY;
            break;
        }
        if (status == SERIAL_OK && answer == N32_ANSWER) {
            outcome = CONNECT_N32;
            break;
        }
    }
    // The line of dots is ended even when a stop cut it short.
    if (dots > 0)
        std::printf("\n");
    if (status == SERIAL_STOPPED)
        return CONNECT_STOPPED;
    if (outcome != CONNECT_NONE)
        std::printf("Connected to board.\n");
    else
        std::printf("Can not connect to board, %s\n",
                    status == SERIAL_ERROR ? " failed." : " timeout.");
    std::fflush(stdout);
    if (outcome != CONNECT_NONE && timedOut)
        drainLateAnswers();
    return outcome;
}

// Runs up to two reset-and-sync cycles; returns a connect outcome.
static int stm32Connected() {
    for (int cycle = 0; cycle < CONNECT_CYCLES; ++cycle) {
        if (stopSignal() != 0)
            return CONNECT_STOPPED;
        if (stm32Reboot() != 0)
            return CONNECT_NO_LINE;
        int outcome = stm32Sync();
        if (outcome == CONNECT_PRIMARY || outcome == CONNECT_N32)
            return outcome;
    }
    return CONNECT_NONE;
}

int stm32Init(const char* path, uint32_t baud) {
    int fd = serialOpen(path, baud, DATA_BITS, PARITY, STOP_BITS);
    if (fd == SERIAL_BUSY)
        std::printf("Serial port %s is in use by another process.\n", path);
    if (fd <= 0) {
        progressFailure("Serial port %s open failed.", path);
        return CONNECT_NO_PORT;
    }
    board.descriptor = fd;
    board.baud = baud;
    std::printf("Serial port %s open.\n", path);
    return stm32Connected();
}

// Room for the longest reason, which holds the sysfs directory.
constexpr size_t REASON_SIZE = 320;

// Why a line cannot be had, as the end of its message.
static void lineFaultText(const GpioFault& fault, char* text, size_t size) {
    switch (fault.reason) {
        case GPIO_FAULT_NO_CHIP: std::snprintf(text, size, "no GPIO chip %s", fault.chip); break;
        case GPIO_FAULT_CHIPS:
            std::snprintf(text, size, "more than one GPIO chip is labelled %s", fault.chip);
            break;
        case GPIO_FAULT_OFFSET:
            std::snprintf(text, size, "GPIO chip %s has %u lines", fault.chip, fault.count);
            break;
        case GPIO_FAULT_NO_NAME: std::snprintf(text, size, "no GPIO line has that name"); break;
        case GPIO_FAULT_NAMES:
            std::snprintf(text, size, "more than one GPIO line has that name");
            break;
        case GPIO_FAULT_SYSTEM:
            if (fault.other[0] != '\0')
                std::snprintf(text, size, "%s, held by %s", std::strerror(fault.error), fault.other);
            else
                std::snprintf(text, size, "%s", std::strerror(fault.error));
            break;
        case GPIO_FAULT_NOT_SYSFS:
            std::snprintf(text, size, "GPIO chip %s is not in sysfs", fault.chip);
            break;
        case GPIO_FAULT_NOT_EXPORTED:
            std::snprintf(text, size, "no gpio%u directory in %s after the export", fault.count,
                          fault.directory);
            break;
        case GPIO_FAULT_SAME_LINE:
            std::snprintf(text, size, "the same line as the reset line");
            break;
        case GPIO_FAULT_NOT_WRITABLE:
            std::snprintf(text, size, "cannot write %s/gpio%u/%s: %s", fault.directory, fault.count,
                          fault.attribute, std::strerror(fault.error));
            break;
        case GPIO_FAULT_TWO_CHIPS:
            std::snprintf(text, size, "%s names two chips: %s as a character device, %s in %s",
                          fault.chip, fault.label, fault.other, fault.directory);
            break;
        case GPIO_FAULT_CHIP_CHANGED:
            std::snprintf(text, size, "%s is no longer %s but %s with %u lines", fault.other,
                          fault.chip, fault.label, fault.count);
            break;
        default: std::snprintf(text, size, "not a line this build can drive"); break;
    }
}

int stm32TakeLines() {
    // The reset line first: the flag is the one told it is the same line.
    for (GpioLine* line : {&resetLine, &flagLine}) {
        GpioFault fault{};
        const GpioLine* other = line == &flagLine ? &resetLine : nullptr;
        if (gpio_line_take(line, line->setting, line->wiring, other, &fault) != 0) {
            char reason[REASON_SIZE];
            lineFaultText(fault, reason, sizeof reason);
            progressFailure("GPIO line %s is not available: %s.", line->setting, reason);
            return -1;
        }
    }
    return 0;
}

int stm32UpdateFLag(int level) {
    return gpio_line_out(&flagLine, level) == 0 ? 0 : lineRefused(flagLine);
}

void stm32LeaveFlag(int level) {
    (void)gpio_line_out(&flagLine, level);
}

void stm32Close() {
    serialClose(board.descriptor);
    board.descriptor = -1;
}

void stm32Stop(int level) {
    // A frame under way is finished: the microcontroller's loader then waits
    // for the next one, where a cut frame could be taken in part.
    if (board.descriptor >= 0)
        serialCloseAfter(board.descriptor, board.sentUs);
    board.descriptor = -1;
    if (board.resetHeld)
        (void)gpio_line_set(&resetLine, 1);
    board.resetHeld = false;
    (void)gpio_line_out(&flagLine, level);
}

constexpr int ANSWER_ACK = 0;       // waitAck: the loader accepted
constexpr int ANSWER_REFUSED = -1;  // the loader refused
constexpr int ANSWER_OTHER = -2;    // another byte came
constexpr int ANSWER_NONE = -3;     // silence for a whole read time-out
constexpr int ANSWER_FAILED = -4;   // the read failed
constexpr int ANSWER_STOPPED = -5;  // a stop came first

// Waits for the answer to bytes that leave the line at quietFromUs; returns
// an ANSWER_ value, with the byte read in *answer.
static int waitAck(int64_t quietFromUs, uint8_t* answer) {
    *answer = 0;
    progressWaiting();
    const int status = serialRead(board.descriptor, answer, 1, quietFromUs);
    progressAnswered();
    if (status == SERIAL_STOPPED)
        return ANSWER_STOPPED;
    if (status == SERIAL_TIMEOUT)
        return ANSWER_NONE;
    if (status != SERIAL_OK)
        return ANSWER_FAILED;
    if (*answer == ACK)
        return ANSWER_ACK;
    return *answer == NAK ? ANSWER_REFUSED : ANSWER_OTHER;
}

// After a stop cut the wait for the end of transmission's answer short
// (what had arrived was read first): waits for it up to
// EOT_ANSWER_GRACE_MS more from quietFromUs or now, whichever is later, and
// no further stop shortens that. Returns ANSWER_ACK when the loader
// acknowledged the end, else ANSWER_STOPPED.
static int waitEndAfterStop(int64_t quietFromUs, uint8_t* answer) {
    const int64_t now = serialNowUs();
    const int64_t end = (quietFromUs > now ? quietFromUs : now) + EOT_ANSWER_GRACE_MS * US_PER_MS;
    *answer = 0;
    progressWaiting();
    const int status = serialReadUntil(board.descriptor, answer, 1, end);
    progressAnswered();
    return status == SERIAL_OK && *answer == ACK ? ANSWER_ACK : ANSWER_STOPPED;
}

// Why a frame goes again, for the progress events.
static int resendReason(int answer) {
    if (answer == ANSWER_REFUSED)
        return PROGRESS_REFUSED;
    return answer == ANSWER_OTHER ? PROGRESS_OTHER_BYTE : PROGRESS_NO_ANSWER;
}

// Sends the end of transmission; returns when it leaves the line (serialNowUs
// time), or -1 when the write failed.
static int64_t sendFileSuccessful() {
    serialDiscardInput(board.descriptor);
    return sendBytes(&EOT, 1);
}

static void buildFrame(const MemPage* page, std::array<uint8_t, FRAME_SIZE>* frame) {
    uint8_t* f = frame->data();
    f[0] = SOH;
    f[1] = page->seq;
    f[2] = static_cast<uint8_t>(page->length & 0xFF);  // the loader is little-endian
    f[3] = static_cast<uint8_t>(page->length >> 8);
    std::memcpy(f + 4, page->data, MEM_PAGE_SIZE);
    f[4 + MEM_PAGE_SIZE] = static_cast<uint8_t>(page->crc & 0xFF);
    f[5 + MEM_PAGE_SIZE] = static_cast<uint8_t>(page->crc >> 8);
}

constexpr int FRAME_ACKED = 0;
constexpr int FRAME_REFUSED = -1;       // FRAME_TRIES refusals
constexpr int FRAME_WRITE_FAILED = -2;  // the port refused the bytes; reported
constexpr int FRAME_STOPPED = -3;       // a stop came before the frame was acknowledged

// Sends frame index (counting from 0) until it is acknowledged; returns
// FRAME_ACKED, FRAME_REFUSED, FRAME_WRITE_FAILED or FRAME_STOPPED.
static int sendFrame(const std::array<uint8_t, FRAME_SIZE>& frame, size_t index) {
    bool timedOut = false;  // an answer to an earlier try may still come
    for (int tries = 1;; ++tries) {
        // An answer carries no sequence number: a byte still queued from an
        // earlier try (a stray, or the answer to a resend) would be taken for
        // this frame's, and could acknowledge a frame the board refused.
        serialDiscardInput(board.descriptor);
        // At low rates a frame takes longer on the line than the silence limit itself.
        const int64_t sent = sendBytes(frame.data(), static_cast<int>(frame.size()));
        if (sent < 0 && stopSignal() != 0)
            return FRAME_STOPPED;  // the port took no more within the frame's time
        if (sent < 0) {
            writeFailed();
            return FRAME_WRITE_FAILED;
        }
        uint8_t byte = 0;
        const int answer = waitAck(sent, &byte);
        if (answer == ANSWER_STOPPED)
            return FRAME_STOPPED;
        timedOut = timedOut || answer == ANSWER_NONE;
        if (answer == ANSWER_ACK) {
            if (timedOut)
                drainLateAnswers();
            progressFrame(index, tries);
            return FRAME_ACKED;
        }
        if (tries == FRAME_TRIES)
            return FRAME_REFUSED;
        if (stopSignal() != 0)
            return FRAME_STOPPED;
        progressResend(index, tries, resendReason(answer), byte);
        std::printf("send error. again\n");
    }
}

int stm32Write(const MemMap* map) {
    if (stopSignal() != 0)
        return WRITE_STOPPED;
    std::printf("STM-32 Wirting\n");
    std::array<uint8_t, FRAME_SIZE> frame;
    bool sent = false;
    size_t index = 0;
    for (const MemPage* page = map->first; page != nullptr; page = page->next, ++index) {
        if (stopSignal() != 0)
            return WRITE_STOPPED;
        buildFrame(page, &frame);
        const int result = sendFrame(frame, index);
        if (result == FRAME_STOPPED)
            return WRITE_STOPPED;
        if (result == FRAME_WRITE_FAILED)
            return -1;
        if (result != FRAME_ACKED) {
            progressFailure("Frame %u not acknowledged, giving up.",
                            static_cast<unsigned>(page->seq));
            return -1;
        }
        std::printf("The %dth frame data transmission is completed.\n",
                    static_cast<int>(page->seq));
        sent = true;
    }
    // A stop before the end of transmission leaves the loader waiting for
    // the next frame, its image not taken for complete.
    if (stopSignal() != 0)
        return WRITE_STOPPED;
    const int64_t eotSent = sendFileSuccessful();
    if (eotSent < 0 && stopSignal() != 0)
        return WRITE_STOPPED;
    if (eotSent < 0) {
        writeFailed();
        return -1;
    }
    uint8_t answer = 0;
    int eotAnswer = waitAck(eotSent, &answer);
    if (eotAnswer == ANSWER_STOPPED)
        eotAnswer = waitEndAfterStop(eotSent, &answer);
    // Stopped, only an acknowledged end is a success; anything else is the stop's.
    if (eotAnswer != ANSWER_ACK && stopSignal() != 0)
        return WRITE_STOPPED;
    if (eotAnswer != ANSWER_ACK) {
        progressFailure("End of transmission not acknowledged.");
        return -1;
    }
    std::printf("STM32Write: success.\n");
    return sent ? 0 : -1;
}
