// libFuzzer target: the Intel HEX reader, the page map it fills and the frame
// preparation that follows it.
//
// Each input is written to an in-memory file and loaded with readHexFile();
// the result, the bad line or span, every frame, the split records and the
// gap and order notes are then compared with a small reference reader kept
// in this file, which holds the image one byte per address; the map's own
// bookkeeping (list, tail, emptied index) and fillPacket()'s sequence
// numbers, lengths and CRCs (against the simulator's table CRC) are checked
// on their own. Any difference aborts, which libFuzzer reports.
//
// Inputs that begin with a NUL byte are padded before loading so that the
// reader's 64 KiB buffer runs out at a chosen place inside the records that
// follow (see bodyFor()); a NUL at the very start is a bad record anyway, so
// no other input is lost to this.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "hexfile.h"
#include "memmap.h"
#include "protocol.h"

namespace {

// Reports which invariant broke before aborting, so a finding explains itself.
#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "hexfile_fuzz: %s:%d: check failed: %s\n", __FILE__, __LINE__, \
                         #cond);                                                                \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

// The reference reader and the checks are not what is being fuzzed: left
// without coverage hooks they neither steer the fuzzer nor slow it down (the
// padded inputs are 64 KiB long).
#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

constexpr unsigned NO_LINE =
    0xDEADBEEF;  // readHexFile must leave this alone unless a record is bad
constexpr size_t READER_CHUNK = 64 * 1024;   // the reader's buffer size, for the refill padding
constexpr uint64_t TOP = uint64_t{1} << 32;  // one past the 32-bit address space

// ---------------------------------------------------------------------------
// Reference reader. It walks the bytes in memory with plain indices and keeps
// the image as one entry per address written, so neither the buffered
// scanner nor the blocks and cut of the real code are shared.

struct RefResult {
    int result = HEX_NO_DATA;
    unsigned badLine = NO_LINE;
    std::map<uint64_t, uint8_t> bytes;  // address -> the latest byte written there
    uint64_t low = 0, high = 0;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // address, count, in file order
    uint64_t lastEnd = 0;
    bool reordered = false;
};

NO_COVERAGE bool refSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

NO_COVERAGE int refDigit(uint8_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The outcome of one data record.
enum class RefPut { Ok, Bad, TooLarge };

NO_COVERAGE RefPut refPut(RefResult* ref, uint64_t address, uint64_t count, const uint8_t* bytes) {
    if (count == 0)
        return RefPut::Ok;  // as objcopy: no byte, no address
    if (address + count > TOP - 1)
        return RefPut::Bad;
    const bool first = ref->writes.empty();
    ref->low = first ? address : std::min(ref->low, address);
    ref->high = first ? address + count - 1 : std::max(ref->high, address + count - 1);
    if (ref->high - ref->low + 1 > MEM_SPAN_LIMIT)
        return RefPut::TooLarge;
    ref->reordered = ref->reordered || (!first && address < ref->lastEnd);
    ref->lastEnd = address + count;
    ref->writes.push_back({address, count});
    for (uint64_t k = 0; k < count; ++k)
        ref->bytes[address + k] = bytes[k];
    return RefPut::Ok;
}

// Lines end at LF, at CR, and at CR LF taken together, whatever the file
// mixes; `afterCr` is whether the last character taken was a CR.
struct RefCursor {
    const uint8_t* in;
    size_t size;
    size_t pos;
    unsigned line;
    bool afterCr;

    NO_COVERAGE void advance() {
        const uint8_t c = in[pos++];
        if (c == '\r' || (c == '\n' && !afterCr))
            ++line;
        afterCr = c == '\r';
    }

    NO_COVERAGE void skipSpace() {
        while (pos < size && refSpace(in[pos]))
            advance();
    }

    // Optional white space, then exactly `digits` hexadecimal digits.
    NO_COVERAGE bool field(int digits, uint32_t* value) {
        skipSpace();
        uint32_t v = 0;
        for (int i = 0; i < digits; ++i) {
            if (pos >= size || refDigit(in[pos]) < 0)
                return false;
            v = v * 16 + static_cast<uint32_t>(refDigit(in[pos]));
            advance();
        }
        *value = v;
        return true;
    }
};

struct RefRecord {
    uint32_t count;
    uint32_t offset;
    uint32_t type;
    std::array<uint8_t, 255> data;
};

// A record whose bytes, checksum included, add up to 0 modulo 256.
NO_COVERAGE bool refRecord(RefCursor* cur, RefRecord* rec) {
    if (cur->in[cur->pos] != ':')
        return false;
    cur->advance();
    uint32_t checksum = 0;
    if (!cur->field(2, &rec->count) || !cur->field(4, &rec->offset) || !cur->field(2, &rec->type))
        return false;
    uint8_t sum = static_cast<uint8_t>(rec->count + (rec->offset >> 8) + rec->offset + rec->type);
    for (uint32_t i = 0; i < rec->count; ++i) {
        uint32_t byte = 0;
        if (!cur->field(2, &byte))
            return false;
        rec->data[i] = static_cast<uint8_t>(byte);
        sum = static_cast<uint8_t>(sum + byte);
    }
    if (!cur->field(2, &checksum))
        return false;
    return static_cast<uint8_t>(sum + checksum) == 0;
}

NO_COVERAGE void refLoad(const uint8_t* in, size_t size, RefResult* ref) {
    RefCursor cur{in, size, 0, 1, false};
    if (size >= 3 && in[0] == 0xEF && in[1] == 0xBB && in[2] == 0xBF)
        cur.pos = 3;  // anything less than the whole mark is an ordinary bad character
    bool pastEnd = false;
    uint64_t base = 0;  // the latest extended segment or linear address record's
    RefRecord rec;
    for (;;) {
        cur.skipSpace();
        if (cur.pos == size)
            break;
        const unsigned line = cur.line;
        bool bad = !refRecord(&cur, &rec);
        if (bad && pastEnd)
            break;
        if (!bad && rec.type == 0x01) {
            pastEnd = true;
        } else if (!bad && (rec.type == 0x04 || rec.type == 0x02)) {
            bad = rec.count < 2;  // even after an end-of-file record
            if (!bad)
                base =
                    ((uint64_t{rec.data[0]} << 8) | rec.data[1]) * (rec.type == 0x04 ? 65536 : 16);
        } else if (!bad && rec.type == 0x00) {
            const RefPut put = refPut(ref, base + rec.offset, rec.count, rec.data.data());
            if (put == RefPut::TooLarge) {
                ref->result = HEX_TOO_LARGE;
                return;
            }
            bad = put == RefPut::Bad;
        }
        if (bad) {
            ref->result = HEX_BAD_RECORD;
            ref->badLine = line;
            return;
        }
    }
    ref->result = ref->writes.empty() ? HEX_NO_DATA : HEX_LOADED;
}

// ---------------------------------------------------------------------------
// The file readHexFile opens: a memfd reached through /proc, or a temporary
// file when memfd or /proc is not there.

int gFd = -1;
char gPath[96];

void removeScratchFile() {
    unlink(gPath);
}

void openScratchFile() {
    gFd = memfd_create("korrin-hexfile-fuzz", MFD_CLOEXEC);
    if (gFd >= 0) {
        std::snprintf(gPath, sizeof gPath, "/proc/self/fd/%d", gFd);
        if (access(gPath, R_OK) == 0)
            return;
        close(gFd);
    }
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || std::strlen(dir) > 60)
        dir = "/tmp";
    std::snprintf(gPath, sizeof gPath, "%s/korrin-hexfile-fuzz-XXXXXX", dir);
    gFd = mkstemp(gPath);
    if (gFd < 0) {
        std::perror("hexfile_fuzz: no scratch file");
        std::exit(1);
    }
    std::atexit(removeScratchFile);  // readHexFile needs the name, so it stays until the end
}

void writeScratchFile(const uint8_t* bytes, size_t size) {
    FUZZ_CHECK(ftruncate(gFd, 0) == 0);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(gFd, bytes + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
}

// The bytes to load. An input "\0 P B rest" becomes padding and then rest,
// with the padding as long as needed for the reader's first buffer to end
// B * 4 + (P >> 1 & 3) bytes into rest. The padding is empty records of an
// ignored type, each followed by a blank (P even) or a line end (P odd), then
// as many more of those as are needed to make the length: records, because
// the reader goes through them many times faster than through white space.
NO_COVERAGE const uint8_t* bodyFor(const uint8_t* data, size_t size, std::vector<uint8_t>* padded,
                                   size_t* bodySize) {
    if (size < 3 || data[0] != 0) {
        *bodySize = size;
        return data;
    }
    static const char FILLER[] = ":00000003FD";  // type 3, no data: read and passed over
    constexpr size_t RECORD = sizeof FILLER - 1;
    const uint8_t separator = (data[1] & 1) ? '\n' : ' ';
    const size_t into = size_t{data[2]} * 4 + ((data[1] >> 1) & 3);
    const size_t pad = READER_CHUNK - into;
    padded->resize(pad + size - 3);
    uint8_t* out = padded->data();
    for (size_t i = 0; i < pad / (RECORD + 1); ++i, out += RECORD + 1) {
        std::memcpy(out, FILLER, RECORD);
        out[RECORD] = separator;
    }
    std::memset(out, separator, pad % (RECORD + 1));
    out += pad % (RECORD + 1);
    std::memcpy(out, data + 3, size - 3);
    *bodySize = padded->size();
    return padded->data();
}

// ---------------------------------------------------------------------------
// Checks on the map the real reader left.

NO_COVERAGE void checkEmpty(const MemMap& map) {
    FUZZ_CHECK(map.first == nullptr);
    FUZZ_CHECK(map.last == nullptr);
    FUZZ_CHECK(map.byStart.empty());
    FUZZ_CHECK(map.runs.empty());
    FUZZ_CHECK(map.splits.empty());
}

// Every write that crosses a frame boundary: its bytes left, and how many fit.
NO_COVERAGE std::vector<MemSplit> refSplits(const RefResult& ref) {
    std::vector<MemSplit> splits;
    for (auto [address, count] : ref.writes) {
        while ((address - ref.low) % MEM_PAGE_SIZE + count > MEM_PAGE_SIZE) {
            const uint64_t fit = MEM_PAGE_SIZE - (address - ref.low) % MEM_PAGE_SIZE;
            splits.push_back({static_cast<uint32_t>(count), static_cast<uint32_t>(fit)});
            address += fit;
            count -= fit;
        }
    }
    return splits;
}

// A frame boundary, or the byte before one, that the file never wrote.
NO_COVERAGE bool refGapped(const RefResult& ref) {
    for (uint64_t b = ref.low + MEM_PAGE_SIZE; b <= ref.high; b += MEM_PAGE_SIZE)
        if (ref.bytes.count(b) == 0 || ref.bytes.count(b - 1) == 0)
            return true;
    return false;
}

NO_COVERAGE void checkLoadedMap(const MemMap& map, const RefResult& ref) {
    FUZZ_CHECK(map.first != nullptr);
    FUZZ_CHECK(map.byStart.empty());
    FUZZ_CHECK(map.low == ref.low && map.high == ref.high);
    const uint64_t frames = (ref.high - ref.low) / MEM_PAGE_SIZE + 1;
    uint64_t index = 0;
    const MemPage* previous = nullptr;
    std::array<uint8_t, MEM_PAGE_SIZE> want;
    for (const MemPage* page = map.first; page != nullptr;
         previous = page, page = page->next, ++index) {
        FUZZ_CHECK(index < frames);  // also ends a list that loops
        const uint64_t start = ref.low + index * MEM_PAGE_SIZE;
        FUZZ_CHECK(page->start == start);
        FUZZ_CHECK(page->end == std::min(start + MEM_PAGE_SIZE, ref.high + 1));
        want.fill(0xFF);
        for (auto it = ref.bytes.lower_bound(start);
             it != ref.bytes.end() && it->first < start + MEM_PAGE_SIZE; ++it)
            want[it->first - start] = it->second;
        FUZZ_CHECK(std::memcmp(page->data, want.data(), MEM_PAGE_SIZE) == 0);
        // fillPacket's part.
        FUZZ_CHECK(page->seq == static_cast<uint8_t>(index & 0xFF));
        FUZZ_CHECK(page->length == page->end - page->start);
        FUZZ_CHECK(page->crc == crc16Xmodem(page->data, MEM_PAGE_SIZE));
    }
    FUZZ_CHECK(index == frames);
    FUZZ_CHECK(map.last == previous);
    FUZZ_CHECK(map.splits == refSplits(ref));
    FUZZ_CHECK(map.gapped == refGapped(ref));
    FUZZ_CHECK(map.reordered == ref.reordered);
}

// LFs and CRs, a CR LF pair counted once.
NO_COVERAGE size_t lineEnds(const uint8_t* bytes, size_t size) {
    size_t n = 0;
    for (size_t i = 0; i < size; ++i)
        n += bytes[i] == '\r' || (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'));
    return n;
}

// ---------------------------------------------------------------------------
// Mutation help. Almost any change to a record breaks its checksum, and a
// record with a wrong one stops the reader before the page map sees it; so
// in half of the mutated inputs, every record that reads up to its checksum
// gets the right checksum written over the two bytes in the checksum's place.

NO_COVERAGE void repairChecksums(uint8_t* data, size_t size) {
    static const char HEX[] = "0123456789ABCDEF";
    for (size_t at = 0; at < size; ++at) {
        if (data[at] != ':')
            continue;
        RefCursor cur{data, size, at + 1, 1, false};
        uint32_t count = 0, offset = 0, type = 0, byte = 0;
        if (!cur.field(2, &count) || !cur.field(4, &offset) || !cur.field(2, &type))
            continue;
        uint32_t sum = count + (offset >> 8) + offset + type;
        bool whole = true;
        for (uint32_t i = 0; i < count && whole; ++i) {
            whole = cur.field(2, &byte);
            sum += byte;
        }
        cur.skipSpace();
        if (!whole || cur.pos + 2 > cur.size)
            continue;
        const uint8_t checksum = static_cast<uint8_t>(0x100 - (sum & 0xFF));
        data[cur.pos] = static_cast<uint8_t>(HEX[checksum >> 4]);
        data[cur.pos + 1] = static_cast<uint8_t>(HEX[checksum & 0xF]);
        at = cur.pos + 1;
    }
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    if (seed & 1)
        repairChecksums(data, size);
    return size;
}

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The dump of small maps goes to stdout; a page of text per run would slow
    // fuzzing down to the speed of the terminal.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::perror("hexfile_fuzz: stdout");
        std::exit(1);
    }
    openScratchFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> padded;
    size_t bodySize = 0;
    const uint8_t* body = bodyFor(data, size, &padded, &bodySize);
    writeScratchFile(body, bodySize);

    MemMap map;
    HexFault fault{NO_LINE, 0, 0};
    const int result = readHexFile(gPath, &map, &fault);

    RefResult ref;
    refLoad(body, bodySize, &ref);

    FUZZ_CHECK(result == ref.result);
    FUZZ_CHECK(fault.line == ref.badLine);
    if (result == HEX_BAD_RECORD) {
        FUZZ_CHECK(fault.line >= 1 && fault.line <= lineEnds(body, bodySize) + 1);
    }
    if (result == HEX_TOO_LARGE) {
        FUZZ_CHECK(fault.low == ref.low && fault.high == ref.high);
    }
    if (result != HEX_LOADED)
        checkEmpty(map);

    FUZZ_CHECK(fillPacket(&map) == 0);
    if (result == HEX_LOADED) {
        checkLoadedMap(map, ref);
        if (ref.high - ref.low < 4 * MEM_PAGE_SIZE)
            mmapDump(&map);  // reads each frame up to its end; cheap for a few frames
    } else {
        checkEmpty(map);
    }

    mmapDelete(&map);
    checkEmpty(map);
    return 0;
}
