// Static keys: a rarely changed condition compiled as a 5-byte site that
// is a no-op or a jump, rewritten when the key's count goes between 0 and 1.
//
//   static struct static_key key = STATIC_KEY_INIT_FALSE;
//   if (static_key_false(&key))   // no-op until the key is enabled
//       rare_path();
//
// static_key_true is the same site for a key that starts enabled: its
// straight line is the true branch.
#pragma once

#include <tovix/atomic.h>
#include <tovix/compiler.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct module;
struct notifier_block;
struct static_key_mod;

typedef u32 jump_label_t;

// One use site (12 bytes, emitted by the compiler into __jump_table).
struct jump_entry {
    jump_label_t code; // the 5-byte site; 0: the site's code is gone
    jump_label_t target;
    jump_label_t key;
};
static_assert(sizeof(struct jump_entry) == 12);

struct static_key {
    atomic_t enabled;
    // First entry of the key in its defining table; bit 0: the default
    // branch is the true one.
    struct jump_entry *entries;
    // Entries of this key in other modules.
    struct static_key_mod *next;
};

#define JUMP_LABEL_TYPE_FALSE_BRANCH 0UL
#define JUMP_LABEL_TYPE_TRUE_BRANCH 1UL
#define JUMP_LABEL_TYPE_MASK 1UL

#define STATIC_KEY_INIT_TRUE                                                              \
    {                                                                                     \
        .enabled = ATOMIC_INIT(1), .entries = (struct jump_entry *)JUMP_LABEL_TYPE_TRUE_BRANCH, \
        .next = nullptr                                                                   \
    }
#define STATIC_KEY_INIT_FALSE \
    { .enabled = ATOMIC_INIT(0), .entries = nullptr, .next = nullptr }
#define STATIC_KEY_INIT STATIC_KEY_INIT_FALSE

enum jump_label_type {
    JUMP_LABEL_DISABLE = 0,
    JUMP_LABEL_ENABLE = 1,
};

#define JUMP_LABEL_NOP_SIZE 5

#ifdef TOVIX_HOST
static __always_inline bool arch_static_branch(struct static_key *key)
{
    return atomic_read(&key->enabled) > 0;
}
#else
// The site starts as the default no-op; the table records where it is,
// where its jump goes and which key owns it.
static __always_inline bool arch_static_branch(struct static_key *key)
{
    asm goto("1: .byte 0x3e, 0x8d, 0x74, 0x26, 0x00\n\t"
             ".pushsection __jump_table, \"aw\"\n\t"
             ".balign 4\n\t"
             ".long 1b, %l[l_yes], %c0\n\t"
             ".popsection\n\t"
             :
             : "i"(key)
             :
             : l_yes);
    return false;
l_yes:
    return true;
}
#endif

// Before jump_label_init the sites are still the compiled no-ops, so the
// default branch is taken regardless of the count.
static __always_inline bool static_key_false(struct static_key *key) { return arch_static_branch(key); }
static __always_inline bool static_key_true(struct static_key *key) { return !arch_static_branch(key); }

static inline int static_key_count(struct static_key *key) { return atomic_read(&key->enabled); }
static inline bool static_key_enabled(struct static_key *key) { return static_key_count(key) > 0; }

struct static_key_deferred {
    struct static_key key;
    unsigned long timeout;
    struct delayed_work work;
};

extern "C" {
extern struct jump_entry __start___jump_table[], __stop___jump_table[];
extern bool static_key_initialized;

void jump_label_init(void);
void jump_label_lock(void);
void jump_label_unlock(void);
void static_key_slow_inc(struct static_key *key);
void static_key_slow_dec(struct static_key *key);
void static_key_slow_dec_deferred(struct static_key_deferred *key);
void jump_label_rate_limit(struct static_key_deferred *key, unsigned long rl);
int jump_label_text_reserved(void *start, void *end);

// Module loader's side: a module's own table.
struct jump_label_module {
    struct module *mod;
    struct jump_entry *entries;
    unsigned int num_entries;
    void *core, *core_end; // the module's memory: its code, data and keys
    void *init, *init_end; // its start-up code, freed once it is live
};
int jump_label_module_notify(struct notifier_block *nb, unsigned long state, void *data);
void jump_label_apply_nops(struct jump_label_module *m);
int jump_label_add_module(struct jump_label_module *m);
void jump_label_del_module(struct jump_label_module *m);

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type);
void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type);
}

static inline void static_key_enable(struct static_key *key)
{
    if (!static_key_enabled(key))
        static_key_slow_inc(key);
}
static inline void static_key_disable(struct static_key *key)
{
    if (static_key_enabled(key))
        static_key_slow_dec(key);
}
