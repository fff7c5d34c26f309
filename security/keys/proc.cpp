// /proc/keys, the keys a reader may view in serial order, and
// /proc/key-users, the owners' quota records.  The show functions run
// under the serial lock or the key-user lock and never sleep.
#include "internal.h"

#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/panic.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/seq_file.h>
#include <tovix/user_namespace.h>

namespace {

int key_is_self(const struct key *key, const void *target) { return key == target; }

// The first key from `n` on whose owner maps into the opener's namespace.
struct rb_node *key_serial_next_mapped(struct seq_file *m, struct rb_node *n)
{
    for (; n; n = rb_next(n)) {
        struct key *key = rb_entry(n, struct key, serial_node);
        if (kuid_has_mapping(m->user_ns, key->uid))
            break;
    }
    return n;
}

void *proc_keys_start(struct seq_file *m, loff_t *pos)
{
    spin_lock(&key_serial_lock);
    if (*pos > 0x7fffffff || *pos < 0)
        return nullptr;
    key_serial_t want = (key_serial_t)*pos;

    // The smallest serial not below the position.
    struct rb_node *n = key_serial_tree.rb_node, *minimum = nullptr;
    while (n) {
        struct key *key = rb_entry(n, struct key, serial_node);
        if (want < key->serial) {
            minimum = n;
            n = n->rb_left;
        } else if (want > key->serial) {
            n = n->rb_right;
        } else {
            minimum = n;
            break;
        }
    }
    n = key_serial_next_mapped(m, minimum);
    if (n)
        *pos = rb_entry(n, struct key, serial_node)->serial;
    return n;
}

void *proc_keys_next(struct seq_file *m, void *v, loff_t *pos)
{
    struct rb_node *n = key_serial_next_mapped(m, rb_next((struct rb_node *)v));
    if (n)
        *pos = rb_entry(n, struct key, serial_node)->serial;
    else
        (*pos)++;
    return n;
}

void proc_keys_stop(struct seq_file *, void *) { spin_unlock(&key_serial_lock); }

int proc_keys_show(struct seq_file *m, void *v)
{
    struct key *key = rb_entry((struct rb_node *)v, struct key, serial_node);
    key_ref_t key_ref = make_key_ref(key, false);
    struct keyring_search_context ctx = {};
    ctx.index_key = key->index_key;
    ctx.cred = current_cred();
    ctx.match = key_is_self;
    ctx.match_data = key;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
    ctx.iterator = keyring_search_iterator;

    // Possession only matters when the possessor byte grants a view.
    if (key->perm & KEY_POS_VIEW) {
        key_ref_t skey_ref = search_my_process_keyrings(&ctx);
        if (!IS_ERR(skey_ref)) {
            key_ref_put(skey_ref);
            key_ref = make_key_ref(key, true);
        }
    }
    if (key_task_permission(key_ref, ctx.cred, KEY_NEED_VIEW) < 0)
        return 0;

    char xbuf[8];
    key_timeout_text(xbuf, key->expiry, key_now());
    unsigned long f = key->flags;
    auto show_flag = [f](int bit, char c) { return (f & (1UL << bit)) ? c : '-'; };
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
               show_flag(KEY_FLAG_INSTANTIATED, 'I'), show_flag(KEY_FLAG_REVOKED, 'R'),
               show_flag(KEY_FLAG_DEAD, 'D'), show_flag(KEY_FLAG_IN_QUOTA, 'Q'),
               show_flag(KEY_FLAG_USER_CONSTRUCT, 'U'), show_flag(KEY_FLAG_NEGATIVE, 'N'),
               show_flag(KEY_FLAG_INVALIDATED, 'i'), atomic_read(&key->usage), xbuf, key->perm,
               from_kuid_munged(m->user_ns, key->uid), from_kgid_munged(m->user_ns, key->gid), key->type->name);
    rcu_read_lock();
    if (key->type->describe)
        key->type->describe(key, m);
    rcu_read_unlock();
    seq_putc(m, '\n');
    return 0;
}

} // namespace

extern "C" const struct seq_operations proc_keys_ops = {
    .start = proc_keys_start,
    .stop = proc_keys_stop,
    .next = proc_keys_next,
    .show = proc_keys_show,
};

namespace {

int proc_keys_open(struct inode *, struct file *file) { return seq_open(file, &proc_keys_ops); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations proc_keys_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_keys_open,
    .release = seq_release,
};
#pragma GCC diagnostic pop

struct rb_node *key_user_next_mapped(struct seq_file *m, struct rb_node *n)
{
    for (; n; n = rb_next(n)) {
        struct key_user *user = rb_entry(n, struct key_user, node);
        if (kuid_has_mapping(m->user_ns, user->uid))
            break;
    }
    return n;
}

void *proc_key_users_start(struct seq_file *m, loff_t *pos)
{
    spin_lock(&key_user_lock);
    struct rb_node *n = key_user_next_mapped(m, rb_first(&key_user_tree));
    for (loff_t skip = *pos; n && skip > 0; skip--)
        n = key_user_next_mapped(m, rb_next(n));
    return n;
}

void *proc_key_users_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return key_user_next_mapped(m, rb_next((struct rb_node *)v));
}

void proc_key_users_stop(struct seq_file *, void *) { spin_unlock(&key_user_lock); }

int proc_key_users_show(struct seq_file *m, void *v)
{
    struct key_user *user = rb_entry((struct rb_node *)v, struct key_user, node);
    bool root = uid_eq(user->uid, GLOBAL_ROOT_UID);
    unsigned maxkeys = root ? key_quota_root_maxkeys : key_quota_maxkeys;
    unsigned maxbytes = root ? key_quota_root_maxbytes : key_quota_maxbytes;
    seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(m->user_ns, user->uid), atomic_read(&user->usage),
               atomic_read(&user->nkeys), atomic_read(&user->nikeys), user->qnkeys, (int)maxkeys, user->qnbytes,
               (int)maxbytes);
    return 0;
}

} // namespace

extern "C" const struct seq_operations proc_key_users_ops = {
    .start = proc_key_users_start,
    .stop = proc_key_users_stop,
    .next = proc_key_users_next,
    .show = proc_key_users_show,
};

namespace {

int proc_key_users_open(struct inode *, struct file *file) { return seq_open(file, &proc_key_users_ops); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations proc_key_users_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_key_users_open,
    .release = seq_release,
};
#pragma GCC diagnostic pop

int __init key_proc_init(void)
{
    if (!proc_create("keys", 0444, nullptr, &proc_keys_fops))
        panic("Cannot create /proc/keys\n");
    if (!proc_create("key-users", 0444, nullptr, &proc_key_users_fops))
        panic("Cannot create /proc/key-users\n");
    return 0;
}

} // namespace

device_initcall(key_proc_init);
