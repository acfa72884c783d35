#include "digest.h"

#include <nettle/sha2.h>

#include <array>
#include <cstdint>

std::string digestImage(const MemMap* map) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    for (const MemPage* page = map->first; page != nullptr; page = page->next)
        sha256_update(&ctx, page->end - page->start, page->data);
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
    sha256_digest(&ctx, digest.size(), digest.data());
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(DIGEST_HEX_SIZE);
    for (const uint8_t byte : digest) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0xF];
    }
    return hex;
}
