// ELF notes as a capture kernel reads them from the dead kernel's memory:
// the per-CPU register note and the framing of the VMCOREINFO note.  The
// words are written one by one in little-endian order, so the bytes are
// the same whatever record layout the compiler would give; portable.
#include <tovix/crash_core.h>
#include <tovix/string.h>

namespace {

void put_le32(u8 *p, u32 v)
{
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}

// The register note's type (the process status).
constexpr u32 kNotePrstatus = 1;

constexpr size_t round4(size_t n) { return (n + 3) & ~size_t{3}; }

// Register slots that hold a segment selector: ds, es, fs, gs, cs, ss.
constexpr bool kSegmentSlot[CRASH_PRSTATUS_NREGS] = {false, false, false, false, false, false, false, true, true,
                                                     true,  true,  false, false, true,  false, false, true};

} // namespace

u8 *crash_append_note(u8 *buf, u32 type, const char *name, const void *data, size_t data_len)
{
    size_t name_len = strlen(name) + 1;
    put_le32(buf, static_cast<u32>(name_len));
    put_le32(buf + 4, static_cast<u32>(data_len));
    put_le32(buf + 8, type);
    buf += CRASH_NOTE_HEADER_BYTES;
    memset(buf, 0, round4(name_len));
    memcpy(buf, name, name_len);
    buf += round4(name_len);
    memset(buf, 0, round4(data_len));
    memcpy(buf, data, data_len);
    return buf + round4(data_len);
}

void crash_final_note(u8 *buf) { memset(buf, 0, CRASH_NOTE_HEADER_BYTES); }

void crash_build_register_note(u8 *buf, int pid, const u32 regs[CRASH_PRSTATUS_NREGS])
{
    // Everything but the pid and the registers stays 0: no signal, no
    // times, no floating-point state.
    u8 prstatus[KEXEC_CORE_NOTE_DESC_BYTES] = {};
    put_le32(prstatus + CRASH_PRSTATUS_PID_OFFSET, static_cast<u32>(pid));
    for (unsigned int i = 0; i < CRASH_PRSTATUS_NREGS; i++)
        put_le32(prstatus + CRASH_PRSTATUS_REGS_OFFSET + 4 * i, kSegmentSlot[i] ? regs[i] & 0xffff : regs[i]);
    u8 *end = crash_append_note(buf, kNotePrstatus, "CORE", prstatus, sizeof(prstatus));
    crash_final_note(end);
}
