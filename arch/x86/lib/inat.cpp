// Look-ups in the generated opcode attribute tables (inat-tables.cpp in
// the build tree, made by tools/gen-inat-tables.py).  A mandatory-prefix
// variant is resolved here, so an attribute handed out never carries the
// variant mark: an opcode that exists only with a prefix reads 0 without
// it.
#include <tovix/x86/inat.h>

#include <tovix/export.h>

namespace {

// The entry of op in the plain table of a list indexed by last-prefix
// identity, or in the identity's own table when the plain entry is marked
// variant; 0 when the table needed is missing.
insn_attr_t lookup_variant(const insn_attr_t *const tables[], insn_byte_t op, int lpfx_id)
{
    const insn_attr_t *table = tables[0];
    if (!table)
        return 0;
    insn_attr_t attr = table[op];
    if (inat_has_variant(attr) && lpfx_id > 0 && lpfx_id <= (int)INAT_LSTPFX_MAX) {
        table = tables[lpfx_id];
        if (!table)
            return 0;
        attr = table[op];
    }
    return attr & ~INAT_VARIANT;
}

} // namespace

extern "C" {

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode)
{
    return inat_primary_table[opcode];
}
EXPORT_SYMBOL_GPL(inat_get_opcode_attribute);

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
    return inat_last_prefix_id(inat_get_opcode_attribute(last_pfx));
}
EXPORT_SYMBOL_GPL(inat_get_last_prefix_id);

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
    int esc = inat_escape_id(esc_attr);
    if (esc <= 0 || esc > INAT_ESC_MAX)
        return 0;
    return lookup_variant(inat_escape_tables[esc], opcode, lpfx_id);
}
EXPORT_SYMBOL_GPL(inat_get_escape_attribute);

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
    insn_attr_t common = inat_group_common_attribute(grp_attr);
    int grp = inat_group_id(grp_attr);
    if (grp <= 0)
        return common;
    return lookup_variant(inat_group_tables[grp], (modrm >> 3) & 7, lpfx_id) | common;
}
EXPORT_SYMBOL_GPL(inat_get_group_attribute);

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
    if (vex_m > 31 || vex_p > 3)
        return 0;
    const insn_attr_t *table = inat_avx_tables[vex_m][vex_p];
    return table ? table[opcode] : 0;
}
EXPORT_SYMBOL_GPL(inat_get_avx_attribute);

} // extern "C"
