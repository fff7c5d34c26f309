// The automata of Ostrand's rule sets: the table set a policy blob carries,
// its loader, and matching.
//
// A loaded automaton is immutable and shared by reference; matching takes
// no lock and allocates nothing.  Matching never reads outside the tables,
// whatever the loader verified: a state or a slot outside them answers the
// dead state (0), which stays dead.  With DFA_CHECK_STATES the loader
// proves that no such state or slot is reachable, so a verified automaton
// never takes that exit.
#pragma once

#include <tovix/kref.h>
#include <tovix/types.h>

constexpr u32 DFA_TABLE_SET_MAGIC = 0x1B5E783D;

// In-memory table ids: the serialised id minus one.
enum {
    DFA_TABLE_ACCEPT = 0,
    DFA_TABLE_BASE = 1,
    DFA_TABLE_CHECK = 2,
    DFA_TABLE_DEFAULT = 3,
    DFA_TABLE_EQUIV = 4,
    DFA_TABLE_META = 5,
    DFA_TABLE_ACCEPT2 = 6,
    DFA_TABLE_NEXT = 7,
    DFA_TABLE_COUNT = 8,
};

// Unpack flags: bits 0-5 the element sizes allowed for the first accept
// table, bits 6-11 for the second, and the request for bounds checks.
constexpr int DFA_ACCEPT_MASK = 0x3f;
constexpr int DFA_ACCEPT2_SHIFT = 6;
constexpr int DFA_CHECK_STATES = 0x1000;
// What the policy unpacker always asks: both accept tables of 32-bit words.
constexpr int DFA_FLAGS_POLICY = 0x104;

// The dead state, and the start used when a blob names none.
constexpr u32 DFA_NOMATCH = 0;
constexpr u32 DFA_START = 1;

// Base entries keep the slot index in their low 24 bits.
constexpr u32 DFA_BASE_MASK = 0xFFFFFF;

// Serialised sizes: the table set's header and each table's header.
constexpr size_t DFA_SET_HEADER_MIN = 16;
constexpr size_t DFA_TABLE_HEADER_SIZE = 12;

struct table_header {
    u16 td_id;    // in-memory id
    u16 td_flags; // element size in bytes
    u32 td_hilen; // kept as read, never used
    u32 td_lolen; // element count
    alignas(8) u8 td_data[];
};

struct ozr_dfa {
    struct kref count;
    u16 flags;
    struct table_header *tables[DFA_TABLE_COUNT];
};

extern "C" {
// A new automaton with one reference, or an error pointer: -ENOMEM when a
// record cannot be allocated, -EPROTO for every format violation.
struct ozr_dfa *ozr_dfa_unpack(const void *blob, size_t size, int flags);
// Final state after the NUL-terminated `str` from `start`.
u32 ozr_dfa_match(struct ozr_dfa *dfa, u32 start, const char *str);
// Final state after exactly `len` bytes of `str` (NULs are input).
u32 ozr_dfa_match_len(struct ozr_dfa *dfa, u32 start, const char *str, int len);
// One transition on byte `c`; the byte 0 pairs two names.
u32 ozr_dfa_next(struct ozr_dfa *dfa, u32 state, const char c);
void ozr_dfa_free_kref(struct kref *kref);
}

// Element `i` of table `id` as u32, or 0 when the table is absent or too
// short: the per-state readers of the automaton's users (accept words).
u32 ozr_dfa_table_get(const struct ozr_dfa *dfa, int id, u32 i);
// The state count: entries of the base table.
u32 ozr_dfa_states(const struct ozr_dfa *dfa);

static inline struct ozr_dfa *ozr_get_dfa(struct ozr_dfa *dfa)
{
    if (dfa)
        kref_get(&dfa->count);
    return dfa;
}

static inline void ozr_put_dfa(struct ozr_dfa *dfa)
{
    if (dfa)
        kref_put(&dfa->count, ozr_dfa_free_kref);
}
