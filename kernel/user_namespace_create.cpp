// User namespaces beyond the initial one: creation by clone and unshare,
// entering with setns, release up the parent chain, and the one-time
// writes of their id maps through /proc/PID/{uid,gid,projid}_map.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/init.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/nsproxy.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/sched.h>

namespace {

struct kmem_cache *user_ns_cachep;

// Serialises map writes: each map is written once.
DEFINE_MUTEX(id_map_mutex);

int __init user_namespaces_init()
{
    user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 0, SLAB_PANIC_ON_FAILURE,
                                       nullptr);
    return 0;
}

// The root of a namespace holds every capability inside it.
void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
    cred->securebits = 0;
    cred->cap_inheritable = CAP_EMPTY_SET;
    cred->cap_permitted = CAP_FULL_SET;
    cred->cap_effective = CAP_FULL_SET;
    cred->cap_bset = CAP_FULL_SET;
    // Request-key authorisation keys do not exist: nothing to drop.
    cred->user_ns = user_ns;
}

bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
    return security_capable(file->f_cred, ns, cap) == 0;
}

// ---- Reading a map: one line per extent.

struct user_namespace *seq_user_ns(struct seq_file *seq) { return static_cast<struct user_namespace *>(seq->private_data); }

// The namespace whose ids the reader sees: its own, but a namespace's own
// tasks see the parent's numbering.
struct user_namespace *viewing_ns(struct seq_file *seq, struct user_namespace *ns)
{
    struct user_namespace *lower = seq->user_ns;
    if (lower == ns && ns->parent)
        lower = ns->parent;
    return lower;
}

int uid_m_show(struct seq_file *seq, void *v)
{
    struct user_namespace *ns = seq_user_ns(seq);
    auto *extent = static_cast<struct uid_gid_extent *>(v);
    uid_t lower = from_kuid(viewing_ns(seq, ns), KUIDT_INIT(extent->lower_first));
    seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
    return 0;
}

int gid_m_show(struct seq_file *seq, void *v)
{
    struct user_namespace *ns = seq_user_ns(seq);
    auto *extent = static_cast<struct uid_gid_extent *>(v);
    gid_t lower = from_kgid(viewing_ns(seq, ns), KGIDT_INIT(extent->lower_first));
    seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
    return 0;
}

int projid_m_show(struct seq_file *seq, void *v)
{
    struct user_namespace *ns = seq_user_ns(seq);
    auto *extent = static_cast<struct uid_gid_extent *>(v);
    projid_t lower = from_kprojid(viewing_ns(seq, ns), kprojid_t{extent->lower_first});
    seq_printf(seq, "%10u %10u %10u\n", extent->first, lower, extent->count);
    return 0;
}

void *m_start(struct seq_file *, loff_t *ppos, struct uid_gid_map *map)
{
    loff_t pos = *ppos;
    u32 extents = READ_ONCE(map->nr_extents);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (pos < 0 || pos >= (loff_t)extents)
        return nullptr;
    return &map->extent[pos];
}

void *uid_m_start(struct seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_user_ns(seq)->uid_map); }
void *gid_m_start(struct seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, &seq_user_ns(seq)->gid_map); }
void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
    return m_start(seq, ppos, &seq_user_ns(seq)->projid_map);
}

void *m_next(struct seq_file *seq, void *, loff_t *pos)
{
    (*pos)++;
    return seq->op->start(seq, pos);
}

void m_stop(struct seq_file *, void *) {}

// ---- Writing a map.

// Whether the writer may install `new_map` without more privilege: one id
// of its own, or a project map; else it needs cap_setid over the parent.
bool new_idmap_permitted(const struct file *file, struct user_namespace *ns, int cap_setid,
                         struct uid_gid_map *new_map)
{
    if (new_map->nr_extents == 1 && new_map->extent[0].count == 1 && cap_setid >= 0) {
        u32 id = new_map->extent[0].lower_first;
        if (cap_setid == CAP_SETUID) {
            kuid_t uid = make_kuid(ns->parent, id);
            if (uid_eq(uid, file->f_cred->fsuid))
                return true;
        } else if (cap_setid == CAP_SETGID) {
            kgid_t gid = make_kgid(ns->parent, id);
            if (gid_eq(gid, file->f_cred->fsgid))
                return true;
        }
    }
    if (cap_setid < 0)
        return true;
    return ns_capable(ns->parent, cap_setid) && file_ns_capable(file, ns->parent, cap_setid);
}

ssize_t map_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos, int cap_setid,
               struct uid_gid_map *map, struct uid_gid_map *parent_map)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    struct user_namespace *ns = seq_user_ns(seq);
    struct uid_gid_map new_map;
    char *kbuf = nullptr;
    ssize_t ret;

    mutex_lock(&id_map_mutex);
    ret = -EPERM;
    if (map->nr_extents != 0)
        goto out;
    if (cap_setid >= 0 && !file_ns_capable(file, ns, CAP_SYS_ADMIN))
        goto out;

    ret = -ENOMEM;
    kbuf = static_cast<char *>(kmalloc(4096, GFP_KERNEL_CTX));
    if (!kbuf)
        goto out;
    ret = -EINVAL;
    if (*ppos != 0 || count >= 4096)
        goto out;
    ret = -EFAULT;
    if (copy_from_user(kbuf, buf, count))
        goto out;
    kbuf[count] = '\0';

    ret = parse_id_map(kbuf, &new_map);
    if (ret)
        goto out;

    ret = -EPERM;
    if (!new_idmap_permitted(file, ns, cap_setid, &new_map))
        goto out;

    // Each range must lie inside one extent of the parent, which gives
    // its kernel ids.
    for (u32 i = 0; i < new_map.nr_extents; i++) {
        struct uid_gid_extent *e = &new_map.extent[i];
        u32 lower_first = map_id_range_down(parent_map, e->lower_first, e->count);
        if (lower_first == (u32)-1)
            goto out;
        e->lower_first = lower_first;
    }

    memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
    // Readers take no lock: the extents are complete before the count shows them.
    __atomic_store_n(&map->nr_extents, new_map.nr_extents, __ATOMIC_RELEASE);
    *ppos = (loff_t)count;
    ret = (ssize_t)count;
out:
    mutex_unlock(&id_map_mutex);
    kfree(kbuf);
    return ret;
}

// The map files of a namespace take writes only from tasks in it or in
// its parent.
ssize_t proc_map_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos, int which)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    struct user_namespace *ns = seq_user_ns(seq);
    if (!ns->parent)
        return -EPERM;
    if (seq->user_ns != ns && seq->user_ns != ns->parent)
        return -EPERM;
    switch (which) {
    case 0:
        return map_write(file, buf, count, ppos, CAP_SETUID, &ns->uid_map, &ns->parent->uid_map);
    case 1:
        return map_write(file, buf, count, ppos, CAP_SETGID, &ns->gid_map, &ns->parent->gid_map);
    default:
        return map_write(file, buf, count, ppos, -1, &ns->projid_map, &ns->parent->projid_map);
    }
}

} // namespace

core_initcall(user_namespaces_init);

extern "C" {

constinit const struct seq_operations proc_uid_seq_operations = {
    .start = uid_m_start, .stop = m_stop, .next = m_next, .show = uid_m_show};
constinit const struct seq_operations proc_gid_seq_operations = {
    .start = gid_m_start, .stop = m_stop, .next = m_next, .show = gid_m_show};
constinit const struct seq_operations proc_projid_seq_operations = {
    .start = projid_m_start, .stop = m_stop, .next = m_next, .show = projid_m_show};

ssize_t proc_uid_map_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_map_write(file, buf, count, ppos, 0);
}
ssize_t proc_gid_map_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_map_write(file, buf, count, ppos, 1);
}
ssize_t proc_projid_map_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return proc_map_write(file, buf, count, ppos, 2);
}

int create_user_ns(struct cred *new_cred)
{
    struct user_namespace *parent_ns = new_cred->user_ns;
    kuid_t owner = new_cred->euid;
    kgid_t group = new_cred->egid;

    // At most 33 levels below the initial namespace.
    if (parent_ns->level > 32)
        return -EUSERS;
    // A chrooted caller could see above its root from inside.
    if (current_chrooted())
        return -EPERM;
    if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
        return -EPERM;

    auto *ns = static_cast<struct user_namespace *>(kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL_CTX));
    if (!ns)
        return -ENOMEM;
    int ret = proc_alloc_inum(&ns->proc_inum);
    if (ret) {
        kmem_cache_free(user_ns_cachep, ns);
        return ret;
    }
    atomic_set(&ns->count, 1);
    // The credentials' reference on the parent passes to the namespace.
    ns->parent = parent_ns;
    ns->level = parent_ns->level + 1;
    ns->owner = owner;
    ns->group = group;
    set_cred_user_ns(new_cred, ns);
    return 0;
}

int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
    if (!(unshare_flags & CLONE_NEWUSER))
        return 0;
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    int err = create_user_ns(cred);
    if (err) {
        put_cred(cred);
        return err;
    }
    *new_cred = cred;
    return 0;
}

int userns_install(struct nsproxy *, void *ns_ptr)
{
    auto *user_ns = static_cast<struct user_namespace *>(ns_ptr);
    // Entering one's own namespace would only raise capabilities.
    if (user_ns == current_user_ns())
        return -EINVAL;
    // Threads share credentials' effects through their memory and
    // filesystem information: only a task alone in both may move.
    if (current->mm && atomic_read(&current->mm->mm_users) > 1)
        return -EINVAL;
    if (current->fs->users > 1)
        return -EINVAL;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    struct cred *cred = prepare_creds();
    if (!cred)
        return -ENOMEM;
    put_user_ns(cred->user_ns);
    set_cred_user_ns(cred, get_user_ns(user_ns));
    return commit_creds(cred);
}

void free_user_ns(struct user_namespace *ns)
{
    // The initial namespace holds a reference of its own.
    while (ns && ns != &init_user_ns) {
        struct user_namespace *parent = ns->parent;
        proc_free_inum(ns->proc_inum);
        kmem_cache_free(user_ns_cachep, ns);
        if (!atomic_dec_and_test(&parent->count))
            break;
        ns = parent;
    }
    WARN_ON(ns == &init_user_ns);
}

} // extern "C"
