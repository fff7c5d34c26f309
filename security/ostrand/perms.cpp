// Decoding file permissions and exec transitions from the accept words of
// a file automaton.
#include "include/file.h"

extern "C" {

u32 ozr_map_old_perms(u32 old)
{
    u32 perms = old & (PERM_EXEC | PERM_WRITE | PERM_READ | PERM_APPEND);
    if (old & PERM_READ)
        perms |= PERM_META_READ;
    if (old & PERM_WRITE)
        perms |= PERM_META_WRITE | PERM_CREATE | PERM_DELETE | PERM_CHMOD | PERM_CHOWN;
    if (old & 0x10)
        perms |= PERM_LINK;
    // Doubles as the subset bit in the second entry of a link pair.
    if (old & 0x20)
        perms |= PERM_LOCK;
    if (old & 0x40)
        perms |= PERM_EXEC_MMAP;
    return perms;
}

u16 ozr_map_xindex(u32 field)
{
    u16 index = 0;
    if (field & 0x100)
        index |= XIDX_UNSAFE;
    if (field & 0x200)
        index |= XIDX_INHERIT;
    if (field & 0x80)
        index |= XIDX_UNCONFINED;
    u32 old = (field >> 10) & 0xF;
    if (old == 1)
        index |= XIDX_UNCONFINED;
    else if (old == 2)
        index |= XIDX_NAME;
    else if (old == 3)
        index |= XIDX_NAME | XIDX_CHILD;
    else if (old >= 4)
        index |= static_cast<u16>(XIDX_TABLE | (old - 4));
    return index;
}

struct file_perms ozr_compute_perms(const struct ozr_dfa *dfa, u32 state, bool owner)
{
    u32 accept = ozr_dfa_table_get(dfa, DFA_TABLE_ACCEPT, state);
    u32 accept2 = ozr_dfa_table_get(dfa, DFA_TABLE_ACCEPT2, state);
    u32 field = ozr_accept_field(accept, owner);
    u32 masks = owner ? accept2 : accept2 >> 14;

    struct file_perms perms = {};
    perms.allow = ozr_map_old_perms(field & 0x7F) | PERM_META_READ;
    perms.audit = ozr_map_old_perms(masks & 0x7F);
    perms.quiet = ozr_map_old_perms((masks >> 7) & 0x7F);
    perms.xindex = ozr_map_xindex(field);
    if (accept & 0x80000000u)
        perms.allow |= PERM_CHANGE_PROFILE;
    if (accept & 0x40000000u)
        perms.allow |= PERM_ONEXEC;
    return perms;
}

unsigned int ozr_match_perms(struct ozr_dfa *dfa, unsigned int start, const char *name, bool owner,
                             struct file_perms *perms)
{
    if (!dfa) {
        *perms = nullperms;
        return DFA_NOMATCH;
    }
    const unsigned int state = ozr_dfa_match(dfa, start, name);
    *perms = ozr_compute_perms(dfa, state, owner);
    return state;
}

void ozr_perm_mask_str(char *str, u32 mask)
{
    // Several bits share a letter: each letter once, in record order.
    if (mask & PERM_EXEC_MMAP)
        *str++ = 'm';
    if (mask & (PERM_READ | PERM_META_READ))
        *str++ = 'r';
    if (mask & (PERM_WRITE | PERM_META_WRITE | PERM_CHMOD | PERM_CHOWN))
        *str++ = 'w';
    else if (mask & PERM_APPEND)
        *str++ = 'a';
    if (mask & PERM_CREATE)
        *str++ = 'c';
    if (mask & PERM_DELETE)
        *str++ = 'd';
    if (mask & PERM_LINK)
        *str++ = 'l';
    if (mask & PERM_LOCK)
        *str++ = 'k';
    if (mask & PERM_EXEC)
        *str++ = 'x';
    *str = '\0';
}

} // extern "C"
