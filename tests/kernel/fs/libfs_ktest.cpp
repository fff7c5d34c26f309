// The simple-filesystem library on a test filesystem built from a table
// (simple_fill_super) and on ramfs directories: transaction files answer
// one write, attribute files format their value once per read from the
// start, record files read the same in any chunk size, directory reading
// with a cursor survives a consumer that takes one entry per call, and a
// seek by position resumes after that many entries.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "../capture.h"
#include "fs_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- a transaction file: the response is "ok:" and the request.
ssize_t txn_write(struct file *file, const char *buf, size_t size, loff_t *)
{
    char *data = simple_transaction_get(file, buf, size);
    if (IS_ERR(data))
        return PTR_ERR(data);
    char req[64] = {};
    memcpy(req, data, size < sizeof(req) - 1 ? size : sizeof(req) - 1);
    size_t n = static_cast<size_t>(scnprintf(data, SIMPLE_TRANSACTION_LIMIT, "ok:%s", req));
    simple_transaction_set(file, n);
    return static_cast<ssize_t>(size);
}

const struct file_operations txn_fops = {
    .read = simple_transaction_read,
    .write = txn_write,
    .release = simple_transaction_release,
};

// ---- an attribute file over a counter.
u64 attr_value = 41;
int attr_gets;

int attr_get(void *, u64 *val)
{
    attr_gets++;
    *val = attr_value;
    return 0;
}

int attr_set(void *, u64 val)
{
    attr_value = val;
    return 0;
}

int attr_open(struct inode *inode, struct file *file)
{
    return simple_attr_open(inode, file, attr_get, attr_set, "%llu\n");
}

const struct file_operations attr_fops = {
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = attr_open,
    .release = simple_attr_release,
};

// ---- a record file: one line per number 0..49.
void *lines_start(struct seq_file *, loff_t *pos) { return *pos < 50 ? pos : nullptr; }
void *lines_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < 50 ? pos : nullptr;
}
void lines_stop(struct seq_file *, void *) {}
int lines_show(struct seq_file *m, void *v)
{
    seq_printf(m, "line %lld\n", *static_cast<loff_t *>(v));
    return 0;
}
const struct seq_operations lines_ops = {lines_start, lines_stop, lines_next, lines_show};
int lines_open(struct inode *, struct file *file) { return seq_open(file, &lines_ops); }

const struct file_operations lines_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = lines_open,
    .release = seq_release,
};

// Index 1 is the root's number; 0 is skipped by its empty slot.
const struct tree_descr test_files[] = {
    {nullptr, nullptr, 0},
    {nullptr, nullptr, 0},
    {"txn", &txn_fops, 0600},
    {"attr", &attr_fops, 0644},
    {"lines", &lines_fops, 0444},
    {"", nullptr, 0},
};

struct simple_case {
    fs_fixture f;
    bool begin(ktest *t) { return fsfix_mount_simple(t, &f, test_files) == 0; }
    struct file *open(ktest *t, const char *name, int flags)
    {
        struct dentry *d = fsfix_lookup(f.root, name);
        if (IS_ERR(d) || !d->d_inode) {
            ktest_fail(t, __FILE__, __LINE__, "no %s in the test filesystem", name);
            if (!IS_ERR(d))
                dput(d);
            return nullptr;
        }
        struct file *file = fsfix_open(&f, d, flags);
        dput(d);
        if (IS_ERR(file)) {
            ktest_fail(t, __FILE__, __LINE__, "opening %s: %ld", name, PTR_ERR(file));
            return nullptr;
        }
        return file;
    }
    void end() { fsfix_unmount(&f); }
};

void the_table_becomes_the_root(ktest *t)
{
    simple_case c;
    if (!c.begin(t))
        return;
    const char *names[] = {"txn", "attr", "lines"};
    unsigned long inos[] = {2, 3, 4};
    umode_t modes[] = {S_IFREG | 0600, S_IFREG | 0644, S_IFREG | 0444};
    for (int i = 0; i < 3; i++) {
        struct dentry *d = fsfix_lookup(c.f.root, names[i]);
        KT_EXPECT(t, !IS_ERR(d) && d->d_inode);
        if (!IS_ERR(d) && d->d_inode) {
            KT_EXPECT_EQ(t, d->d_inode->i_ino, inos[i]);
            KT_EXPECT_EQ(t, d->d_inode->i_mode, modes[i]);
        }
        if (!IS_ERR(d))
            dput(d);
    }
    KT_EXPECT_EQ(t, c.f.root->d_inode->i_ino, 1u);
    KT_EXPECT_EQ(t, c.f.root->d_inode->i_mode, S_IFDIR | 0755);
    c.end();

    // A file at index 1 is warned about but numbered like the root.
    static const struct tree_descr clash[] = {{nullptr, nullptr, 0}, {"one", &txn_fops, 0600}, {"", nullptr, 0}};
    fs_fixture f;
    ktest_util::capture cap;
    int err = fsfix_mount_simple(t, &f, clash);
    const char *said = cap.finish();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT(t, strstr(said, "simple_fill_super: fsfix_simple passed in a files arraywith an index of 1!") != nullptr);
    if (!err) {
        struct dentry *d = fsfix_lookup(f.root, "one");
        KT_EXPECT(t, !IS_ERR(d) && d->d_inode && d->d_inode->i_ino == 1);
        if (!IS_ERR(d))
            dput(d);
        fsfix_unmount(&f);
    }
}

void transaction_file_answers_one_write(ktest *t)
{
    simple_case c;
    if (!c.begin(t))
        return;
    struct file *file = c.open(t, "txn", O_RDWR);
    if (file) {
        char buf[32] = {};
        loff_t pos = 0;
        // Nothing written yet: nothing to read.
        KT_EXPECT_EQ(t, fsfix_read(file, buf, sizeof(buf), &pos), 0);
        KT_EXPECT_EQ(t, fsfix_write(file, "ping", 4, &pos), 4);
        KT_EXPECT_EQ(t, fsfix_write(file, "again", 5, &pos), -EBUSY);
        pos = 0;
        KT_EXPECT_EQ(t, fsfix_read(file, buf, sizeof(buf), &pos), 7);
        KT_EXPECT_STREQ(t, buf, "ok:ping");
        fsfix_close(file);
    }
    // The request must leave room for the response's length.
    file = c.open(t, "txn", O_RDWR);
    if (file) {
        char *big = static_cast<char *>(kzalloc(4096, GFP_KERNEL_CTX));
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_write(file, big, 4092, &pos), -EFBIG);
        KT_EXPECT_EQ(t, fsfix_write(file, big, 4091, &pos), 4091);
        kfree(big);
        fsfix_close(file);
    }
    c.end();
}

void attribute_file_reads_its_value_once(ktest *t)
{
    simple_case c;
    if (!c.begin(t))
        return;
    attr_value = 41;
    attr_gets = 0;
    struct file *file = c.open(t, "attr", O_RDWR);
    if (file) {
        char buf[32] = {};
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_read(file, buf, 1, &pos), 1);
        attr_value = 7; // a later offset reuses the text of the first read
        KT_EXPECT_EQ(t, fsfix_read(file, buf + 1, sizeof(buf) - 1, &pos), 2);
        KT_EXPECT_STREQ(t, buf, "41\n");
        KT_EXPECT_EQ(t, attr_gets, 1);
        // Any base; the whole input counts as written.
        pos = 0;
        KT_EXPECT_EQ(t, fsfix_write(file, "0x20 trailing", 13, &pos), 13);
        KT_EXPECT_EQ(t, attr_value, 32u);
        pos = 0;
        memset(buf, 0, sizeof(buf));
        KT_EXPECT_EQ(t, fsfix_read(file, buf, sizeof(buf), &pos), 3);
        KT_EXPECT_STREQ(t, buf, "32\n");
        KT_EXPECT_EQ(t, attr_gets, 2);
        fsfix_close(file);
    }
    c.end();
}

void record_file_reads_the_same_in_any_chunks(ktest *t)
{
    simple_case c;
    if (!c.begin(t))
        return;
    char *whole = static_cast<char *>(kzalloc(1024, GFP_KERNEL_CTX));
    char *bytes = static_cast<char *>(kzalloc(1024, GFP_KERNEL_CTX));
    struct file *a = c.open(t, "lines", O_RDONLY);
    struct file *b = c.open(t, "lines", O_RDONLY);
    if (a && b && whole && bytes) {
        ssize_t n1 = fsfix_read_all(a, whole, 1024, 1024);
        ssize_t n2 = fsfix_read_all(b, bytes, 1024, 1);
        KT_EXPECT_EQ(t, n1, n2);
        KT_EXPECT(t, n1 > 0 && memcmp(whole, bytes, static_cast<size_t>(n1)) == 0);
        KT_EXPECT(t, strncmp(whole, "line 0\nline 1\n", 14) == 0);
        // Into the middle of a record, from the open file's own seek.
        KT_EXPECT_EQ(t, fsfix_llseek(a, 9, 0), 9);
        char three[4] = {};
        loff_t pos = a->f_pos;
        KT_EXPECT_EQ(t, fsfix_read(a, three, 3, &pos), 3);
        KT_EXPECT_STREQ(t, three, "ne ");
    }
    if (a)
        fsfix_close(a);
    if (b)
        fsfix_close(b);
    kfree(whole);
    kfree(bytes);
    c.end();
}

// ---- directory reading through a consumer that takes one entry a call.
struct one_entry_reader {
    struct dir_context ctx;
    bool took;
    char names[16][8];
    int count;
};

int take_one(void *buf, const char *name, int len, loff_t, u64, unsigned)
{
    auto *r = static_cast<one_entry_reader *>(buf);
    if (r->took)
        return -EINVAL; // full
    r->took = true;
    if (r->count < 16 && len < 8) {
        memcpy(r->names[r->count], name, len);
        r->names[r->count][len] = 0;
    }
    r->count++;
    return 0;
}

// Reads until a call emits nothing.
void read_dir_one_by_one(struct file *dir, one_entry_reader *r, int max_calls)
{
    for (int i = 0; i < max_calls; i++) {
        r->took = false;
        r->ctx.pos = dir->f_pos;
        dir->f_op->iterate(dir, &r->ctx);
        dir->f_pos = r->ctx.pos;
        if (!r->took)
            break;
    }
}

void directory_reading_keeps_its_place(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    struct dentry *d = fsfix_mkdir(f.root, "d", 0755);
    struct dentry *kids[4] = {};
    const char *names[] = {"e1", "e2", "e3", "e4"};
    for (int i = 0; i < 2; i++)
        kids[i] = fsfix_create(d, names[i], 0644);
    struct file *dir = IS_ERR(d) ? nullptr : fsfix_open(&f, d, O_RDONLY | O_DIRECTORY);
    KT_EXPECT(t, dir && !IS_ERR(dir));
    if (dir && !IS_ERR(dir)) {
        one_entry_reader r = {{take_one, 0}, false, {}, 0};
        // ".", "..", then one entry; two more are made before reading on.
        read_dir_one_by_one(dir, &r, 3);
        KT_EXPECT_EQ(t, r.count, 3);
        for (int i = 2; i < 4; i++)
            kids[i] = fsfix_create(d, names[i], 0644);
        read_dir_one_by_one(dir, &r, 10);
        KT_EXPECT_STREQ(t, r.names[0], ".");
        KT_EXPECT_STREQ(t, r.names[1], "..");
        // Entries there at the start come exactly once; entries made while
        // reading at most once (they may land before the cursor).
        for (int i = 0; i < 4; i++) {
            int seen = 0;
            for (int k = 2; k < r.count && k < 16; k++)
                seen += strcmp(r.names[k], names[i]) == 0;
            if (i < 2 ? seen != 1 : seen > 1)
                ktest_fail(t, __FILE__, __LINE__, "%s read %d times", names[i], seen);
        }
        KT_EXPECT(t, r.count >= 4 && r.count <= 6);

        // From position 2 all four, in list order; from position 3 the
        // same without the first.
        KT_EXPECT_EQ(t, fsfix_llseek(dir, 2, 0), 2);
        one_entry_reader all = {{take_one, 0}, false, {}, 0};
        read_dir_one_by_one(dir, &all, 10);
        KT_EXPECT_EQ(t, all.count, 4);
        KT_EXPECT_EQ(t, fsfix_llseek(dir, 3, 0), 3);
        one_entry_reader s = {{take_one, 0}, false, {}, 0};
        read_dir_one_by_one(dir, &s, 10);
        KT_EXPECT_EQ(t, s.count, 3);
        for (int k = 0; k < 3 && k + 1 < all.count; k++)
            KT_EXPECT_STREQ(t, s.names[k], all.names[k + 1]);
        KT_EXPECT_EQ(t, fsfix_llseek(dir, 0, 2), -EINVAL);
        KT_EXPECT_EQ(t, fsfix_llseek(dir, -1, 0), -EINVAL);
        fsfix_close(dir);
    }
    for (auto *k : kids)
        if (k && !IS_ERR(k))
            dput(k);
    if (!IS_ERR(d))
        dput(d);
    fsfix_unmount(&f);
}

void rmdir_ignores_negative_children(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    struct dentry *d = fsfix_mkdir(f.root, "d", 0755);
    if (IS_ERR(d)) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir: %ld", PTR_ERR(d));
        fsfix_unmount(&f);
        return;
    }
    // A name looked up and not found: a negative child, held.
    struct dentry *ghost = fsfix_lookup(d, "ghost");
    KT_EXPECT(t, !IS_ERR(ghost) && !ghost->d_inode);
    KT_EXPECT(t, simple_empty(d));
    KT_EXPECT_EQ(t, fsfix_rmdir(f.root, d), 0);
    if (!IS_ERR(ghost))
        dput(ghost);
    dput(d);
    fsfix_unmount(&f);
}

void buffers_at_a_position(ktest *t)
{
    const char src[] = "0123456789";
    struct {
        loff_t pos;
        size_t count;
        ssize_t ret;
        loff_t pos_after;
    } cases[] = {
        {0, 4, 4, 4}, {8, 10, 2, 10}, {10, 5, 0, 10}, {11, 5, 0, 11}, {3, 0, 0, 3}, {-1, 4, -EINVAL, -1},
    };
    for (auto &c : cases) {
        char out[16] = {};
        loff_t pos = c.pos;
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        ssize_t r = simple_read_from_buffer(out, c.count, &pos, src, 10);
        set_fs(old);
        KT_EXPECT_EQ(t, r, c.ret);
        KT_EXPECT_EQ(t, pos, c.pos_after);
        if (r > 0)
            KT_EXPECT(t, memcmp(out, src + c.pos, static_cast<size_t>(r)) == 0);
        char mem[16] = {};
        pos = c.pos;
        KT_EXPECT_EQ(t, memory_read_from_buffer(mem, c.count, &pos, src, 10), c.ret);
    }
}

} // namespace

KTEST_SUITE(libfs, KTEST_CASE(the_table_becomes_the_root), KTEST_CASE(transaction_file_answers_one_write),
            KTEST_CASE(attribute_file_reads_its_value_once), KTEST_CASE(record_file_reads_the_same_in_any_chunks),
            KTEST_CASE(directory_reading_keeps_its_place), KTEST_CASE(rmdir_ignores_negative_children),
            KTEST_CASE(buffers_at_a_position));
