// Ostrand's securityfs tree "ostrand": the policy control files, the
// "profiles" listing, the features tree and the per-namespace and
// per-profile directories.
//
// The directory calls run under the owning namespace's lock (the policy
// layer holds it); nothing here changes the profile tree.  Per-profile
// files hold a reference on the profile's replacedby record, never on the
// profile, so they follow replacements: each read formats the newest
// profile under a reference of its own.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kref.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/securityfs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/stat.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/ostrandfs.h"
#include "include/params.h"
#include "include/policy.h"
#include "include/policy_unpack.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- policy control files

// One write at position 0 carries the whole request; `remove` gets a NUL
// after the text.  The position moves on, so a second write of the same
// request is refused.
ssize_t policy_update(int op, const char __user *buf, size_t size, loff_t *pos, bool remove, bool noreplace)
{
    if (*pos != 0)
        return -ESPIPE;
    if (!ozr_may_manage_policy(op))
        return -EACCES;
    const size_t alloc = remove ? size + 1 : size;
    if (alloc < size)
        return -ENOMEM;
    auto *data = static_cast<char *>(__ozr_kvmalloc(alloc, GFP_KERNEL_CTX));
    if (!data)
        return -ENOMEM;
    ssize_t error;
    if (copy_from_user(data, buf, size)) {
        error = -EFAULT;
    } else if (remove) {
        data[size] = '\0';
        error = ozr_remove_profiles(data, size);
    } else {
        error = ozr_replace_profiles(data, size, noreplace);
    }
    ozr_kvfree(data);
    if (error > 0)
        *pos += error;
    return error;
}

ssize_t profile_load(struct file *, const char __user *buf, size_t size, loff_t *pos)
{
    return policy_update(OP_PROF_LOAD, buf, size, pos, false, true);
}

ssize_t profile_replace(struct file *, const char __user *buf, size_t size, loff_t *pos)
{
    return policy_update(OP_PROF_REPL, buf, size, pos, false, false);
}

ssize_t profile_remove(struct file *, const char __user *buf, size_t size, loff_t *pos)
{
    return policy_update(OP_PROF_RM, buf, size, pos, true, false);
}

constinit const struct file_operations ozr_fs_profile_load = {
    .llseek = default_llseek,
    .write = profile_load,
};
constinit const struct file_operations ozr_fs_profile_replace = {
    .llseek = default_llseek,
    .write = profile_replace,
};
constinit const struct file_operations ozr_fs_profile_remove = {
    .llseek = default_llseek,
    .write = profile_remove,
};

// ---- "profiles": every profile of the reader's namespace and below
//
// The walk holds the lock of every namespace from the reader's down to
// the current profile's; moving into a child namespace takes its lock,
// leaving one drops it.

// The namespace after `ns` in depth-first order below `root`, locked, or
// NULL when the walk is back at `root` (which stays locked).
struct ozr_namespace *next_namespace(struct ozr_namespace *root, struct ozr_namespace *ns)
{
    if (!list_empty(&ns->sub_ns)) {
        struct ozr_namespace *next = list_first_entry(&ns->sub_ns, struct ozr_namespace, base.list);
        mutex_lock(&next->lock);
        return next;
    }
    while (ns != root) {
        struct ozr_namespace *parent = ns->parent;
        mutex_unlock(&ns->lock);
        struct ozr_namespace *next = list_next_entry(ns, base.list);
        if (&next->base.list != &parent->sub_ns) {
            mutex_lock(&next->lock);
            return next;
        }
        ns = parent;
    }
    return nullptr;
}

// The first profile of `ns` or, failing that, of the namespaces after it.
struct ozr_profile *first_profile(struct ozr_namespace *root, struct ozr_namespace *ns)
{
    for (; ns; ns = next_namespace(root, ns)) {
        if (!list_empty(&ns->base.profiles))
            return list_first_entry(&ns->base.profiles, struct ozr_profile, base.list);
    }
    return nullptr;
}

// The profile after `p` inside its namespace: its children first.
struct ozr_profile *next_in_namespace(struct ozr_profile *p)
{
    if (!list_empty(&p->base.profiles))
        return list_first_entry(&p->base.profiles, struct ozr_profile, base.list);
    for (struct ozr_profile *parent = p->parent; parent; p = parent, parent = p->parent) {
        struct ozr_profile *next = list_next_entry(p, base.list);
        if (&next->base.list != &parent->base.profiles)
            return next;
    }
    struct ozr_profile *next = list_next_entry(p, base.list);
    if (&next->base.list != &p->ns->base.profiles)
        return next;
    return nullptr;
}

struct ozr_profile *next_profile(struct ozr_namespace *root, struct ozr_profile *p)
{
    struct ozr_profile *next = next_in_namespace(p);
    if (next)
        return next;
    return first_profile(root, next_namespace(root, p->ns));
}

void *p_start(struct seq_file *m, loff_t *pos)
{
    struct ozr_namespace *root = ozr_get_namespace(ozr_current_profile()->ns);
    m->private_data = root;
    mutex_lock(&root->lock);
    struct ozr_profile *p = first_profile(root, root);
    for (loff_t l = *pos; p && l > 0; l--)
        p = next_profile(root, p);
    return p;
}

void *p_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return next_profile(static_cast<struct ozr_namespace *>(m->private_data), static_cast<struct ozr_profile *>(v));
}

void p_stop(struct seq_file *m, void *v)
{
    auto *root = static_cast<struct ozr_namespace *>(m->private_data);
    if (!root)
        return;
    if (v) {
        for (struct ozr_namespace *ns = static_cast<struct ozr_profile *>(v)->ns; ns && ns != root;
             ns = ns->parent)
            mutex_unlock(&ns->lock);
    }
    mutex_unlock(&root->lock);
    m->private_data = nullptr;
    ozr_put_namespace(root);
}

const char *mode_name(long mode)
{
    return mode >= OSTRAND_ENFORCE && mode <= OSTRAND_UNCONFINED ? ozr_profile_mode_names[mode] : "unknown";
}

int p_show(struct seq_file *m, void *v)
{
    auto *profile = static_cast<struct ozr_profile *>(v);
    auto *root = static_cast<struct ozr_namespace *>(m->private_data);
    if (profile->ns != root)
        seq_printf(m, ":%s://", ozr_ns_name(root, profile->ns));
    seq_printf(m, "%s (%s)\n", profile->base.hname, mode_name(profile->mode));
    return 0;
}

constinit const struct seq_operations ozr_fs_profiles_op = {
    .start = p_start,
    .stop = p_stop,
    .next = p_next,
    .show = p_show,
};

int profiles_open(struct inode *, struct file *file) { return seq_open(file, &ozr_fs_profiles_op); }

constinit const struct file_operations ozr_fs_profiles_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = profiles_open,
    .release = seq_release,
};

// ---- per-profile files

// A counted reference on the newest profile `r` names, or NULL before
// one is installed.
struct ozr_profile *newest_profile(struct ozr_replacedby *r)
{
    struct ozr_profile *p;
    rcu_read_lock();
    do {
        p = rcu_dereference(r->profile);
    } while (p && !ozr_get_profile_not0(p));
    rcu_read_unlock();
    return p;
}

using profile_show_fn = void (*)(struct seq_file *, struct ozr_profile *);

template <profile_show_fn Show>
int profile_show(struct seq_file *seq, void *)
{
    struct ozr_profile *profile = newest_profile(static_cast<struct ozr_replacedby *>(seq->private_data));
    if (profile) {
        Show(seq, profile);
        ozr_put_profile(profile);
    }
    return 0;
}

// Each open holds the record for as long as the file is open.
template <profile_show_fn Show>
int profile_open(struct inode *inode, struct file *file)
{
    auto *r = static_cast<struct ozr_replacedby *>(inode->i_private);
    kref_get(&r->count);
    int error = single_open(file, profile_show<Show>, r);
    if (error)
        ozr_put_replacedby(r);
    return error;
}

int profile_release(struct inode *inode, struct file *file)
{
    ozr_put_replacedby(static_cast<struct ozr_replacedby *>(inode->i_private));
    return single_release(inode, file);
}

template <profile_show_fn Show>
constexpr struct file_operations profile_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = profile_open<Show>,
    .release = profile_release,
};

void show_name(struct seq_file *seq, struct ozr_profile *p) { seq_printf(seq, "%s\n", p->base.name); }

void show_mode(struct seq_file *seq, struct ozr_profile *p) { seq_printf(seq, "%s\n", mode_name(p->mode)); }

void show_attach(struct seq_file *seq, struct ozr_profile *p)
{
    if (p->attach)
        seq_printf(seq, "%s\n", p->attach);
    else if (p->xmatch)
        seq_puts(seq, "<unknown>\n");
    else
        seq_printf(seq, "%s\n", p->base.name);
}

void show_hash(struct seq_file *seq, struct ozr_profile *p)
{
    if (p->hash) {
        for (unsigned int i = 0; i < ozr_hash_size(); i++)
            seq_printf(seq, "%.2x", p->hash[i]);
    }
    seq_puts(seq, "\n");
}

// The entries whose inodes hold a replacedby reference.
bool holds_replacedby(int i) { return i >= OZRFS_PROF_NAME && i <= OZRFS_PROF_HASH; }

struct dentry *create_profile_file(const char *name, struct ozr_profile *profile, struct dentry *dir,
                                   const struct file_operations *fops)
{
    struct ozr_replacedby *r = profile->replacedby;
    struct dentry *d = securityfs_create_file(name, S_IFREG | 0444, dir, r, fops);
    if (!IS_ERR(d))
        kref_get(&r->count);
    return d;
}

void remove_profile_entry(struct ozr_profile *profile, int i)
{
    struct dentry *d = profile->dents[i];
    if (!d)
        return;
    // The inode may hold an older record than the profile's own when
    // the entry came over in a replacement that did not share it.
    auto *r = holds_replacedby(i) && d->d_inode ? static_cast<struct ozr_replacedby *>(d->d_inode->i_private)
                                                : nullptr;
    securityfs_remove(d);
    profile->dents[i] = nullptr;
    ozr_put_replacedby(r);
}

// The profile's own entries: files before the directories holding them.
void remove_profile_entries(struct ozr_profile *profile)
{
    static constexpr int order[] = {OZRFS_PROF_HASH, OZRFS_PROF_ATTACH, OZRFS_PROF_MODE, OZRFS_PROF_NAME,
                                    OZRFS_PROF_PROFS, OZRFS_PROF_DIR};
    for (int i : order)
        remove_profile_entry(profile, i);
}

// "NAME.N" with N the namespace's next directory number.
int profile_dirname(struct ozr_profile *profile)
{
    if (profile->dirname)
        return 0;
    const size_t len = strlen(profile->base.name);
    auto *dirname = static_cast<char *>(kmalloc(len + 1 + 21, GFP_KERNEL_CTX));
    if (!dirname)
        return -ENOMEM;
    const size_t n = ozr_mangle_name(profile->base.name, dirname);
    snprintf(dirname + n, 22, ".%ld", profile->ns->uniq_id++);
    profile->dirname = dirname;
    return 0;
}

// ---- the fixed part of the tree

int feature_show(struct seq_file *seq, void *)
{
    auto *e = static_cast<const struct ozr_fs_entry *>(seq->private_data);
    switch (e->v_type) {
    case OZR_FS_TYPE_BOOLEAN:
        seq_printf(seq, "%s\n", e->v.boolean ? "yes" : "no");
        break;
    case OZR_FS_TYPE_STRING:
        seq_printf(seq, "%s\n", e->v.string);
        break;
    case OZR_FS_TYPE_U64:
        seq_printf(seq, "%#08lx\n", e->v.u64);
        break;
    default:
        break;
    }
    return 0;
}

int feature_open(struct inode *inode, struct file *file) { return single_open(file, feature_show, inode->i_private); }

constinit const struct file_operations ozr_fs_seq_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = feature_open,
    .release = single_release,
};

constexpr struct ozr_fs_entry fs_file(const char *name, umode_t mode, const struct file_operations *fops)
{
    return {.name = name, .mode = mode, .v_type = OZR_FS_TYPE_FOPS, .v = {.files = nullptr}, .file = fops};
}
constexpr struct ozr_fs_entry fs_bool(const char *name, bool v)
{
    return {.name = name, .mode = 0444, .v_type = OZR_FS_TYPE_BOOLEAN, .v = {.boolean = v},
            .file = &ozr_fs_seq_file_ops};
}
constexpr struct ozr_fs_entry fs_string(const char *name, const char *v)
{
    return {.name = name, .mode = 0444, .v_type = OZR_FS_TYPE_STRING, .v = {.string = v},
            .file = &ozr_fs_seq_file_ops};
}
constexpr struct ozr_fs_entry fs_u64(const char *name, unsigned long v)
{
    return {.name = name, .mode = 0444, .v_type = OZR_FS_TYPE_U64, .v = {.u64 = v}, .file = &ozr_fs_seq_file_ops};
}
constexpr struct ozr_fs_entry fs_dir(const char *name, struct ozr_fs_entry *files)
{
    return {.name = name, .mode = 0, .v_type = OZR_FS_TYPE_DIR, .v = {.files = files}};
}
constexpr struct ozr_fs_entry fs_end() { return {}; }

constinit struct ozr_fs_entry ozr_fs_entry_policy[] = {
    fs_bool("set_load", true),
    fs_end(),
};

constinit struct ozr_fs_entry ozr_fs_entry_domain[] = {
    fs_bool("change_hat", true),
    fs_bool("change_hatv", true),
    fs_bool("change_onexec", true),
    fs_bool("change_profile", true),
    fs_end(),
};

constinit struct ozr_fs_entry ozr_fs_entry_file[] = {
    fs_string("mask", "create read write exec append mmap_exec link lock"),
    fs_end(),
};

constinit struct ozr_fs_entry ozr_fs_entry_rlimit[] = {
    fs_string("mask", "cpu fsize data stack core rss nproc nofile memlock as locks sigpending msgqueue nice "
                      "rtprio rttime"),
    fs_end(),
};

constinit struct ozr_fs_entry ozr_fs_entry_caps[] = {
    fs_string("mask",
              "chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap tovix_immutable "
              "net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio "
              "sys_chroot sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time "
              "sys_tty_config mknod lease audit_write audit_control setfcap mac_override mac_admin syslog "
              "wake_alarm block_suspend audit_read"),
    fs_end(),
};

constinit struct ozr_fs_entry ozr_fs_entry_features[] = {
    fs_dir("policy", ozr_fs_entry_policy),
    fs_dir("domain", ozr_fs_entry_domain),
    fs_dir("file", ozr_fs_entry_file),
    fs_u64("capability", 0xffffff),
    fs_dir("rlimit", ozr_fs_entry_rlimit),
    fs_dir("caps", ozr_fs_entry_caps),
    fs_end(),
};

constinit struct ozr_fs_entry ozr_fs_entry_ostrand[] = {
    fs_file(".load", 0640, &ozr_fs_profile_load),
    fs_file(".replace", 0640, &ozr_fs_profile_replace),
    fs_file(".remove", 0640, &ozr_fs_profile_remove),
    fs_file("profiles", 0640, &ozr_fs_profiles_fops),
    fs_dir("features", ozr_fs_entry_features),
    fs_end(),
};

constinit struct ozr_fs_entry ozr_fs_top = fs_dir("ostrand", ozr_fs_entry_ostrand);

void ozrfs_remove_dir(struct ozr_fs_entry *dir);

void ozrfs_remove_file(struct ozr_fs_entry *e)
{
    if (!e->dentry)
        return;
    securityfs_remove(e->dentry);
    e->dentry = nullptr;
}

void ozrfs_remove_dir(struct ozr_fs_entry *dir)
{
    for (struct ozr_fs_entry *e = dir->v.files; e && e->name; e++) {
        if (e->v_type == OZR_FS_TYPE_DIR)
            ozrfs_remove_dir(e);
        else
            ozrfs_remove_file(e);
    }
    ozrfs_remove_file(dir);
}

int ozrfs_create_file(struct ozr_fs_entry *e, struct dentry *parent)
{
    struct dentry *d = securityfs_create_file(e->name, S_IFREG | e->mode, parent, e, e->file);
    if (IS_ERR(d))
        return static_cast<int>(PTR_ERR(d));
    e->dentry = d;
    return 0;
}

// The directory, then its entries in order; a failure takes the
// directory and whatever was made in it away again.
int ozrfs_create_dir(struct ozr_fs_entry *dir, struct dentry *parent)
{
    struct dentry *d = securityfs_create_dir(dir->name, parent);
    if (IS_ERR(d))
        return static_cast<int>(PTR_ERR(d));
    dir->dentry = d;
    for (struct ozr_fs_entry *e = dir->v.files; e && e->name; e++) {
        const int error = e->v_type == OZR_FS_TYPE_DIR ? ozrfs_create_dir(e, d) : ozrfs_create_file(e, d);
        if (error) {
            ozrfs_remove_dir(dir);
            return error;
        }
    }
    return 0;
}

} // namespace

extern "C" {

void __ozr_fs_profile_rmdir(struct ozr_profile *profile)
{
    if (!profile)
        return;
    struct ozr_profile *child;
    list_for_each_entry(child, &profile->base.profiles, base.list)
        __ozr_fs_profile_rmdir(child);
    remove_profile_entries(profile);
}

// A profile that replaces another under a new name got a directory of
// its own earlier in the same load.  Overwriting those entries would
// strand them, and with them the references their inodes hold; so they
// go first, together with the directories its children got inside them,
// and those children are made again inside the entries taken over.
void __ozr_fs_profile_migrate_dents(struct ozr_profile *old, struct ozr_profile *new_)
{
    const bool had_own = new_->dents[OZRFS_PROF_DIR] != nullptr;
    struct ozr_profile *child;
    if (had_own) {
        struct dentry *own_profs = new_->dents[OZRFS_PROF_PROFS];
        list_for_each_entry(child, &new_->base.profiles, base.list) {
            if (own_profs && child->dents[OZRFS_PROF_DIR] && child->dents[OZRFS_PROF_DIR]->d_parent == own_profs)
                __ozr_fs_profile_rmdir(child);
        }
        remove_profile_entries(new_);
    }
    for (int i = 0; i < OZRFS_PROF_COUNT; i++) {
        new_->dents[i] = old->dents[i];
        old->dents[i] = nullptr;
    }
    if (had_own) {
        // This step cannot fail: a child left without a directory is
        // still a working profile.
        list_for_each_entry(child, &new_->base.profiles, base.list) {
            if (!child->dents[OZRFS_PROF_DIR])
                __ozr_fs_profile_mkdir(child, nullptr);
        }
    }
}

int __ozr_fs_profile_mkdir(struct ozr_profile *profile, struct dentry *parent)
{
    if (!parent) {
        struct ozr_profile *p = profile->parent;
        if (p) {
            // Without the parent's directory "profiles" would land in the
            // securityfs root.
            if (!p->dents[OZRFS_PROF_DIR])
                return -ENOENT;
            if (!p->dents[OZRFS_PROF_PROFS]) {
                struct dentry *d = securityfs_create_dir("profiles", p->dents[OZRFS_PROF_DIR]);
                if (IS_ERR(d))
                    return static_cast<int>(PTR_ERR(d));
                p->dents[OZRFS_PROF_PROFS] = d;
            }
            parent = p->dents[OZRFS_PROF_PROFS];
        } else {
            parent = profile->ns->dents[OZRFS_NS_PROFS];
        }
    }
    int error = profile_dirname(profile);
    if (error)
        return error;
    struct dentry *dir = securityfs_create_dir(profile->dirname, parent);
    if (IS_ERR(dir))
        return static_cast<int>(PTR_ERR(dir));
    profile->dents[OZRFS_PROF_DIR] = dir;

    static constexpr struct {
        const char *name;
        int index;
        const struct file_operations *fops;
    } files[] = {
        {"name", OZRFS_PROF_NAME, &profile_fops<show_name>},
        {"mode", OZRFS_PROF_MODE, &profile_fops<show_mode>},
        {"attach", OZRFS_PROF_ATTACH, &profile_fops<show_attach>},
        {"sha1", OZRFS_PROF_HASH, &profile_fops<show_hash>},
    };
    for (const auto &f : files) {
        if (f.index == OZRFS_PROF_HASH && !profile->hash)
            continue;
        struct dentry *d = create_profile_file(f.name, profile, dir, f.fops);
        if (IS_ERR(d)) {
            error = static_cast<int>(PTR_ERR(d));
            goto fail;
        }
        profile->dents[f.index] = d;
    }

    struct ozr_profile *child;
    list_for_each_entry(child, &profile->base.profiles, base.list) {
        error = __ozr_fs_profile_mkdir(child, nullptr);
        if (error)
            goto fail;
    }
    return 0;

fail:
    __ozr_fs_profile_rmdir(profile);
    return error;
}

void __ozr_fs_namespace_rmdir(struct ozr_namespace *ns)
{
    if (!ns)
        return;
    struct ozr_profile *child;
    list_for_each_entry(child, &ns->base.profiles, base.list)
        __ozr_fs_profile_rmdir(child);
    struct ozr_namespace *sub;
    list_for_each_entry(sub, &ns->sub_ns, base.list) {
        mutex_lock(&sub->lock);
        __ozr_fs_namespace_rmdir(sub);
        mutex_unlock(&sub->lock);
    }
    for (int i = OZRFS_NS_DENTS - 1; i >= 0; i--) {
        securityfs_remove(ns->dents[i]);
        ns->dents[i] = nullptr;
    }
}

int __ozr_fs_namespace_mkdir(struct ozr_namespace *ns, struct dentry *parent, const char *name)
{
    if (!name)
        name = ns->base.name;
    int error = 0;
    struct ozr_profile *child;
    struct ozr_namespace *sub;
    static constexpr struct {
        const char *name;
        int index;
    } dirs[] = {{"profiles", OZRFS_NS_PROFS}, {"namespaces", OZRFS_NS_NS}};

    struct dentry *dir = securityfs_create_dir(name, parent);
    if (IS_ERR(dir))
        return static_cast<int>(PTR_ERR(dir));
    ns->dents[OZRFS_NS_DIR] = dir;
    for (const auto &sd : dirs) {
        struct dentry *d = securityfs_create_dir(sd.name, dir);
        if (IS_ERR(d)) {
            error = static_cast<int>(PTR_ERR(d));
            goto fail;
        }
        ns->dents[sd.index] = d;
    }
    list_for_each_entry(child, &ns->base.profiles, base.list) {
        error = __ozr_fs_profile_mkdir(child, ns->dents[OZRFS_NS_PROFS]);
        if (error)
            goto fail;
    }
    list_for_each_entry(sub, &ns->sub_ns, base.list) {
        mutex_lock(&sub->lock);
        error = __ozr_fs_namespace_mkdir(sub, ns->dents[OZRFS_NS_NS], nullptr);
        mutex_unlock(&sub->lock);
        if (error)
            goto fail;
    }
    return 0;

fail:
    __ozr_fs_namespace_rmdir(ns);
    return error;
}

int ozr_create_ozrfs(void)
{
    if (!ostrand_initialized)
        return 0;
    if (ozr_fs_top.dentry) {
        pr_err("Ostrand: %s: Ostrand securityfs already exists\n", __func__);
        return -EEXIST;
    }
    int error = ozrfs_create_dir(&ozr_fs_top, nullptr);
    if (!error) {
        mutex_lock(&root_ns->lock);
        error = __ozr_fs_namespace_mkdir(root_ns, ozr_fs_top.dentry, "policy");
        mutex_unlock(&root_ns->lock);
    }
    if (error) {
        ozrfs_remove_dir(&ozr_fs_top);
        pr_err("Ostrand: Error creating Ostrand securityfs\n");
        return error;
    }
    ozr_info_message("Ostrand Filesystem Enabled");
    return 0;
}

} // extern "C"

fs_initcall(ozr_create_ozrfs);
