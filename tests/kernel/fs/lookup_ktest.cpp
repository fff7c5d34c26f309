// Path lookup on a private ramfs: components, dots and trailing slashes,
// symlink nesting and chain limits, protected symlinks, the lock-free walk
// over cached entries, ".." at a mount root, and names from user space at
// their length limits and in unmapped memory.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/file.h>
#include <tovix/fs_struct.h>
#include <tovix/mman.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../mm/vm_fixture.h"
#include "../sched/ktask.h"
#include "tree_util.h"

namespace {

struct basic_tree {
    struct dentry *a, *f, *la, *labs, *dang, *lf;
};

bool make_basic(ktest *t, struct ptree *pt, struct basic_tree *b)
{
    *b = {};
    b->a = pt_mkdir(t, pt->root, "a", 0755);
    b->f = b->a ? pt_mkfile(t, b->a, "f", 0644) : nullptr;
    b->la = pt_symlink(t, pt->root, "la", "a");
    b->labs = pt_symlink(t, pt->root, "labs", "/a/f");
    b->dang = pt_symlink(t, pt->root, "dang", "nothere");
    b->lf = pt_symlink(t, pt->root, "lf", "a/f");
    return b->a && b->f && b->la && b->labs && b->dang && b->lf;
}

void drop_basic(struct basic_tree *b)
{
    for (struct dentry *d : {b->f, b->a, b->la, b->labs, b->dang, b->lf})
        dput(d);
}

// Where each name leads (or why it does not), relative to the tree's root.
// Once the instance is unmounted its dentries are all gone again.
void components_dots_and_slashes(ktest *t)
{
    long dentries = get_nr_dentry();
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct basic_tree b;
    if (make_basic(t, &pt, &b)) {
        struct row {
            const char *name;
            unsigned int flags;
            int err;
            struct dentry *res;
        } rows[] = {
            {"a/f", 0, 0, b.f},
            {"/a/f", 0, 0, b.f},
            {"a//f", 0, 0, b.f},
            {"a/./f", 0, 0, b.f},
            {"a/../a/f", 0, 0, b.f},
            {"a/", 0, 0, b.a},
            // A trailing slash (or dot) asks for a directory.
            {"a/f/", 0, -ENOTDIR, nullptr},
            {"a/f/.", 0, -ENOTDIR, nullptr},
            {"a/f/x", 0, -ENOTDIR, nullptr},
            {"a/f", LK_DIRECTORY, -ENOTDIR, nullptr},
            {"a/nope", 0, -ENOENT, nullptr},
            {"a/nope/x", 0, -ENOENT, nullptr},
            // ".." at the lookup's root stays there.
            {"..", 0, 0, pt.root},
            {"../../a", 0, 0, b.a},
            {"/", 0, 0, pt.root},
            {"", 0, 0, pt.root},
            // Symlinks: followed in the middle, at the end only when asked
            // (or when a trailing slash asks for a directory).
            {"la/f", 0, 0, b.f},
            {"la", LK_FOLLOW, 0, b.a},
            {"la", 0, 0, b.la},
            {"la/", 0, 0, b.a},
            {"labs", LK_FOLLOW, 0, b.f},
            {"lf/", 0, -ENOTDIR, nullptr},
            {"dang", LK_FOLLOW, -ENOENT, nullptr},
            {"dang", 0, 0, b.dang},
            {"la/../la/f", 0, 0, b.f},
        };
        for (const row &r : rows) {
            struct path p;
            int err = pt_lookup(&pt, r.name, r.flags, &p);
            if (err != r.err || (!err && (p.dentry != r.res || p.mnt != pt.mnt)))
                ktest_fail(t, __FILE__, __LINE__, "\"%s\" flags %#x: %d, dentry %s", r.name, r.flags, err,
                           err ? "-" : (const char *)p.dentry->d_name.name);
            if (!err)
                path_put(&p);
        }
    }
    drop_basic(&b);
    ptree_end(&pt);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries);
}

// A kernel caller's single component: names that are not one plain
// component are refused before anything is looked up.
void one_component_for_kernel_callers(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct basic_tree b;
    if (make_basic(t, &pt, &b)) {
        struct {
            const char *name;
            int len;
            long err; // 0: found a/f
        } rows[] = {{"f", 1, 0}, {"fx", 1, 0}, {"", 0, -EACCES}, {".", 1, -EACCES}, {"..", 2, -EACCES},
                    {"f/", 2, -EACCES}, {"f\0x", 3, -EACCES}, {"x/f", 3, -EACCES}};
        struct inode *dir = b.a->d_inode;
        mutex_lock(&dir->i_mutex);
        for (auto &r : rows) {
            struct dentry *d = lookup_one_len(r.name, b.a, r.len);
            long got = IS_ERR(d) ? PTR_ERR(d) : 0;
            if (got != r.err || (!got && d != b.f))
                ktest_fail(t, __FILE__, __LINE__, "\"%s\"/%d: %ld", r.name, r.len, got);
            if (!IS_ERR(d))
                dput(d);
        }
        // A name that is not there: a negative entry for the caller to fill.
        struct dentry *d = lookup_one_len("new", b.a, 3);
        KT_EXPECT(t, !IS_ERR(d) && d_is_negative(d));
        if (!IS_ERR(d))
            dput(d);
        mutex_unlock(&dir->i_mutex);
    }
    drop_basic(&b);
    ptree_end(&pt);
}

// N0 -> "a", Nk -> "N(k-1)/.": "Nk/f" nests k+1 links inside each other.
// Eight levels work, nine are refused; forty links in a row work, the
// forty-first is refused.
void symlink_limits(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct basic_tree b;
    struct dentry *links[64] = {};
    int n = 0;
    if (make_basic(t, &pt, &b)) {
        char name[16], body[16];
        links[n++] = pt_symlink(t, pt.root, "N0", "a");
        for (int k = 1; k <= 8; k++) {
            snprintf(name, sizeof(name), "N%d", k);
            snprintf(body, sizeof(body), "N%d/.", k - 1);
            links[n++] = pt_symlink(t, pt.root, name, body);
        }
        links[n++] = pt_symlink(t, pt.root, "S0", "a/f");
        for (int k = 1; k <= 36; k++) {
            snprintf(name, sizeof(name), "S%d", k);
            snprintf(body, sizeof(body), "S%d", k - 1);
            links[n++] = pt_symlink(t, pt.root, name, body);
        }
        struct path p;
        KT_EXPECT_EQ(t, pt_lookup(&pt, "N7/f", 0, &p), 0);
        if (!p.dentry || p.dentry != b.f)
            KT_EXPECT(t, !"N7/f did not reach a/f");
        else
            path_put(&p);
        KT_EXPECT_EQ(t, pt_lookup(&pt, "N8/f", 0, &p), -ELOOP);
        // S36 -> ... -> S0 -> a/f is 37 links; three more in front make 40.
        links[n++] = pt_symlink(t, pt.root, "S37", "S36");
        links[n++] = pt_symlink(t, pt.root, "S38", "S37");
        links[n++] = pt_symlink(t, pt.root, "S39", "S38");
        links[n++] = pt_symlink(t, pt.root, "S40", "S39");
        KT_EXPECT_EQ(t, pt_lookup(&pt, "S39", LK_FOLLOW, &p), 0);
        if (p.dentry == b.f)
            path_put(&p);
        KT_EXPECT_EQ(t, pt_lookup(&pt, "S40", LK_FOLLOW, &p), -ELOOP);
        // Not following the last one: nothing to count.
        KT_EXPECT_EQ(t, pt_lookup(&pt, "S40", 0, &p), 0);
        path_put(&p);
        // The limits are per lookup: the next one starts afresh.
        KT_EXPECT_EQ(t, pt_lookup(&pt, "S39", LK_FOLLOW, &p), 0);
        path_put(&p);
    }
    for (int i = 0; i < n; i++)
        dput(links[i]);
    drop_basic(&b);
    ptree_end(&pt);
}

// In a sticky world-writable directory, a symlink owned by neither the
// follower nor the directory's owner is not followed as the last
// component; in the middle of a path it is.
void protected_symlinks(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct basic_tree b;
    struct dentry *tmp = nullptr, *evil = nullptr, *mine = nullptr;
    if (make_basic(t, &pt, &b)) {
        tmp = pt_mkdir(t, pt.root, "tmp", 01777);
        evil = tmp ? pt_symlink(t, tmp, "evil", "/a") : nullptr;
        mine = tmp ? pt_symlink(t, tmp, "mine", "/a") : nullptr;
    }
    if (evil && mine) {
        tmp->d_inode->i_uid = KUIDT_INIT(2000);
        evil->d_inode->i_uid = KUIDT_INIT(3000);
        mine->d_inode->i_uid = KUIDT_INIT(2000);
        struct cred *c = prepare_creds();
        c->fsuid = KUIDT_INIT(1000);
        const struct cred *old = override_creds(c);
        struct path p;
        KT_EXPECT_EQ(t, pt_lookup(&pt, "tmp/evil", LK_FOLLOW, &p), -EACCES);
        KT_EXPECT_EQ(t, pt_lookup(&pt, "tmp/evil/", 0, &p), -EACCES);
        if (pt_lookup(&pt, "tmp/evil/f", 0, &p) == 0) {
            KT_EXPECT(t, p.dentry == b.f);
            path_put(&p);
        } else {
            KT_EXPECT(t, !"a protected link in the middle of a path was not followed");
        }
        KT_EXPECT_EQ(t, pt_lookup(&pt, "tmp/mine", LK_FOLLOW, &p), 0);
        path_put(&p);
        KT_EXPECT_EQ(t, pt_lookup(&pt, "tmp/evil", 0, &p), 0);
        path_put(&p);
        // The follower's own link, and the rule switched off.
        evil->d_inode->i_uid = KUIDT_INIT(1000);
        KT_EXPECT_EQ(t, pt_lookup(&pt, "tmp/evil", LK_FOLLOW, &p), 0);
        path_put(&p);
        evil->d_inode->i_uid = KUIDT_INIT(3000);
        sysctl_protected_symlinks = 0;
        KT_EXPECT_EQ(t, pt_lookup(&pt, "tmp/evil", LK_FOLLOW, &p), 0);
        path_put(&p);
        sysctl_protected_symlinks = 1;
        // Not sticky: no protection.
        tmp->d_inode->i_mode &= ~S_ISVTX;
        KT_EXPECT_EQ(t, pt_lookup(&pt, "tmp/evil", LK_FOLLOW, &p), 0);
        path_put(&p);
        revert_creds(old);
        put_cred(c);
    }
    dput(evil);
    dput(mine);
    dput(tmp);
    drop_basic(&b);
    ptree_end(&pt);
}

int rcu_checks, ref_checks;
int counting_permission(struct inode *inode, int mask)
{
    if (mask & PERM_NOT_BLOCK)
        rcu_checks++;
    else
        ref_checks++;
    return generic_permission(inode, mask);
}

// Every component cached: each directory's search check is made once, in
// RCU mode, and never again in reference mode (no retry).  A symlink in
// the middle needs reference mode from there on.
void cached_walk_needs_no_retry(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct dentry *d1 = pt_mkdir(t, pt.root, "d1", 0755);
    struct dentry *d2 = d1 ? pt_mkdir(t, d1, "d2", 0755) : nullptr;
    struct dentry *d3 = d2 ? pt_mkdir(t, d2, "d3", 0755) : nullptr;
    struct dentry *f = d3 ? pt_mkfile(t, d3, "f", 0644) : nullptr;
    struct dentry *l = d1 ? pt_symlink(t, pt.root, "l1", "d1") : nullptr;
    if (f && l) {
        static struct inode_operations counting_iops;
        const struct inode_operations *orig = d1->d_inode->i_op;
        counting_iops = *orig;
        counting_iops.permission = counting_permission;
        for (struct dentry *d : {d1, d2, d3}) {
            d->d_inode->i_op = &counting_iops;
            d->d_inode->i_opflags &= (unsigned short)~IOPF_NO_PERMISSION_OP;
        }
        struct path p;
        rcu_checks = ref_checks = 0;
        KT_EXPECT_EQ(t, pt_lookup(&pt, "d1/d2/d3/f", 0, &p), 0);
        KT_EXPECT(t, p.dentry == f);
        path_put(&p);
        KT_EXPECT_EQ(t, rcu_checks, 3);
        KT_EXPECT_EQ(t, ref_checks, 0);

        rcu_checks = ref_checks = 0;
        KT_EXPECT_EQ(t, pt_lookup(&pt, "l1/d2/d3/f", 0, &p), 0);
        path_put(&p);
        KT_EXPECT_EQ(t, rcu_checks, 0);
        KT_EXPECT_EQ(t, ref_checks, 3);
        for (struct dentry *d : {d1, d2, d3})
            d->d_inode->i_op = orig;
    }
    for (struct dentry *d : {l, f, d3, d2, d1})
        dput(d);
    ptree_end(&pt);
}

// ".." at the root of a mounted filesystem goes to the parent of the
// mount point in the parent mount; the mount point itself leads into the
// mounted tree.  Uses the task's namespace: a ramfs mounted on a new
// directory of the root filesystem.
void dotdot_at_a_mount_root(ktest *t)
{
    struct path root;
    get_fs_root(current->fs, &root);
    if (!root.dentry) {
        KT_EXPECT(t, !"no root filesystem");
        return;
    }
    struct path parent;
    struct dentry *d = kern_path_create(AT_FDCWD, "/p_lookup_mnt", &parent, 0);
    int err = IS_ERR(d) ? (int)PTR_ERR(d) : vfs_mkdir(parent.dentry->d_inode, d, 0755);
    if (!IS_ERR(d))
        done_path_create(&parent, d);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir /p_lookup_mnt: %d", err);
        path_put(&root);
        return;
    }
    long merr = do_mount("none", "/p_lookup_mnt", "ramfs", 0, nullptr);
    KT_EXPECT_EQ(t, merr, 0);
    if (!merr) {
        struct path p;
        KT_EXPECT_EQ(t, kern_path("/p_lookup_mnt", 0, &p), 0);
        KT_EXPECT(t, p.mnt != root.mnt && p.dentry == p.mnt->mnt_root);
        path_put(&p);
        KT_EXPECT_EQ(t, kern_path("/p_lookup_mnt/..", 0, &p), 0);
        KT_EXPECT(t, p.mnt == root.mnt && p.dentry == root.dentry);
        path_put(&p);
        KT_EXPECT_EQ(t, kern_path("/p_lookup_mnt/../p_lookup_mnt/.", LK_DIRECTORY, &p), 0);
        KT_EXPECT(t, p.mnt != root.mnt);
        path_put(&p);
        // ".." at the task's root stays there.
        KT_EXPECT_EQ(t, kern_path("/../..", 0, &p), 0);
        KT_EXPECT(t, path_equal(&p, &root));
        path_put(&p);

        struct vm_test_space s;
        if (!vm_space_begin_case(t, &s)) {
            unsigned long u = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
            copy_to_user((void *)u, "/p_lookup_mnt", 14);
            KT_EXPECT_EQ(t, sys_umount((const char *)u, 0), 0);
            vm_space_end(&s);
        }
    }
    struct path p;
    if (!kern_path("/", 0, &p)) {
        struct inode *dir = p.dentry->d_inode;
        mutex_lock(&dir->i_mutex);
        struct dentry *victim = lookup_one_len("p_lookup_mnt", p.dentry, 12);
        if (!IS_ERR(victim)) {
            KT_EXPECT_EQ(t, vfs_rmdir(dir, victim), 0);
            dput(victim);
        }
        mutex_unlock(&dir->i_mutex);
        path_put(&p);
    }
    path_put(&root);
}

// Names from user space: the length limits, the separate-record form, the
// empty name, descriptors as starting points, and unmapped memory.
void user_names(ktest *t)
{
    struct vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long u = vm_map_anon(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    // A 4095-byte name of slashes with its NUL: accepted, and it is "/".
    char *buf = static_cast<char *>(kmalloc(PATH_MAX + 1, GFP_KERNEL_CTX));
    if (!buf) {
        vm_space_end(&s);
        KT_EXPECT(t, !"no memory");
        return;
    }
    memset(buf, '/', PATH_MAX);
    buf[PATH_MAX - 1] = 0;
    KT_EXPECT_EQ(t, copy_to_user((void *)u, buf, PATH_MAX), 0);
    struct path p, root;
    get_fs_root(current->fs, &root);
    int err = user_path_at(AT_FDCWD, (const char *)u, 0, &p);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        KT_EXPECT(t, path_equal(&p, &root));
        path_put(&p);
    }

    // The record's place: inside the buffer up to 4079 bytes, apart from it
    // beyond; 4096 bytes without a NUL are too long.
    struct {
        int len;
        int err;
        bool separate;
    } rows[] = {{1, 0, false}, {4079, 0, false}, {4080, 0, true}, {4095, 0, true}, {4096, -ENAMETOOLONG, false}};
    for (auto &r : rows) {
        memset(buf, 'x', PATH_MAX);
        if (r.len < PATH_MAX)
            buf[r.len] = 0;
        copy_to_user((void *)u, buf, PATH_MAX);
        struct filename *name = getname((const char *)u);
        if (IS_ERR(name)) {
            if (PTR_ERR(name) != r.err)
                ktest_fail(t, __FILE__, __LINE__, "length %d: %ld", r.len, PTR_ERR(name));
            continue;
        }
        if (r.err || name->separate != r.separate || strlen(name->name) != (size_t)r.len ||
            name->uptr != (const char *)u)
            ktest_fail(t, __FILE__, __LINE__, "length %d: separate %d, %u bytes", r.len, name->separate,
                       (unsigned)strlen(name->name));
        putname(name);
    }

    // The empty name: ENOENT, unless asked for, then the start itself.
    copy_to_user((void *)u, "", 1);
    int empty = 0;
    KT_EXPECT_EQ(t, user_path_at_empty(AT_FDCWD, (const char *)u, 0, &p, &empty), -ENOENT);
    KT_EXPECT_EQ(t, empty, 1);
    struct path pwd;
    get_fs_pwd(current->fs, &pwd);
    KT_EXPECT_EQ(t, user_path_at(AT_FDCWD, (const char *)u, LK_EMPTY, &p), 0);
    KT_EXPECT(t, path_equal(&p, &pwd));
    path_put(&p);
    path_put(&pwd);

    // Descriptors: none there, a directory, and a file with a name after it.
    copy_to_user((void *)u, ".", 2);
    KT_EXPECT_EQ(t, user_path_at(4000, (const char *)u, 0, &p), -EBADF);
    struct ptree pt;
    if (!ptree_begin(t, &pt)) {
        struct dentry *a = pt_mkdir(t, pt.root, "a", 0755);
        struct dentry *f = a ? pt_mkfile(t, a, "f", 0644) : nullptr;
        struct file *dirf = f ? file_open_root(pt.root, pt.mnt, "a", O_RDONLY | O_DIRECTORY) : nullptr;
        struct file *filef = f ? file_open_root(pt.root, pt.mnt, "a/f", O_RDONLY) : nullptr;
        if (!IS_ERR_OR_NULL(dirf) && !IS_ERR_OR_NULL(filef)) {
            int dfd = get_unused_fd_flags(0);
            fd_install((unsigned)dfd, dirf);
            int ffd = get_unused_fd_flags(0);
            fd_install((unsigned)ffd, filef);
            copy_to_user((void *)u, "f", 2);
            KT_EXPECT_EQ(t, user_path_at(dfd, (const char *)u, 0, &p), 0);
            KT_EXPECT(t, p.dentry == f);
            path_put(&p);
            KT_EXPECT_EQ(t, user_path_at(ffd, (const char *)u, 0, &p), -ENOTDIR);
            copy_to_user((void *)u, "", 1);
            KT_EXPECT_EQ(t, user_path_at(ffd, (const char *)u, LK_EMPTY, &p), 0);
            KT_EXPECT(t, p.dentry == f);
            path_put(&p);
            sys_close((unsigned)dfd);
            sys_close((unsigned)ffd);
            flush_delayed_fput();
        } else {
            KT_EXPECT(t, !"could not open the tree's entries");
        }
        dput(f);
        dput(a);
        ptree_end(&pt);
    }

    // A symlink's body read back through the page cache: cut to the
    // buffer, no NUL added, EFAULT for a buffer in a hole.
    struct ptree pt2;
    if (!ptree_begin(t, &pt2)) {
        struct dentry *l = pt_symlink(t, pt2.root, "l", "a/f");
        if (l) {
            const struct inode_operations *iop = l->d_inode->i_op;
            KT_EXPECT(t, iop->readlink != nullptr);
            if (iop->readlink) {
                copy_to_user((void *)u, "zzzzzz", 6);
                KT_EXPECT_EQ(t, iop->readlink(l, (char *)u, 64), 3);
                char back[8] = {};
                copy_from_user(back, (const void *)u, 6);
                KT_EXPECT(t, memcmp(back, "a/fzzz", 6) == 0);
                KT_EXPECT_EQ(t, iop->readlink(l, (char *)u, 2), 2);
                KT_EXPECT_EQ(t, iop->readlink(l, (char *)(u + 64 * PAGE_SIZE), 64), -EFAULT);
            }
            dput(l);
        }
        ptree_end(&pt2);
    }

    // Unmapped memory: a name in a hole, and one that runs into a hole.
    unsigned long hole = u + 64 * PAGE_SIZE;
    KT_EXPECT_EQ(t, user_path_at(AT_FDCWD, (const char *)hole, 0, &p), -EFAULT);
    memset(buf, 'y', PAGE_SIZE);
    copy_to_user((void *)(u + PAGE_SIZE), buf, PAGE_SIZE);
    vm_munmap(u + PAGE_SIZE, PAGE_SIZE);
    KT_EXPECT_EQ(t, user_path_at(AT_FDCWD, (const char *)(u + PAGE_SIZE - 8), 0, &p), -EFAULT);
    KT_EXPECT(t, IS_ERR(getname((const char *)hole)));

    path_put(&root);
    kfree(buf);
    vm_space_end(&s);
}

struct race {
    struct ptree *pt;
    struct dentry *d0, *d1, *files[3];
    int rounds;
    volatile bool stop;
    int walker_bad[2], renamer_bad;
    int next_walker;
};

// Looks up the fixed files (always there, always the same dentry) and the
// moving one (in one of two places, or briefly in neither).
int race_walker(void *arg)
{
    auto *r = static_cast<struct race *>(arg);
    int *result = &r->walker_bad[__atomic_fetch_add(&r->next_walker, 1, __ATOMIC_RELAXED)];
    const char *fixed[3] = {"d0/f", "d1/f", "d2/f"};
    int bad = 0;
    while (!r->stop) {
        for (int i = 0; i < 3; i++) {
            struct path p;
            if (pt_lookup(r->pt, fixed[i], 0, &p)) {
                bad++;
                continue;
            }
            if (p.dentry != r->files[i])
                bad++;
            path_put(&p);
        }
        for (const char *m : {"d0/moving", "d1/moving", "d2/absent", "d0/../d1/f"}) {
            struct path p;
            int err = pt_lookup(r->pt, m, 0, &p);
            if (!err)
                path_put(&p);
            else if (err != -ENOENT)
                bad++;
        }
        cond_resched();
    }
    *result = bad;
    return bad;
}

// Moves d0/moving to d1/moving and back, then drops unused entries.
int race_renamer(void *arg)
{
    auto *r = static_cast<struct race *>(arg);
    int bad = 0;
    for (int n = 0; n < r->rounds; n++) {
        struct dentry *from = n % 2 ? r->d1 : r->d0, *to = n % 2 ? r->d0 : r->d1;
        lock_rename(from, to);
        struct dentry *src = lookup_one_len("moving", from, 6);
        struct dentry *dst = lookup_one_len("moving", to, 6);
        if (IS_ERR(src) || IS_ERR(dst) || vfs_rename(from->d_inode, src, to->d_inode, dst, nullptr, 0))
            bad++;
        if (!IS_ERR(src))
            dput(src);
        if (!IS_ERR(dst))
            dput(dst);
        unlock_rename(from, to);
        if (n % 16 == 0)
            shrink_dcache_parent(r->pt->root);
        cond_resched();
    }
    r->renamer_bad = bad;
    r->stop = true;
    return bad;
}

// Lookups racing renames and subtree shrinking: every fixed name is found
// as itself, the moving one never gives anything but itself or ENOENT.
void walks_race_renames(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct race r = {};
    r.pt = &pt;
    r.rounds = 2000;
    r.d0 = pt_mkdir(t, pt.root, "d0", 0755);
    r.d1 = pt_mkdir(t, pt.root, "d1", 0755);
    struct dentry *d2 = pt_mkdir(t, pt.root, "d2", 0755);
    struct dentry *moving = r.d0 ? pt_mkfile(t, r.d0, "moving", 0644) : nullptr;
    if (r.d0 && r.d1 && d2 && moving) {
        r.files[0] = pt_mkfile(t, r.d0, "f", 0644);
        r.files[1] = pt_mkfile(t, r.d1, "f", 0644);
        r.files[2] = pt_mkfile(t, d2, "f", 0644);
        task_struct *w1 = ktask_start(race_walker, &r, "lk-walk1");
        task_struct *w2 = ktask_start(race_walker, &r, "lk-walk2");
        task_struct *rn = ktask_start(race_renamer, &r, "lk-rename");
        ktask_wait_dead(rn);
        ktask_wait_dead(w1);
        ktask_wait_dead(w2);
        KT_EXPECT_EQ(t, r.renamer_bad, 0);
        KT_EXPECT_EQ(t, r.walker_bad[0], 0);
        KT_EXPECT_EQ(t, r.walker_bad[1], 0);
        // Back where it started after an even number of moves.
        struct path p;
        KT_EXPECT_EQ(t, pt_lookup(&pt, "d0/moving", 0, &p), 0);
        if (!IS_ERR_OR_NULL(p.dentry)) {
            KT_EXPECT(t, p.dentry == moving);
            path_put(&p);
        }
        for (struct dentry *d : r.files)
            dput(d);
    }
    for (struct dentry *d : {moving, d2, r.d1, r.d0})
        dput(d);
    ptree_end(&pt);
}

} // namespace

KTEST_SUITE(fs_lookup, KTEST_CASE(components_dots_and_slashes), KTEST_CASE(one_component_for_kernel_callers),
            KTEST_CASE(symlink_limits),
            KTEST_CASE(protected_symlinks), KTEST_CASE(cached_walk_needs_no_retry), KTEST_CASE(dotdot_at_a_mount_root),
            KTEST_CASE(user_names), KTEST_CASE(walks_race_renames));
