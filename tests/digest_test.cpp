// Image digest: the SHA-256 of a finished map's bytes, against digests that
// another implementation (sha256sum) gave for the same bytes: the standard's
// own messages, gaps filled with 0xFF, a whole frame of gap, and an image of
// many frames whose last is short, so that every frame is taken whole, in
// order, and no padding after the last byte written.
#include "digest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "memmap.h"

namespace {

struct Chunk {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

struct DigestCase {
    const char* what;
    std::vector<Chunk> chunks;
    const char* sha256;
};

// Named in test listings by what it holds, not its bytes.
[[maybe_unused]] void PrintTo(const DigestCase& c, std::ostream* os) {
    *os << c.what;
}

std::vector<uint8_t> text(const std::string& s) {
    return {s.begin(), s.end()};
}

std::vector<uint8_t> counting(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

class Digest : public testing::TestWithParam<DigestCase> {};

TEST_P(Digest, IsTheSha256OfTheImageBytes) {
    MemMap map;
    mmapInit(&map);
    for (const Chunk& c : GetParam().chunks)
        ASSERT_EQ(mmapPut(&map, c.address, static_cast<uint32_t>(c.bytes.size()), c.bytes.data()),
                  MMAP_OK);
    ASSERT_EQ(mmapFinish(&map), MMAP_OK);
    EXPECT_EQ(digestImage(&map), GetParam().sha256);
    mmapDelete(&map);
}

INSTANTIATE_TEST_SUITE_P(
    Images, Digest,
    testing::Values(
        DigestCase{"nothing", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc",
                   {{0x08000000, text("abc")}},
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"gap inside a frame",
                   {{0x08000000, text("ab")}, {0x08000004, text("c")}},
                   "21a9084c7c5a2bf045bc87d691d56a1a6b19dc184e85aab40b35ca26fe33d1f4"},
        DigestCase{"a whole frame of gap",
                   {{0x08000000, counting(1024)}, {0x08000800, counting(5)}},
                   "64eaa9202a1cd07129b3df17e695b6695aa803e84dba8d92751ccc23156b638c"},
        DigestCase{"a million a, 977 frames, the last short",
                   {{0x08000000, std::vector<uint8_t>(1000000, 'a')}},
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const testing::TestParamInfo<DigestCase>& info) {
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

}  // namespace
