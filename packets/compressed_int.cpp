#include "compressed_int.h"

unsigned CompressedIntLength(uint8_t first) {
    for (unsigned n = 1; n <= 5; ++n)
        if (!(first & (0x80u >> (n - 1)))) return n;
    if (!(first & 0x04)) return (first & 3u) + 6;
    throw std::runtime_error("invalid compressed integral format");
}

uint32_t DecodeCompressedUInt(const uint8_t* bytes, unsigned count) {
    if (count >= 6) throw std::overflow_error("integer overflow");
    uint32_t value = bytes[0] & ((1u << (8 - count)) - 1);
    // Five bytes carry 32 bits after the first byte; any bit left in the first would not fit.
    if (count == 5 && value != 0) throw std::overflow_error("integer overflow");
    for (unsigned i = 1; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}
