// Random (version 4) UUIDs, in the two byte orders in use: little-endian
// (the first three fields stored low byte first, as EFI and others keep
// them) and big-endian (the network order of the textual form).
#pragma once

#include <tovix/types.h>

extern "C" {

struct uuid_le {
    u8 b[16];
};

struct uuid_be {
    u8 b[16];
};

static_assert(sizeof(struct uuid_le) == 16 && sizeof(struct uuid_be) == 16);

// 122 random bits, the version nibble 4 and the variant bits 10.
void uuid_le_gen(struct uuid_le *u);
void uuid_be_gen(struct uuid_be *u);

} // extern "C"
