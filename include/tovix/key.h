// Keys: small named pieces of data kept for tasks, keyrings that link
// them, and the references through which tasks hold them.
//
// A key is counted by `usage`; the last key_put never frees it but hands it
// to the collector's work item, which frees it in process context.  Keys
// change state with atomic bit operations on `flags`; their payload,
// expiry, owner and permissions change under `sem`, and readers of a
// payload take the RCU read lock.  A `key_ref_t` is a key pointer whose
// bit 0 says that the holder possesses the key (reached it through one of
// its own keyrings), which adds the possessor byte of its permissions.
#pragma once

#include <tovix/assoc_array.h>
#include <tovix/atomic.h>
#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rbtree.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/time.h>

typedef int32_t key_serial_t;
typedef uint32_t key_perm_t;

struct key;
struct key_type;
struct key_user;
struct cred;
struct seq_file;
struct callback_head;
struct key_ref_s;
typedef struct key_ref_s *key_ref_t;

// Permission bytes, from high to low: possessor, user, group, other.
constexpr key_perm_t KEY_POS_VIEW = 0x01000000, KEY_POS_READ = 0x02000000, KEY_POS_WRITE = 0x04000000,
                     KEY_POS_SEARCH = 0x08000000, KEY_POS_LINK = 0x10000000, KEY_POS_SETATTR = 0x20000000,
                     KEY_POS_ALL = 0x3f000000;
constexpr key_perm_t KEY_USR_VIEW = 0x00010000, KEY_USR_READ = 0x00020000, KEY_USR_WRITE = 0x00040000,
                     KEY_USR_SEARCH = 0x00080000, KEY_USR_LINK = 0x00100000, KEY_USR_SETATTR = 0x00200000,
                     KEY_USR_ALL = 0x003f0000;
constexpr key_perm_t KEY_GRP_VIEW = 0x00000100, KEY_GRP_READ = 0x00000200, KEY_GRP_WRITE = 0x00000400,
                     KEY_GRP_SEARCH = 0x00000800, KEY_GRP_LINK = 0x00001000, KEY_GRP_SETATTR = 0x00002000,
                     KEY_GRP_ALL = 0x00003f00;
constexpr key_perm_t KEY_OTH_VIEW = 0x00000001, KEY_OTH_READ = 0x00000002, KEY_OTH_WRITE = 0x00000004,
                     KEY_OTH_SEARCH = 0x00000008, KEY_OTH_LINK = 0x00000010, KEY_OTH_SETATTR = 0x00000020,
                     KEY_OTH_ALL = 0x0000003f;
// What a caller needs, one byte's worth (key_task_permission's `need`).
constexpr unsigned KEY_NEED_VIEW = 0x01, KEY_NEED_READ = 0x02, KEY_NEED_WRITE = 0x04, KEY_NEED_SEARCH = 0x08,
                   KEY_NEED_LINK = 0x10, KEY_NEED_SETATTR = 0x20, KEY_NEED_ALL = 0x3f;
// Given to creation: let the system choose the permissions.
constexpr key_perm_t KEY_PERM_UNDEF = 0xffffffff;

// Bit numbers in key->flags.
enum : int {
    KEY_FLAG_INSTANTIATED = 0,
    KEY_FLAG_DEAD = 1,
    KEY_FLAG_REVOKED = 2,
    KEY_FLAG_IN_QUOTA = 3,
    KEY_FLAG_USER_CONSTRUCT = 4,
    KEY_FLAG_NEGATIVE = 5,
    KEY_FLAG_ROOT_CAN_CLEAR = 6,
    KEY_FLAG_INVALIDATED = 7,
    KEY_FLAG_TRUSTED = 8,
    KEY_FLAG_TRUSTED_ONLY = 9,
};

// key_alloc's flags.
constexpr unsigned long KEY_ALLOC_IN_QUOTA = 0x0000;
constexpr unsigned long KEY_ALLOC_QUOTA_OVERRUN = 0x0001;  // charge without checking the limits
constexpr unsigned long KEY_ALLOC_NOT_IN_QUOTA = 0x0002;   // charge nothing
constexpr unsigned long KEY_ALLOC_TRUSTED = 0x0004;

// The index of a key in a keyring: what two links of one keyring never share.
struct keyring_index_key {
    struct key_type *type;
    const char *description;
    size_t desc_len;
};

// The owner's quota record, one per uid that owns keys.
struct key_user {
    struct rb_node node;
    struct mutex cons_lock;  // serialises constructions for this user
    spinlock_t lock;         // qnkeys, qnbytes
    atomic_t usage;
    atomic_t nkeys;
    atomic_t nikeys;
    kuid_t uid;
    int qnkeys;
    int qnbytes;
};

struct key {
    atomic_t usage;
    key_serial_t serial;
    union {
        struct rb_node serial_node;
        struct list_head graveyard_link;
    };
    struct rw_semaphore sem;
    struct key_user *user;
    void *security;
    union {
        __kernel_time_t expiry;  // 0: never
        __kernel_time_t revoked_at;
    };
    __kernel_time_t last_used_at;
    kuid_t uid;
    kgid_t gid;
    key_perm_t perm;
    unsigned short quotalen;
    unsigned short datalen;
    unsigned long flags;
    union {
        struct keyring_index_key index_key;
        struct {
            struct key_type *type;
            char *description;
            size_t desc_len;
        };
    };
    union {
        struct list_head link;  // a named keyring's place in its name list
        unsigned long x[2];
        void *p[2];
        int reject_error;
    } type_data;
    union {
        union {
            unsigned long value;
            void *rcudata;
            void *data;
            void *data2[2];
        } payload;
        struct assoc_array keys;
    };
};

// Lookup flags of lookup_user_key.
constexpr unsigned long KEY_LOOKUP_CREATE = 0x01;
constexpr unsigned long KEY_LOOKUP_PARTIAL = 0x02;
constexpr unsigned long KEY_LOOKUP_FOR_UNLINK = 0x04;

static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
    return (key_ref_t)((unsigned long)key | (possession ? 1UL : 0UL));
}
static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
    return (struct key *)((unsigned long)key_ref & ~1UL);
}
static inline bool is_key_possessed(const key_ref_t key_ref) { return ((unsigned long)key_ref & 1UL) != 0; }

static inline struct key *__key_get(struct key *key)
{
    atomic_inc(&key->usage);
    return key;
}
static inline struct key *key_get(struct key *key) { return key ? __key_get(key) : nullptr; }
static inline key_serial_t key_serial(const struct key *key) { return key ? key->serial : 0; }

extern "C" {

extern struct key_type key_type_keyring;
extern struct key_type key_type_dead;
extern struct key_type key_type_user;
extern struct key_type key_type_logon;

// Start-up: the key cache, the built-in types and the root owner record;
// before security_init.
void key_init(void);

// ---- Keys
struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid, const struct cred *cred,
                      key_perm_t perm, unsigned long flags);
int key_payload_reserve(struct key *key, size_t datalen);
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
                             struct key *authkey);
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
                        struct key *authkey);
int key_update(key_ref_t key_ref, const void *payload, size_t plen);
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
                               const void *payload, size_t plen, key_perm_t perm, unsigned long flags);
void key_revoke(struct key *key);
void key_invalidate(struct key *key);
void key_set_timeout(struct key *key, unsigned timeout);
void key_put(struct key *key);
int key_validate(const struct key *key);
int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned need);

// ---- Keyrings
struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
                          key_perm_t perm, unsigned long flags, struct key *dest);
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description);
int keyring_clear(struct key *keyring);
int key_link(struct key *keyring, struct key *key);
int key_unlink(struct key *keyring, struct key *key);

// ---- Task keyrings and credentials
int install_thread_keyring_to_cred(struct cred *new_cred);
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);

// ---- Requests (the request code): look up or have user space make a key.
struct key *request_key(struct key_type *type, const char *description, const char *callout_info);
struct key *request_key_with_auxdata(struct key_type *type, const char *description, const void *callout_info,
                                     size_t callout_len, void *aux);
struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
                              size_t callout_len);
struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
                                           const void *callout_info, size_t callout_len, void *aux);
int wait_for_key_construction(struct key *key, bool intr);

} // extern "C"

static inline void key_ref_put(key_ref_t key_ref) { key_put(key_ref_to_ptr(key_ref)); }

static inline int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring, struct key *authkey)
{
    return key_reject_and_link(key, timeout, ENOKEY, keyring, authkey);
}
