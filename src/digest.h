// Image digest: the SHA-256 of an image's bytes, the one korrin records and
// korrin-image prints.
#pragma once

#include <string>

#include "memmap.h"

constexpr size_t DIGEST_HEX_SIZE = 64;  // SHA-256 as lower-case hexadecimal digits

// Returns the SHA-256, in lower-case hex, of a finished map's image bytes from
// the lowest to the highest address written: each frame's data up to its end,
// without the last frame's padding.
std::string digestImage(const MemMap* map);
