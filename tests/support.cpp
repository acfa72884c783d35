/*
 * Makes test inputs and the results to expect from them: byte vectors are written out as Intel HEX
 * text, and pagesOf() cuts such bytes into pages without going through that text. writeHex() is
 * the one-run form of writeHexRuns(), which gets its data and address records from hexRecord().
 * Failures come back as an empty path, an empty optional or false, except in the HEX writers,
 * which report nothing.
 */
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

constexpr size_t PAGE = 1024;  // data bytes in one frame

fs::path makeScratchDir(const std::string& prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp() replaces the X's inside name itself, so name holds the real path afterwards.
    if (mkdtemp(name.data()) == nullptr)
        return {};
    return name;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing from a
    // destructor.
    if (!dir.empty())
        fs::remove_all(dir, ec);
}

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what is still buffered, so a late write error shows in the state tested
    // next.
    out.close();
    return static_cast<bool>(out);
}

bool writeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    return writeFile(path,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    // Digit by digit rather than a printf per byte: tests write images of
    // megabytes with this.
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    char length[16];
    std::snprintf(length, sizeof length, ":%02X", static_cast<unsigned>(data.size()));
    std::string out = length;
    out.reserve(out.size() + 2 * (data.size() + 4));
    unsigned sum = static_cast<unsigned>(data.size());
    const auto put = [&](uint8_t b) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xF];
        sum += b;
    };
    put(static_cast<uint8_t>(offset >> 8));
    put(static_cast<uint8_t>(offset & 0xFF));
    put(type);
    for (uint8_t b : data)
        put(b);
    // The checksum brings the sum of all bytes to 0 modulo 256. Type 4, offset 0, data 08 00 sums
    // to 0x0E, so the record is :020000040800F2.
    put(static_cast<uint8_t>((0x100 - (sum & 0xFF)) & 0xFF));
    return out;
}

void writeHexRuns(const fs::path& path,
                  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& runs,
                  size_t recordSize) {
    std::ofstream out(path, std::ios::binary);
    // No address shifted right by 16 equals this, so the first data record always gets an address
    // record before it, even below 64 KiB.
    uint32_t upper = 0xFFFFFFFF;
    for (const auto& [base, bytes] : runs) {
        // recordSize must not be 0, or at would never advance. With 16, a run at 0x0800FFF8 starts
        // with an 8-byte record, then goes on at 0x08010000 under a new upper address.
        for (size_t at = 0; at < bytes.size();) {
            const uint32_t address = base + static_cast<uint32_t>(at);
            if ((address >> 16) != upper) {
                upper = address >> 16;
                out << hexRecord(4, 0,
                                 {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)})
                    << '\n';
            }
            // Stay inside the current 64 KiB so every record has one upper address.
            const size_t n =
                std::min<size_t>({recordSize, bytes.size() - at, 0x10000 - (address & 0xFFFF)});
            const auto from = bytes.begin() + static_cast<long>(at);
            out << hexRecord(0, static_cast<uint16_t>(address), {from, from + static_cast<long>(n)})
                << '\n';
            at += n;
        }
    }
    out << ":00000001FF\n";
}

void writeHex(const fs::path& path, uint32_t base, const std::vector<uint8_t>& bytes,
              size_t recordSize) {
    writeHexRuns(path, {{base, bytes}}, recordSize);
}

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(count);
    for (auto& b : v)
        b = static_cast<uint8_t>(gen());
    return v;
}

void PrintTo(const Page& p, std::ostream* os) {
    unsigned sum = 0;
    // Folds the padding in too, so pages differing only past length normally print differently.
    for (uint8_t b : p.data)
        sum = sum * 31 + b;
    *os << "{seq " << unsigned{p.seq} << ", length " << p.length << ", data#" << std::hex << sum
        << std::dec << "}";
}

std::vector<Page> pagesOf(const std::vector<uint8_t>& bytes) {
    std::vector<Page> pages;
    for (size_t at = 0; at < bytes.size(); at += PAGE) {
        const size_t n = std::min(PAGE, bytes.size() - at);
        // 2500 bytes give lengths 1024, 1024 and 452 with seq 0, 1 and 2; empty input gives no
        // pages.
        Page p{static_cast<uint8_t>(pages.size() & 0xFF), static_cast<uint16_t>(n),
               std::vector<uint8_t>(PAGE, 0xFF)};
        std::copy_n(bytes.begin() + static_cast<long>(at), n, p.data.begin());
        pages.push_back(std::move(p));
    }
    return pages;
}
