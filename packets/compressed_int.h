// Unsigned 32-bit numbers in 1 to 5 bytes, as the update server writes them in the
// "/filteredinfolist" reply and in "$DF3$" diffs. The count of 1-bits before the first 0-bit of
// the first byte is the number of bytes that follow; the bits after that 0-bit and the
// following bytes hold the value, most significant first. Longer forms than needed are valid.
//
// Failures are standard exceptions, not basalt::exception:
//   std::runtime_error "invalid compressed integral format"  first byte 111111xx
//   std::overflow_error "integer overflow"                    6-to-9-byte form, or a value bit in
//                                                             the first byte of the 5-byte form
//   the cursor's std::runtime_error "read beyond EOF"         the source ends inside a number
#pragma once
#include <cstdint>
#include <stdexcept>

// Total length (1 to 9) announced by a first byte; throws for 111111xx.
unsigned CompressedIntLength(uint8_t first);

// Assembles the value of one number given all its bytes (first byte included).
uint32_t DecodeCompressedUInt(const uint8_t* bytes, unsigned count);

// Reads one number at the cursor's position (anything with read(buffer, count) that reads
// exactly or throws) and moves past it.
template <class Cursor>
uint32_t ReadCompressedUInt(Cursor& cursor) {
    uint8_t bytes[5];
    cursor.read(bytes, 1);
    unsigned n = CompressedIntLength(bytes[0]);
    if (n == 1) return bytes[0];
    // The wider forms are refused before anything more is read: the caller's position then
    // stands right after the first byte.
    if (n >= 6) throw std::overflow_error("integer overflow");
    cursor.read(bytes + 1, n - 1);
    return DecodeCompressedUInt(bytes, n);
}
