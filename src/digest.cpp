/*
 * Streams the data of a map's pages through one SHA-256 context in list order, then spells the 32
 * result bytes as 64 hex digits.
 */
#include "digest.h"

#include <nettle/sha2.h>

// The build tries which sha256_digest the headers declare (cmake/nettle.cmake).
#ifndef NETTLE_DIGEST_TAKES_LENGTH
#error "NETTLE_DIGEST_TAKES_LENGTH is not set: the build decides it from the nettle headers"
#endif

#include <array>
#include <cstdint>

std::string digestImage(const MemMap* map) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    // Page addresses do not enter the hash, only the bytes in list order; a map with no pages
    // gives the digest of empty input.
    for (const MemPage* page = map->first; page != nullptr; page = page->next)
        sha256_update(&ctx, page->end - page->start, page->data);
    std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
#if NETTLE_DIGEST_TAKES_LENGTH
    sha256_digest(&ctx, digest.size(), digest.data());
#else
    sha256_digest(&ctx, digest.data());  // nettle 4: always the whole digest
#endif
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(DIGEST_HEX_SIZE);
    for (const uint8_t byte : digest) {
        // High nibble first: 0x3A adds '3', then 'a'.
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0xF];
    }
    return hex;
}
