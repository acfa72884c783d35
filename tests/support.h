// The helpers every test, benchmark and tool of the test build shares:
// scratch directories, whole files, Intel HEX images and the pages an image
// makes. No test framework here, so benchmarks link it too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

constexpr uint32_t FLASH = 0x08000000;  // where the board's flash, and so its images, begin

// Makes a fresh directory /tmp/<prefix>-XXXXXX; returns its path, or an empty
// path with errno set.
std::filesystem::path makeScratchDir(const std::string& prefix);

// A scratch directory that is removed, with all it holds, when this goes.
class ScratchDir {
   public:
    explicit ScratchDir(const std::string& prefix) : dir(makeScratchDir(prefix)) {}
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty when the directory could not be made.
    const std::filesystem::path& path() const {
        return dir;
    }

   private:
    std::filesystem::path dir;
};

// The whole content of a file, or nothing when it cannot be opened.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Replaces the file's content with bytes; returns false when that failed.
bool writeFile(const std::filesystem::path& path, std::string_view bytes);
bool writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// One Intel HEX record with its checksum, without a line end.
std::string hexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data);

// Writes runs of bytes, each at its own address, as Intel HEX: data records
// of recordSize bytes that stay inside one 64 KiB window, an extended linear
// address record where the window changes, an end-of-file record.
void writeHexRuns(const std::filesystem::path& path,
                  const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& runs,
                  size_t recordSize = 16);

// Writes bytes at base as Intel HEX, as writeHexRuns() does.
void writeHex(const std::filesystem::path& path, uint32_t base, const std::vector<uint8_t>& bytes,
              size_t recordSize = 16);

// Seeded pseudo-random bytes.
std::vector<uint8_t> randomBytes(size_t count, uint32_t seed);

// A page as the board should receive it.
struct Page {
    uint8_t seq;
    uint16_t length;
    std::vector<uint8_t> data;  // always 1024 bytes, 0xFF past length
    bool operator==(const Page&) const = default;
};

// Keeps a failing comparison readable: no dump of 1024 bytes per page.
void PrintTo(const Page& p, std::ostream* os);

// The pages of contiguous bytes from a base address: 1024 bytes each, the
// last one partial, sequence numbers from 0 wrapping at 256.
std::vector<Page> pagesOf(const std::vector<uint8_t>& bytes);
