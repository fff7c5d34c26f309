// Ostrand's securityfs tree: directory names and their numbers, the
// per-profile files and their contents, a file opened before a
// replacement showing the newest profile, removal giving back every entry
// and reference, the fixed tree's feature files, the write protocol of
// the policy files, and the "profiles" listing across namespaces.
//
// Profiles and namespaces here are built by hand and hung into the tree
// the way the policy layer does it, so the cases see exactly the records
// they made.  The files are read through the VFS, as user space reads
// them.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/rculist.h>
#include <tovix/securityfs.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include <initializer_list>

#include "../../../security/ostrand/include/ostrandfs.h"
#include "../../../security/ostrand/include/params.h"
#include "../../../security/ostrand/include/policy.h"
#include "../../../security/ostrand/include/policy_unpack.h"
#include "../fs/path_ops.h"
#include "ostrandfs_ktest.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using path_ops::kernel_ds_scope;
using namespace ostrandfs_ktest;

// ---- records built by hand

struct ozr_namespace *make_ns(struct ozr_namespace *parent, const char *hname)
{
    auto *ns = static_cast<struct ozr_namespace *>(kzalloc(sizeof(struct ozr_namespace), GFP_KERNEL_CTX));
    if (!ns)
        return nullptr;
    ns->base.hname = kstrdup(hname, GFP_KERNEL_CTX);
    const char *last = strrchr(hname, '/');
    ns->base.name = ns->base.hname + (last ? last + 1 - hname : 0);
    INIT_LIST_HEAD(&ns->base.list);
    INIT_LIST_HEAD(&ns->base.profiles);
    INIT_LIST_HEAD(&ns->sub_ns);
    mutex_init(&ns->lock);
    ns->parent = parent;
    if (parent)
        list_add_tail_rcu(&ns->base.list, &parent->sub_ns);
    return ns;
}

void free_ns(struct ozr_namespace *ns)
{
    if (!ns)
        return;
    list_del_rcu(&ns->base.list);
    kfree(ns->base.hname);
    kfree(ns);
}

// A profile on `parent`'s child list (or the namespace's), installed: its
// replacedby names it.
struct ozr_profile *make_profile(struct ozr_namespace *ns, struct ozr_profile *parent, const char *hname,
                                 long mode)
{
    struct ozr_profile *p = ozr_alloc_profile(hname);
    if (!p)
        return nullptr;
    p->ns = ozr_get_namespace(ns);
    p->mode = mode;
    p->parent = ozr_get_profile(parent);
    p->replacedby->profile = ozr_get_profile(p);
    list_add_tail_rcu(&p->base.list, parent ? &parent->base.profiles : &ns->base.profiles);
    return p;
}

// The namespace reference goes now: the namespaces made here do not
// outlive the case, the profiles' deferred frees may.
void release_ns(struct ozr_profile *p)
{
    struct ozr_namespace *ns = p->ns;
    p->ns = nullptr;
    ozr_put_namespace(ns);
}

// Off its list, its replacedby cleared (breaking the cycle), put.
void drop_profile(struct ozr_profile *p)
{
    if (!p)
        return;
    list_del_rcu(&p->base.list);
    release_ns(p);
    struct ozr_profile *named = p->replacedby ? p->replacedby->profile : nullptr;
    if (p->replacedby)
        p->replacedby->profile = nullptr;
    ozr_put_profile(named);
    p->xmatch = nullptr;
    ozr_put_profile(p);
}

int refs(struct ozr_replacedby *r) { return atomic_read(&r->count.refcount); }

// Waits for the deferred frees of a case's profiles (a free may put a
// parent, whose free is deferred again), so that none lands in a later
// suite's count.
void settle_frees()
{
    for (int depth = 0; depth < 4; depth++)
        path_ops::settle();
}

// ---- reading and writing through the VFS (reading: ostrandfs_ktest.h)

// The digest transform, set up by the late start-up when the module is
// up; a boot without it gets the same start-up run here.
void ensure_hashing(ktest *t)
{
    if (ozr_hash_size())
        return;
    const int was = ostrand_initialized;
    ostrand_initialized = 1;
    KT_EXPECT_EQ(t, ozr_init_profile_hash(), 0);
    ostrand_initialized = was;
}

// ---- the cases

const u8 digest[20] = {0x00, 0x01, 0x0a, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                       0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0xf0};

// Top-level profiles in list order, each followed by its children, take
// the namespace's numbers 0, 1, 2 ...; the name keeps letters, digits and
// "._-", blanks become '_', slashes '.', and the rest goes.
void profile_directories(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    ensure_hashing(t);
    const int pins = securityfs_pin_count();
    struct dentry *top = securityfs_create_dir("ostrand-fs-test", nullptr);
    struct ozr_namespace *ns = make_ns(nullptr, "fsns");
    if (IS_ERR(top) || !ns) {
        ktest_fail(t, __FILE__, __LINE__, "setup");
        return;
    }
    struct ozr_profile *busybox = make_profile(ns, nullptr, "/demo/busybox", OSTRAND_ENFORCE);
    struct ozr_profile *hat = make_profile(ns, busybox, "/demo/busybox//hat", OSTRAND_COMPLAIN);
    struct ozr_profile *odd = make_profile(ns, nullptr, "/.x/a b+c\t$d", OSTRAND_KILL);
    struct ozr_profile *xm = make_profile(ns, nullptr, "/usr/bin/*", OSTRAND_UNCONFINED);
    if (!busybox || !hat || !odd || !xm) {
        ktest_fail(t, __FILE__, __LINE__, "profiles");
        return;
    }
    odd->attach = kstrdup("/opt/odd*", GFP_KERNEL_CTX);
    odd->hash = static_cast<u8 *>(kmalloc(sizeof(digest), GFP_KERNEL_CTX));
    memcpy(odd->hash, digest, sizeof(digest));
    xm->xmatch = reinterpret_cast<struct ozr_dfa *>(busybox); // only its presence is read

    mutex_lock(&ns->lock);
    int error = __ozr_fs_namespace_mkdir(ns, top, "t");
    mutex_unlock(&ns->lock);
    KT_EXPECT_EQ(t, error, 0);
    KT_EXPECT_EQ(t, ns->uniq_id, 4);
    // Each file's inode holds the record.
    KT_EXPECT_EQ(t, refs(busybox->replacedby), 1 + 3);
    KT_EXPECT_EQ(t, refs(odd->replacedby), 1 + 4);

    static const struct {
        const char *path;
        const char *text; // NULL: the entry must not exist
    } rows[] = {
        {"t/profiles/demo.busybox.0/name", "/demo/busybox\n"},
        {"t/profiles/demo.busybox.0/mode", "enforce\n"},
        {"t/profiles/demo.busybox.0/attach", "/demo/busybox\n"},
        {"t/profiles/demo.busybox.0/sha1", nullptr},
        {"t/profiles/demo.busybox.0/profiles/hat.1/name", "hat\n"},
        {"t/profiles/demo.busybox.0/profiles/hat.1/mode", "complain\n"},
        {"t/profiles/demo.busybox.0/profiles/hat.1/attach", "hat\n"},
        {"t/profiles/x.a_bc_d.2/mode", "kill\n"},
        {"t/profiles/x.a_bc_d.2/attach", "/opt/odd*\n"},
        {"t/profiles/x.a_bc_d.2/sha1", "00010a107f80abcdefff123456789abcdef00ff0\n"},
        {"t/profiles/x.a_bc_d.2/profiles", nullptr},
        {"t/profiles/usr.bin..3/attach", "<unknown>\n"},
        {"t/profiles/usr.bin..3/mode", "unconfined\n"},
    };
    for (const auto &row : rows) {
        if (row.text)
            expect_file(t, mnt, top, row.path, row.text, __LINE__);
        else if (exists(top, row.path))
            ktest_fail(t, __FILE__, __LINE__, "%s exists", row.path);
    }
    KT_EXPECT(t, exists(top, "t/namespaces"));
    path_ops::settle(); // the reads' file releases

    // A directory name is computed once: a second mkdir of the same
    // profile clashes with its own entry and leaves nothing of it.
    struct dentry *keep[OZRFS_PROF_COUNT];
    memcpy(keep, odd->dents, sizeof(keep));
    memset(odd->dents, 0, sizeof(odd->dents));
    const int before = securityfs_pin_count();
    mutex_lock(&ns->lock);
    KT_EXPECT_EQ(t, __ozr_fs_profile_mkdir(odd, ns->dents[OZRFS_NS_PROFS]), -EEXIST);
    mutex_unlock(&ns->lock);
    KT_EXPECT_EQ(t, securityfs_pin_count(), before);
    KT_EXPECT_EQ(t, refs(odd->replacedby), 1 + 4);
    for (struct dentry *d : odd->dents)
        KT_EXPECT(t, d == nullptr);
    memcpy(odd->dents, keep, sizeof(keep));

    mutex_lock(&ns->lock);
    __ozr_fs_namespace_rmdir(ns);
    mutex_unlock(&ns->lock);
    KT_EXPECT(t, !exists(top, "t"));
    for (struct ozr_profile *p : {busybox, hat, odd, xm}) {
        KT_EXPECT_EQ(t, refs(p->replacedby), 1);
        for (struct dentry *d : p->dents)
            KT_EXPECT(t, d == nullptr);
    }
    for (struct dentry *d : ns->dents)
        KT_EXPECT(t, d == nullptr);

    drop_profile(hat);
    drop_profile(busybox);
    drop_profile(odd);
    drop_profile(xm);
    free_ns(ns);
    securityfs_remove(top);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);
    kern_unmount(mnt);
    settle_frees();
}

// A replacement moves the entries to the new profile and points the
// shared record at it: a "mode" file opened before shows the new mode at
// its next read, and the old profile keeps no entry.  A hat made later
// gets the parent's "profiles" directory made on demand.
void replacement_followed(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    struct dentry *top = securityfs_create_dir("ostrand-fs-repl", nullptr);
    struct ozr_namespace *ns = make_ns(nullptr, "replns");
    struct ozr_profile *old = ns ? make_profile(ns, nullptr, "/bin/app", OSTRAND_ENFORCE) : nullptr;
    if (IS_ERR(mnt) || IS_ERR(top) || !old) {
        ktest_fail(t, __FILE__, __LINE__, "setup");
        return;
    }
    const int pins = securityfs_pin_count();
    mutex_lock(&ns->lock);
    KT_EXPECT_EQ(t, __ozr_fs_profile_mkdir(old, top), 0);
    mutex_unlock(&ns->lock);
    struct file *mode = open_at(mnt, top, "bin.app.0/mode", O_RDONLY);
    KT_EXPECT(t, !IS_ERR(mode));
    if (IS_ERR(mode))
        return;
    char buf[64];
    KT_EXPECT_EQ(t, read_all(mode, buf, sizeof(buf)), 8);
    KT_EXPECT_STREQ(t, buf, "enforce\n");

    // The new profile shares the old one's record, as a replacement does.
    struct ozr_profile *new_ = ozr_alloc_profile("/bin/app");
    KT_EXPECT(t, new_ != nullptr);
    if (!new_)
        return;
    new_->ns = ozr_get_namespace(ns);
    new_->mode = OSTRAND_COMPLAIN;
    ozr_put_replacedby(new_->replacedby);
    new_->replacedby = old->replacedby;
    kref_get(&new_->replacedby->count);
    mutex_lock(&ns->lock);
    struct ozr_profile *was = old->replacedby->profile;
    rcu_assign_pointer(old->replacedby->profile, ozr_get_profile(new_));
    ozr_put_profile(was);
    list_replace_rcu(&old->base.list, &new_->base.list);
    INIT_LIST_HEAD(&old->base.list);
    __ozr_fs_profile_migrate_dents(old, new_);
    mutex_unlock(&ns->lock);
    for (struct dentry *d : old->dents)
        KT_EXPECT(t, d == nullptr);

    KT_EXPECT_EQ(t, read_all(mode, buf, sizeof(buf)), 9);
    KT_EXPECT_STREQ(t, buf, "complain\n");
    expect_file(t, mnt, top, "bin.app.0/mode", "complain\n", __LINE__);

    struct ozr_profile *hat = make_profile(ns, new_, "/bin/app//h", OSTRAND_ENFORCE);
    mutex_lock(&ns->lock);
    KT_EXPECT_EQ(t, __ozr_fs_profile_mkdir(hat, nullptr), 0);
    mutex_unlock(&ns->lock);
    expect_file(t, mnt, top, "bin.app.0/profiles/h.1/name", "h\n", __LINE__);

    path_ops::settle(); // the reads' file releases
    mutex_lock(&ns->lock);
    __ozr_fs_profile_rmdir(new_);
    mutex_unlock(&ns->lock);
    KT_EXPECT(t, !exists(top, "bin.app.0"));
    // The open file still holds the record, and still reads.
    KT_EXPECT_EQ(t, refs(new_->replacedby), 3);
    KT_EXPECT_EQ(t, read_all(mode, buf, sizeof(buf)), 9);
    fput(mode);
    path_ops::settle();
    KT_EXPECT_EQ(t, refs(new_->replacedby), 2);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);

    drop_profile(hat);
    old->replacedby->profile = nullptr;
    ozr_put_profile(new_); // the record's
    drop_profile(new_);
    release_ns(old);
    ozr_put_profile(old);
    free_ns(ns);
    securityfs_remove(top);
    kern_unmount(mnt);
    settle_frees();
}

// A profile replacing another under a new name already has a directory
// from the same load: it takes the old one's entries over, its own go
// with everything their inodes held, and its own children move into the
// taken-over "profiles" directory beside the old profile's children.
void rename_takes_over(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    struct dentry *top = securityfs_create_dir("ostrand-fs-rename", nullptr);
    struct ozr_namespace *ns = make_ns(nullptr, "renns");
    if (IS_ERR(mnt) || IS_ERR(top) || !ns)
        return ktest_fail(t, __FILE__, __LINE__, "setup");
    const int pins = securityfs_pin_count();
    struct ozr_profile *a = make_profile(ns, nullptr, "/bin/a", OSTRAND_ENFORCE);
    struct ozr_profile *ac = make_profile(ns, a, "/bin/a//c", OSTRAND_ENFORCE);
    struct ozr_profile *b = make_profile(ns, nullptr, "/bin/b", OSTRAND_COMPLAIN);
    struct ozr_profile *bh = make_profile(ns, b, "/bin/b//h", OSTRAND_ENFORCE);
    if (!a || !ac || !b || !bh)
        return ktest_fail(t, __FILE__, __LINE__, "profiles");
    mutex_lock(&ns->lock);
    KT_EXPECT_EQ(t, __ozr_fs_profile_mkdir(a, top), 0);
    KT_EXPECT_EQ(t, __ozr_fs_profile_mkdir(b, top), 0);
    mutex_unlock(&ns->lock);
    KT_EXPECT(t, exists(top, "bin.a.0/profiles/c.1") && exists(top, "bin.b.2/profiles/h.3"));
    const int made = securityfs_pin_count();

    // The replacement: a's child goes over to b, a's record names b.
    mutex_lock(&ns->lock);
    list_del_rcu(&ac->base.list);
    list_add_tail_rcu(&ac->base.list, &b->base.profiles);
    ozr_put_profile(ac->parent);
    ac->parent = ozr_get_profile(b);
    struct ozr_profile *was = a->replacedby->profile;
    rcu_assign_pointer(a->replacedby->profile, ozr_get_profile(b));
    ozr_put_profile(was);
    list_del_rcu(&a->base.list);
    INIT_LIST_HEAD(&a->base.list);
    __ozr_fs_profile_migrate_dents(a, b);
    mutex_unlock(&ns->lock);

    for (struct dentry *d : a->dents)
        KT_EXPECT(t, d == nullptr);
    KT_EXPECT(t, !exists(top, "bin.b.2"));
    // b's own directory, three files and its "profiles" are gone; h's
    // directory and files are made again elsewhere.
    KT_EXPECT_EQ(t, securityfs_pin_count(), made - 5);
    KT_EXPECT_EQ(t, refs(b->replacedby), 1);
    expect_file(t, mnt, top, "bin.a.0/name", "/bin/b\n", __LINE__);
    expect_file(t, mnt, top, "bin.a.0/mode", "complain\n", __LINE__);
    expect_file(t, mnt, top, "bin.a.0/profiles/c.1/name", "c\n", __LINE__);
    expect_file(t, mnt, top, "bin.a.0/profiles/h.3/name", "h\n", __LINE__);

    path_ops::settle();
    mutex_lock(&ns->lock);
    __ozr_fs_profile_rmdir(b);
    mutex_unlock(&ns->lock);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);
    for (struct ozr_profile *p : {a, ac, b, bh})
        KT_EXPECT_EQ(t, refs(p->replacedby), 1);

    a->replacedby->profile = nullptr;
    ozr_put_profile(b); // a's record's
    drop_profile(ac);
    drop_profile(bh);
    drop_profile(b);
    release_ns(a);
    ozr_put_profile(a);
    free_ns(ns);
    securityfs_remove(top);
    kern_unmount(mnt);
    settle_frees();
}

// The namespace the fixed tree lists: the real root once the module is
// up, else one made here for the life of the boot.
struct ozr_namespace *tree_root()
{
    if (root_ns)
        return root_ns;
    struct ozr_namespace *ns = make_ns(nullptr, "root");
    struct ozr_profile *unconfined = ns ? ozr_alloc_profile("unconfined") : nullptr;
    if (!unconfined)
        return nullptr;
    unconfined->ns = ns;
    unconfined->mode = OSTRAND_UNCONFINED;
    unconfined->flags = PFLAG_NS_COUNT | PFLAG_IMMUTABLE | PFLAG_IX_ON_NAME_ERROR;
    ns->unconfined = unconfined;
    root_ns = ns;
    return ns;
}

// The "ostrand" directory, made by start-up when the module is up; a
// module that was not chosen gets it made here by the same start-up.
struct dentry *tree(ktest *t, struct vfsmount *mnt)
{
    struct dentry *d = walk(mnt->mnt_root, "ostrand");
    if (d)
        return d;
    if (ostrand_initialized || !tree_root()) {
        ktest_fail(t, __FILE__, __LINE__, "no ostrand directory");
        return nullptr;
    }
    ostrand_initialized = 1;
    KT_EXPECT_EQ(t, ozr_create_ozrfs(), 0);
    ostrand_initialized = 0;
    return walk(mnt->mnt_root, "ostrand");
}

void fixed_tree(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    if (IS_ERR(mnt))
        return ktest_fail(t, __FILE__, __LINE__, "mount");
    struct dentry *top = tree(t, mnt);
    if (!top) {
        kern_unmount(mnt);
        return;
    }
    static const struct {
        const char *path;
        const char *text;
    } features[] = {
        {"features/policy/set_load", "yes\n"},
        {"features/domain/change_hat", "yes\n"},
        {"features/domain/change_hatv", "yes\n"},
        {"features/domain/change_onexec", "yes\n"},
        {"features/domain/change_profile", "yes\n"},
        {"features/file/mask", "create read write exec append mmap_exec link lock\n"},
        {"features/capability", "0xffffff\n"},
        {"features/rlimit/mask",
         "cpu fsize data stack core rss nproc nofile memlock as locks sigpending msgqueue nice rtprio rttime\n"},
        {"features/caps/mask",
         "chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap tovix_immutable "
         "net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio "
         "sys_chroot sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time "
         "sys_tty_config mknod lease audit_write audit_control setfcap mac_override mac_admin syslog "
         "wake_alarm block_suspend audit_read\n"},
    };
    for (const auto &f : features)
        expect_file(t, mnt, top, f.path, f.text, __LINE__);

    static const struct {
        const char *path;
        umode_t mode;
    } modes[] = {
        {".load", S_IFREG | 0640},
        {".replace", S_IFREG | 0640},
        {".remove", S_IFREG | 0640},
        {"profiles", S_IFREG | 0640},
        {"features/domain/change_hat", S_IFREG | 0444},
        {"features", S_IFDIR | 0755},
        {"policy/profiles", S_IFDIR | 0755},
        {"policy/namespaces", S_IFDIR | 0755},
    };
    for (const auto &m : modes) {
        struct dentry *d = walk(top, m.path);
        if (!d || d->d_inode->i_mode != m.mode)
            ktest_fail(t, __FILE__, __LINE__, "%s: mode %o", m.path, d ? d->d_inode->i_mode : 0);
        dput(d);
    }

    // A second start-up finds the tree there.
    const int was = ostrand_initialized;
    ostrand_initialized = 1;
    KT_EXPECT_EQ(t, ozr_create_ozrfs(), -EEXIST);
    ostrand_initialized = was;
    dput(top);
    kern_unmount(mnt);
}

// One write at position 0 or -ESPIPE, before anything else is looked at;
// a request the copy faults on gives -EFAULT; a writer without
// CAP_MAC_ADMIN is refused with -EACCES.
void write_protocol(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    if (IS_ERR(mnt))
        return ktest_fail(t, __FILE__, __LINE__, "mount");
    struct dentry *top = tree(t, mnt);
    if (!top) {
        kern_unmount(mnt);
        return;
    }
    static const char *const files[] = {".load", ".replace", ".remove"};
    static const char text[] = "nothing";
    for (const char *name : files) {
        struct file *f = open_at(mnt, top, name, O_WRONLY);
        if (IS_ERR(f)) {
            ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", name, PTR_ERR(f));
            continue;
        }
        kernel_ds_scope ds;
        loff_t pos = 1;
        KT_EXPECT_EQ(t, vfs_write(f, text, sizeof(text) - 1, &pos), -ESPIPE);
        pos = 4096;
        KT_EXPECT_EQ(t, vfs_write(f, text, sizeof(text) - 1, &pos), -ESPIPE);

        // A request the copy cannot read (an unmapped user address).
        {
            pos = 0;
            mm_segment_t old_fs = get_fs();
            set_fs(USER_DS);
            KT_EXPECT_EQ(t, vfs_write(f, reinterpret_cast<const char *>(0x10), 8, &pos), -EFAULT);
            set_fs(old_fs);
            KT_EXPECT_EQ(t, pos, 0);
        }

        struct cred *weak = prepare_creds();
        if (!weak) {
            fput(f);
            continue;
        }
        cap_lower(weak->cap_effective, CAP_MAC_ADMIN);
        const struct cred *saved = override_creds(weak);
        pos = 0;
        KT_EXPECT_EQ(t, vfs_write(f, text, sizeof(text) - 1, &pos), -EACCES);
        KT_EXPECT_EQ(t, pos, 0);
        revert_creds(saved);
        put_cred(weak);
        fput(f);
    }
    dput(top);
    kern_unmount(mnt);
}

// Reader's namespace first, without a prefix, then its children depth
// first, each prefixed with its name relative to the reader's; inside a
// namespace each top-level profile with its children after it.  Read in
// small pieces, so the walk restarts at a position many times; every
// namespace lock is given back.
void profiles_listing(ktest *t)
{
    struct vfsmount *mnt = fs_mount();
    if (IS_ERR(mnt))
        return ktest_fail(t, __FILE__, __LINE__, "mount");
    struct dentry *top = tree(t, mnt);
    struct ozr_namespace *root = root_ns;
    if (!top || !root) {
        kern_unmount(mnt);
        return;
    }
    char hname[64];
    snprintf(hname, sizeof(hname), "%s//c1", root->base.hname);
    mutex_lock(&root->lock);
    struct ozr_namespace *c1 = make_ns(root, hname);
    snprintf(hname, sizeof(hname), "%s//c1//g", root->base.hname);
    struct ozr_namespace *g = c1 ? make_ns(c1, hname) : nullptr;
    snprintf(hname, sizeof(hname), "%s//c2", root->base.hname);
    struct ozr_namespace *c2 = make_ns(root, hname);
    struct ozr_namespace *empty = c2 ? make_ns(c2, "unused//e") : nullptr;
    snprintf(hname, sizeof(hname), "%s//c3", root->base.hname);
    struct ozr_namespace *c3 = make_ns(root, hname);
    struct ozr_profile *a = make_profile(root, nullptr, "A", OSTRAND_ENFORCE);
    struct ozr_profile *ah = make_profile(root, a, "A//h", OSTRAND_COMPLAIN);
    struct ozr_profile *ahx = make_profile(root, ah, "A//h//x", OSTRAND_ENFORCE);
    struct ozr_profile *b = make_profile(root, nullptr, "B", OSTRAND_KILL);
    struct ozr_profile *y = g ? make_profile(g, nullptr, "Y", OSTRAND_ENFORCE) : nullptr;
    struct ozr_profile *z = c3 ? make_profile(c3, nullptr, "Z", OSTRAND_COMPLAIN) : nullptr;
    mutex_unlock(&root->lock);
    if (!empty || !c3 || !a || !ah || !ahx || !b || !y || !z) {
        ktest_fail(t, __FILE__, __LINE__, "setup");
        return;
    }

    static const char want[] = "A (enforce)\n"
                               "A//h (complain)\n"
                               "A//h//x (enforce)\n"
                               "B (kill)\n"
                               ":c1//g://Y (enforce)\n"
                               ":c3://Z (complain)\n";
    static char buf[512];
    for (size_t chunk : {size_t{4096}, size_t{1}, size_t{7}}) {
        struct file *f = open_at(mnt, top, "profiles", O_RDONLY);
        if (IS_ERR(f)) {
            ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(f));
            break;
        }
        KT_EXPECT_EQ(t, read_all(f, buf, sizeof(buf), chunk), static_cast<ssize_t>(sizeof(want) - 1));
        KT_EXPECT_STREQ(t, buf, want);
        fput(f);
        for (struct ozr_namespace *ns : {root, c1, g, c2, empty, c3})
            KT_EXPECT(t, !mutex_is_locked(&ns->lock));
    }

    mutex_lock(&root->lock);
    for (struct ozr_profile *p : {ahx, ah, a, b, y, z})
        drop_profile(p);
    for (struct ozr_namespace *ns : {empty, c2, g, c1, c3})
        free_ns(ns);
    mutex_unlock(&root->lock);
    dput(top);
    kern_unmount(mnt);
    settle_frees();
}

// The digest is SHA-1 over the version as four little-endian bytes and the
// record's bytes (vectors from an independent SHA-1), shown by "sha1" as
// 40 lower-case digits and a newline.
void profile_digest(ktest *t)
{
    ensure_hashing(t);
    KT_EXPECT_EQ(t, ozr_hash_size(), 20u);
    static u8 long_record[512];
    for (size_t i = 0; i < sizeof(long_record); i++)
        long_record[i] = static_cast<u8>(i);
    static const struct {
        u32 version;
        const void *bytes;
        size_t len;
        const char *hex;
    } rows[] = {
        {5, "abc", 3, "03e6455e4a5102445637eea2bf96487ecb63f6b2"},
        {0x01000007, long_record, sizeof(long_record), "6bb9d84422ee4fc0161a8fa69362652171a3c488"},
    };
    struct vfsmount *mnt = fs_mount();
    struct dentry *top = securityfs_create_dir("ostrand-fs-digest", nullptr);
    struct ozr_namespace *ns = make_ns(nullptr, "digestns");
    if (IS_ERR(mnt) || IS_ERR(top) || !ns)
        return ktest_fail(t, __FILE__, __LINE__, "setup");
    for (const auto &row : rows) {
        struct ozr_profile *p = make_profile(ns, nullptr, "/d", OSTRAND_ENFORCE);
        if (!p) {
            ktest_fail(t, __FILE__, __LINE__, "profile");
            break;
        }
        KT_EXPECT_EQ(t, ozr_calc_profile_hash(p, row.version, row.bytes, row.len), 0);
        KT_EXPECT(t, p->hash != nullptr);
        mutex_lock(&ns->lock);
        KT_EXPECT_EQ(t, __ozr_fs_profile_mkdir(p, top), 0);
        mutex_unlock(&ns->lock);
        char want[48], path[32];
        snprintf(want, sizeof(want), "%s\n", row.hex);
        snprintf(path, sizeof(path), "%s/sha1", p->dirname ? p->dirname : "?");
        expect_file(t, mnt, top, path, want, __LINE__);
        mutex_lock(&ns->lock);
        __ozr_fs_profile_rmdir(p);
        mutex_unlock(&ns->lock);
        drop_profile(p);
    }
    free_ns(ns);
    securityfs_remove(top);
    kern_unmount(mnt);
    settle_frees();
}

} // namespace

KTEST_SUITE(ostrand_fs, KTEST_CASE(profile_directories), KTEST_CASE(profile_digest), KTEST_CASE(replacement_followed), KTEST_CASE(rename_takes_over),
            KTEST_CASE(fixed_tree), KTEST_CASE(write_protocol), KTEST_CASE(profiles_listing));
