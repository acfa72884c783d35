#include "hexfile.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

constexpr uint8_t REC_DATA = 0x00;                 // data record
constexpr uint8_t REC_EOF = 0x01;                  // end-of-file record
constexpr uint8_t REC_EXT_LINEAR = 0x04;           // extended linear address: bits 16-31
constexpr size_t READ_CHUNK = 64 * 1024;           // bytes read from the file at a time
constexpr uint8_t NOT_HEX = 0xFF;                  // marks a non-digit in the digit table
constexpr uint8_t BOM[] = {0xEF, 0xBB, 0xBF};      // UTF-8 byte-order mark some editors write

namespace {

// Buffered reader over a descriptor that counts lines as it goes.
struct Scanner {
    int fd;
    std::array<uint8_t, READ_CHUNK> buf;
    size_t pos;
    size_t len;
    unsigned line;
    bool failed;  // a read() error, as opposed to the end of the file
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

static inline void take(Scanner* s) {
    if (s->buf[s->pos++] == '\n')
        ++s->line;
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

static void skipByteOrderMark(Scanner* s) {
    for (uint8_t b : BOM) {
        if (peek(s) != b)
            return;  // only a whole mark at the very start is skipped; a part of one is a bad record
        take(s);
    }
}

// Carries out the records of an opened file; returns a HEX_ result.
static int loadRecords(Scanner* s, MemMap* map, unsigned* badLine) {
    HexRecord record;
    uint32_t upper = 0;
    bool pastEnd = false;  // an end-of-file record has been read
    bool anyData = false;
    unsigned line = 1;
    skipByteOrderMark(s);
    for (;;) {
        RecordResult r = readRecord(s, &record, &line);
        if (s->failed)
            return HEX_READ_ERROR;
        if (r == RecordResult::End)
            break;
        if (r == RecordResult::Bad) {
            if (pastEnd)
                break;  // text after the end is tolerated
            *badLine = line;
            return HEX_BAD_RECORD;
        }
        if (record.recordType == REC_EOF) {
            pastEnd = true;
        } else if (record.recordType == REC_EXT_LINEAR) {
            if (record.byteCount < 2) {
                *badLine = line;
                return HEX_BAD_RECORD;
            }
            upper = ((uint32_t{record.data[0]} << 8) | record.data[1]) << 16;
        } else if (record.recordType == REC_DATA) {
            int put = mmapPut(map, upper + record.address, record.byteCount, record.data.data());
            if (put == MMAP_NO_MEMORY)
                return HEX_NO_MEMORY;
            if (put != MMAP_OK) {
                *badLine = line;
                return HEX_BAD_RECORD;
            }
            anyData = anyData || record.byteCount > 0;
        }
    }
    return anyData ? HEX_LOADED : HEX_NO_DATA;
}

int readHexFile(const char* path, MemMap* map, unsigned* badLine) {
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
    auto* scanner = new (std::nothrow) Scanner;
    if (scanner == nullptr)
        return HEX_NO_MEMORY;
    scanner->fd = fd;
    scanner->pos = 0;
    scanner->len = 0;
    scanner->line = 1;
    scanner->failed = false;
    int result = loadRecords(scanner, map, badLine);
    delete scanner;
    if (result != HEX_LOADED)
        mmapDelete(map);  // nothing of a file that failed may be sent
    return result;
}

int fillPacket(MemMap* map) {
    int counter = 0;
    for (MemPage* page = map->first; page != nullptr; page = page->next) {
        page->seq = static_cast<uint8_t>(counter & 0xFF);
        page->length = static_cast<uint16_t>(page->end - page->start);
        page->crc = crc16(page->data, MEM_PAGE_SIZE);
        ++counter;
    }
    return 0;
}

uint16_t crc16(const uint8_t* bytes, int count) {
    uint16_t crc = 0;
    for (int i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            // Branch-free form of "shift, and XOR the polynomial in when bit 15 fell out".
            const uint16_t feedback = static_cast<uint16_t>(-(crc >> 15) & 0x1021);
            crc = static_cast<uint16_t>((crc << 1) ^ feedback);
        }
    }
    return crc;
}
