#include "stm32.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "gpio.h"
#include "serial.h"

constexpr uint8_t SYNC = 0x43;       // 'C': asks the loader who it is
constexpr uint8_t ACK = 0x06;        // sync answer of the primary target; frame accepted
constexpr uint8_t N32_ANSWER = 0x08; // sync answer of the N32 target
constexpr uint8_t SOH = 0x01;        // start of a frame
constexpr uint8_t EOT = 0x04;        // end of transmission

constexpr int SYNC_ATTEMPTS = 2;         // sync bytes per reset
constexpr int CONNECT_CYCLES = 2;        // resets per connection
constexpr int FRAME_TRIES = 10;          // unanswered tries before a frame is given up (as XMODEM)
constexpr long RESET_HOLD_US = 200000;   // reset held low, then time for the loader to start
constexpr size_t FRAME_SIZE = 4 + MEM_PAGE_SIZE + 2;  // SOH, seq, length, data, CRC

namespace {
struct Board {
    int descriptor;
};
}  // namespace

static Board board = {-1};

static void pauseUs(long us) {
    timespec left{us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int stm32Init(const char* path, uint32_t baud) {
    int fd = serialOpen(path, baud, 8, 'E', 1);
    if (fd <= 0) {
        std::printf("Serial port %s open failed.\n", path);
        return CONNECT_NO_PORT;
    }
    board.descriptor = fd;
    std::printf("Serial port %s open.\n", path);
    return stm32Connected();
}

int stm32Connected() {
    for (int cycle = 0; cycle < CONNECT_CYCLES; ++cycle) {
        stm32Reboot();
        int outcome = stm32Sync();
        if (outcome == CONNECT_PRIMARY || outcome == CONNECT_N32)
            return outcome;
    }
    return CONNECT_NONE;
}

void stm32Reboot() {
    std::printf("stm32 reset\n");
    gpio_out(GPIO_BOARD_RESET, 0);
    pauseUs(RESET_HOLD_US);
    gpio_set_value(GPIO_BOARD_RESET, 1);
    pauseUs(RESET_HOLD_US);
}

int stm32Sync() {
    int outcome = CONNECT_NONE;
    int status = SERIAL_TIMEOUT;
    std::fflush(stdout);
    for (int attempt = 0; attempt < SYNC_ATTEMPTS; ++attempt) {
        std::printf(".");
        std::fflush(stdout);
        // Discard before asking, never after: a quick answer, or the sync byte
        // itself, could still be in the queues.
        serialFlush(board.descriptor);
        if (serialWrite(board.descriptor, &SYNC, 1) != 1) {
            std::printf("serail write %d failed: %s\n", SYNC, std::strerror(errno));
            status = SERIAL_ERROR;
            continue;
        }
        uint8_t answer = 0;
        status = serialRead(board.descriptor, &answer, 1);
        if (status == SERIAL_OK && answer == ACK) {
            outcome = CONNECT_PRIMARY;
            break;
        }
        if (status == SERIAL_OK && answer == N32_ANSWER) {
            outcome = CONNECT_N32;
            break;
        }
    }
    std::printf("\n");
    if (outcome != CONNECT_NONE)
        std::printf("Connected to board.\n");
    else
        std::printf("Can not connect to board, %s\n", status == SERIAL_ERROR ? " failed." : " timeout.");
    return outcome;
}

void stm32UpdateFLag(int level) {
    gpio_out(GPIO_UPDATE_FLAG, level);
}

void stm32Close() {
    serialClose(board.descriptor);
    board.descriptor = -1;
}

// Returns 0 when the loader answered ACK, -1 for anything else or no answer.
static int waitAck() {
    uint8_t answer = 0;
    if (serialRead(board.descriptor, &answer, 1) != SERIAL_OK)
        return -1;
    return answer == ACK ? 0 : -1;
}

// Sends the end of transmission; returns 0 whatever the write gives, the answer decides.
static int sendFileSuccessful() {
    serialDiscardInput(board.descriptor);
    serialWrite(board.descriptor, &EOT, 1);
    return 0;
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

// Sends one frame until it is acknowledged; returns 0, or -1 after FRAME_TRIES refusals.
static int sendFrame(const std::array<uint8_t, FRAME_SIZE>& frame) {
    for (int tries = 1;; ++tries) {
        // An answer carries no sequence number: a byte still queued from an
        // earlier try (a stray, or the answer to a resend) would be taken for
        // this frame's, and could acknowledge a frame the board refused.
        serialDiscardInput(board.descriptor);
        serialWrite(board.descriptor, frame.data(), static_cast<int>(frame.size()));
        // The silence limit starts once the frame has left the port: at low
        // rates a frame takes longer on the line than the limit itself.
        serialDrain(board.descriptor);
        if (waitAck() == 0)
            return 0;
        if (tries == FRAME_TRIES)
            return -1;
        std::printf("send error. again\n");
    }
}

int stm32Write(const MemMap* map) {
    std::printf("STM-32 Wirting\n");
    std::array<uint8_t, FRAME_SIZE> frame;
    bool sent = false;
    for (const MemPage* page = map->first; page != nullptr; page = page->next) {
        buildFrame(page, &frame);
        if (sendFrame(frame) != 0) {
            std::printf("Frame %u not acknowledged, giving up.\n", static_cast<unsigned>(page->seq));
            return -1;
        }
        std::printf("The %dth frame data transmission is completed.\n", static_cast<int>(page->seq));
        sent = true;
    }
    sendFileSuccessful();
    if (waitAck() != 0) {
        std::printf("End of transmission not acknowledged.\n");
        return -1;
    }
    std::printf("STM32Write: success.\n");
    return sent ? 0 : -1;
}
