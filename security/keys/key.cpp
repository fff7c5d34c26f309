// Keys themselves: owners and their quotas, serial numbers, allocation,
// positive and negative instantiation, update, revocation, expiry, the
// type registry and the start-up of the service.
//
// This file never frees a key: key_put hands the last reference to the
// collector (gc.cpp), which gives the quota back and frees it.
#include "internal.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/wait.h>

namespace {

struct kmem_cache *key_jar;

key_serial_t key_random_serial(void)
{
    key_serial_t serial;
    do {
        u32 bits;
        get_random_bytes(&bits, sizeof(bits));
        serial = (key_serial_t)bits >> 1;  // keeps the sign: negatives are drawn again
    } while (serial < 3);
    return serial;
}

// Enters a new key into the serial tree at its candidate serial or the
// first free one after it, wrapping from the largest positive value to 3.
void key_alloc_serial(struct key *key)
{
    key->serial = key_serial_candidate();
    spin_lock(&key_serial_lock);
attempt_insertion:
    {
        struct rb_node *parent = nullptr, **p = &key_serial_tree.rb_node;
        while (*p) {
            parent = *p;
            struct key *xkey = rb_entry(parent, struct key, serial_node);
            if (key->serial < xkey->serial)
                p = &(*p)->rb_left;
            else if (key->serial > xkey->serial)
                p = &(*p)->rb_right;
            else
                goto serial_exists;
        }
        rb_link_node(&key->serial_node, parent, p);
        rb_insert_color(&key->serial_node, &key_serial_tree);
        spin_unlock(&key_serial_lock);
        return;

    serial_exists:
        // Step past the keys that follow in tree order while they are
        // consecutive; a gap is where this key goes.
        for (;;) {
            if (key->serial == 0x7fffffff) {
                key->serial = 3;
                goto attempt_insertion;
            }
            key->serial++;
            parent = rb_next(parent);
            if (!parent)
                goto attempt_insertion;
            struct key *xkey = rb_entry(parent, struct key, serial_node);
            if (key->serial < xkey->serial)
                goto attempt_insertion;
        }
    }
}

unsigned maxkeys_for(kuid_t uid) { return uid_eq(uid, GLOBAL_ROOT_UID) ? key_quota_root_maxkeys : key_quota_maxkeys; }
unsigned maxbytes_for(kuid_t uid)
{
    return uid_eq(uid, GLOBAL_ROOT_UID) ? key_quota_root_maxbytes : key_quota_maxbytes;
}

// Whether `user` may be charged one more key of `quotalen` bytes; under
// its lock.
bool quota_allows(const struct key_user *user, unsigned quotalen)
{
    unsigned maxkeys = maxkeys_for(user->uid), maxbytes = maxbytes_for(user->uid);
    unsigned long long bytes = (unsigned long long)(unsigned)user->qnbytes + quotalen;
    return (unsigned long long)(unsigned)user->qnkeys + 1 < maxkeys && bytes < maxbytes;
}

void wake_constructors(struct key *key) { wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT); }

// Instantiates under key_construction_mutex; the link was prepared.
int __key_instantiate_and_link(struct key *key, struct key_preparsed_payload *prep, struct key *keyring,
                               struct key *authkey, struct assoc_array_edit **_edit)
{
    int ret = -EBUSY;
    bool awaken = false;

    mutex_lock(&key_construction_mutex);
    if (!key_flag(key, KEY_FLAG_INSTANTIATED)) {
        ret = key->type->instantiate(key, prep);
        if (ret == 0) {
            atomic_inc(&key->user->nikeys);
            set_bit(KEY_FLAG_INSTANTIATED, key_flags(key));
            if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, key_flags(key)))
                awaken = true;
            if (keyring)
                __key_link(key, _edit);
            if (authkey)
                key_revoke(authkey);
        }
    }
    mutex_unlock(&key_construction_mutex);
    if (awaken)
        wake_constructors(key);
    return ret;
}

int key_wait_bit(void *) { schedule(); return 0; }
int key_wait_bit_intr(void *)
{
    schedule();
    return signal_pending(get_current()) ? -ERESTARTSYS : 0;
}

} // namespace

extern "C" {

struct rb_root key_serial_tree = RB_ROOT;
DEFINE_SPINLOCK(key_serial_lock);
struct rb_root key_user_tree = RB_ROOT;
DEFINE_SPINLOCK(key_user_lock);

unsigned key_quota_root_maxkeys = 200;
unsigned key_quota_root_maxbytes = 20000;
unsigned key_quota_maxkeys = 200;
unsigned key_quota_maxbytes = 20000;

DEFINE_MUTEX(key_construction_mutex);
DECLARE_RWSEM(key_types_sem);
LIST_HEAD(key_types_list);

key_serial_t (*key_serial_candidate)(void) = key_random_serial;

// The root user's own two keyrings are counted from the start.
struct key_user root_key_user = {
    .node = {},
    .cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
    .lock = __SPIN_LOCK_UNLOCKED(root_key_user.lock),
    .usage = ATOMIC_INIT(3),
    .nkeys = ATOMIC_INIT(2),
    .nikeys = ATOMIC_INIT(2),
    .uid = GLOBAL_ROOT_UID,
    .qnkeys = 0,
    .qnbytes = 0,
};

// Keys whose type went away take this one: it does nothing.
struct key_type key_type_dead = {
    .name = "dead",
    .def_datalen = 0,
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = nullptr,
    .update = nullptr,
    .match = nullptr,
    .revoke = nullptr,
    .destroy = nullptr,
    .describe = nullptr,
    .read = nullptr,
    .request_key = nullptr,
    .link = LIST_HEAD_INIT(key_type_dead.link),
};

__kernel_time_t key_now(void) { return (__kernel_time_t)get_seconds(); }

struct key_user *key_user_lookup(kuid_t uid)
{
    struct key_user *candidate = nullptr, *user;
    for (;;) {
        spin_lock(&key_user_lock);
        struct rb_node *parent = nullptr, **p = &key_user_tree.rb_node;
        while (*p) {
            parent = *p;
            user = rb_entry(parent, struct key_user, node);
            if (__kuid_val(uid) < __kuid_val(user->uid))
                p = &(*p)->rb_left;
            else if (__kuid_val(uid) > __kuid_val(user->uid))
                p = &(*p)->rb_right;
            else {
                atomic_inc(&user->usage);
                spin_unlock(&key_user_lock);
                kfree(candidate);
                return user;
            }
        }
        if (candidate) {
            rb_link_node(&candidate->node, parent, p);
            rb_insert_color(&candidate->node, &key_user_tree);
            spin_unlock(&key_user_lock);
            return candidate;
        }
        spin_unlock(&key_user_lock);
        candidate = (struct key_user *)kzalloc(sizeof(*candidate), GFP_KERNEL_CTX);
        if (!candidate)
            return nullptr;
        atomic_set(&candidate->usage, 1);
        mutex_init(&candidate->cons_lock);
        spin_lock_init(&candidate->lock);
        candidate->uid = uid;
    }
}

void key_user_put(struct key_user *user)
{
    if (atomic_dec_and_lock(&user->usage, &key_user_lock)) {
        rb_erase(&user->node, &key_user_tree);
        spin_unlock(&key_user_lock);
        if (user != &root_key_user)
            kfree(user);
    }
}

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid, const struct cred *cred,
                      key_perm_t perm, unsigned long flags)
{
    if (!desc || !*desc)
        return (struct key *)ERR_PTR(-EINVAL);
    if (type->vet_description) {
        int ret = type->vet_description(desc);
        if (ret < 0)
            return (struct key *)ERR_PTR(ret);
    }

    size_t desclen = strlen(desc);
    size_t quotalen = desclen + 1 + type->def_datalen;
    if (quotalen > 0xffff)
        return (struct key *)ERR_PTR(-EINVAL);

    struct key_user *user = key_user_lookup(uid);
    if (!user)
        return (struct key *)ERR_PTR(-ENOMEM);

    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        spin_lock(&user->lock);
        if (!(flags & KEY_ALLOC_QUOTA_OVERRUN) && !quota_allows(user, (unsigned)quotalen)) {
            spin_unlock(&user->lock);
            key_user_put(user);
            return (struct key *)ERR_PTR(-EDQUOT);
        }
        user->qnkeys++;
        user->qnbytes += (int)quotalen;
        spin_unlock(&user->lock);
    }

    struct key *key = (struct key *)kmem_cache_zalloc(key_jar, GFP_KERNEL_CTX);
    char *description = key ? (char *)kmemdup(desc, desclen + 1, GFP_KERNEL_CTX) : nullptr;
    int ret = -ENOMEM;
    if (!description)
        goto no_memory;

    atomic_set(&key->usage, 1);
    init_rwsem(&key->sem);
    key->index_key.type = type;
    key->description = description;
    key->desc_len = desclen;
    key->user = user;
    key->quotalen = (unsigned short)quotalen;
    key->datalen = (unsigned short)type->def_datalen;
    key->uid = uid;
    key->gid = gid;
    key->perm = perm;
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
        key->flags |= 1UL << KEY_FLAG_IN_QUOTA;
    if (flags & KEY_ALLOC_TRUSTED)
        key->flags |= 1UL << KEY_FLAG_TRUSTED;

    ret = security_key_alloc(key, cred, flags);
    if (ret < 0)
        goto no_memory;

    atomic_inc(&user->nkeys);
    key_alloc_serial(key);
    return key;

no_memory:
    kfree(description);
    if (key)
        kmem_cache_free(key_jar, key);
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        spin_lock(&user->lock);
        user->qnkeys--;
        user->qnbytes -= (int)quotalen;
        spin_unlock(&user->lock);
    }
    key_user_put(user);
    return (struct key *)ERR_PTR(ret);
}

void key_free_record(struct key *key)
{
    kfree(key->description);
    kmem_cache_free(key_jar, key);
}

int key_payload_reserve(struct key *key, size_t datalen)
{
    if (datalen > 0xffff)
        return -EDQUOT;
    int delta = (int)datalen - (int)key->datalen;
    if (delta != 0 && key_flag(key, KEY_FLAG_IN_QUOTA)) {
        struct key_user *user = key->user;
        unsigned maxbytes = maxbytes_for(user->uid);
        spin_lock(&user->lock);
        if (delta > 0 && (unsigned long long)(unsigned)user->qnbytes + (unsigned)delta >= maxbytes) {
            spin_unlock(&user->lock);
            return -EDQUOT;
        }
        user->qnbytes += delta;
        key->quotalen = (unsigned short)(key->quotalen + delta);
        spin_unlock(&user->lock);
    }
    key->datalen = (unsigned short)datalen;
    return 0;
}

int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
                             struct key *authkey)
{
    struct key_preparsed_payload prep = {};
    struct assoc_array_edit *edit = nullptr;
    int ret;

    prep.data = data;
    prep.datalen = datalen;
    prep.quotalen = key->type->def_datalen;
    if (key->type->preparse) {
        ret = key->type->preparse(&prep);
        if (ret < 0)
            goto error;
    }
    if (keyring) {
        ret = __key_link_begin(keyring, &key->index_key, &edit);
        if (ret < 0)
            goto error_free_preparse;
    }
    ret = __key_instantiate_and_link(key, &prep, keyring, authkey, &edit);
    if (keyring)
        __key_link_end(keyring, &key->index_key, edit);
error_free_preparse:
    if (key->type->free_preparse)
        key->type->free_preparse(&prep);
error:
    return ret;
}

int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
                        struct key *authkey)
{
    struct assoc_array_edit *edit = nullptr;
    int ret = 0, link_ret = 0;
    bool awaken = false;

    if (keyring)
        link_ret = __key_link_begin(keyring, &key->index_key, &edit);

    mutex_lock(&key_construction_mutex);
    if (!key_flag(key, KEY_FLAG_INSTANTIATED)) {
        atomic_inc(&key->user->nikeys);
        key->type_data.reject_error = -(int)error;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        set_bit(KEY_FLAG_NEGATIVE, key_flags(key));
        set_bit(KEY_FLAG_INSTANTIATED, key_flags(key));
        // A timeout of years is a far expiry, not a wrapped one.
        key->expiry = key_time_add(key_now(), timeout);
        key_schedule_gc(key_time_add(key->expiry, key_gc_delay));
        if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, key_flags(key)))
            awaken = true;
        if (keyring && link_ret == 0)
            __key_link(key, &edit);
        if (authkey)
            key_revoke(authkey);
    } else {
        ret = -EBUSY;
    }
    mutex_unlock(&key_construction_mutex);

    if (keyring && link_ret == 0)
        __key_link_end(keyring, &key->index_key, edit);
    if (awaken)
        wake_constructors(key);
    return ret == 0 ? link_ret : ret;
}

// Updates under the key's sem; WRITE permission was checked.
static int __key_update(key_ref_t key_ref, struct key_preparsed_payload *prep)
{
    struct key *key = key_ref_to_ptr(key_ref);
    if (!key->type->update)
        return -EEXIST;
    down_write(&key->sem);
    int ret = key->type->update(key, prep);
    if (ret == 0)
        clear_bit(KEY_FLAG_NEGATIVE, key_flags(key));
    up_write(&key->sem);
    return ret;
}

int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
    struct key *key = key_ref_to_ptr(key_ref);
    int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0)
        return ret;
    if (!key->type->update)
        return -EOPNOTSUPP;

    struct key_preparsed_payload prep = {};
    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = key->type->def_datalen;
    if (key->type->preparse) {
        ret = key->type->preparse(&prep);
        if (ret < 0)
            goto error;
    }
    ret = __key_update(key_ref, &prep);
error:
    if (key->type->free_preparse)
        key->type->free_preparse(&prep);
    return ret;
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
                               const void *payload, size_t plen, key_perm_t perm, unsigned long flags)
{
    struct keyring_index_key index_key = {};
    struct key_preparsed_payload prep = {};
    struct assoc_array_edit *edit = nullptr;
    const struct cred *cred = current_cred();
    struct key *keyring = key_ref_to_ptr(keyring_ref), *key;
    key_ref_t key_ref;
    int ret;

    index_key.description = description;
    index_key.type = key_type_lookup(type);
    if (IS_ERR(index_key.type)) {
        key_ref = (key_ref_t)ERR_PTR(-ENODEV);
        goto error;
    }

    key_ref = (key_ref_t)ERR_PTR(-EINVAL);
    if (!index_key.type->match || !index_key.type->instantiate ||
        (!index_key.description && !index_key.type->preparse))
        goto error_put_type;

    key_ref = (key_ref_t)ERR_PTR(-ENOTDIR);
    if (keyring->type != &key_type_keyring)
        goto error_put_type;

    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = index_key.type->def_datalen;
    prep.trusted = flags & KEY_ALLOC_TRUSTED;
    if (index_key.type->preparse) {
        ret = index_key.type->preparse(&prep);
        if (ret < 0) {
            key_ref = (key_ref_t)ERR_PTR(ret);
            goto error_free_prep;
        }
        if (!index_key.description)
            index_key.description = prep.description;
        key_ref = (key_ref_t)ERR_PTR(-EINVAL);
        if (!index_key.description)
            goto error_free_prep;
    }
    index_key.desc_len = strlen(index_key.description);

    key_ref = (key_ref_t)ERR_PTR(-EPERM);
    if (!prep.trusted && key_flag(keyring, KEY_FLAG_TRUSTED_ONLY))
        goto error_free_prep;
    if (prep.trusted)
        flags |= KEY_ALLOC_TRUSTED;

    ret = __key_link_begin(keyring, &index_key, &edit);
    if (ret < 0) {
        key_ref = (key_ref_t)ERR_PTR(ret);
        goto error_free_prep;
    }

    ret = key_task_permission(keyring_ref, cred, KEY_NEED_WRITE);
    if (ret < 0) {
        key_ref = (key_ref_t)ERR_PTR(ret);
        goto error_link_end;
    }

    if (index_key.type->update) {
        key_ref = find_key_to_update(keyring_ref, &index_key);
        if (key_ref)
            goto found_matching_key;
    }

    if (perm == KEY_PERM_UNDEF) {
        perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
        if (index_key.type->read)
            perm |= KEY_POS_READ;
        if (index_key.type == &key_type_keyring || index_key.type->update)
            perm |= KEY_POS_WRITE;
    }

    key = key_alloc(index_key.type, index_key.description, cred->fsuid, cred->fsgid, cred, perm, flags);
    if (IS_ERR(key)) {
        key_ref = (key_ref_t)key;
        goto error_link_end;
    }

    ret = __key_instantiate_and_link(key, &prep, keyring, nullptr, &edit);
    if (ret < 0) {
        key_put(key);
        key_ref = (key_ref_t)ERR_PTR(ret);
        goto error_link_end;
    }
    key_ref = make_key_ref(key, is_key_possessed(keyring_ref));

error_link_end:
    __key_link_end(keyring, &index_key, edit);
error_free_prep:
    if (index_key.type->free_preparse)
        index_key.type->free_preparse(&prep);
error_put_type:
    key_type_put(index_key.type);
error:
    return key_ref;

found_matching_key:
    // An update in place: the prepared link is not needed.
    __key_link_end(keyring, &index_key, edit);
    ret = key_task_permission(key_ref, cred, KEY_NEED_WRITE);
    if (ret == 0)
        ret = __key_update(key_ref, &prep);
    if (ret < 0) {
        key_ref_put(key_ref);
        key_ref = (key_ref_t)ERR_PTR(ret);
    }
    goto error_free_prep;
}

void key_revoke(struct key *key)
{
    down_write(&key->sem);
    if (!test_and_set_bit(KEY_FLAG_REVOKED, key_flags(key)) && key->type->revoke)
        key->type->revoke(key);

    // An expiry already past stays: the key aged from then, not from now.
    __kernel_time_t now = key_now();
    if (key->expiry == 0 || key->expiry > now) {
        key->revoked_at = now;
        key_schedule_gc(key_time_add(now, key_gc_delay));
    }
    up_write(&key->sem);
}

void key_invalidate(struct key *key)
{
    if (!key_flag(key, KEY_FLAG_INVALIDATED)) {
        down_write(&key->sem);
        if (!test_and_set_bit(KEY_FLAG_INVALIDATED, key_flags(key)))
            key_schedule_gc_links();
        up_write(&key->sem);
    }
}

void key_set_timeout(struct key *key, unsigned timeout)
{
    down_write(&key->sem);
    __kernel_time_t expiry = timeout ? key_time_add(key_now(), timeout) : 0;
    key->expiry = expiry;
    key_schedule_gc(key_time_add(expiry, key_gc_delay));
    up_write(&key->sem);
}

void key_put(struct key *key)
{
    if (key && atomic_dec_and_test(&key->usage))
        schedule_work(&key_gc_work);
}

struct key *key_lookup(key_serial_t id)
{
    struct key *key = nullptr;
    spin_lock(&key_serial_lock);
    for (struct rb_node *n = key_serial_tree.rb_node; n;) {
        struct key *k = rb_entry(n, struct key, serial_node);
        if (id < k->serial)
            n = n->rb_left;
        else if (id > k->serial)
            n = n->rb_right;
        else {
            key = k;
            break;
        }
    }
    // A key at usage 0 is the collector's already.
    if (key && !atomic_inc_not_zero(&key->usage))
        key = nullptr;
    spin_unlock(&key_serial_lock);
    return key ? key : (struct key *)ERR_PTR(-ENOKEY);
}

struct key_type *key_type_lookup(const char *type)
{
    down_read(&key_types_sem);
    struct key_type *ktype;
    list_for_each_entry(ktype, &key_types_list, link) {
        if (strcmp(ktype->name, type) == 0)
            return ktype;
    }
    up_read(&key_types_sem);
    return (struct key_type *)ERR_PTR(-ENOKEY);
}

void key_type_put(struct key_type *) { up_read(&key_types_sem); }

int register_key_type(struct key_type *ktype)
{
    int ret = 0;
    down_write(&key_types_sem);
    struct key_type *p;
    list_for_each_entry(p, &key_types_list, link) {
        if (strcmp(p->name, ktype->name) == 0) {
            ret = -EEXIST;
            goto out;
        }
    }
    list_add(&ktype->link, &key_types_list);
    pr_notice("Key type %s registered\n", ktype->name);
out:
    up_write(&key_types_sem);
    return ret;
}

void unregister_key_type(struct key_type *ktype)
{
    down_write(&key_types_sem);
    list_del_init(&ktype->link);
    downgrade_write(&key_types_sem);
    key_gc_keytype(ktype);
    pr_notice("Key type %s unregistered\n", ktype->name);
    up_read(&key_types_sem);
}

int key_validate(const struct key *key)
{
    unsigned long flags = key->flags;
    if (flags & (1UL << KEY_FLAG_INVALIDATED))
        return -ENOKEY;
    if (flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_DEAD)))
        return -EKEYREVOKED;
    if (key->expiry && key_now() >= key->expiry)
        return -EKEYEXPIRED;
    return 0;
}

int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned need)
{
    struct key *key = key_ref_to_ptr(key_ref);
    key_perm_t kperm;

    if (uid_eq(key->uid, cred->fsuid)) {
        kperm = key->perm >> 16;
    } else if (gid_valid(key->gid) && (key->perm & KEY_GRP_ALL)) {
        if (gid_eq(key->gid, cred->fsgid) || (cred->group_info && groups_search(cred->group_info, key->gid)))
            kperm = key->perm >> 8;
        else
            kperm = key->perm;
    } else {
        kperm = key->perm;
    }
    if (is_key_possessed(key_ref))
        kperm |= key->perm >> 24;
    kperm &= KEY_NEED_ALL;
    if ((need & ~kperm & KEY_NEED_ALL) != 0)
        return -EACCES;
    return security_key_permission(key_ref, cred, need);
}

int wait_for_key_construction(struct key *key, bool intr)
{
    int ret = out_of_line_wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT, intr ? key_wait_bit_intr : key_wait_bit,
                                      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (ret)
        return -ERESTARTSYS;
    if (key_flag(key, KEY_FLAG_NEGATIVE)) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        return key->type_data.reject_error;
    }
    return key_validate(key);
}

void __init key_init(void)
{
    key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE,
                                nullptr);
    list_add_tail(&key_type_keyring.link, &key_types_list);
    list_add_tail(&key_type_dead.link, &key_types_list);
    list_add_tail(&key_type_user.link, &key_types_list);
    list_add_tail(&key_type_logon.link, &key_types_list);

    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
}

} // extern "C"
