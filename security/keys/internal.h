// The key service's own interfaces: the registries and their locks, the
// quota limits, keyring searches, the three-step link, task keyrings, the
// collector and the request machinery, shared among security/keys/ only.
//
// Lock order: a keyring's sem, then keyring_serialise_link_sem, then an
// owner's quota lock; key_construction_mutex after a link was prepared;
// key_serial_lock and key_user_lock are innermost spinlocks.
#pragma once

#include <tovix/bitops.h>
#include <tovix/key-type.h>
#include <tovix/key.h>
#include <tovix/mutex.h>
#include <tovix/rbtree.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

#include "formats.h"

struct assoc_array_edit;
struct seq_operations;
struct callback_head;

// The longest description, callout or keyring name from user space.
constexpr size_t KEY_MAX_DESC_SIZE = 4096;

// State bits of a key as the atomic bit operations want them.
static inline volatile bitmap_word *key_flags(struct key *key) { return (volatile bitmap_word *)&key->flags; }
static inline bool key_flag(const struct key *key, int bit)
{
    return test_bit(bit, (const volatile bitmap_word *)&key->flags);
}
static_assert(sizeof(unsigned long) == sizeof(bitmap_word), "key flags are one bitmap word");

extern "C" {

// ---- Owners and quotas (key.cpp)
extern struct rb_root key_user_tree;
extern spinlock_t key_user_lock;
extern struct key_user root_key_user;
extern unsigned key_quota_root_maxkeys, key_quota_root_maxbytes;
extern unsigned key_quota_maxkeys, key_quota_maxbytes;
struct key_user *key_user_lookup(kuid_t uid);
void key_user_put(struct key_user *user);

// ---- Serials and types (key.cpp)
extern struct rb_root key_serial_tree;
extern spinlock_t key_serial_lock;
extern struct mutex key_construction_mutex;
extern struct rw_semaphore key_types_sem;
extern struct list_head key_types_list;
struct key *key_lookup(key_serial_t id);
// Frees an unreferenced key's record (the collector, after a grace period).
void key_free_record(struct key *key);
// The first candidate serial of a new key (random, at least 3); tests
// force draws through it.
extern key_serial_t (*key_serial_candidate)(void);
// The current time in seconds, as expiries count it.
__kernel_time_t key_now(void);
// Success keeps key_types_sem read-locked until key_type_put.
struct key_type *key_type_lookup(const char *type);
void key_type_put(struct key_type *ktype);

// ---- Keyring searches (keyring.cpp)
constexpr unsigned long KEYRING_SEARCH_NO_STATE_CHECK = 0x0002;
constexpr unsigned long KEYRING_SEARCH_DO_STATE_CHECK = 0x0004;
constexpr unsigned long KEYRING_SEARCH_NO_UPDATE_TIME = 0x0008;
constexpr unsigned long KEYRING_SEARCH_NO_CHECK_PERM = 0x0010;
constexpr unsigned long KEYRING_SEARCH_DETECT_TOO_DEEP = 0x0020;
// Bit 0 of the flags: iterate over every key (def_lookup_type 1).
constexpr unsigned long KEYRING_SEARCH_LOOKUP_TYPE = 0x0001;
// Keyrings stacked below the starting one at most.
constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

struct keyring_search_context {
    struct keyring_index_key index_key;
    const struct cred *cred;
    int (*match)(const struct key *key, const void *match_data);
    const void *match_data;
    unsigned long flags;
    int (*iterator)(const void *object, void *iterator_data);
    int skipped_ret;
    bool possessed;
    key_ref_t result;
    __kernel_time_t now;
};

// The ordinary candidate check of a search (type, state, match,
// permission, negative); answers 1 found, 0 next, skipped_ret skipped.
int keyring_search_iterator(const void *object, void *iterator_data);
key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx);
// Under the RCU read lock.
bool search_nested_keyrings(struct key *keyring, struct keyring_search_context *ctx);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key);
struct key *find_keyring_by_name(const char *name, bool skip_perm_check);

// The link in three steps, for the instantiation paths.
int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
                     struct assoc_array_edit **_edit);
int __key_link_check_live_key(struct key *keyring, struct key *key);
void __key_link(struct key *key, struct assoc_array_edit **_edit);
void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
                    struct assoc_array_edit *edit);
void keyring_gc(struct key *keyring, __kernel_time_t limit);

// ---- Task keyrings (process_keys.cpp)
extern struct mutex key_session_mutex;
extern struct mutex key_user_keyring_mutex;
int install_user_keyrings(void);
int install_process_keyring_to_cred(struct cred *new_cred);
int install_session_keyring_to_cred(struct cred *cred, struct key *keyring);
long join_session_keyring(const char *name);
// Task work: takes over the session keyring another task prepared.
void key_change_session_keyring(struct callback_head *twork);
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, unsigned perm);
key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx);
key_ref_t search_process_keyrings(struct keyring_search_context *ctx);

// ---- Collector (gc.cpp)
extern unsigned key_gc_delay;
extern struct work_struct key_gc_work;
extern __kernel_time_t key_gc_next_run;
void key_schedule_gc(__kernel_time_t gc_at);
void key_schedule_gc_links(void);
// With key_types_sem read-locked: kills every key of the type, waits.
void key_gc_keytype(struct key_type *ktype);

// ---- Listings (proc.cpp): /proc/keys and /proc/key-users, whose
// iterations hold the serial lock and the key-user lock from start to stop.
extern const struct seq_operations proc_keys_ops;
extern const struct seq_operations proc_key_users_ops;

// ---- Requests (request_key.cpp, request_key_auth.cpp)
struct request_key_auth {
    struct key *target_key;
    struct key *dest_keyring;
    const struct cred *cred;
    void *callout_info;
    size_t callout_len;
    pid_t pid;
};
extern struct key_type key_type_request_key_auth;
struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
                                 size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags);
int call_sbin_request_key(struct key_construction *cons, const char *op, void *aux);
struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
                                 struct key *dest_keyring);
struct key *key_get_instantiation_authkey(key_serial_t target_id);

// ---- The system calls' commands (keyctl.cpp)
// (declared by the calls' own file)

} // extern "C"
