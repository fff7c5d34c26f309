// Random UUIDs.  The version nibble sits in the high half of the third
// field's top byte: byte 6 in the big-endian layout, byte 7 once that
// 16-bit field is stored low byte first.  The variant is byte 8 in both.
#include <tovix/export.h>
#include <tovix/random.h>
#include <tovix/uuid.h>

namespace {

void uuid_gen(u8 b[16], unsigned int version_byte)
{
    prandom_bytes(b, 16);
    b[version_byte] = (u8)((b[version_byte] & 0x0f) | 0x40);
    b[8] = (u8)((b[8] & 0x3f) | 0x80);
}

} // namespace

extern "C" {

void uuid_le_gen(struct uuid_le *u) { uuid_gen(u->b, 7); }
EXPORT_SYMBOL(uuid_le_gen);

void uuid_be_gen(struct uuid_be *u) { uuid_gen(u->b, 6); }
EXPORT_SYMBOL(uuid_be_gen);

} // extern "C"
