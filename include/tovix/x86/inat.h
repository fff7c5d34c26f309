// Opcode attributes for the x86 instruction decoder: one 32-bit word per
// opcode saying what follows the opcode byte (ModRM, immediates, a memory
// offset), whether the byte is a prefix or an escape to a longer opcode,
// and which table refines it (a ModRM group, a mandatory-prefix variant).
//
// The tables are generated at build time by tools/gen-inat-tables.py from
// arch/x86/lib/opcode-attrs.txt, the one-, two- and three-byte and VEX
// opcode maps written out in this word's layout.  They are read-only; every
// function here is pure and callable from any context.
//
// A word of 0 says there is nothing to decode past the opcode byte.  That
// is what an operand-less one-byte instruction (NOP, RET) has, and what an
// undefined opcode gets after an escape, under a VEX prefix, or without the
// VEX prefix an opcode requires: callers that care about validity look at
// those paths.
#pragma once

#include <tovix/types.h>

using insn_byte_t = u8;
using insn_attr_t = u32;
using insn_value_t = s32;

// Bits 0-3: prefix kind.  1-11 are the legacy prefixes; 1-3 also name the
// last-prefix identities that select mandatory-prefix tables.
inline constexpr insn_attr_t INAT_PFX_OPNDSZ = 1; // 66
inline constexpr insn_attr_t INAT_PFX_REPE = 2;   // F3
inline constexpr insn_attr_t INAT_PFX_REPNE = 3;  // F2
inline constexpr insn_attr_t INAT_PFX_LOCK = 4;   // F0
inline constexpr insn_attr_t INAT_PFX_CS = 5;     // 2E
inline constexpr insn_attr_t INAT_PFX_DS = 6;     // 3E
inline constexpr insn_attr_t INAT_PFX_ES = 7;     // 26
inline constexpr insn_attr_t INAT_PFX_FS = 8;     // 64
inline constexpr insn_attr_t INAT_PFX_GS = 9;     // 65
inline constexpr insn_attr_t INAT_PFX_SS = 10;    // 36
inline constexpr insn_attr_t INAT_PFX_ADDRSZ = 11; // 67
inline constexpr insn_attr_t INAT_PFX_REX = 12;   // 40-4F
inline constexpr insn_attr_t INAT_PFX_VEX2 = 13;  // C5
inline constexpr insn_attr_t INAT_PFX_VEX3 = 14;  // C4
inline constexpr insn_attr_t INAT_LSTPFX_MAX = 3;
inline constexpr insn_attr_t INAT_LGCPFX_MAX = 11;
inline constexpr int INAT_PFX_BITS = 4;
inline constexpr insn_attr_t INAT_PFX_MASK = (1u << INAT_PFX_BITS) - 1;

// Bits 4-5: escape to the 0F, 0F 38 or 0F 3A table.
inline constexpr int INAT_ESC_OFFS = INAT_PFX_BITS;
inline constexpr int INAT_ESC_BITS = 2;
inline constexpr insn_attr_t INAT_ESC_MASK = ((1u << INAT_ESC_BITS) - 1) << INAT_ESC_OFFS;
inline constexpr int INAT_ESC_MAX = 3;

// Bits 6-10: ModRM group whose reg field selects the operation.
inline constexpr int INAT_GRP_OFFS = INAT_ESC_OFFS + INAT_ESC_BITS;
inline constexpr int INAT_GRP_BITS = 5;
inline constexpr insn_attr_t INAT_GRP_MASK = ((1u << INAT_GRP_BITS) - 1) << INAT_GRP_OFFS;
inline constexpr int INAT_GRP_MAX = (1 << INAT_GRP_BITS) - 1;

// Bits 11-13: immediate kind.
inline constexpr int INAT_IMM_OFFS = INAT_GRP_OFFS + INAT_GRP_BITS;
inline constexpr int INAT_IMM_BITS = 3;
inline constexpr insn_attr_t INAT_IMM_MASK = ((1u << INAT_IMM_BITS) - 1) << INAT_IMM_OFFS;
inline constexpr insn_attr_t INAT_IMM_BYTE = 1;
inline constexpr insn_attr_t INAT_IMM_WORD = 2;
inline constexpr insn_attr_t INAT_IMM_DWORD = 3;
inline constexpr insn_attr_t INAT_IMM_QWORD = 4;
inline constexpr insn_attr_t INAT_IMM_PTR = 5;    // segment:offset far pointer
inline constexpr insn_attr_t INAT_IMM_VWORD32 = 6; // operand-sized, at most 32 bits
inline constexpr insn_attr_t INAT_IMM_VWORD = 7;   // operand-sized

// Bits 14-20: flags.
inline constexpr int INAT_FLAG_OFFS = INAT_IMM_OFFS + INAT_IMM_BITS;
inline constexpr insn_attr_t INAT_MODRM = 1u << INAT_FLAG_OFFS;
inline constexpr insn_attr_t INAT_FORCE64 = 1u << (INAT_FLAG_OFFS + 1);
inline constexpr insn_attr_t INAT_SCNDIMM = 1u << (INAT_FLAG_OFFS + 2);
inline constexpr insn_attr_t INAT_MOFFSET = 1u << (INAT_FLAG_OFFS + 3);
inline constexpr insn_attr_t INAT_VARIANT = 1u << (INAT_FLAG_OFFS + 4);
inline constexpr insn_attr_t INAT_VEXOK = 1u << (INAT_FLAG_OFFS + 5);
inline constexpr insn_attr_t INAT_VEXONLY = 1u << (INAT_FLAG_OFFS + 6);

// What a ModRM group's members share: the entry that led to the group
// says what follows the ModRM byte, the member says what it does.
inline constexpr insn_attr_t INAT_GRP_COMMON_MASK =
    INAT_IMM_MASK | INAT_MODRM | INAT_FORCE64 | INAT_SCNDIMM | INAT_MOFFSET;

inline constexpr insn_attr_t inat_make_prefix(insn_attr_t kind) { return kind; }
inline constexpr insn_attr_t inat_make_escape(int esc) { return (insn_attr_t)esc << INAT_ESC_OFFS; }
inline constexpr insn_attr_t inat_make_group(int grp) { return (insn_attr_t)grp << INAT_GRP_OFFS; }
inline constexpr insn_attr_t inat_make_imm(insn_attr_t kind) { return kind << INAT_IMM_OFFS; }

extern "C" {

// The generated tables.  Escape and group tables are indexed by the
// last-prefix identity (0: none or not a mandatory prefix); the VEX
// tables by opcode map and the VEX pp field.  A missing table is NULL.
extern const insn_attr_t inat_primary_table[256];
extern const insn_attr_t *const inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_group_tables[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
extern const insn_attr_t *const inat_avx_tables[32][4];

// The attribute of a one-byte opcode (or prefix byte).
insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode);
// The last-prefix identity of a prefix byte: its kind if that is 1-3
// (66, F3, F2), else 0.
int inat_get_last_prefix_id(insn_byte_t last_pfx);
// The attribute of the byte after an escape whose attribute is esc_attr.
// An entry marked variant is looked up again in the table of lpfx_id; the
// variant mark itself never reaches the caller.  No table gives 0.
insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr);
// The attribute of the group member the ModRM reg field selects, with the
// group's common bits of grp_attr; variants as for escapes.  With no
// table only the common bits remain.
insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr);
// The attribute of opcode in VEX map vex_m (0-31) under pp field vex_p.
insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p);

} // extern "C"

inline constexpr bool inat_is_legacy_prefix(insn_attr_t attr)
{
    attr &= INAT_PFX_MASK;
    return attr && attr <= INAT_LGCPFX_MAX;
}
inline constexpr bool inat_is_address_size_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_ADDRSZ; }
inline constexpr bool inat_is_operand_size_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_OPNDSZ; }
inline constexpr bool inat_is_rex_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_REX; }
inline constexpr int inat_last_prefix_id(insn_attr_t attr)
{
    return (attr & INAT_PFX_MASK) > INAT_LSTPFX_MAX ? 0 : (int)(attr & INAT_PFX_MASK);
}
inline constexpr bool inat_is_vex_prefix(insn_attr_t attr)
{
    attr &= INAT_PFX_MASK;
    return attr == INAT_PFX_VEX2 || attr == INAT_PFX_VEX3;
}
inline constexpr bool inat_is_vex3_prefix(insn_attr_t attr) { return (attr & INAT_PFX_MASK) == INAT_PFX_VEX3; }
inline constexpr bool inat_is_escape(insn_attr_t attr) { return attr & INAT_ESC_MASK; }
inline constexpr int inat_escape_id(insn_attr_t attr) { return (int)((attr & INAT_ESC_MASK) >> INAT_ESC_OFFS); }
inline constexpr bool inat_is_group(insn_attr_t attr) { return attr & INAT_GRP_MASK; }
inline constexpr int inat_group_id(insn_attr_t attr) { return (int)((attr & INAT_GRP_MASK) >> INAT_GRP_OFFS); }
inline constexpr insn_attr_t inat_group_common_attribute(insn_attr_t attr) { return attr & INAT_GRP_COMMON_MASK; }
inline constexpr bool inat_has_immediate(insn_attr_t attr) { return attr & INAT_IMM_MASK; }
inline constexpr insn_attr_t inat_immediate_size(insn_attr_t attr) { return (attr & INAT_IMM_MASK) >> INAT_IMM_OFFS; }
inline constexpr bool inat_has_modrm(insn_attr_t attr) { return attr & INAT_MODRM; }
inline constexpr bool inat_is_force64(insn_attr_t attr) { return attr & INAT_FORCE64; }
inline constexpr bool inat_has_second_immediate(insn_attr_t attr) { return attr & INAT_SCNDIMM; }
inline constexpr bool inat_has_moffset(insn_attr_t attr) { return attr & INAT_MOFFSET; }
inline constexpr bool inat_has_variant(insn_attr_t attr) { return attr & INAT_VARIANT; }
inline constexpr bool inat_accept_vex(insn_attr_t attr) { return attr & INAT_VEXOK; }
inline constexpr bool inat_must_vex(insn_attr_t attr) { return attr & INAT_VEXONLY; }
