#include "hexfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>

constexpr uint8_t REC_DATA = 0x00;             // data record
constexpr uint8_t REC_EOF = 0x01;              // end-of-file record
constexpr uint8_t REC_EXT_SEGMENT = 0x02;      // extended segment address: base = segment * 16
constexpr uint8_t REC_EXT_LINEAR = 0x04;       // extended linear address: base = upper * 65536
constexpr size_t READ_CHUNK = 64 * 1024;       // bytes read from the file at a time
constexpr uint8_t NOT_HEX = 0xFF;              // marks a non-digit in the digit table
constexpr uint8_t BOM[] = {0xEF, 0xBB, 0xBF};  // UTF-8 byte-order mark some editors write

namespace {

// Buffered reader over a descriptor that counts lines as it goes.
struct Scanner {
    int fd;
    std::array<uint8_t, READ_CHUNK> buf;
    size_t pos;
    size_t len;
    unsigned line;
    bool afterCr;  // the last character taken was a CR
    bool failed;   // a read() error, as opposed to the end of the file
};

// One record as read, with room for the largest byte count.
struct HexRecord {
    uint8_t byteCount;
    uint16_t address;
    uint8_t recordType;
    std::array<uint8_t, 255> data;
};

// Closes the file on every way out of readHexFile.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0)
            close(fd);
    }
};

enum class RecordResult { Good, Bad, End };

}  // namespace

static constexpr std::array<uint8_t, 256> makeDigitTable() {
    std::array<uint8_t, 256> t{};
    for (auto& v : t)
        v = NOT_HEX;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        t[c] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        t[c] = static_cast<uint8_t>(c - 'a' + 10);
    return t;
}
static constexpr std::array<uint8_t, 256> DIGIT = makeDigitTable();

// The C locale's white space: blank, tab, newline, vertical tab, form feed, return.
static bool isSpace(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool refill(Scanner* s) {
    for (;;) {
        ssize_t n = read(s->fd, s->buf.data(), s->buf.size());
        if (n > 0) {
            s->pos = 0;
            s->len = static_cast<size_t>(n);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            s->failed = true;
        return false;
    }
}

// The next character without taking it, or -1 at the end of the file or on an error.
static inline int peek(Scanner* s) {
    if (s->pos == s->len && !refill(s))
        return -1;
    return s->buf[s->pos];
}

// Counts a line at LF, at CR, and once for CR LF, so that line numbers are
// right whichever line ends the file uses.
static inline void take(Scanner* s) {
    const uint8_t c = s->buf[s->pos++];
    if (c == '\n' || c == '\r')
        s->line += !(c == '\n' && s->afterCr);
    s->afterCr = c == '\r';
}

static void skipSpace(Scanner* s) {
    for (int c = peek(s); c >= 0 && isSpace(c); c = peek(s))
        take(s);
}

// Reads a field of exactly `digits` hexadecimal digits after optional white
// space; false when a character that is not a digit (or the end) comes first.
static bool readField(Scanner* s, int digits, uint32_t* value) {
    skipSpace(s);
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int c = peek(s);
        if (c < 0 || DIGIT[c] == NOT_HEX)
            return false;
        v = (v << 4) | DIGIT[c];
        take(s);
    }
    *value = v;
    return true;
}

// Two hexadecimal digits at p; false when either is not one.
static inline bool hexPair(const uint8_t* p, uint32_t* value) {
    const uint8_t hi = DIGIT[p[0]];
    const uint8_t lo = DIGIT[p[1]];
    if (((hi | lo) & 0xF0) != 0)  // NOT_HEX has the high bits set
        return false;
    *value = (uint32_t{hi} << 4) | lo;
    return true;
}

// Tools write records without white space inside, and such a record is nearly
// always whole in the buffer: it is decoded there at once instead of a
// character at a time, which is most of the loading time. False, with nothing
// taken, for any other record; the character-by-character reading then gives
// the same result for it that this would have.
static bool readCompactRecord(Scanner* s, HexRecord* record, RecordResult* result) {
    const uint8_t* p = s->buf.data() + s->pos;  // at the ':'
    const size_t avail = s->len - s->pos;
    uint32_t count, high, low, type, v;
    if (avail < 11 || !hexPair(p + 1, &count))
        return false;
    const size_t size = 11 + 2 * size_t{count};  // ':', count, offset, type, data, checksum
    if (avail < size || !hexPair(p + 3, &high) || !hexPair(p + 5, &low) || !hexPair(p + 7, &type))
        return false;
    uint32_t sum = count + high + low + type;
    const uint8_t* digits = p + 9;
    for (uint32_t i = 0; i < count; ++i, digits += 2) {
        if (!hexPair(digits, &v))
            return false;
        record->data[i] = static_cast<uint8_t>(v);
        sum += v;
    }
    if (!hexPair(digits, &v))
        return false;
    sum += v;
    record->byteCount = static_cast<uint8_t>(count);
    record->address = static_cast<uint16_t>((high << 8) | low);
    record->recordType = static_cast<uint8_t>(type);
    s->pos += size;  // no line break inside, so the line count stays
    s->afterCr = false;
    *result = (sum & 0xFF) == 0 ? RecordResult::Good : RecordResult::Bad;
    return true;
}

// Reads one record; Bad when it cannot be read or its checksum is wrong, End
// when only white space is left.
static RecordResult readRecord(Scanner* s, HexRecord* record, unsigned* startLine) {
    skipSpace(s);
    *startLine = s->line;
    int c = peek(s);
    if (c < 0)
        return RecordResult::End;
    if (c != ':')
        return RecordResult::Bad;
    RecordResult compact;
    if (readCompactRecord(s, record, &compact))
        return compact;
    take(s);
    uint32_t v = 0;
    if (!readField(s, 2, &v))
        return RecordResult::Bad;
    record->byteCount = static_cast<uint8_t>(v);
    uint32_t sum = v;
    if (!readField(s, 4, &v))
        return RecordResult::Bad;
    record->address = static_cast<uint16_t>(v);
    sum += (v >> 8) + (v & 0xFF);
    if (!readField(s, 2, &v))
        return RecordResult::Bad;
    record->recordType = static_cast<uint8_t>(v);
    sum += v;
    for (unsigned i = 0; i < record->byteCount; ++i) {
        if (!readField(s, 2, &v))
            return RecordResult::Bad;
        record->data[i] = static_cast<uint8_t>(v);
        sum += v;
    }
    if (!readField(s, 2, &v))
        return RecordResult::Bad;
    sum += v;
    return (sum & 0xFF) == 0 ? RecordResult::Good : RecordResult::Bad;
}

// False when the file begins with only a part of the mark: the bytes taken so
// far are text before the first record, which makes that record bad.
static bool skipByteOrderMark(Scanner* s) {
    for (size_t i = 0; i < sizeof BOM; ++i) {
        if (peek(s) != BOM[i])
            return i == 0;  // only a whole mark at the very start is skipped
        take(s);
    }
    return true;
}

// The base address an extended address record sets: its first two data
// bytes, most significant first, shifted into place.
static uint32_t baseOf(const HexRecord& record, unsigned shift) {
    return ((uint32_t{record.data[0]} << 8) | record.data[1]) << shift;
}

// Carries out the records of an opened file; returns a HEX_ result.
static int loadRecords(Scanner* s, MemMap* map, HexFault* fault) {
    HexRecord record;
    uint32_t base = 0;     // set by the latest extended segment or linear address record
    bool pastEnd = false;  // an end-of-file record has been read
    unsigned line = 1;
    if (!skipByteOrderMark(s)) {
        if (s->failed)
            return HEX_READ_ERROR;
        fault->line = line;
        return HEX_BAD_RECORD;
    }
    for (;;) {
        RecordResult r = readRecord(s, &record, &line);
        if (s->failed)
            return HEX_READ_ERROR;
        if (r == RecordResult::End)
            break;
        if (r == RecordResult::Bad) {
            if (pastEnd)
                break;  // text after the end is tolerated
            fault->line = line;
            return HEX_BAD_RECORD;
        }
        if (record.recordType == REC_EOF) {
            pastEnd = true;
        } else if (record.recordType == REC_EXT_LINEAR || record.recordType == REC_EXT_SEGMENT) {
            if (record.byteCount < 2) {
                fault->line = line;
                return HEX_BAD_RECORD;
            }
            base = baseOf(record, record.recordType == REC_EXT_LINEAR ? 16 : 4);
        } else if (record.recordType == REC_DATA) {
            // A record that runs past offset 0xFFFF goes on at the next address rather
            // than wrapping to the segment's start, as objcopy reads it too.
            const int put =
                mmapPut(map, base + record.address, record.byteCount, record.data.data());
            if (put == MMAP_NO_MEMORY)
                return HEX_NO_MEMORY;
            if (put == MMAP_TOO_LARGE) {
                fault->low = map->low;
                fault->high = map->high;
                return HEX_TOO_LARGE;
            }
            if (put != MMAP_OK) {
                fault->line = line;
                return HEX_BAD_RECORD;
            }
        }
    }
    if (map->runs.empty())
        return HEX_NO_DATA;
    return mmapFinish(map) == MMAP_OK ? HEX_LOADED : HEX_NO_MEMORY;
}

int readHexFile(const char* path, MemMap* map, HexFault* fault) {
    mmapInit(map);
    if (path == nullptr)
        return HEX_NOT_OPENED;
    int fd;
    do {
        fd = open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return HEX_NOT_OPENED;
    FileCloser closer{fd};
    // The scanner's buffer is too large for the stack of a small board's thread.
    std::unique_ptr<Scanner> scanner(new (std::nothrow) Scanner);
    if (scanner == nullptr)
        return HEX_NO_MEMORY;
    scanner->fd = fd;
    scanner->pos = 0;
    scanner->len = 0;
    scanner->line = 1;
    scanner->afterCr = false;
    scanner->failed = false;
    const int result = loadRecords(scanner.get(), map, fault);
    if (result != HEX_LOADED)
        mmapDelete(map);  // nothing of a file that failed may be sent
    return result;
}

std::string hexRefusal(int result, const char* name, const HexFault* fault) {
    const std::string file = name != nullptr ? name : "(none)";
    switch (result) {
        case HEX_NOT_OPENED: return "Can not open file " + file + ".";
        case HEX_BAD_RECORD:
            return "Can not read file " + file + ": bad record at line " +
                   std::to_string(fault->line) + ".";
        case HEX_NO_DATA: return "Can not read file " + file + ": no data.";
        case HEX_TOO_LARGE: {
            char span[64];
            std::snprintf(span, sizeof span, "0x%08X to 0x%08X", static_cast<unsigned>(fault->low),
                          static_cast<unsigned>(fault->high));
            return "Can not read file " + file + ": image spans " + span + ", more than 16 MiB.";
        }
        case HEX_NO_MEMORY: return "Out of memory.";
        default: return "Can not read file " + file + ": read error.";
    }
}

// One bit of a CRC-16/XMODEM.
static inline uint16_t crcBit(uint16_t crc) {
    // Branch-free form of "shift, and XOR the polynomial in when bit 15 fell out".
    const uint16_t feedback = static_cast<uint16_t>(-(crc >> 15) & 0x1021);
    return static_cast<uint16_t>((crc << 1) ^ feedback);
}

constexpr int CRC_LANES = 16;  // windows whose CRCs are worked out side by side

// Each window's CRC is one chain of 8192 dependent steps; running several
// windows in step lets the processor overlap the chains, where one window at a
// time leaves it waiting on each step. Lanes past n repeat the first window.
static void crcWindows(MemPage* const* pages, int n) {
    const uint8_t* data[CRC_LANES];
    uint16_t crc[CRC_LANES] = {};
    for (int l = 0; l < CRC_LANES; ++l)
        data[l] = pages[l < n ? l : 0]->data;
    for (uint32_t i = 0; i < MEM_PAGE_SIZE; ++i) {
        for (int l = 0; l < CRC_LANES; ++l)
            crc[l] = static_cast<uint16_t>(crc[l] ^ (data[l][i] << 8));
        // Bit by bit, each bit across the lanes, so the compiler can keep the lanes in one vector.
        for (int bit = 0; bit < 8; ++bit)
            for (int l = 0; l < CRC_LANES; ++l)
                crc[l] = crcBit(crc[l]);
    }
    for (int l = 0; l < n; ++l)
        pages[l]->crc = crc[l];
}

int fillPacket(MemMap* map) {
    int counter = 0;
    MemPage* batch[CRC_LANES];
    int inBatch = 0;
    for (MemPage* page = map->first; page != nullptr; page = page->next) {
        page->seq = static_cast<uint8_t>(counter & 0xFF);
        page->length = static_cast<uint16_t>(page->end - page->start);
        ++counter;
        batch[inBatch++] = page;
        if (inBatch == CRC_LANES) {
            crcWindows(batch, inBatch);
            inBatch = 0;
        }
    }
    if (inBatch > 0)
        crcWindows(batch, inBatch);
    return 0;
}

uint16_t crc16(const uint8_t* bytes, int count) {
    uint16_t crc = 0;
    for (int i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = crcBit(crc);
    }
    return crc;
}
