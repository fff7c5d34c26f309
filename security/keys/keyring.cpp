// Keyrings: the "keyring" type, its links held in an associative array,
// named keyrings, linking with the cycle and depth limits, the nested
// search and the keyring half of the collector.
//
// Searches run under the RCU read lock only; every change of a keyring's
// array is made under its sem held for writing, as an edit prepared first
// (the only step that can fail) and applied afterwards.
#include "internal.h"

#include <tovix/assoc_array_priv.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>

namespace {

// An array entry is the key pointer, with bit 1 set for a keyring.
constexpr unsigned long KEYRING_PTR_SUBTYPE = 0x2UL;

bool keyring_ptr_is_keyring(const void *x) { return ((unsigned long)x & KEYRING_PTR_SUBTYPE) != 0; }
struct key *keyring_ptr_to_key(const void *x) { return (struct key *)((unsigned long)x & ~KEYRING_PTR_SUBTYPE); }
void *keyring_key_to_ptr(struct key *key)
{
    if (key->type == &key_type_keyring)
        return (void *)((unsigned long)key | KEYRING_PTR_SUBTYPE);
    return key;
}

uint32_t type_address(const struct key_type *type) { return (uint32_t)(unsigned long)type; }

unsigned long chunk_of(const struct keyring_index_key *ik, int level)
{
    return keyring_index_chunk(type_address(ik->type), ik->type == &key_type_keyring, ik->description,
                               ik->desc_len, level / ASSOC_ARRAY_KEY_CHUNK_SIZE);
}

unsigned long keyring_get_key_chunk(const void *data, int level)
{
    return chunk_of((const struct keyring_index_key *)data, level);
}

unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
    return chunk_of(&keyring_ptr_to_key(object)->index_key, level);
}

bool keyring_compare_object(const void *object, const void *data)
{
    const struct keyring_index_key *a = &keyring_ptr_to_key(object)->index_key;
    const struct keyring_index_key *b = (const struct keyring_index_key *)data;
    return a->type == b->type && a->desc_len == b->desc_len && memcmp(a->description, b->description, a->desc_len) == 0;
}

int keyring_diff_objects(const void *object, const void *data)
{
    const struct keyring_index_key *a = &keyring_ptr_to_key(object)->index_key;
    const struct keyring_index_key *b = (const struct keyring_index_key *)data;
    return keyring_index_diff(type_address(a->type), a->type == &key_type_keyring, a->description, a->desc_len,
                              type_address(b->type), b->type == &key_type_keyring, b->description, b->desc_len);
}

void keyring_free_object(void *object) { key_put(keyring_ptr_to_key(object)); }

const struct assoc_array_ops keyring_assoc_array_ops = {
    .get_key_chunk = keyring_get_key_chunk,
    .get_object_key_chunk = keyring_get_object_key_chunk,
    .compare_object = keyring_compare_object,
    .diff_objects = keyring_diff_objects,
    .free_object = keyring_free_object,
};

// ---- Named keyrings
constexpr unsigned KEYRING_NAME_HASH_SIZE = 32;
struct list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];
bool keyring_name_hash_ready;
DEFINE_RWLOCK(keyring_name_lock);

unsigned keyring_hash(const char *desc)
{
    unsigned bucket = 0;
    while (*desc)
        bucket += (unsigned char)*desc++;
    return bucket & (KEYRING_NAME_HASH_SIZE - 1);
}

void keyring_publish_name(struct key *keyring)
{
    if (!keyring->description)
        return;
    write_lock(&keyring_name_lock);
    if (!keyring_name_hash_ready) {
        for (auto &bucket : keyring_name_hash)
            INIT_LIST_HEAD(&bucket);
        keyring_name_hash_ready = true;
    }
    list_add_tail(&keyring->type_data.link, &keyring_name_hash[keyring_hash(keyring->description)]);
    write_unlock(&keyring_name_lock);
}

// Serialises links of keyrings into keyrings, so that two of them cannot
// together close a cycle.
DECLARE_RWSEM(keyring_serialise_link_sem);

int keyring_instantiate(struct key *keyring, struct key_preparsed_payload *prep)
{
    if (prep->datalen != 0)
        return -EINVAL;
    assoc_array_init(&keyring->keys);
    keyring_publish_name(keyring);
    return 0;
}

void keyring_revoke(struct key *keyring)
{
    struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    if (!IS_ERR(edit)) {
        if (edit)
            assoc_array_apply_edit(edit);
        key_payload_reserve(keyring, 0);
    }
}

void keyring_destroy(struct key *keyring)
{
    // Only a positive keyring was published: a negative one keeps its
    // error where the name list's link would be.
    if (keyring->description && key_flag(keyring, KEY_FLAG_INSTANTIATED) && !key_flag(keyring, KEY_FLAG_NEGATIVE)) {
        write_lock(&keyring_name_lock);
        if (keyring->type_data.link.next && !list_empty(&keyring->type_data.link))
            list_del(&keyring->type_data.link);
        write_unlock(&keyring_name_lock);
    }
    assoc_array_destroy(&keyring->keys, &keyring_assoc_array_ops);
}

void keyring_describe(const struct key *keyring, struct seq_file *m)
{
    seq_puts(m, keyring->description ? keyring->description : "[anon]");
    if (key_flag(keyring, KEY_FLAG_INSTANTIATED) && !key_flag(keyring, KEY_FLAG_NEGATIVE)) {
        unsigned long nr = keyring->keys.nr_leaves_on_tree;
        if (nr)
            seq_printf(m, ": %lu", nr);
        else
            seq_puts(m, ": empty");
    }
}

struct keyring_read_state {
    char __user *buffer;
    size_t buflen;
    size_t copied;
    int error;
};

int keyring_read_iterator(const void *object, void *data)
{
    auto *st = (struct keyring_read_state *)data;
    if (st->copied + sizeof(key_serial_t) > st->buflen)
        return 1;
    key_serial_t serial = keyring_ptr_to_key(object)->serial;
    if (copy_to_user(st->buffer + st->copied, &serial, sizeof(serial))) {
        st->error = -EFAULT;
        return 1;
    }
    st->copied += sizeof(serial);
    return 0;
}

// With the keyring's sem held for reading (the array stays as it is).
long keyring_read(const struct key *keyring, char __user *buffer, size_t buflen)
{
    if (buflen & (sizeof(key_serial_t) - 1))
        return -EINVAL;
    unsigned long nr = keyring->keys.nr_leaves_on_tree;
    if (nr == 0)
        return 0;
    if (!buffer || !buflen)
        return (long)(nr * sizeof(key_serial_t));
    struct keyring_read_state st = {buffer, buflen, 0, 0};
    assoc_array_iterate(&keyring->keys, keyring_read_iterator, &st);
    return st.error ? st.error : (long)st.copied;
}

// ---- Searches
constexpr int SKIP = 2;

} // namespace

extern "C" int keyring_search_iterator(const void *object, void *iterator_data)
{
    auto *ctx = (struct keyring_search_context *)iterator_data;
    const struct key *key = keyring_ptr_to_key(object);
    unsigned long kflags = key->flags;

    if (key->type != ctx->index_key.type)
        return 0;
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))) {
            ctx->result = (key_ref_t)ERR_PTR(-EKEYREVOKED);
            return ctx->skipped_ret;
        }
        if (key->expiry && ctx->now >= key->expiry) {
            ctx->result = (key_ref_t)ERR_PTR(-EKEYEXPIRED);
            return ctx->skipped_ret;
        }
    }
    if (!ctx->match(key, ctx->match_data))
        return 0;
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
        ctx->result = (key_ref_t)ERR_PTR(-EACCES);
        return ctx->skipped_ret;
    }
    if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
        if (kflags & (1UL << KEY_FLAG_NEGATIVE)) {
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            ctx->result = (key_ref_t)ERR_PTR(key->type_data.reject_error);
            return ctx->skipped_ret;
        }
    }
    ctx->result = make_key_ref(key, ctx->possessed);
    return 1;
}

namespace {

// The keyrings from the start down to where the search stands.
struct search_path {
    struct key *keyrings[KEYRING_SEARCH_MAX_DEPTH + 1];
    int depth;       // keyrings stacked below the starting one
    bool too_deep;   // -ELOOP reported: the whole search ends
};

struct nested_walk {
    struct keyring_search_context *ctx;
    struct search_path *path;
    bool found;
};

bool search_keyring(struct key *keyring, struct keyring_search_context *ctx, struct search_path *path);

// Offered every entry of a keyring whose own keys were looked at: descends
// into the keyrings among them, in index order.
int nested_iterator(const void *object, void *data)
{
    auto *w = (struct nested_walk *)data;
    if (!keyring_ptr_is_keyring(object))
        return 0;
    struct key *child = keyring_ptr_to_key(object);
    if (w->path->depth >= KEYRING_SEARCH_MAX_DEPTH) {
        if (w->ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
            w->ctx->result = (key_ref_t)ERR_PTR(-ELOOP);
            w->path->too_deep = true;
        }
        return 1;  // no deeper: the rest of this keyring is skipped
    }
    if (!(w->ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(child, w->ctx->possessed), w->ctx->cred, KEY_NEED_SEARCH) < 0)
        return 0;
    w->path->keyrings[++w->path->depth] = child;
    bool found = search_keyring(child, w->ctx, w->path);
    if (found || w->path->too_deep) {
        w->found = found;
        return 1;
    }
    w->path->depth--;
    return 0;
}

struct own_walk {
    struct keyring_search_context *ctx;
    int ret;
};

int own_iterator(const void *object, void *data)
{
    auto *w = (struct own_walk *)data;
    w->ret = w->ctx->iterator(object, w->ctx);
    return w->ret == 1 ? 1 : 0;
}

// The keyring's own keys, then its nested keyrings; path->keyrings[depth]
// is `keyring`.  True when found (or when a too-deep nesting ends it).
bool search_keyring(struct key *keyring, struct keyring_search_context *ctx, struct search_path *path)
{
    if (keyring->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
        return false;
    if (ctx->flags & KEYRING_SEARCH_LOOKUP_TYPE) {
        struct own_walk w = {ctx, 0};
        assoc_array_iterate(&keyring->keys, own_iterator, &w);
        if (w.ret == 1)
            return true;
    } else {
        const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
        if (object && ctx->iterator(object, ctx) == 1)
            return true;
    }
    struct nested_walk w = {ctx, path, false};
    assoc_array_iterate(&keyring->keys, nested_iterator, &w);
    return w.found;
}

// Whether the starting keyring is what is searched for itself.
bool keyring_matches_start(struct key *keyring, const struct keyring_search_context *ctx)
{
    return keyring->type == ctx->index_key.type && keyring->desc_len == ctx->index_key.desc_len &&
           memcmp(keyring->description, ctx->index_key.description, keyring->desc_len) == 0;
}

int keyring_detect_cycle_iterator(const void *object, void *iterator_data)
{
    auto *ctx = (struct keyring_search_context *)iterator_data;
    if (keyring_ptr_to_key(object) == ctx->match_data) {
        ctx->result = (key_ref_t)ERR_PTR(-EDEADLK);
        return 1;
    }
    return 0;
}

// Before keyring B is linked into keyring A: whether A lies below B.
int keyring_detect_cycle(struct key *A, struct key *B)
{
    struct keyring_search_context ctx = {};
    ctx.index_key = A->index_key;
    ctx.match_data = A;
    ctx.iterator = keyring_detect_cycle_iterator;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
                KEYRING_SEARCH_DETECT_TOO_DEEP;
    ctx.cred = current_cred();
    rcu_read_lock();
    search_nested_keyrings(B, &ctx);
    rcu_read_unlock();
    return ctx.result == (key_ref_t)ERR_PTR(-EAGAIN) ? 0 : (int)PTR_ERR(ctx.result);
}

struct gc_scan {
    __kernel_time_t limit;
};

bool key_is_dead(const struct key *key, __kernel_time_t limit)
{
    if (key->flags & ((1UL << KEY_FLAG_DEAD) | (1UL << KEY_FLAG_INVALIDATED)))
        return true;
    return key->expiry > 0 && key->expiry <= limit;
}

int keyring_gc_check_iterator(const void *object, void *data)
{
    return key_is_dead(keyring_ptr_to_key(object), ((struct gc_scan *)data)->limit) ? 1 : 0;
}

bool keyring_gc_select_iterator(void *object, void *data)
{
    struct key *key = keyring_ptr_to_key(object);
    if (key_is_dead(key, ((struct gc_scan *)data)->limit))
        return false;
    __key_get(key);
    return true;
}

} // namespace

extern "C" {

struct key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = keyring_instantiate,
    .update = nullptr,
    .match = user_match,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
    .request_key = nullptr,
    .link = LIST_HEAD_INIT(key_type_keyring.link),
};

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
                          key_perm_t perm, unsigned long flags, struct key *dest)
{
    struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags);
    if (!IS_ERR(keyring)) {
        int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
        if (ret < 0) {
            key_put(keyring);
            keyring = (struct key *)ERR_PTR(ret);
        }
    }
    return keyring;
}

bool search_nested_keyrings(struct key *keyring, struct keyring_search_context *ctx)
{
    struct search_path path = {};
    path.keyrings[0] = keyring;

    if (ctx->index_key.description)
        ctx->index_key.desc_len = strlen(ctx->index_key.description);

    if ((ctx->flags & KEYRING_SEARCH_LOOKUP_TYPE) || keyring_matches_start(keyring, ctx)) {
        ctx->skipped_ret = SKIP;
        unsigned long saved = ctx->flags;
        ctx->flags |= KEYRING_SEARCH_DO_STATE_CHECK;
        int ret = ctx->iterator(keyring_key_to_ptr(keyring), ctx);
        ctx->flags = saved;
        if (ret == 1)
            goto found;
        if (ret == SKIP)
            return false;
    }

    ctx->skipped_ret = 0;
    if (ctx->flags & KEYRING_SEARCH_NO_STATE_CHECK)
        ctx->flags &= ~KEYRING_SEARCH_DO_STATE_CHECK;

    if (!search_keyring(keyring, ctx, &path) || path.too_deep)
        return false;

found:
    if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
        struct key *key = key_ref_to_ptr(ctx->result);
        key->last_used_at = ctx->now;
        for (int i = 0; i <= path.depth; i++)
            path.keyrings[i]->last_used_at = ctx->now;
    }
    return true;
}

key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx)
{
    struct key *keyring = key_ref_to_ptr(keyring_ref);
    if (keyring->type != &key_type_keyring)
        return (key_ref_t)ERR_PTR(-ENOTDIR);
    if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
        int ret = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
        if (ret < 0)
            return (key_ref_t)ERR_PTR(ret);
    }
    rcu_read_lock();
    ctx->now = key_now();
    ctx->possessed = is_key_possessed(keyring_ref);
    ctx->result = (key_ref_t)ERR_PTR(-EAGAIN);
    if (search_nested_keyrings(keyring, ctx))
        __key_get(key_ref_to_ptr(ctx->result));
    rcu_read_unlock();
    return ctx->result;
}

key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description)
{
    if (!type->match)
        return (key_ref_t)ERR_PTR(-ENOKEY);
    struct keyring_search_context ctx = {};
    ctx.index_key.type = type;
    ctx.index_key.description = description;
    ctx.cred = current_cred();
    ctx.match = type->match;
    ctx.match_data = description;
    ctx.flags = (type->def_lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ? KEYRING_SEARCH_LOOKUP_TYPE : 0) |
                KEYRING_SEARCH_DO_STATE_CHECK;
    ctx.iterator = keyring_search_iterator;
    return keyring_search_aux(keyring, &ctx);
}

key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key)
{
    struct key *keyring = key_ref_to_ptr(keyring_ref);
    const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, index_key);
    if (!object)
        return nullptr;
    struct key *key = keyring_ptr_to_key(object);
    if (key->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
        return nullptr;
    __key_get(key);
    return make_key_ref(key, is_key_possessed(keyring_ref));
}

struct key *find_keyring_by_name(const char *name, bool skip_perm_check)
{
    if (!name)
        return (struct key *)ERR_PTR(-EINVAL);
    struct key *found = (struct key *)ERR_PTR(-ENOKEY);
    read_lock(&keyring_name_lock);
    if (keyring_name_hash_ready) {
        struct key *keyring;
        list_for_each_entry(keyring, &keyring_name_hash[keyring_hash(name)], type_data.link) {
            if (!kuid_has_mapping(current_user_ns(), keyring->uid))
                continue;
            if (key_flag(keyring, KEY_FLAG_REVOKED))
                continue;
            if (strcmp(keyring->description, name) != 0)
                continue;
            if (!skip_perm_check &&
                key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0)
                continue;
            if (!atomic_inc_not_zero(&keyring->usage))
                continue;
            keyring->last_used_at = key_now();
            found = keyring;
            break;
        }
    }
    read_unlock(&keyring_name_lock);
    return found;
}

int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
                     struct assoc_array_edit **_edit)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    int ret = -EKEYREVOKED;
    if (key_flag(keyring, KEY_FLAG_REVOKED))
        goto error_krsem;
    if (index_key->type == &key_type_keyring)
        down_write(&keyring_serialise_link_sem);
    {
        struct assoc_array_edit *edit = assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key,
                                                           nullptr);
        if (IS_ERR(edit)) {
            ret = (int)PTR_ERR(edit);
            goto error_sem;
        }
        // A link that replaces one of the same index costs nothing more.
        if (!edit->dead_leaf) {
            ret = key_payload_reserve(keyring, keyring->datalen + sizeof(key_serial_t));
            if (ret < 0) {
                assoc_array_cancel_edit(edit);
                goto error_sem;
            }
        }
        *_edit = edit;
    }
    return 0;

error_sem:
    if (index_key->type == &key_type_keyring)
        up_write(&keyring_serialise_link_sem);
error_krsem:
    up_write(&keyring->sem);
    return ret;
}

int __key_link_check_live_key(struct key *keyring, struct key *key)
{
    if (key->type == &key_type_keyring)
        return keyring_detect_cycle(keyring, key);
    return 0;
}

void __key_link(struct key *key, struct assoc_array_edit **_edit)
{
    __key_get(key);
    assoc_array_insert_set_object(*_edit, keyring_key_to_ptr(key));
    assoc_array_apply_edit(*_edit);
    *_edit = nullptr;
}

void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
                    struct assoc_array_edit *edit)
{
    if (index_key->type == &key_type_keyring)
        up_write(&keyring_serialise_link_sem);
    if (edit) {
        if (!edit->dead_leaf)
            key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
        assoc_array_cancel_edit(edit);
    }
    up_write(&keyring->sem);
}

int key_link(struct key *keyring, struct key *key)
{
    struct assoc_array_edit *edit = nullptr;
    if (key_flag(keyring, KEY_FLAG_TRUSTED_ONLY) && !key_flag(key, KEY_FLAG_TRUSTED))
        return -EPERM;
    int ret = __key_link_begin(keyring, &key->index_key, &edit);
    if (ret == 0) {
        ret = __key_link_check_live_key(keyring, key);
        if (ret == 0)
            __key_link(key, &edit);
        __key_link_end(keyring, &key->index_key, edit);
    }
    return ret;
}

int key_unlink(struct key *keyring, struct key *key)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    struct assoc_array_edit *edit = assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &key->index_key);
    int ret = 0;
    if (IS_ERR(edit))
        ret = (int)PTR_ERR(edit);
    else if (!edit)
        ret = -ENOENT;
    else {
        assoc_array_apply_edit(edit);
        key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
    }
    up_write(&keyring->sem);
    return ret;
}

int keyring_clear(struct key *keyring)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    int ret = 0;
    if (IS_ERR(edit))
        ret = (int)PTR_ERR(edit);
    else {
        if (edit)
            assoc_array_apply_edit(edit);
        key_payload_reserve(keyring, 0);
    }
    up_write(&keyring->sem);
    return ret;
}

void keyring_gc(struct key *keyring, __kernel_time_t limit)
{
    if (keyring->flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_INVALIDATED)))
        return;
    struct gc_scan scan = {limit};
    rcu_read_lock();
    int dead = assoc_array_iterate(&keyring->keys, keyring_gc_check_iterator, &scan);
    rcu_read_unlock();
    if (!dead)
        return;

    down_write(&keyring->sem);
    if (assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_select_iterator, &scan) == 0)
        key_payload_reserve(keyring, keyring->keys.nr_leaves_on_tree * sizeof(key_serial_t));
    up_write(&keyring->sem);
}

} // extern "C"
