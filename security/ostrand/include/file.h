// File permissions as the file automaton's accept words encode them.
//
// The first accept word of a state holds an owner and an other field of
// 14 bits (old-style permissions, fallbacks, old exec index), the second
// their audit and quiet masks.  Decoding is pure: it reads only the
// automaton's tables and never trusts the words to be well formed.
#pragma once

#include <tovix/types.h>

#include "match.h"

enum : u32 {
    PERM_EXEC = 0x1,
    PERM_WRITE = 0x2,
    PERM_READ = 0x4,
    PERM_APPEND = 0x8,
    PERM_CREATE = 0x10,
    PERM_DELETE = 0x20,
    PERM_META_WRITE = 0x40,
    PERM_META_READ = 0x80,
    PERM_CHMOD = 0x100,
    PERM_CHOWN = 0x200,
    PERM_LOCK = 0x400,
    PERM_EXEC_MMAP = 0x800,
    PERM_LINK = 0x1000,
    PERM_ONEXEC = 0x40000000,
    PERM_CHANGE_PROFILE = 0x80000000,
};

// Bits a file record shows.
constexpr u32 PERM_FILE_MASK = 0x1FFF;

enum : u16 {
    XIDX_INDEX_MASK = 0x03FF,
    XIDX_TYPE_MASK = 0x0C00,
    XIDX_NAME = 0x0400,
    XIDX_TABLE = 0x0800,
    XIDX_UNSAFE = 0x1000,
    XIDX_CHILD = 0x2000,
    XIDX_INHERIT = 0x4000,
    XIDX_UNCONFINED = 0x8000,
};

// The x-table holds what the old 4-bit index can name above its 4
// reserved values.
constexpr int OZR_XTABLE_MAX = 12;

struct file_perms {
    u32 allow;
    u32 audit;
    u32 quiet;
    u32 kill;
    u16 xindex;
};

constexpr struct file_perms nullperms = {};

// The field of a first accept word used for the owner or for others.
static inline u32 ozr_accept_field(u32 accept, bool owner)
{
    return owner ? (accept & 0x3FFF) : ((accept >> 14) & 0x3FFF);
}

extern "C" {
// Old-style 7-bit permissions to permission bits.
u32 ozr_map_old_perms(u32 old);
// A 14-bit field's exec transition.
u16 ozr_map_xindex(u32 field);
// The permissions of automaton state `state`, from the owner's or the
// others' fields; `allow` always holds PERM_META_READ and the
// change-profile bits of the word.
struct file_perms ozr_compute_perms(const struct ozr_dfa *dfa, u32 state, bool owner);
}
