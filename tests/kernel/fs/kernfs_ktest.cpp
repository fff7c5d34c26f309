// kernfs and sysfs: the node order and hashes, removal that waits for the
// owner calls in flight, self-removal, rename and move, listings resumed
// past a removed cursor, paths and link text; and on top, sysfs files:
// show and store limits, binary attributes, mappings zapped at removal,
// poll after a notification, groups and duplicate names.
//
// kernfs cases build a private hierarchy with their own kernfs_ops and
// mount it through the test type "kernfs_ktest"; sysfs cases add a kobject
// under /sys and open its files through an internal sysfs mount.
#include <tovix/completion.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fsnotify.h>
#include <tovix/fsnotify_backend.h>
#include <tovix/highmem.h>
#include <tovix/kernfs.h>
#include <tovix/kobject.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/poll.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/poll.h>

#include "../mm/vm_fixture.h"
#include "../sched/ktask.h"
#include "fs_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned int POLL_QUIET = 0x145;   // readable and writable
constexpr unsigned int POLL_CHANGED = 0x14f; // plus error and priority

// ---- A private hierarchy, mounted on its own super block.

struct dentry *kt_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return kernfs_mount(fs_type, flags, static_cast<struct kernfs_root *>(data), 0x6b667374, nullptr);
}

struct file_system_type kt_fs_type = {
    .name = "kernfs_ktest",
    .mount = kt_mount,
    .kill_sb = kernfs_kill_sb,
};

bool kt_registered;

struct kt_tree {
    struct kernfs_root *root;
    struct fs_fixture f;
};

int kt_begin(ktest *t, kt_tree *k)
{
    if (!kt_registered) {
        if (register_filesystem(&kt_fs_type)) {
            ktest_fail(t, __FILE__, __LINE__, "cannot register the test filesystem type");
            return -1;
        }
        kt_registered = true;
    }
    k->root = kernfs_create_root(nullptr, 0, nullptr);
    if (IS_ERR(k->root)) {
        ktest_fail(t, __FILE__, __LINE__, "kernfs_create_root: %ld", PTR_ERR(k->root));
        return -1;
    }
    struct vfsmount *mnt = kern_mount_data(&kt_fs_type, k->root);
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        kernfs_destroy_root(k->root);
        return -1;
    }
    k->f = {mnt, mnt->mnt_root, mnt->mnt_sb};
    return 0;
}

void kt_end(kt_tree *k)
{
    kernfs_destroy_root(k->root);
    kern_unmount(k->f.mnt);
}

// Opens the node at a slash-separated path below the mount's root.
struct file *kt_open_path(struct fs_fixture *f, const char *path, int flags)
{
    char part[64];
    struct dentry *d = dget(f->root);
    while (*path) {
        size_t n = 0;
        while (path[n] && path[n] != '/')
            n++;
        memcpy(part, path, n);
        part[n] = 0;
        struct dentry *next = fsfix_lookup(d, part);
        dput(d);
        if (IS_ERR(next))
            return reinterpret_cast<struct file *>(next);
        if (!next->d_inode) {
            dput(next);
            return static_cast<struct file *>(ERR_PTR(-ENOENT));
        }
        d = next;
        path += n;
        if (*path == '/')
            path++;
    }
    struct file *file = fsfix_open(f, d, flags);
    dput(d);
    return file;
}

unsigned int kt_poll(struct file *file) { return file->f_op->poll(file, nullptr); }

// ---- Hashes and sibling order.

void name_hash_table(ktest *t)
{
    struct row {
        const char *name;
        unsigned long tag;
        unsigned int hash;
    };
    static const row rows[] = {
        {"", 0, 2},                             // 0 is the position of "."
        {"", 0xc3920002, 3},                    // 1 is the position of ".."
        {"", 0x3c6dfffe, 0x7ffffffe},           // 0x7fffffff is the end
        {"a", 0, 0x42f2},
        {"kernfs", 0, 0x46bafd14},
        {"\xe9t\xe9", 0, 0x5ffbdcf3},           // bytes above 0x7f count negative
        {"\xff", 0, 0x2fffff45},
        {"aal", 0x90001000, 0x22c74a},
    };
    for (const row &r : rows) {
        unsigned int h = kernfs_name_hash(r.name, reinterpret_cast<const void *>(r.tag));
        if (h != r.hash)
            ktest_fail(t, __FILE__, __LINE__, "hash of \"%s\" tag %lx: %#x, want %#x", r.name, r.tag, h, r.hash);
    }
}

void sibling_order_and_duplicates(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    struct kernfs_node *dir = kernfs_create_dir(k.root->kn, "tagged", 0755, nullptr);
    KT_EXPECT(t, !IS_ERR(dir));
    if (IS_ERR(dir)) {
        kt_end(&k);
        return;
    }
    kernfs_enable_ns(dir);

    // Tags whose products differ only in the bit the hash drops, and two
    // names whose hashes collide: all three keys share one hash.
    const void *low = reinterpret_cast<const void *>(0x90001000UL);
    const void *high = reinterpret_cast<const void *>(0xf1c91001UL);
    struct {
        const char *name;
        const void *ns;
    } adds[] = {{"aal", high}, {"aba", low}, {"aal", low}};
    for (auto &a : adds) {
        struct kernfs_node *kn = kernfs_create_dir_ns(dir, a.name, 0755, nullptr, a.ns);
        KT_EXPECT(t, !IS_ERR(kn));
    }
    KT_EXPECT_EQ(t, PTR_ERR(kernfs_create_dir_ns(dir, "aba", 0755, nullptr, low)), -EEXIST);

    // Sorted by hash, then tag, then name.
    const char *want_name[] = {"aal", "aba", "aal"};
    const void *want_ns[] = {low, low, high};
    mutex_lock(&kernfs_mutex);
    struct rb_node *n = rb_first(&dir->dir.children);
    for (int i = 0; i < 3; i++, n = n ? rb_next(n) : nullptr) {
        KT_EXPECT(t, n != nullptr);
        if (!n)
            break;
        struct kernfs_node *kn = rb_entry(n, struct kernfs_node, rb);
        KT_EXPECT_EQ(t, kn->hash, 0x22c74a);
        KT_EXPECT_STREQ(t, kn->name, want_name[i]);
        KT_EXPECT(t, kn->ns == want_ns[i]);
    }
    KT_EXPECT(t, n == nullptr);
    mutex_unlock(&kernfs_mutex);

    // Each key finds its own node; no tag in a tagged directory finds none.
    struct kernfs_node *a_low = kernfs_find_and_get_ns(dir, "aal", low);
    struct kernfs_node *a_high = kernfs_find_and_get_ns(dir, "aal", high);
    KT_EXPECT(t, a_low && a_high && a_low != a_high);
    kernfs_put(a_low);
    kernfs_put(a_high);
    ktest_capture_begin();
    struct kernfs_node *none = kernfs_find_and_get_ns(dir, "aal", nullptr);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, none == nullptr);
    KT_EXPECT(t, strstr(log, "kernfs: ns required in 'tagged' for 'aal'") != nullptr);
    kt_end(&k);
}

// ---- Removal waits for an owner call in flight.

struct blocking_show {
    struct completion entered;
    struct completion release;
    atomic_t calls;
};
blocking_show *bshow;

int blocking_seq_show(struct seq_file *sf, void *)
{
    if (atomic_add_return(1, &bshow->calls) == 1) {
        complete(&bshow->entered);
        wait_for_completion(&bshow->release);
    }
    seq_puts(sf, "held\n");
    return 0;
}

const struct kernfs_ops blocking_ops = {.seq_show = blocking_seq_show};

struct reader_arg {
    struct file *file;
    ssize_t got;
    char buf[32];
};

int reader_fn(void *p)
{
    auto *r = static_cast<reader_arg *>(p);
    loff_t pos = 0;
    r->got = fsfix_read(r->file, r->buf, sizeof(r->buf) - 1, &pos);
    return 0;
}

struct remover_arg {
    struct kernfs_node *kn;
    atomic_t done;
};

int remover_fn(void *p)
{
    auto *r = static_cast<remover_arg *>(p);
    kernfs_remove(r->kn);
    atomic_set(&r->done, 1);
    return 0;
}

void removal_waits_for_reader(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    blocking_show bs;
    init_completion(&bs.entered);
    init_completion(&bs.release);
    atomic_set(&bs.calls, 0);
    bshow = &bs;

    struct kernfs_node *dir = kernfs_create_dir(k.root->kn, "dir", 0755, nullptr);
    struct kernfs_node *file = kernfs_create_file_ns(dir, "file", 0444, 4096, &blocking_ops, nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(dir) && !IS_ERR(file));
    struct file *fp = kt_open_path(&k.f, "dir/file", O_RDONLY);
    KT_EXPECT(t, !IS_ERR(fp));
    if (IS_ERR(fp)) {
        kt_end(&k);
        return;
    }

    reader_arg ra = {fp, 0, {}};
    task_struct *reader = ktask_start(reader_fn, &ra, "kt_reader");
    wait_for_completion(&bs.entered);

    remover_arg rm;
    rm.kn = dir;
    atomic_set(&rm.done, 0);
    task_struct *remover = ktask_start(remover_fn, &rm, "kt_remover");
    // The remover has had every chance to finish; it must still wait.
    for (int i = 0; i < 10; i++)
        msleep(10);
    KT_EXPECT_EQ(t, atomic_read(&rm.done), 0);
    // Already deactivated: nothing new can open the file.
    KT_EXPECT(t, kernfs_get_active(file) == nullptr);

    complete(&bs.release);
    ktask_wait_dead(reader);
    ktask_wait_dead(remover);
    KT_EXPECT_EQ(t, atomic_read(&rm.done), 1);
    KT_EXPECT_EQ(t, ra.got, 5);
    KT_EXPECT(t, memcmp(ra.buf, "held\n", 5) == 0);

    char buf[16];
    loff_t pos = 0;
    KT_EXPECT_EQ(t, fsfix_read(fp, buf, sizeof(buf), &pos), -ENODEV);
    KT_EXPECT_EQ(t, kt_poll(fp), POLL_CHANGED);
    KT_EXPECT_EQ(t, atomic_read(&bs.calls), 1);
    fsfix_close(fp);
    kt_end(&k);
}

// ---- An owner call may remove its own node between break and unbreak.

ssize_t break_and_remove_write(struct kernfs_open_file *of, char *, size_t bytes, loff_t)
{
    kernfs_break_active_protection(of->kn);
    kernfs_remove(of->kn); // waits for every active reference but ours
    kernfs_unbreak_active_protection(of->kn);
    return static_cast<ssize_t>(bytes);
}

const struct kernfs_ops break_ops = {.write = break_and_remove_write};

void break_active_protection(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    struct kernfs_node *kn = kernfs_create_file_ns(k.root->kn, "suicide", 0200, 4096, &break_ops, nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(kn));
    struct file *fp = kt_open_path(&k.f, "suicide", O_WRONLY);
    KT_EXPECT(t, !IS_ERR(fp));
    if (!IS_ERR(fp)) {
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_write(fp, "1", 1, &pos), 1);
        KT_EXPECT(t, kernfs_find_and_get(k.root->kn, "suicide") == nullptr);
        pos = 0;
        KT_EXPECT_EQ(t, fsfix_write(fp, "1", 1, &pos), -ENODEV);
        fsfix_close(fp);
    }
    kt_end(&k);
}

// ---- Rename and move.

void rename_and_move(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    struct kernfs_node *root = k.root->kn;
    struct kernfs_node *a = kernfs_create_dir(root, "a", 0755, nullptr);
    struct kernfs_node *b = kernfs_create_dir(root, "b", 0755, nullptr);
    struct kernfs_node *x = kernfs_create_dir(a, "x", 0755, nullptr);
    struct kernfs_node *gone = kernfs_create_dir(a, "gone", 0755, nullptr);
    struct kernfs_node *tagged = kernfs_create_dir(root, "tagged", 0755, nullptr);
    kernfs_enable_ns(tagged);
    kernfs_get(gone); // still readable once removed
    kernfs_remove(gone);
    const void *tag = reinterpret_cast<const void *>(0x1234UL);
    char buf[64];

    struct row {
        struct kernfs_node *kn, *parent;
        const char *name;
        const void *ns;
        int ret;
        const char *path; // of kn afterwards
    } rows[] = {
        {x, a, "x", nullptr, 0, "/a/x"},          // same place: nothing to do
        {root, a, "r", nullptr, -EINVAL, "/"},    // a root cannot move
        {x, a, "x2", nullptr, 0, "/a/x2"},        // rename in place
        {x, root, "a", nullptr, -EEXIST, "/a/x2"}, // the name is taken there
        {x, b, "x2", nullptr, 0, "/b/x2"},        // move, same name
        {x, tagged, "y", tag, 0, "/tagged/y"},    // into a tagged directory
        {gone, b, "g", nullptr, -ENOENT, "/a/gone"},
    };
    for (const row &r : rows) {
        int ret = kernfs_rename_ns(r.kn, r.parent, r.name, r.ns);
        if (ret != r.ret)
            ktest_fail(t, __FILE__, __LINE__, "rename to %s: %d, want %d", r.name, ret, r.ret);
        char *p = kernfs_path(r.kn, buf, sizeof(buf));
        if (!p || strcmp(p, r.path))
            ktest_fail(t, __FILE__, __LINE__, "after rename to %s: path %s, want %s", r.name, p ? p : "(null)",
                       r.path);
    }
    struct kernfs_node *found = kernfs_find_and_get_ns(tagged, "y", tag);
    KT_EXPECT(t, found == x);
    kernfs_put(found);
    KT_EXPECT(t, kernfs_find_and_get(b, "x2") == nullptr);
    KT_EXPECT_EQ(t, x->hash, kernfs_name_hash("y", tag));
    kernfs_put(gone);
    kt_end(&k);
}

// ---- A listing resumed after its cursor child was removed.

struct listing {
    struct dir_context ctx;
    int budget; // entries accepted before refusing one
    int n;
    char names[16][8];
    loff_t offs[16];
};

int listing_actor(void *ctx, const char *name, int len, loff_t off, u64, unsigned)
{
    auto *l = static_cast<listing *>(ctx);
    if (l->budget-- <= 0)
        return 1;
    if (l->n < 16 && len < 8) {
        memcpy(l->names[l->n], name, len);
        l->names[l->n][len] = 0;
        l->offs[l->n] = off;
        l->n++;
    }
    return 0;
}

void listing_resumes_past_removed_cursor(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    struct kernfs_node *dir = kernfs_create_dir(k.root->kn, "d", 0755, nullptr);
    const char *names[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
    struct kernfs_node *kids[8];
    for (int i = 0; i < 8; i++)
        kids[i] = kernfs_create_dir(dir, names[i], 0755, nullptr);

    // Children in listing order.
    struct kernfs_node *order[8];
    int nr = 0;
    mutex_lock(&kernfs_mutex);
    for (struct rb_node *n = rb_first(&dir->dir.children); n && nr < 8; n = rb_next(n))
        order[nr++] = rb_entry(n, struct kernfs_node, rb);
    mutex_unlock(&kernfs_mutex);
    KT_EXPECT_EQ(t, nr, 8);
    (void)kids;

    struct file *fp = kt_open_path(&k.f, "d", O_RDONLY | O_DIRECTORY);
    KT_EXPECT(t, !IS_ERR(fp));
    if (IS_ERR(fp)) {
        kt_end(&k);
        return;
    }
    // ".", "..", order[0], order[1]; order[2] is refused and stays the cursor.
    listing first = {{listing_actor, 0}, 4, 0, {}, {}};
    KT_EXPECT_EQ(t, iterate_dir(fp, &first.ctx), 0);
    KT_EXPECT_EQ(t, first.n, 4);
    // Listing positions: 0 and 1, then each child's hash.
    KT_EXPECT_EQ(t, first.offs[0], 0);
    KT_EXPECT_EQ(t, first.offs[1], 1);
    KT_EXPECT_EQ(t, first.offs[2], order[0]->hash);
    KT_EXPECT_EQ(t, order[0]->hash, kernfs_name_hash(order[0]->name, nullptr));
    KT_EXPECT_EQ(t, fp->f_pos, order[2]->hash);

    kernfs_remove(order[2]);

    listing rest = {{listing_actor, 0}, 100, 0, {}, {}};
    KT_EXPECT_EQ(t, iterate_dir(fp, &rest.ctx), 0);
    // Resumes at the node the search for the old position stops on: the
    // removed one's neighbour on either side, then all later ones in order.
    int start = 0;
    if (rest.n > 0 && !strcmp(rest.names[0], order[1]->name))
        start = 1;
    KT_EXPECT_EQ(t, rest.n, 5 + start);
    for (int i = 3; i < 8 && start + i - 3 < rest.n; i++)
        KT_EXPECT_STREQ(t, rest.names[start + i - 3], order[i]->name);
    for (int i = 0; i < rest.n; i++)
        KT_EXPECT(t, strcmp(rest.names[i], order[2]->name) != 0);
    KT_EXPECT_EQ(t, fp->f_pos, 0x7fffffff);
    fsfix_close(fp);
    kt_end(&k);
}

// ---- Paths, names and link text.

void path_and_name_buffers(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    struct kernfs_node *a = kernfs_create_dir(k.root->kn, "alpha", 0755, nullptr);
    struct kernfs_node *b = kernfs_create_dir(a, "beta", 0755, nullptr);
    char buf[32];

    struct row {
        struct kernfs_node *kn;
        size_t len;
        const char *want; // null: does not fit
    } rows[] = {
        {k.root->kn, 2, "/"},
        {k.root->kn, 1, nullptr},
        {b, sizeof("/alpha/beta"), "/alpha/beta"},
        {b, sizeof("/alpha/beta") - 1, nullptr}, // one byte short
        {a, sizeof("/alpha"), "/alpha"},
    };
    for (const row &r : rows) {
        memset(buf, 'x', sizeof(buf));
        char *p = kernfs_path(r.kn, buf, r.len);
        if (r.want) {
            if (!p || strcmp(p, r.want))
                ktest_fail(t, __FILE__, __LINE__, "path in %zu bytes: %s, want %s", r.len, p ? p : "(null)",
                           r.want);
        } else if (p || buf[0] != 0) {
            ktest_fail(t, __FILE__, __LINE__, "path in %zu bytes should not fit", r.len);
        }
    }
    KT_EXPECT_EQ(t, kernfs_name(b, buf, 3), 4);
    KT_EXPECT_STREQ(t, buf, "be");
    KT_EXPECT_EQ(t, kernfs_name(k.root->kn, buf, sizeof(buf)), 1);
    KT_EXPECT_STREQ(t, buf, "/");
    kt_end(&k);
}

void link_text_across_levels(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    struct kernfs_node *root = k.root->kn;
    struct kernfs_node *a = kernfs_create_dir(root, "a", 0755, nullptr);
    struct kernfs_node *b = kernfs_create_dir(a, "b", 0755, nullptr);
    struct kernfs_node *c = kernfs_create_dir(a, "c", 0755, nullptr);
    struct kernfs_node *d = kernfs_create_dir(c, "d", 0755, nullptr);
    struct kernfs_node *x = kernfs_create_dir(b, "x", 0755, nullptr);
    struct kernfs_node *e = kernfs_create_dir(root, "e", 0755, nullptr);

    struct row {
        struct kernfs_node *in;
        const char *name;
        struct kernfs_node *target;
        const char *path; // of the link
        const char *text;
    } rows[] = {
        {b, "sib", d, "a/b/sib", "../c/d"},       // a sibling directory's child
        {a, "own", c, "a/own", "c"},              // in its own directory
        {x, "up2", c, "a/b/x/up2", "../../c"},    // each level adds "../"
        {x, "top", e, "a/b/x/top", "../../../e"},
        {root, "deep", d, "deep", "a/c/d"},
    };
    for (const row &r : rows) {
        struct kernfs_node *ln = kernfs_create_link(r.in, r.name, r.target);
        KT_EXPECT(t, !IS_ERR(ln));
    }
    for (const row &r : rows) {
        // Resolve the link's dentry, then ask the inode for its text.
        char dir[32];
        strlcpy(dir, r.path, sizeof(dir));
        char *slash = strrchr(dir, '/');
        struct file *dfp = slash ? (*slash = 0, kt_open_path(&k.f, dir, O_RDONLY | O_DIRECTORY))
                                 : kt_open_path(&k.f, "", O_RDONLY | O_DIRECTORY);
        if (IS_ERR(dfp)) {
            ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", dir, PTR_ERR(dfp));
            continue;
        }
        struct dentry *ld = fsfix_lookup(dfp->f_path.dentry, r.name);
        KT_EXPECT(t, !IS_ERR(ld) && ld->d_inode);
        if (!IS_ERR(ld) && ld->d_inode) {
            struct nameidata nd = {};
            ld->d_inode->i_op->follow_link(ld, &nd);
            char *text = nd_get_link(&nd);
            if (IS_ERR(text) || strcmp(text, r.text))
                ktest_fail(t, __FILE__, __LINE__, "link %s reads %s, want %s", r.path,
                           IS_ERR(text) ? "(error)" : text, r.text);
            ld->d_inode->i_op->put_link(ld, &nd, nullptr);
        }
        if (!IS_ERR(ld))
            dput(ld);
        fsfix_close(dfp);
    }
    kt_end(&k);
}

// ---- Sequence files: records larger than the buffer are produced again.

constexpr int SEQ_RECORDS = 3;
constexpr size_t SEQ_RECORD = 3000;
atomic_t seq_shows;

void *seq_rec_start(struct seq_file *, loff_t *pos) { return *pos < SEQ_RECORDS ? pos : nullptr; }
void *seq_rec_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < SEQ_RECORDS ? pos : nullptr;
}
void seq_rec_stop(struct seq_file *, void *) {}
int seq_rec_show(struct seq_file *sf, void *v)
{
    atomic_inc(&seq_shows);
    char c = static_cast<char>('A' + *static_cast<loff_t *>(v));
    for (size_t i = 0; i < SEQ_RECORD; i++)
        seq_putc(sf, c);
    return 0;
}
int seq_big_show(struct seq_file *sf, void *)
{
    atomic_inc(&seq_shows);
    for (size_t i = 0; i < 6000; i++)
        seq_putc(sf, static_cast<char>('a' + i % 26));
    return 0;
}

const struct kernfs_ops seq_rec_ops = {
    .seq_show = seq_rec_show, .seq_start = seq_rec_start, .seq_next = seq_rec_next, .seq_stop = seq_rec_stop};
const struct kernfs_ops seq_big_ops = {.seq_show = seq_big_show};

void seq_file_overflow_retry(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    kernfs_create_file_ns(k.root->kn, "records", 0444, 0, &seq_rec_ops, nullptr, nullptr);
    kernfs_create_file_ns(k.root->kn, "big", 0444, 0, &seq_big_ops, nullptr, nullptr);
    static char buf[10000];

    atomic_set(&seq_shows, 0);
    struct file *fp = kt_open_path(&k.f, "records", O_RDONLY);
    KT_EXPECT(t, !IS_ERR(fp));
    if (!IS_ERR(fp)) {
        ssize_t n = fsfix_read_all(fp, buf, sizeof(buf), sizeof(buf));
        KT_EXPECT_EQ(t, n, SEQ_RECORDS * SEQ_RECORD);
        bool ok = n == SEQ_RECORDS * static_cast<ssize_t>(SEQ_RECORD);
        for (ssize_t i = 0; ok && i < n; i++)
            ok = buf[i] == static_cast<char>('A' + i / SEQ_RECORD);
        KT_EXPECT(t, ok);
        // The second record did not fit behind the first and was made again.
        KT_EXPECT(t, atomic_read(&seq_shows) > SEQ_RECORDS);
        fsfix_close(fp);
    }

    atomic_set(&seq_shows, 0);
    fp = kt_open_path(&k.f, "big", O_RDONLY);
    KT_EXPECT(t, !IS_ERR(fp));
    if (!IS_ERR(fp)) {
        ssize_t n = fsfix_read_all(fp, buf, sizeof(buf), 1000);
        KT_EXPECT_EQ(t, n, 6000);
        bool ok = n == 6000;
        for (ssize_t i = 0; ok && i < n; i++)
            ok = buf[i] == static_cast<char>('a' + i % 26);
        KT_EXPECT(t, ok);
        KT_EXPECT(t, atomic_read(&seq_shows) >= 2);
        fsfix_close(fp);
    }
    kt_end(&k);
}

// ---- Mounting: one super block per hierarchy and tag.

void one_super_block_per_tag(ktest *t)
{
    kt_tree k;
    if (kt_begin(t, &k))
        return;
    bool fresh = true;
    struct dentry *again = kernfs_mount_ns(&kt_fs_type, MOUNT_KERNMOUNT, k.root, 1, &fresh, nullptr);
    KT_EXPECT(t, !IS_ERR(again));
    if (!IS_ERR(again)) {
        KT_EXPECT(t, !fresh);
        KT_EXPECT(t, again->d_sb == k.f.sb);
        struct super_block *sb = again->d_sb;
        dput(again);
        deactivate_locked_super(sb); // sget's active reference, held locked
    }
    const void *tag = reinterpret_cast<const void *>(0x55UL);
    struct dentry *other = kernfs_mount_ns(&kt_fs_type, MOUNT_KERNMOUNT, k.root, 1, &fresh, tag);
    KT_EXPECT(t, !IS_ERR(other));
    if (!IS_ERR(other)) {
        KT_EXPECT(t, fresh);
        KT_EXPECT(t, other->d_sb != k.f.sb);
        KT_EXPECT(t, kernfs_super_ns(other->d_sb) == tag);
        struct super_block *sb = other->d_sb;
        dput(other);
        deactivate_locked_super(sb);
    }
    kt_end(&k);
}

// ---- sysfs: a test object under /sys with its files opened through an
// internal mount.

struct sysfs_obj {
    struct kobject *kobj;
    struct fs_fixture f;
};

int so_begin(ktest *t, sysfs_obj *o, const char *name)
{
    struct file_system_type *type = get_fs_type("sysfs");
    if (!type) {
        ktest_fail(t, __FILE__, __LINE__, "no sysfs type");
        return -1;
    }
    struct vfsmount *mnt = kern_mount(type);
    put_filesystem(type);
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "sysfs mount: %ld", PTR_ERR(mnt));
        return -1;
    }
    o->f = {mnt, mnt->mnt_root, mnt->mnt_sb};
    o->kobj = kobject_create_and_add(name, nullptr);
    if (!o->kobj) {
        ktest_fail(t, __FILE__, __LINE__, "kobject_create_and_add failed");
        kern_unmount(mnt);
        return -1;
    }
    return 0;
}

void so_end(sysfs_obj *o)
{
    kobject_put(o->kobj);
    kern_unmount(o->f.mnt);
}

struct file *so_open(sysfs_obj *o, const char *rel, int flags)
{
    char path[64];
    snprintf(path, sizeof(path), "%s/%s", kobject_name(o->kobj), rel);
    return kt_open_path(&o->f, path, flags);
}

bool so_exists(sysfs_obj *o, const char *rel)
{
    struct kernfs_node *kn = kernfs_find_and_get(o->kobj->sd, rel);
    kernfs_put(kn);
    return kn != nullptr;
}

// show and store with what the cases want.
ssize_t show_ret;
size_t store_count;
int store_calls;
char store_last;
char store_nul;

ssize_t test_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    if (show_ret > 0)
        memset(buf, 's', show_ret);
    return show_ret;
}

ssize_t test_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    store_calls++;
    store_count = count;
    store_last = buf[count - 1];
    store_nul = buf[count];
    return static_cast<ssize_t>(count);
}

struct kobj_attribute attr_rw = {{"value", 0644}, test_show, test_store};

void show_and_store_limits(ktest *t)
{
    sysfs_obj o;
    if (so_begin(t, &o, "kernfs_ktest_limits"))
        return;
    KT_EXPECT_EQ(t, sysfs_create_file(o.kobj, &attr_rw.attr), 0);
    static char buf[8192];

    struct {
        ssize_t show;
        ssize_t read;
        bool bad_count_line;
    } shows[] = {
        {5, 5, false},
        {4095, 4095, false},
        {4096, 4095, true}, // a full page: one byte is dropped, and it is told
        {-EIO, -EIO, false},
        {-ENXIO, -ENXIO, false},
    };
    for (auto &s : shows) {
        show_ret = s.show;
        struct file *fp = so_open(&o, "value", O_RDONLY);
        if (IS_ERR(fp)) {
            ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(fp));
            continue;
        }
        ktest_capture_begin();
        loff_t pos = 0;
        ssize_t n = fsfix_read(fp, buf, sizeof(buf), &pos);
        const char *log = ktest_capture_end();
        if (n != s.read)
            ktest_fail(t, __FILE__, __LINE__, "show %zd: read %zd, want %zd", s.show, n, s.read);
        const char *line = strstr(log, "fill_read_buffer: ");
        bool told = line && strstr(line, "kobj_attr_show") && strstr(line, "returned bad count");
        if (told != s.bad_count_line)
            ktest_fail(t, __FILE__, __LINE__, "show %zd: bad-count line %s", s.show, told ? "printed" : "missing");
        fsfix_close(fp);
    }

    struct {
        size_t write;
        ssize_t ret;
        int calls;
        size_t count;
    } stores[] = {
        {6000, 4096, 1, 4096}, // cut to a page, NUL behind it
        {0, 0, 0, 0},          // nothing to store: store is not called
        {3, 3, 1, 3},
    };
    memset(buf, 'w', sizeof(buf));
    for (auto &s : stores) {
        store_calls = 0;
        store_count = 0;
        store_nul = 'x';
        struct file *fp = so_open(&o, "value", O_WRONLY);
        if (IS_ERR(fp)) {
            ktest_fail(t, __FILE__, __LINE__, "open: %ld", PTR_ERR(fp));
            continue;
        }
        loff_t pos = 0;
        ssize_t n = fsfix_write(fp, buf, s.write, &pos);
        if (n != s.ret || store_calls != s.calls || store_count != s.count)
            ktest_fail(t, __FILE__, __LINE__, "write %zu: %zd, %d calls of %zu bytes", s.write, n, store_calls,
                       store_count);
        if (s.calls && (store_last != 'w' || store_nul != 0))
            ktest_fail(t, __FILE__, __LINE__, "write %zu: store's buffer not terminated", s.write);
        fsfix_close(fp);
    }

    // A second file of the same name: -EEXIST and the duplicate warning
    // with the directory's path.
    ktest_capture_begin();
    int ret = sysfs_create_file(o.kobj, &attr_rw.attr);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, ret, -EEXIST);
    KT_EXPECT(t, strstr(log, "sysfs: cannot create duplicate filename '/kernfs_ktest_limits/value'") != nullptr);
    so_end(&o);
}

// ---- Binary attributes.

struct bin_call {
    int calls;
    loff_t off;
    size_t count;
};
bin_call bin_read_call, bin_write_call;

ssize_t test_bin_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
    bin_read_call = {bin_read_call.calls + 1, off, count};
    memset(buf, 'b', count);
    return static_cast<ssize_t>(count);
}

ssize_t test_bin_write(struct file *, struct kobject *, struct bin_attribute *, char *, loff_t off, size_t count)
{
    bin_write_call = {bin_write_call.calls + 1, off, count};
    return static_cast<ssize_t>(count);
}

struct bin_attribute bin100 = {{"blob", 0644}, 100, nullptr, test_bin_read, test_bin_write, nullptr};

void binary_attribute_size_100(ktest *t)
{
    sysfs_obj o;
    if (so_begin(t, &o, "kernfs_ktest_bin"))
        return;
    KT_EXPECT_EQ(t, sysfs_create_bin_file(o.kobj, &bin100), 0);
    struct file *fp = so_open(&o, "blob", O_RDWR);
    KT_EXPECT(t, !IS_ERR(fp));
    if (IS_ERR(fp)) {
        so_end(&o);
        return;
    }
    KT_EXPECT_EQ(t, file_inode(fp)->i_size, 100);

    struct row {
        bool write;
        loff_t off;
        size_t count;
        ssize_t ret;
        int calls;          // of the attribute's read or write
        size_t call_count;  // what it was asked for
    } rows[] = {
        {false, 0, 200, 100, 1, 100},
        {false, 90, 20, 10, 1, 10},
        {false, 100, 10, 0, 1, 0}, // at the end: asked for nothing
        {false, 101, 10, 0, 0, 0}, // beyond: not asked at all
        {true, 50, 100, 50, 1, 50},
        {true, 100, 10, 0, 0, 0},
        {true, 0, 0, 0, 0, 0},
    };
    char buf[256];
    for (const row &r : rows) {
        bin_read_call = {};
        bin_write_call = {};
        loff_t pos = r.off;
        ssize_t n = r.write ? fsfix_write(fp, buf, r.count, &pos) : fsfix_read(fp, buf, r.count, &pos);
        bin_call &c = r.write ? bin_write_call : bin_read_call;
        if (n != r.ret || c.calls != r.calls || (c.calls && (c.count != r.call_count || c.off != r.off)))
            ktest_fail(t, __FILE__, __LINE__, "%s %zu at %lld: %zd with %d calls (%zu at %lld)",
                       r.write ? "write" : "read", r.count, (long long)r.off, n, c.calls, c.count,
                       (long long)c.off);
    }
    fsfix_close(fp);
    sysfs_remove_bin_file(o.kobj, &bin100);
    KT_EXPECT(t, !so_exists(&o, "blob"));
    so_end(&o);
}

// A mapped binary attribute: one page handed out by its own fault.
struct page *mmap_page;
atomic_t mmap_faults;

int mapped_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    atomic_inc(&mmap_faults);
    if (vmf->pgoff != 0)
        return FAULT_RES_SIGBUS;
    mmap_page->mapping = vma->vm_file->f_mapping;
    mmap_page->index = 0;
    get_page(mmap_page);
    lock_page(mmap_page);
    vmf->page = mmap_page;
    return FAULT_RES_LOCKED;
}

const struct vm_operations_struct mapped_vm_ops = {.fault = mapped_fault};

int test_bin_mmap(struct file *, struct kobject *, struct bin_attribute *, struct vm_area_struct *vma)
{
    vma->vm_ops = &mapped_vm_ops;
    return 0;
}

struct bin_attribute bin_mapped = {{"mapped", 0600}, PAGE_SIZE, nullptr, test_bin_read, nullptr, test_bin_mmap};

void mapping_zapped_at_removal(ktest *t)
{
    sysfs_obj o;
    if (so_begin(t, &o, "kernfs_ktest_mmap"))
        return;
    mmap_page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
    KT_EXPECT(t, mmap_page != nullptr);
    struct vm_test_space s;
    if (!mmap_page || vm_space_begin_case(t, &s)) {
        if (mmap_page)
            __free_page(mmap_page);
        so_end(&o);
        return;
    }
    {
        char *k = static_cast<char *>(kmap(mmap_page));
        memset(k, 0x5a, PAGE_SIZE);
        kunmap(mmap_page);
        SetPageUptodate(mmap_page);
    }
    atomic_set(&mmap_faults, 0);
    KT_EXPECT_EQ(t, sysfs_create_bin_file(o.kobj, &bin_mapped), 0);
    struct file *fp = so_open(&o, "mapped", O_RDONLY);
    KT_EXPECT(t, !IS_ERR(fp));
    if (!IS_ERR(fp)) {
        unsigned long addr = vm_mmap(fp, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
        KT_EXPECT(t, !IS_ERR_VALUE(addr));
        if (!IS_ERR_VALUE(addr)) {
            KT_EXPECT_EQ(t, vm_read_user_byte(addr), 0x5a);
            KT_EXPECT_EQ(t, atomic_read(&mmap_faults), 1);

            sysfs_remove_bin_file(o.kobj, &bin_mapped);
            // Zapped: the next access faults again, and the owner is not
            // asked any more: the fault is a bus error.
            KT_EXPECT_EQ(t, vm_read_user_byte(addr), -1);
            KT_EXPECT_EQ(t, atomic_read(&mmap_faults), 1);
            struct vm_area_struct *vma = find_vma(current->mm, addr);
            KT_EXPECT(t, vma && vma->vm_ops && vma->vm_ops->fault);
            if (vma && vma->vm_ops && vma->vm_ops->fault) {
                struct vm_fault vmf = {};
                vmf.pgoff = 0;
                vmf.virtual_address = reinterpret_cast<void *>(addr);
                KT_EXPECT_EQ(t, vma->vm_ops->fault(vma, &vmf), FAULT_RES_SIGBUS);
            }
            vm_munmap(addr, PAGE_SIZE);
        }
        fsfix_close(fp);
    }
    vm_space_end(&s);
    mmap_page->mapping = nullptr;
    ClearPageUptodate(mmap_page);
    __free_page(mmap_page);
    so_end(&o);
}

// ---- Poll after sysfs_notify.

void poll_after_notify(ktest *t)
{
    sysfs_obj o;
    if (so_begin(t, &o, "kernfs_ktest_poll"))
        return;
    KT_EXPECT_EQ(t, sysfs_create_file(o.kobj, &attr_rw.attr), 0);
    struct file *fp = so_open(&o, "value", O_RDONLY);
    KT_EXPECT(t, !IS_ERR(fp));
    if (!IS_ERR(fp)) {
        show_ret = 2;
        char buf[8];
        loff_t pos = 0;
        // Never read: a change is pending from the start.
        KT_EXPECT_EQ(t, kt_poll(fp), POLL_CHANGED);
        KT_EXPECT_EQ(t, fsfix_read(fp, buf, sizeof(buf), &pos), 2);
        KT_EXPECT_EQ(t, kt_poll(fp), POLL_QUIET);

        sysfs_notify(o.kobj, nullptr, "value");
        flush_scheduled_work();
        KT_EXPECT_EQ(t, kt_poll(fp), POLL_CHANGED);
        pos = 0;
        KT_EXPECT_EQ(t, fsfix_read(fp, buf, sizeof(buf), &pos), 2);
        KT_EXPECT_EQ(t, kt_poll(fp), POLL_QUIET);

        // A name that is not there notifies nothing.
        sysfs_notify(o.kobj, nullptr, "absent");
        flush_scheduled_work();
        KT_EXPECT_EQ(t, kt_poll(fp), POLL_QUIET);
        fsfix_close(fp);
    }
    so_end(&o);
}

// ---- sysfs_notify reaches change-notification watchers: the file's own
// and, with the file's name, its directory's.

struct watch_log {
    atomic_t on_file;
    atomic_t on_dir_named;
    struct inode *file_inode;
    struct inode *dir_inode;
};
watch_log *wlog;

int watch_handle_event(struct fsnotify_group *, struct inode *inode, struct fsnotify_mark *, struct fsnotify_mark *,
                       u32 mask, void *, int, const unsigned char *file_name, u32)
{
    if (!(mask & FS_MODIFY))
        return 0;
    if (inode == wlog->file_inode && !file_name)
        atomic_inc(&wlog->on_file);
    if (inode == wlog->dir_inode && file_name && !strcmp(reinterpret_cast<const char *>(file_name), "value"))
        atomic_inc(&wlog->on_dir_named);
    return 0;
}

const struct fsnotify_ops watch_ops = {.handle_event = watch_handle_event};

void watch_free_mark(struct fsnotify_mark *) {}

void notify_reaches_watchers(ktest *t)
{
    sysfs_obj o;
    if (so_begin(t, &o, "kernfs_ktest_watch"))
        return;
    KT_EXPECT_EQ(t, sysfs_create_file(o.kobj, &attr_rw.attr), 0);
    struct file *fp = so_open(&o, "value", O_RDONLY);
    struct fsnotify_group *group = fsnotify_alloc_group(&watch_ops);
    KT_EXPECT(t, !IS_ERR(fp) && !IS_ERR(group));
    if (!IS_ERR(fp) && !IS_ERR(group)) {
        watch_log log;
        atomic_set(&log.on_file, 0);
        atomic_set(&log.on_dir_named, 0);
        log.file_inode = file_inode(fp);
        log.dir_inode = fp->f_path.dentry->d_parent->d_inode;
        wlog = &log;
        static struct fsnotify_mark file_mark, dir_mark;
        fsnotify_init_mark(&file_mark, watch_free_mark);
        file_mark.mask = FS_MODIFY;
        fsnotify_init_mark(&dir_mark, watch_free_mark);
        dir_mark.mask = FS_MODIFY | FS_EVENT_ON_CHILD;
        KT_EXPECT_EQ(t, fsnotify_add_mark(&file_mark, group, log.file_inode, nullptr, 0), 0);
        KT_EXPECT_EQ(t, fsnotify_add_mark(&dir_mark, group, log.dir_inode, nullptr, 0), 0);

        sysfs_notify(o.kobj, nullptr, "value");
        flush_scheduled_work();
        KT_EXPECT_EQ(t, atomic_read(&log.on_file), 1);
        KT_EXPECT_EQ(t, atomic_read(&log.on_dir_named), 1);

        // Two notifications before the work runs are told once.
        sysfs_notify(o.kobj, nullptr, "value");
        sysfs_notify(o.kobj, nullptr, "value");
        flush_scheduled_work();
        KT_EXPECT(t, atomic_read(&log.on_file) >= 2 && atomic_read(&log.on_file) <= 3);

        fsnotify_destroy_mark(&file_mark, group);
        fsnotify_destroy_mark(&dir_mark, group);
    }
    if (!IS_ERR(group))
        fsnotify_destroy_group(group);
    if (!IS_ERR(fp))
        fsfix_close(fp);
    so_end(&o);
}

// ---- A store that removes its own file; two at once.

struct self_removal {
    atomic_t entered;
    atomic_t results[2]; // per writer: 1 true, 2 false
    atomic_t winner_done;
    atomic_t loser_saw_winner_done;
};
self_removal *sr;
struct kobj_attribute attr_self;

ssize_t self_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
    int me = buf[0] - '0';
    // Both writers are inside their store before either removes.
    atomic_inc(&sr->entered);
    while (atomic_read(&sr->entered) < 2)
        msleep(1);
    bool removed = sysfs_remove_file_self(kobj, &attr->attr);
    atomic_set(&sr->results[me], removed ? 1 : 2);
    if (removed) {
        // Still inside the operation: the loser must keep waiting.
        for (int i = 0; i < 10; i++)
            msleep(5);
        atomic_set(&sr->winner_done, 1);
    } else {
        atomic_set(&sr->loser_saw_winner_done, atomic_read(&sr->winner_done));
    }
    return static_cast<ssize_t>(count);
}

struct writer_arg {
    struct file *file;
    char who;
    ssize_t ret;
};

int writer_fn(void *p)
{
    auto *w = static_cast<writer_arg *>(p);
    loff_t pos = 0;
    w->ret = fsfix_write(w->file, &w->who, 1, &pos);
    return 0;
}

void store_removes_itself(ktest *t)
{
    sysfs_obj o;
    if (so_begin(t, &o, "kernfs_ktest_self"))
        return;
    self_removal state;
    atomic_set(&state.entered, 0);
    atomic_set(&state.results[0], 0);
    atomic_set(&state.results[1], 0);
    atomic_set(&state.winner_done, 0);
    atomic_set(&state.loser_saw_winner_done, 0);
    sr = &state;
    attr_self = {{"delete", 0200}, nullptr, self_store};
    KT_EXPECT_EQ(t, sysfs_create_file(o.kobj, &attr_self.attr), 0);

    struct file *f0 = so_open(&o, "delete", O_WRONLY);
    struct file *f1 = so_open(&o, "delete", O_WRONLY);
    KT_EXPECT(t, !IS_ERR(f0) && !IS_ERR(f1));
    if (!IS_ERR(f0) && !IS_ERR(f1)) {
        writer_arg w0 = {f0, '0', 0}, w1 = {f1, '1', 0};
        task_struct *t0 = ktask_start(writer_fn, &w0, "kt_self0");
        task_struct *t1 = ktask_start(writer_fn, &w1, "kt_self1");
        ktask_wait_dead(t0);
        ktask_wait_dead(t1);
        KT_EXPECT_EQ(t, w0.ret, 1);
        KT_EXPECT_EQ(t, w1.ret, 1);
        int r0 = atomic_read(&state.results[0]), r1 = atomic_read(&state.results[1]);
        KT_EXPECT(t, (r0 == 1 && r1 == 2) || (r0 == 2 && r1 == 1));
        KT_EXPECT_EQ(t, atomic_read(&state.loser_saw_winner_done), 1);
        KT_EXPECT(t, !so_exists(&o, "delete"));
    }
    if (!IS_ERR(f0))
        fsfix_close(f0);
    if (!IS_ERR(f1))
        fsfix_close(f1);
    so_end(&o);
}

// ---- Groups.

bool hide_second;
umode_t test_is_visible(struct kobject *, struct attribute *, int n)
{
    if (n == 0)
        return 0200; // added to the attribute's own bits
    if (n == 1)
        return hide_second ? 0 : 0444;
    return 0444;
}

struct kobj_attribute g_first = {{"first", 0444}, test_show, test_store};
struct kobj_attribute g_second = {{"second", 0444}, test_show, nullptr};
struct kobj_attribute g_third = {{"third", 0400}, test_show, nullptr};
struct attribute *g_attrs[] = {&g_first.attr, &g_second.attr, &g_third.attr, nullptr};
struct attribute_group g_named = {"grp", test_is_visible, g_attrs, nullptr};
struct attribute_group g_unnamed = {nullptr, test_is_visible, g_attrs, nullptr};
struct attribute_group g_never = {"never", nullptr, g_attrs, nullptr};
struct attribute_group g_empty = {"empty", nullptr, nullptr, nullptr};

void groups_visibility_update_and_removal(ktest *t)
{
    sysfs_obj o;
    if (so_begin(t, &o, "kernfs_ktest_groups"))
        return;

    hide_second = true;
    KT_EXPECT_EQ(t, sysfs_create_group(o.kobj, &g_named), 0);
    KT_EXPECT(t, so_exists(&o, "grp"));
    struct kernfs_node *grp = kernfs_find_and_get(o.kobj->sd, "grp");
    struct {
        const char *name;
        bool shown;
        umode_t mode;
    } rows[] = {
        {"first", true, S_IFREG | 0644},
        {"second", false, 0},
        {"third", true, S_IFREG | 0444},
    };
    for (auto &r : rows) {
        struct kernfs_node *kn = grp ? kernfs_find_and_get(grp, r.name) : nullptr;
        if ((kn != nullptr) != r.shown || (kn && kn->mode != r.mode))
            ktest_fail(t, __FILE__, __LINE__, "%s: %s, mode %o", r.name, kn ? "shown" : "hidden",
                       kn ? kn->mode : 0);
        kernfs_put(kn);
    }

    // The update sees the new visibility.
    hide_second = false;
    KT_EXPECT_EQ(t, sysfs_update_group(o.kobj, &g_named), 0);
    struct kernfs_node *second = grp ? kernfs_find_and_get(grp, "second") : nullptr;
    KT_EXPECT(t, second != nullptr);
    kernfs_put(second);
    kernfs_put(grp);

    // Unnamed: straight into the object's directory, and out again.
    hide_second = true;
    KT_EXPECT_EQ(t, sysfs_create_group(o.kobj, &g_unnamed), 0);
    KT_EXPECT(t, so_exists(&o, "first") && !so_exists(&o, "second") && so_exists(&o, "third"));
    sysfs_remove_group(o.kobj, &g_unnamed);
    KT_EXPECT(t, !so_exists(&o, "first") && !so_exists(&o, "third"));

    sysfs_remove_group(o.kobj, &g_named);
    KT_EXPECT(t, !so_exists(&o, "grp"));

    ktest_capture_begin();
    sysfs_remove_group(o.kobj, &g_never);
    int empty = sysfs_create_group(o.kobj, &g_empty);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "not found for kobject 'kernfs_ktest_groups'") != nullptr);
    KT_EXPECT_EQ(t, empty, -EINVAL);
    KT_EXPECT(t, strstr(log, "(bin_)attrs not set by subsystem for group: kernfs_ktest_groups/empty") != nullptr);
    KT_EXPECT(t, !so_exists(&o, "empty"));
    so_end(&o);
}

// ---- Object directories and links through the VFS.

void object_links_and_listing(ktest *t)
{
    sysfs_obj o;
    if (so_begin(t, &o, "kernfs_ktest_links"))
        return;
    struct kobject *child = kobject_create_and_add("child", o.kobj);
    struct kobject *other = kobject_create_and_add("other", o.kobj);
    KT_EXPECT(t, child && other);
    if (child && other) {
        KT_EXPECT_EQ(t, sysfs_create_link(child, other, "to_other"), 0);
        KT_EXPECT_EQ(t, sysfs_create_link(o.kobj, child, "to_child"), 0);
        ktest_capture_begin();
        int dup = sysfs_create_link(o.kobj, child, "to_child");
        int quiet = sysfs_create_link_nowarn(o.kobj, child, "to_child");
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, dup, -EEXIST);
        KT_EXPECT_EQ(t, quiet, -EEXIST);
        // One warning: the quiet variant says nothing.
        const char *first = strstr(log, "cannot create duplicate filename '/kernfs_ktest_links/to_child'");
        KT_EXPECT(t, first != nullptr);
        KT_EXPECT(t, first && !strstr(first + 1, "cannot create duplicate filename"));

        KT_EXPECT_EQ(t, sysfs_rename_link_ns(o.kobj, child, "to_child", "renamed", nullptr), 0);
        KT_EXPECT_EQ(t, sysfs_rename_link_ns(o.kobj, other, "renamed", "again", nullptr), -EINVAL);
        KT_EXPECT(t, so_exists(&o, "renamed") && !so_exists(&o, "to_child"));

        // The object itself renamed: the link follows it.
        KT_EXPECT_EQ(t, kobject_rename(other, "other2"), 0);
        struct file *dfp = so_open(&o, "child", O_RDONLY | O_DIRECTORY);
        KT_EXPECT(t, !IS_ERR(dfp));
        if (!IS_ERR(dfp)) {
            struct dentry *ld = fsfix_lookup(dfp->f_path.dentry, "to_other");
            if (!IS_ERR(ld) && ld->d_inode) {
                struct nameidata nd = {};
                ld->d_inode->i_op->follow_link(ld, &nd);
                char *text = nd_get_link(&nd);
                KT_EXPECT(t, !IS_ERR(text) && !strcmp(text, "../other2"));
                ld->d_inode->i_op->put_link(ld, &nd, nullptr);
            } else {
                ktest_fail(t, __FILE__, __LINE__, "no link to_other");
            }
            if (!IS_ERR(ld))
                dput(ld);
            fsfix_close(dfp);
        }
        sysfs_remove_link(child, "to_other");
        sysfs_delete_link(o.kobj, child, "renamed");
        KT_EXPECT(t, !so_exists(&o, "renamed"));
    }
    kobject_put(child);
    kobject_put(other);
    so_end(&o);
}

} // namespace

KTEST_SUITE(kernfs, KTEST_CASE(name_hash_table), KTEST_CASE(sibling_order_and_duplicates),
            KTEST_CASE(removal_waits_for_reader), KTEST_CASE(break_active_protection), KTEST_CASE(rename_and_move),
            KTEST_CASE(listing_resumes_past_removed_cursor), KTEST_CASE(path_and_name_buffers),
            KTEST_CASE(link_text_across_levels), KTEST_CASE(seq_file_overflow_retry),
            KTEST_CASE(one_super_block_per_tag), KTEST_CASE(show_and_store_limits),
            KTEST_CASE(binary_attribute_size_100), KTEST_CASE(mapping_zapped_at_removal),
            KTEST_CASE(poll_after_notify), KTEST_CASE(notify_reaches_watchers), KTEST_CASE(store_removes_itself),
            KTEST_CASE(groups_visibility_update_and_removal), KTEST_CASE(object_links_and_listing));
