// The x86 instruction decoder: one instruction of 32- or 64-bit code,
// taken apart into prefixes, REX and VEX prefixes, opcode, ModRM, SIB,
// displacement and immediates, and its length.
//
// Decoding is lazy.  Each insn_get_* decodes the stages before its own
// first, then its own, and marks the field's `got`; callers ask only for
// what they use.  The decoder never reads more than MAX_INSN_SIZE bytes
// from `kaddr`, so the caller must make that many readable; a stage that
// would need more stops without marking itself done, and insn_get_length
// then gives the bytes consumed so far.  The decoder is pure and works on
// the caller's record.
#pragma once

#include <tovix/x86/inat.h>

inline constexpr int MAX_INSN_SIZE = 16;

struct insn_field {
    union {
        insn_value_t value;
        insn_byte_t bytes[4];
    };
    // Stage decoded.
    unsigned char got;
    // Bytes the field took from the instruction.
    unsigned char nbytes;
};

struct insn {
    // Legacy prefixes: up to 4 distinct bytes, the last one seen in
    // bytes[3]; nbytes counts every prefix byte, repeats included.
    struct insn_field prefixes;
    struct insn_field rex_prefix;
    // 2 or 3 bytes, the C5 or C4 byte first.
    struct insn_field vex_prefix;
    struct insn_field opcode;
    struct insn_field modrm;
    struct insn_field sib;
    struct insn_field displacement;
    union {
        struct insn_field immediate;
        struct insn_field moffset1;   // low half of a 64-bit offset
        struct insn_field immediate1; // low half of a 64-bit immediate
    };
    union {
        struct insn_field moffset2;   // high half of a 64-bit offset
        struct insn_field immediate2; // second immediate, high half, far segment
    };

    insn_attr_t attr;
    unsigned char opnd_bytes;
    unsigned char addr_bytes;
    unsigned char length;
    unsigned char x86_64;

    const insn_byte_t *kaddr;
    const insn_byte_t *next_byte;
};

extern "C" {

// Clears the record and points it at the bytes at kaddr; x86_64 selects
// 64-bit mode (any non-zero value).
void insn_init(struct insn *insn, const void *kaddr, int x86_64);
void insn_get_prefixes(struct insn *insn);
void insn_get_opcode(struct insn *insn);
void insn_get_modrm(struct insn *insn);
void insn_get_sib(struct insn *insn);
void insn_get_displacement(struct insn *insn);
void insn_get_immediate(struct insn *insn);
void insn_get_length(struct insn *insn);
// True in 64-bit mode for a ModRM of mod 00, r/m 101: the address is
// relative to the next instruction.  Decodes up to the ModRM stage.
int insn_rip_relative(struct insn *insn);

} // extern "C"

// The fields of the ModRM, SIB, REX and VEX bytes.
inline constexpr insn_byte_t X86_MODRM_MOD(insn_value_t modrm) { return (modrm & 0xc0) >> 6; }
inline constexpr insn_byte_t X86_MODRM_REG(insn_value_t modrm) { return (modrm & 0x38) >> 3; }
inline constexpr insn_byte_t X86_MODRM_RM(insn_value_t modrm) { return modrm & 0x07; }
inline constexpr insn_byte_t X86_SIB_SCALE(insn_value_t sib) { return (sib & 0xc0) >> 6; }
inline constexpr insn_byte_t X86_SIB_INDEX(insn_value_t sib) { return (sib & 0x38) >> 3; }
inline constexpr insn_byte_t X86_SIB_BASE(insn_value_t sib) { return sib & 0x07; }
inline constexpr bool X86_REX_W(insn_value_t rex) { return rex & 8; }
// Byte 1 of a 3-byte VEX prefix: the opcode map; of either form's last
// byte: pp, the implied mandatory prefix; byte 2 of a 3-byte one: W.
inline constexpr insn_byte_t X86_VEX_M(insn_byte_t vex1) { return vex1 & 0x1f; }
inline constexpr insn_byte_t X86_VEX_P(insn_byte_t vexlast) { return vexlast & 0x03; }
inline constexpr bool X86_VEX_W(insn_byte_t vex2) { return vex2 & 0x80; }

inline bool insn_is_avx(const struct insn *insn) { return insn->vex_prefix.nbytes != 0; }
// The VEX opcode map: 1 (0F) for the 2-byte form.
inline insn_byte_t insn_vex_m_bits(const struct insn *insn)
{
    return insn->vex_prefix.nbytes == 2 ? 1 : X86_VEX_M(insn->vex_prefix.bytes[1]);
}
inline insn_byte_t insn_vex_p_bits(const struct insn *insn)
{
    return X86_VEX_P(insn->vex_prefix.bytes[insn->vex_prefix.nbytes - 1]);
}
// The identity that selects mandatory-prefix tables: VEX pp, else the
// last legacy prefix when it is 66, F3 or F2, else 0.
inline int insn_last_prefix_id(const struct insn *insn)
{
    if (insn_is_avx(insn))
        return insn_vex_p_bits(insn);
    if (insn->prefixes.bytes[3])
        return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
    return 0;
}
