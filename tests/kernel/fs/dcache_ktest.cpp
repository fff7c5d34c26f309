// The dentry cache on a bare superblock: names stored inline or apart,
// renames across that boundary, the LRU's second chance, what dput,
// d_delete and d_invalidate do to used and unused entries, subtree
// shrinking, ancestry, mount marks, type bits, and the fs.dentry-state
// text.  The inodes are bare records; the superblock's dentry operations
// take the place of iput, so nothing here needs a real filesystem.
#include <initializer_list>

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/list_lru.h>
#include <tovix/mman.h>
#include <tovix/namei.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/stat.h>

#include "../../../fs/name_hash.h"
#include "../mm/vm_fixture.h"

namespace {

int iput_calls;
void counting_iput(struct dentry *, struct inode *) { iput_calls++; }

const struct dentry_operations fake_dops = {
    .d_revalidate = nullptr,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = counting_iput,
    .d_dname = nullptr,
    .d_automount = nullptr,
    .d_manage = nullptr,
};

struct dentry *no_lookup(struct inode *, struct dentry *, unsigned int) { return nullptr; }
void *no_follow(struct dentry *, struct nameidata *) { return nullptr; }

struct inode_operations dir_iops;     // lookup set in fix_begin
struct inode_operations plain_iops;   // nothing
struct inode_operations symlink_iops; // follow_link set in fix_begin

constexpr int MAX_INODES = 32;

struct dfix {
    struct super_block sb;
    struct dentry *root;
    struct inode *inodes[MAX_INODES];
    int nr_inodes;
};

struct inode *fake_inode(struct dfix *f, umode_t mode)
{
    if (f->nr_inodes == MAX_INODES)
        return nullptr;
    auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL_CTX));
    if (!inode)
        return nullptr;
    spin_lock_init(&inode->i_lock);
    INIT_HLIST_HEAD(&inode->i_dentry);
    inode->i_mode = mode;
    inode->i_sb = &f->sb;
    inode->i_op = S_ISDIR(mode) ? &dir_iops : S_ISLNK(mode) ? &symlink_iops : &plain_iops;
    inode->i_ino = (unsigned long)(100 + f->nr_inodes);
    f->inodes[f->nr_inodes++] = inode;
    return inode;
}

int fix_begin(ktest *t, struct dfix *f)
{
    memset(f, 0, sizeof(*f));
    if (!d_hash_shift) {
        KT_EXPECT(t, !"the dentry cache was not set up at boot");
        return -ENOENT;
    }
    dir_iops.lookup = no_lookup;
    symlink_iops.follow_link = no_follow;
    if (list_lru_init(&f->sb.s_dentry_lru)) {
        KT_EXPECT(t, !"no list_lru");
        return -ENOMEM;
    }
    INIT_HLIST_BL_HEAD(&f->sb.s_anon);
    f->sb.s_d_op = &fake_dops;
    struct inode *ri = fake_inode(f, S_IFDIR | 0755);
    f->root = ri ? d_make_root(ri) : nullptr;
    if (!f->root) {
        KT_EXPECT(t, !"no root");
        list_lru_destroy(&f->sb.s_dentry_lru);
        return -ENOMEM;
    }
    return 0;
}

// Frees every unused entry below the root, then the root; the inodes go
// once no dentry can reach them.
void fix_end(ktest *t, struct dfix *f)
{
    shrink_dcache_parent(f->root);
    KT_EXPECT_EQ(t, d_count(f->root), 1);
    dput(f->root);
    rcu_barrier();
    KT_EXPECT_EQ(t, list_lru_count(&f->sb.s_dentry_lru), 0);
    list_lru_destroy(&f->sb.s_dentry_lru);
    for (int i = 0; i < f->nr_inodes; i++)
        kfree(f->inodes[i]);
}

struct qstr qstr_of(const char *name)
{
    struct qstr q = QSTR_INIT(name, strlen(name));
    q.hash = full_name_hash(q.name, q.len);
    return q;
}

// A hashed child: negative with mode 0, else bound to a fresh inode.
struct dentry *child(struct dfix *f, struct dentry *parent, const char *name, umode_t mode)
{
    struct dentry *d = d_alloc_name(parent, name);
    if (!d)
        return nullptr;
    if (mode) {
        struct inode *inode = fake_inode(f, mode);
        if (!inode) {
            dput(d);
            return nullptr;
        }
        d_instantiate(d, inode);
    }
    d_rehash(d);
    return d;
}

// Whether (parent, name) is in the hash table, asked without taking a
// reference (so the answer does not disturb the LRU state).
bool cached(struct dentry *parent, const char *name)
{
    struct qstr q = qstr_of(name);
    unsigned int seq;
    rcu_read_lock();
    bool found = __d_lookup_rcu(parent, &q, &seq) != nullptr;
    rcu_read_unlock();
    return found;
}

void fill(char *buf, int len, char c)
{
    for (int i = 0; i < len; i++)
        buf[i] = (char)(c + i % 20);
    buf[len] = 0;
}

// Names below 36 bytes live in the dentry, longer ones in a buffer of
// their own; either way the bytes, the NUL and the hash are right.
void names_inline_and_apart(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    long start = get_nr_dentry();
    for (int len : {1, 4, 5, 35, 36, 37, 200}) {
        char name[256];
        fill(name, len, 'a');
        struct dentry *d = d_alloc_name(f.root, name);
        if (!d) {
            KT_EXPECT(t, !"no dentry");
            break;
        }
        bool inline_name = d->d_name.name == d->d_iname;
        if (inline_name != (len < 36))
            ktest_fail(t, __FILE__, __LINE__, "length %d stored %s", len, inline_name ? "inline" : "apart");
        KT_EXPECT_EQ(t, d->d_name.len, len);
        KT_EXPECT(t, memcmp(d->d_name.name, name, (size_t)len) == 0);
        KT_EXPECT_EQ(t, d->d_name.name[len], 0);
        KT_EXPECT_EQ(t, d->d_name.hash, full_name_hash((const unsigned char *)name, (unsigned)len));
        KT_EXPECT(t, d->d_parent == f.root);
        KT_EXPECT(t, d_unhashed(d));
        dput(d); // never hashed: gone at once
    }
    KT_EXPECT_EQ(t, get_nr_dentry(), start);
    // The hash on the target, where words are 32 bits.
    struct qstr q = qstr_of("abcd");
    KT_EXPECT_EQ(t, q.hash, 0x877E7569u);
    q = qstr_of("abcde");
    KT_EXPECT_EQ(t, q.hash, 0x877E75CEu);
    fix_end(t, &f);
}

// A rename moves a name across the inline/apart boundary in both
// directions; the moved entry is found under its new name only and the
// target drops out of the hash with the source's old name; an exchange
// swaps both.
void move_and_exchange_names(ktest *t)
{
    struct {
        int len_a, len_b;
    } rows[] = {{10, 20}, {10, 40}, {40, 10}, {40, 50}, {35, 36}, {36, 35}, {33, 1}, {1, 33}};
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    struct dentry *dir1 = child(&f, f.root, "dir1", S_IFDIR | 0755);
    struct dentry *dir2 = child(&f, f.root, "dir2", S_IFDIR | 0755);
    if (!dir1 || !dir2) {
        KT_EXPECT(t, !"no directories");
        dput(dir1);
        dput(dir2);
        fix_end(t, &f);
        return;
    }
    for (auto &r : rows) {
        char na[64], nb[64];
        fill(na, r.len_a, 'A');
        fill(nb, r.len_b, 'b');
        struct dentry *a = child(&f, dir1, na, S_IFREG | 0644);
        struct dentry *b = child(&f, dir2, nb, S_IFREG | 0644);
        if (!a || !b) {
            KT_EXPECT(t, !"no entries");
            dput(a);
            dput(b);
            break;
        }
        unsigned int seq_before = a->d_seq.sequence;
        d_move(a, b);
        KT_EXPECT(t, a->d_parent == dir2);
        KT_EXPECT_EQ(t, a->d_name.len, r.len_b);
        KT_EXPECT(t, memcmp(a->d_name.name, nb, (size_t)r.len_b + 1) == 0);
        KT_EXPECT_EQ(t, a->d_name.hash, full_name_hash((const unsigned char *)nb, (unsigned)r.len_b));
        KT_EXPECT(t, (a->d_name.name == a->d_iname) == (r.len_b < 36));
        KT_EXPECT(t, a->d_seq.sequence != seq_before && !(a->d_seq.sequence & 1));
        KT_EXPECT(t, cached(dir2, nb));
        KT_EXPECT(t, !cached(dir1, na));
        // The target is out of the hash and holds the source's old parent
        // and name, bytes and length alike: d_path of a file still open
        // through it reads exactly that many bytes.
        KT_EXPECT(t, d_unhashed(b) && b->d_parent == dir1);
        KT_EXPECT_EQ(t, b->d_name.len, r.len_a);
        KT_EXPECT(t, memcmp(b->d_name.name, na, (size_t)r.len_a + 1) == 0);
        KT_EXPECT_EQ(t, b->d_name.hash, full_name_hash((const unsigned char *)na, (unsigned)r.len_a));

        // Exchange with a fresh entry in dir1: each takes the other's
        // name and parent, both stay hashed.
        char nc[64];
        fill(nc, r.len_a, 'c');
        struct dentry *c = child(&f, dir1, nc, S_IFREG | 0644);
        if (c) {
            d_exchange(a, c);
            KT_EXPECT(t, a->d_parent == dir1 && c->d_parent == dir2);
            KT_EXPECT(t, memcmp(a->d_name.name, nc, (size_t)r.len_a + 1) == 0);
            KT_EXPECT(t, memcmp(c->d_name.name, nb, (size_t)r.len_b + 1) == 0);
            KT_EXPECT(t, cached(dir1, nc) && cached(dir2, nb));
            d_drop(c);
            dput(c);
        }
        d_drop(a);
        dput(a);
        dput(b);
    }
    dput(dir1);
    dput(dir2);
    fix_end(t, &f);
}

// The last dput of a hashed entry parks it on the LRU marked referenced;
// the first scan takes the mark away and rotates it, the second frees it.
void lru_second_chance(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    long dentries = get_nr_dentry(), unused = get_nr_dentry_unused();
    struct dentry *d = child(&f, f.root, "victim", 0);
    if (!d) {
        KT_EXPECT(t, !"no dentry");
        fix_end(t, &f);
        return;
    }
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries + 1);
    dput(d);
    KT_EXPECT_EQ(t, d_count(d), 0);
    KT_EXPECT(t, d->d_flags & DFL_REFERENCED);
    KT_EXPECT(t, d->d_flags & DFL_ON_LRU);
    KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), 1);
    KT_EXPECT_EQ(t, get_nr_dentry_unused(), unused + 1);

    KT_EXPECT_EQ(t, prune_dcache_sb(&f.sb, 1, 0), 0);
    KT_EXPECT(t, cached(f.root, "victim"));
    KT_EXPECT(t, !(d->d_flags & DFL_REFERENCED));
    KT_EXPECT(t, d->d_flags & DFL_ON_LRU);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries + 1);

    KT_EXPECT_EQ(t, prune_dcache_sb(&f.sb, 1, 0), 1);
    KT_EXPECT(t, !cached(f.root, "victim"));
    KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), 0);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries);
    KT_EXPECT_EQ(t, get_nr_dentry_unused(), unused);
    fix_end(t, &f);
}

// A lookup takes an entry off the LRU's books only lazily: the entry stays
// listed until a scan finds it in use and drops it from the list.
void used_entry_left_to_the_scan(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    long unused = get_nr_dentry_unused();
    struct dentry *d = child(&f, f.root, "again", S_IFREG | 0644);
    if (!d) {
        KT_EXPECT(t, !"no dentry");
        fix_end(t, &f);
        return;
    }
    dput(d);
    struct qstr q = qstr_of("again");
    struct dentry *found = d_lookup(f.root, &q);
    KT_EXPECT(t, found == d);
    KT_EXPECT_EQ(t, d_count(d), 1);
    KT_EXPECT(t, d->d_flags & DFL_ON_LRU);
    KT_EXPECT_EQ(t, prune_dcache_sb(&f.sb, 8, 0), 1);
    KT_EXPECT(t, !(d->d_flags & DFL_ON_LRU));
    KT_EXPECT_EQ(t, get_nr_dentry_unused(), unused);
    KT_EXPECT(t, cached(f.root, "again"));
    dput(found);
    KT_EXPECT(t, (d->d_flags & (DFL_ON_LRU | DFL_REFERENCED)) == (DFL_ON_LRU | DFL_REFERENCED));
    fix_end(t, &f);
}

// The last dput of an unhashed entry frees it (and lets go of its inode)
// at once, whether or not it was ever hashed.
void unhashed_entries_die_at_last_put(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    long dentries = get_nr_dentry();
    struct dentry *never = d_alloc_name(f.root, "never");
    struct dentry *dropped = child(&f, f.root, "dropped", S_IFREG | 0644);
    if (!never || !dropped) {
        KT_EXPECT(t, !"no dentries");
        dput(never);
        dput(dropped);
        fix_end(t, &f);
        return;
    }
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries + 2);
    dput(never);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries + 1);
    d_drop(dropped);
    int iputs = iput_calls;
    dput(dropped);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries);
    KT_EXPECT_EQ(t, iput_calls, iputs + 1);
    KT_EXPECT_EQ(t, list_lru_count(&f.sb.s_dentry_lru), 0);
    fix_end(t, &f);
}

// After an unlink, the sole user's entry turns negative and stays cached;
// an entry someone else still holds is unhashed and keeps its inode.
void delete_sole_and_shared(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    struct dentry *sole = child(&f, f.root, "sole", S_IFREG | 0644);
    struct dentry *shared = child(&f, f.root, "shared", S_IFREG | 0644);
    if (!sole || !shared) {
        KT_EXPECT(t, !"no dentries");
        dput(sole);
        dput(shared);
        fix_end(t, &f);
        return;
    }
    int iputs = iput_calls;
    unsigned int seq = sole->d_seq.sequence;
    d_delete(sole);
    KT_EXPECT(t, !sole->d_inode && d_is_negative(sole));
    KT_EXPECT(t, !d_unhashed(sole));
    KT_EXPECT(t, sole->d_seq.sequence != seq);
    KT_EXPECT_EQ(t, iput_calls, iputs + 1);
    KT_EXPECT(t, cached(f.root, "sole"));

    struct dentry *other = dget(shared);
    d_delete(shared);
    KT_EXPECT(t, shared->d_inode != nullptr && d_is_file(shared));
    KT_EXPECT(t, d_unhashed(shared));
    KT_EXPECT_EQ(t, iput_calls, iputs + 1);
    dput(other);
    dput(shared); // unhashed: killed now, the inode released
    KT_EXPECT_EQ(t, iput_calls, iputs + 2);
    dput(sole);
    fix_end(t, &f);
}

// Shrinking a subtree frees the unused entries below it (whether listed
// on the LRU or not) and leaves those in use; invalidation refuses a
// directory that someone else holds.
void shrink_subtree_and_invalidate(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    long dentries = get_nr_dentry();
    struct dentry *dir = child(&f, f.root, "dir", S_IFDIR | 0755);
    struct dentry *sub = dir ? child(&f, dir, "sub", S_IFDIR | 0755) : nullptr;
    struct dentry *kept = sub ? child(&f, sub, "kept", S_IFREG | 0644) : nullptr;
    if (!kept) {
        KT_EXPECT(t, !"no tree");
        dput(sub);
        dput(dir);
        fix_end(t, &f);
        return;
    }
    const char *names[] = {"n1", "n2", "n3"};
    for (const char *n : names) {
        struct dentry *d = child(&f, sub, n, 0);
        dput(d); // unused, on the LRU
    }
    struct dentry *fresh = child(&f, dir, "fresh", S_IFREG | 0644);
    if (fresh) {
        // Unused but never parked on the LRU.
        spin_lock(&fresh->d_lock);
        fresh->d_lockref.count--;
        spin_unlock(&fresh->d_lock);
    }
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries + 7);

    dput(sub); // still held by `kept`
    shrink_dcache_parent(dir);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries + 3); // dir, sub, kept
    for (const char *n : names)
        KT_EXPECT(t, !cached(sub, n));
    KT_EXPECT(t, !cached(dir, "fresh"));
    KT_EXPECT(t, cached(sub, "kept"));

    struct dentry *extra = dget(dir);
    KT_EXPECT_EQ(t, d_invalidate(dir), -EBUSY);
    KT_EXPECT(t, !d_unhashed(dir));
    dput(extra);
    struct dentry *kept2 = dget(kept);
    KT_EXPECT_EQ(t, d_invalidate(kept), 0); // a file may go even in use
    KT_EXPECT(t, d_unhashed(kept));
    dput(kept2);
    dput(kept); // unhashed: freed; `sub`, now unused, is parked on the LRU
    shrink_dcache_parent(dir);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries + 1);
    dput(dir);
    fix_end(t, &f);
    KT_EXPECT_EQ(t, get_nr_dentry(), dentries - 1); // the root went too
}

// Ancestry, with and without intermediate levels.
void subdir_relations(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    struct dentry *a = child(&f, f.root, "a", S_IFDIR | 0755);
    struct dentry *b = a ? child(&f, a, "b", S_IFDIR | 0755) : nullptr;
    struct dentry *c = b ? child(&f, b, "c", S_IFREG | 0644) : nullptr;
    struct dentry *x = child(&f, f.root, "x", S_IFDIR | 0755);
    if (c && x) {
        KT_EXPECT_EQ(t, is_subdir(c, a), 1);
        KT_EXPECT_EQ(t, is_subdir(c, f.root), 1);
        KT_EXPECT_EQ(t, is_subdir(a, a), 1);
        KT_EXPECT_EQ(t, is_subdir(a, c), 0);
        KT_EXPECT_EQ(t, is_subdir(c, x), 0);
        KT_EXPECT(t, d_ancestor(a, c) == b);
        KT_EXPECT(t, d_ancestor(f.root, c) == a);
        KT_EXPECT(t, d_ancestor(x, c) == nullptr);
        KT_EXPECT(t, d_ancestor(c, a) == nullptr);
    } else {
        KT_EXPECT(t, !"no tree");
    }
    dput(c);
    dput(b);
    dput(a);
    dput(x);
    fix_end(t, &f);
}

// Only a dentry still in the tree may become a mount point.
void mount_marks(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    struct dentry *dir = child(&f, f.root, "dir", S_IFDIR | 0755);
    struct dentry *in = dir ? child(&f, dir, "in", S_IFDIR | 0755) : nullptr;
    struct dentry *gone = child(&f, f.root, "gone", S_IFDIR | 0755);
    if (in && gone) {
        KT_EXPECT_EQ(t, d_set_mounted(in), 0);
        KT_EXPECT(t, d_mountpoint(in));
        KT_EXPECT_EQ(t, have_submounts(dir), 1);
        KT_EXPECT_EQ(t, have_submounts(gone), 0);
        d_drop(gone);
        KT_EXPECT_EQ(t, d_set_mounted(gone), -ENOENT);
        KT_EXPECT(t, !d_mountpoint(gone));
        // Below a removed directory: refused too.
        d_drop(dir);
        in->d_flags &= ~DFL_MOUNTED;
        KT_EXPECT_EQ(t, d_set_mounted(in), -ENOENT);
        // A root is always acceptable.
        KT_EXPECT_EQ(t, d_set_mounted(f.root), 0);
        f.root->d_flags &= ~DFL_MOUNTED;
    } else {
        KT_EXPECT(t, !"no tree");
    }
    dput(in);
    dput(gone);
    dput(dir);
    fix_end(t, &f);
}

// The type bits follow the inode's operations and flags.
void type_bits_follow_the_inode(ktest *t)
{
    struct dfix f;
    if (fix_begin(t, &f))
        return;
    struct inode_operations autodir_iops = {};
    struct row {
        const char *name;
        umode_t mode;
        const struct inode_operations *iops;
        bool automount;
        unsigned int type;
    } rows[] = {
        {"dir", S_IFDIR | 0755, &dir_iops, false, DFL_TYPE_DIR},
        {"autodir", S_IFDIR | 0755, &autodir_iops, false, DFL_TYPE_AUTODIR},
        {"link", S_IFLNK | 0777, &symlink_iops, false, DFL_TYPE_SYMLINK},
        {"file", S_IFREG | 0644, &plain_iops, false, DFL_TYPE_FILE},
        {"fifo", S_IFIFO | 0644, &plain_iops, false, DFL_TYPE_FILE},
        {"trap", S_IFDIR | 0755, &dir_iops, true, DFL_TYPE_DIR | DFL_AUTOMOUNT},
    };
    for (auto &r : rows) {
        struct dentry *d = d_alloc_name(f.root, r.name);
        struct inode *inode = fake_inode(&f, r.mode);
        if (!d || !inode) {
            KT_EXPECT(t, !"no memory");
            dput(d);
            break;
        }
        inode->i_op = r.iops;
        if (r.automount)
            inode->i_flags |= IFL_AUTOMOUNT;
        d_instantiate(d, inode);
        unsigned int got = d->d_flags & (DFL_TYPE_MASK | DFL_AUTOMOUNT);
        if (got != r.type)
            ktest_fail(t, __FILE__, __LINE__, "%s: %#x, expected %#x", r.name, got, r.type);
        KT_EXPECT(t, d->d_inode == inode);
        KT_EXPECT(t, inode->i_dentry.first == &d->d_alias);
        // The answers about the operations are remembered on the inode.
        if (r.type == DFL_TYPE_DIR)
            KT_EXPECT(t, inode->i_opflags & IOPF_HAS_LOOKUP);
        if (r.type == DFL_TYPE_FILE)
            KT_EXPECT(t, inode->i_opflags & IOPF_NO_FOLLOW_LINK);
        dput(d);
    }
    fix_end(t, &f);
}

// fs.dentry-state: six unsigned numbers, tab-separated, newline-ended;
// the first two refreshed from the counters at each read.
void dentry_state_text(ktest *t)
{
    struct vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long ubuf = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
    struct ctl_table table = {};
    table.procname = "dentry-state";
    table.data = &dentry_stat;
    table.maxlen = 6 * sizeof(long);
    table.mode = 0444;
    table.proc_handler = proc_nr_dentry;
    size_t len = 200;
    loff_t pos = 0;
    KT_EXPECT_EQ(t, proc_nr_dentry(&table, 0, (void *)ubuf, &len, &pos), 0);
    char text[201] = {};
    KT_EXPECT_EQ(t, copy_from_user(text, (const void *)ubuf, len), 0);
    char expect[200];
    snprintf(expect, sizeof(expect), "%lu\t%lu\t45\t0\t0\t0\n", (unsigned long)dentry_stat.nr_dentry,
             (unsigned long)dentry_stat.nr_unused);
    KT_EXPECT_STREQ(t, text, expect);
    KT_EXPECT_EQ(t, (long)dentry_stat.nr_dentry, get_nr_dentry());
    KT_EXPECT_EQ(t, pos, (loff_t)len);
    // A second read from the end gives nothing.
    size_t len2 = 200;
    KT_EXPECT_EQ(t, proc_nr_dentry(&table, 0, (void *)ubuf, &len2, &pos), 0);
    KT_EXPECT_EQ(t, len2, 0);
    // A buffer in an unmapped hole: -EFAULT, no oops.
    size_t len3 = 200;
    loff_t pos3 = 0;
    KT_EXPECT_EQ(t, proc_nr_dentry(&table, 0, (void *)(ubuf + 64 * PAGE_SIZE), &len3, &pos3), -EFAULT);
    vm_space_end(&s);
}

} // namespace

KTEST_SUITE(fs_dcache, KTEST_CASE(names_inline_and_apart), KTEST_CASE(move_and_exchange_names),
            KTEST_CASE(lru_second_chance), KTEST_CASE(used_entry_left_to_the_scan),
            KTEST_CASE(unhashed_entries_die_at_last_put), KTEST_CASE(delete_sole_and_shared),
            KTEST_CASE(shrink_subtree_and_invalidate), KTEST_CASE(subdir_relations), KTEST_CASE(mount_marks),
            KTEST_CASE(type_bits_follow_the_inode), KTEST_CASE(dentry_state_text));
