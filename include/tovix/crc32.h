// CRC-32 in three flavours, table driven eight bytes at a time.
//
// None of them inverts on the way in or out: for the standard CRC-32 pass
// ~0 as the start value and invert the result.
#pragma once

#include <tovix/types.h>

extern "C" {
// Reflected CRC-32, polynomial 0xEDB88320 (Ethernet, zlib, ...).
u32 crc32_le(u32 crc, unsigned char const *p, size_t len);
// Reflected CRC-32C, polynomial 0x82F63B78 (Castagnoli: iSCSI, SCTP, ...).
u32 __crc32c_le(u32 crc, unsigned char const *p, size_t len);
// MSB-first CRC-32, polynomial 0x04C11DB7.
u32 crc32_be(u32 crc, unsigned char const *p, size_t len);

// Given crc1 of block A and crc2 of block B, both from a zero start value,
// and len2 the length of B: the CRC of A followed by B.
u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2);
u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2);
}
