// The x86 instruction decoder's stages.  Every stage runs the one before
// it, gives up without marking itself done when that one did not finish,
// and reads bytes only through the window check below, so no caller's
// buffer is read past MAX_INSN_SIZE bytes.  Nothing here allocates,
// sleeps or touches shared state.
#include <tovix/x86/insn.h>

#include <tovix/export.h>
#include <tovix/string.h>

namespace {

// Whether n more bytes fit in the decoding window.
bool have_bytes(const struct insn *insn, int n)
{
    return insn->next_byte + n - insn->kaddr <= MAX_INSN_SIZE;
}

insn_byte_t peek_byte(const struct insn *insn, int offset) { return insn->next_byte[offset]; }

// Takes an n-byte little-endian value (n = 1, 2 or 4) into field as a
// sign-extended 32-bit value; false when it would leave the window.
bool take_value(struct insn *insn, struct insn_field *field, int n)
{
    if (!have_bytes(insn, n))
        return false;
    u32 v = 0;
    for (int i = 0; i < n; i++)
        v |= (u32)insn->next_byte[i] << (8 * i);
    if (n < 4 && (v & (1u << (8 * n - 1))))
        v |= ~0u << (8 * n);
    field->value = (insn_value_t)v;
    field->nbytes = (unsigned char)n;
    insn->next_byte += n;
    return true;
}

// The operand-sized part of an immediate: kind 6 stops at 32 bits, kind 7
// takes 64 as two halves.  False for an operand size the record cannot
// hold or a read past the window.
bool take_operand_sized(struct insn *insn, bool at_most_32)
{
    switch (insn->opnd_bytes) {
    case 2:
        return take_value(insn, &insn->immediate1, 2);
    case 4:
        return take_value(insn, &insn->immediate1, 4);
    case 8:
        if (at_most_32)
            return take_value(insn, &insn->immediate1, 4);
        return take_value(insn, &insn->immediate1, 4) && take_value(insn, &insn->immediate2, 4);
    default:
        return false;
    }
}

// A far pointer: offset of the operand size, then a 16-bit selector.
bool take_far_pointer(struct insn *insn)
{
    int n;
    switch (insn->opnd_bytes) {
    case 2:
        n = 2;
        break;
    case 4:
        n = 4;
        break;
    default:
        return false; // there is no 64-bit far pointer immediate
    }
    return take_value(insn, &insn->immediate1, n) && take_value(insn, &insn->immediate2, 2);
}

bool take_moffset(struct insn *insn)
{
    switch (insn->addr_bytes) {
    case 2:
        return take_value(insn, &insn->moffset1, 2);
    case 4:
        return take_value(insn, &insn->moffset1, 4);
    case 8:
        return take_value(insn, &insn->moffset1, 4) && take_value(insn, &insn->moffset2, 4);
    default:
        return false;
    }
}

bool take_immediate(struct insn *insn)
{
    switch (inat_immediate_size(insn->attr)) {
    case INAT_IMM_BYTE:
        return take_value(insn, &insn->immediate, 1);
    case INAT_IMM_WORD:
        return take_value(insn, &insn->immediate, 2);
    case INAT_IMM_DWORD:
        return take_value(insn, &insn->immediate, 4);
    case INAT_IMM_QWORD:
        return take_value(insn, &insn->immediate1, 4) && take_value(insn, &insn->immediate2, 4);
    case INAT_IMM_PTR:
        return take_far_pointer(insn);
    case INAT_IMM_VWORD32:
        return take_operand_sized(insn, true);
    case INAT_IMM_VWORD:
        return take_operand_sized(insn, false);
    default:
        return false;
    }
}

} // namespace

extern "C" {

void insn_init(struct insn *insn, const void *kaddr, int x86_64)
{
    memset(insn, 0, sizeof(*insn));
    insn->kaddr = (const insn_byte_t *)kaddr;
    insn->next_byte = insn->kaddr;
    insn->x86_64 = x86_64 ? 1 : 0;
    insn->opnd_bytes = 4;
    insn->addr_bytes = x86_64 ? 8 : 4;
}
EXPORT_SYMBOL_GPL(insn_init);

void insn_get_prefixes(struct insn *insn)
{
    struct insn_field *prefixes = &insn->prefixes;
    if (prefixes->got)
        return;

    insn_byte_t last = 0;
    int distinct = 0;
    int count = 0;
    for (;;) {
        if (!have_bytes(insn, 1))
            return;
        insn_byte_t b = peek_byte(insn, 0);
        insn_attr_t attr = inat_get_opcode_attribute(b);
        if (!inat_is_legacy_prefix(attr))
            break;
        int slot = 0;
        while (slot < distinct && prefixes->bytes[slot] != b)
            slot++;
        if (slot == distinct) {
            if (distinct == 4)
                break;
            prefixes->bytes[distinct++] = b;
            if (inat_is_address_size_prefix(attr)) {
                if (insn->x86_64)
                    insn->addr_bytes ^= 8 ^ 4;
                else
                    insn->addr_bytes ^= 4 ^ 2;
            } else if (inat_is_operand_size_prefix(attr)) {
                insn->opnd_bytes ^= 4 ^ 2;
            }
        }
        last = b;
        count++;
        insn->next_byte++;
    }

    // The last prefix seen goes to byte 3; what byte 3 held takes the
    // last one's earlier place.
    if (last) {
        insn_byte_t old3 = prefixes->bytes[3];
        if (old3 && old3 != last) {
            for (int i = 0; i < 3; i++)
                if (prefixes->bytes[i] == last)
                    prefixes->bytes[i] = old3;
        }
        prefixes->bytes[3] = last;
    }
    prefixes->nbytes = (unsigned char)count;

    if (insn->x86_64) {
        if (!have_bytes(insn, 1))
            return;
        insn_byte_t b = peek_byte(insn, 0);
        if (inat_is_rex_prefix(inat_get_opcode_attribute(b))) {
            insn->rex_prefix.value = b;
            insn->rex_prefix.nbytes = 1;
            insn->next_byte++;
            if (X86_REX_W(b))
                insn->opnd_bytes = 8;
        }
    }
    insn->rex_prefix.got = 1;

    // C4 and C5 are LES and LDS in 32-bit mode unless the next byte could
    // not be their memory operand's ModRM (mod 11).
    if (!have_bytes(insn, 1))
        return;
    insn_byte_t b0 = peek_byte(insn, 0);
    insn_attr_t attr = inat_get_opcode_attribute(b0);
    if (inat_is_vex_prefix(attr)) {
        if (!have_bytes(insn, 2))
            return;
        insn_byte_t b1 = peek_byte(insn, 1);
        if (insn->x86_64 || (b1 & 0xc0) == 0xc0) {
            struct insn_field *vex = &insn->vex_prefix;
            int n = inat_is_vex3_prefix(attr) ? 3 : 2;
            if (!have_bytes(insn, n))
                return;
            for (int i = 0; i < n; i++)
                vex->bytes[i] = peek_byte(insn, i);
            vex->nbytes = (unsigned char)n;
            insn->next_byte += n;
            if (n == 3 && insn->x86_64 && X86_VEX_W(vex->bytes[2]))
                insn->opnd_bytes = 8;
        }
    }
    insn->vex_prefix.got = 1;
    prefixes->got = 1;
}
EXPORT_SYMBOL_GPL(insn_get_prefixes);

void insn_get_opcode(struct insn *insn)
{
    struct insn_field *opcode = &insn->opcode;
    if (opcode->got)
        return;
    insn_get_prefixes(insn);
    if (!insn->prefixes.got || !have_bytes(insn, 1))
        return;

    insn_byte_t op = peek_byte(insn, 0);
    opcode->bytes[0] = op;
    opcode->nbytes = 1;
    insn->next_byte++;

    if (insn_is_avx(insn)) {
        insn_attr_t attr = inat_get_avx_attribute(op, insn_vex_m_bits(insn), insn_vex_p_bits(insn));
        if (!inat_accept_vex(attr) && !inat_is_group(attr))
            attr = 0;
        insn->attr = attr;
        opcode->got = 1;
        return;
    }

    insn_attr_t attr = inat_get_opcode_attribute(op);
    int lpfx = insn_last_prefix_id(insn);
    while (inat_is_escape(attr)) {
        if (!have_bytes(insn, 1))
            return;
        op = peek_byte(insn, 0);
        opcode->bytes[opcode->nbytes++] = op;
        insn->next_byte++;
        attr = inat_get_escape_attribute(op, lpfx, attr);
    }
    if (inat_must_vex(attr))
        attr = 0;
    insn->attr = attr;
    opcode->got = 1;
}
EXPORT_SYMBOL_GPL(insn_get_opcode);

void insn_get_modrm(struct insn *insn)
{
    struct insn_field *modrm = &insn->modrm;
    if (modrm->got)
        return;
    insn_get_opcode(insn);
    if (!insn->opcode.got)
        return;

    if (inat_has_modrm(insn->attr)) {
        if (!have_bytes(insn, 1))
            return;
        insn_byte_t mod = peek_byte(insn, 0);
        modrm->value = mod;
        modrm->nbytes = 1;
        insn->next_byte++;
        if (inat_is_group(insn->attr)) {
            insn->attr = inat_get_group_attribute(mod, insn_last_prefix_id(insn), insn->attr);
            if (insn_is_avx(insn) && !inat_accept_vex(insn->attr))
                insn->attr = 0;
        }
    }
    if (insn->x86_64 && inat_is_force64(insn->attr))
        insn->opnd_bytes = 8;
    modrm->got = 1;
}
EXPORT_SYMBOL_GPL(insn_get_modrm);

int insn_rip_relative(struct insn *insn)
{
    insn_get_modrm(insn);
    if (!insn->x86_64 || !insn->modrm.nbytes)
        return 0;
    return (insn->modrm.value & 0xc7) == 0x05;
}
EXPORT_SYMBOL_GPL(insn_rip_relative);

void insn_get_sib(struct insn *insn)
{
    if (insn->sib.got)
        return;
    insn_get_modrm(insn);
    if (!insn->modrm.got)
        return;
    insn_value_t modrm = insn->modrm.value;
    if (insn->modrm.nbytes && insn->addr_bytes != 2 && X86_MODRM_MOD(modrm) != 3 && X86_MODRM_RM(modrm) == 4) {
        if (!have_bytes(insn, 1))
            return;
        insn->sib.value = peek_byte(insn, 0);
        insn->sib.nbytes = 1;
        insn->next_byte++;
    }
    insn->sib.got = 1;
}
EXPORT_SYMBOL_GPL(insn_get_sib);

void insn_get_displacement(struct insn *insn)
{
    struct insn_field *disp = &insn->displacement;
    if (disp->got)
        return;
    insn_get_sib(insn);
    if (!insn->sib.got)
        return;
    if (insn->modrm.nbytes) {
        insn_value_t modrm = insn->modrm.value;
        int mod = X86_MODRM_MOD(modrm);
        int rm = X86_MODRM_RM(modrm);
        int n = 0;
        if (mod == 1)
            n = 1;
        else if (insn->addr_bytes == 2)
            n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
        else if (mod == 2 || (mod == 0 && rm == 5) ||
                 (mod == 0 && insn->sib.nbytes && X86_SIB_BASE(insn->sib.value) == 5))
            n = 4;
        if (n && !take_value(insn, disp, n))
            return;
    }
    disp->got = 1;
}
EXPORT_SYMBOL_GPL(insn_get_displacement);

void insn_get_immediate(struct insn *insn)
{
    if (insn->immediate.got)
        return;
    insn_get_displacement(insn);
    if (!insn->displacement.got)
        return;

    insn_attr_t attr = insn->attr;
    if (inat_has_moffset(attr)) {
        if (!take_moffset(insn))
            return;
    } else if (inat_has_immediate(attr)) {
        if (!take_immediate(insn))
            return;
    } else if (inat_has_second_immediate(attr)) {
        return; // a second immediate needs a first
    }
    if (inat_has_second_immediate(attr) && !take_value(insn, &insn->immediate2, 1))
        return;
    insn->immediate.got = 1;
    insn->immediate2.got = 1;
}
EXPORT_SYMBOL_GPL(insn_get_immediate);

void insn_get_length(struct insn *insn)
{
    insn_get_immediate(insn);
    insn->length = (unsigned char)(insn->next_byte - insn->kaddr);
}
EXPORT_SYMBOL_GPL(insn_get_length);

} // extern "C"
