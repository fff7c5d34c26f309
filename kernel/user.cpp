// Per-user accounting records, one per kernel uid with live credentials,
// kept in a hash by uid.  Records are released from contexts with
// interrupts disabled, so the hash lock is always taken with them off.
#include <tovix/cred.h>
#include <tovix/init.h>
#include <tovix/key.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

namespace {

constexpr unsigned UIDHASH_BITS = 7;
constexpr unsigned UIDHASH_SZ = 1u << UIDHASH_BITS;
constexpr unsigned UIDHASH_MASK = UIDHASH_SZ - 1;

struct hlist_head uidhash_table[UIDHASH_SZ];
spinlock_t uidhash_lock = {};
struct kmem_cache *uid_cachep;

struct hlist_head *uidhashentry(kuid_t uid)
{
    uid_t v = __kuid_val(uid);
    return &uidhash_table[(v + (v >> UIDHASH_BITS)) & UIDHASH_MASK];
}

// Under uidhash_lock; takes a reference on the record found.
struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent)
{
    struct user_struct *user;
    hlist_for_each_entry(user, hashent, uidhash_node) {
        if (uid_eq(user->uid, uid)) {
            atomic_inc(&user->__count);
            return user;
        }
    }
    return nullptr;
}

// The record's references on its user and user-session keyrings.
void put_user_keyrings(struct user_struct *up)
{
    key_put(up->uid_keyring);
    key_put(up->session_keyring);
}

// Entered with uidhash_lock held and interrupts off (flags: the state to
// restore); the count has reached 0.
void free_user(struct user_struct *up, unsigned long flags)
{
    hlist_del_init(&up->uidhash_node);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    put_user_keyrings(up);
    kmem_cache_free(uid_cachep, up);
}

} // namespace

extern "C" {

// The root user's record is static and never freed: the initial
// credentials hold its first reference for ever.
struct user_struct root_user = {
    .__count = ATOMIC_INIT(1),
    .processes = ATOMIC_INIT(1),
    .sigpending = ATOMIC_INIT(0),
    .inotify_watches = ATOMIC_INIT(0),
    .inotify_devs = ATOMIC_INIT(0),
    .fanotify_listeners = ATOMIC_INIT(0),
    .epoll_watches = {0},
    .mq_bytes = 0,
    .locked_shm = 0,
    .uid_keyring = nullptr,
    .session_keyring = nullptr,
    .uidhash_node = {},
    .uid = GLOBAL_ROOT_UID,
    .locked_vm = {0},
};

struct user_struct *find_user(kuid_t uid)
{
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    struct user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return ret;
}

void free_uid(struct user_struct *up)
{
    if (!up)
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (atomic_dec_and_lock(&up->__count, &uidhash_lock))
        free_user(up, flags);
    else
        local_irq_restore(flags);
}

struct user_struct *alloc_uid(kuid_t uid)
{
    struct hlist_head *hashent = uidhashentry(uid);
    spin_lock_irq(&uidhash_lock);
    struct user_struct *up = uid_hash_find(uid, hashent);
    spin_unlock_irq(&uidhash_lock);
    if (up)
        return up;

    auto *new_up = static_cast<struct user_struct *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL_CTX));
    if (!new_up)
        return nullptr;
    new_up->uid = uid;
    atomic_set(&new_up->__count, 1);

    // Another task may have inserted the uid while this one allocated.
    spin_lock_irq(&uidhash_lock);
    up = uid_hash_find(uid, hashent);
    if (up) {
        put_user_keyrings(new_up);
        kmem_cache_free(uid_cachep, new_up);
    } else {
        hlist_add_head(&new_up->uidhash_node, hashent);
        up = new_up;
    }
    spin_unlock_irq(&uidhash_lock);
    return up;
}

// Before anything can look a uid up: the root user must be found, not
// created a second time.
int uid_cache_init(void)
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
                                   SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
    spin_lock_irq(&uidhash_lock);
    hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
    spin_unlock_irq(&uidhash_lock);
    return 0;
}

} // extern "C"

core_initcall(uid_cache_init);
