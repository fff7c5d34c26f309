// Reading directories through getdents, getdents64 and the old readdir:
// the record layouts and their lengths, a buffer too small for the next
// record, the position each call leaves for the next, inode numbers the
// 32-bit record cannot carry, and the refusals (not a directory, removed,
// bad descriptor, bad buffer).
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/dirent.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "../mm/vm_fixture.h"
#include "file_fixture.h"
#include "path_ops.h"

using namespace path_ops;

namespace {

constexpr unsigned long HOLE = 0x1000; // user range, never mapped

// One record as parsed back from a buffer, whichever layout it came in.
struct rec {
    u64 ino;
    s64 off;
    unsigned int reclen;
    unsigned int type;
    char name[32];
};

long getdents_k(long fd, void *buf, unsigned int count)
{
    kernel_ds_scope ds;
    return sys_getdents((unsigned int)fd, (struct tovix_dirent *)buf, count);
}

long getdents64_k(long fd, void *buf, unsigned int count)
{
    kernel_ds_scope ds;
    return sys_getdents64((unsigned int)fd, (struct tovix_dirent64 *)buf, count);
}

long old_readdir_k(long fd, struct old_tovix_dirent *d)
{
    kernel_ds_scope ds;
    return sys_old_readdir((unsigned int)fd, d, 1);
}

long seek(long fd, long off, unsigned int whence) { return sys_lseek((unsigned int)fd, off, whence); }

// Splits len bytes of getdents output into records; each name must end
// with its NUL inside the record.  The number of records, or -1 when the
// bytes do not parse.
int parse32(const char *buf, long len, rec *out, int max)
{
    int n = 0;
    for (long at = 0; at < len; n++) {
        auto *d = (const struct tovix_dirent *)(buf + at);
        if (n == max || d->d_reclen < 12 || at + d->d_reclen > len)
            return -1;
        size_t namlen = strnlen(d->d_name, d->d_reclen - 10);
        if (namlen >= d->d_reclen - 11u || namlen >= sizeof(out[n].name))
            return -1;
        out[n] = {d->d_ino, (s64)d->d_off, d->d_reclen, (unsigned char)buf[at + d->d_reclen - 1], {}};
        memcpy(out[n].name, d->d_name, namlen);
        at += d->d_reclen;
    }
    return n;
}

int parse64(const char *buf, long len, rec *out, int max)
{
    int n = 0;
    for (long at = 0; at < len; n++) {
        auto *d = (const struct tovix_dirent64 *)(buf + at);
        if (n == max || d->d_reclen < 20 || at + d->d_reclen > len)
            return -1;
        size_t namlen = strnlen(d->d_name, d->d_reclen - 19);
        if (namlen >= d->d_reclen - 19u || namlen >= sizeof(out[n].name))
            return -1;
        out[n] = {d->d_ino, d->d_off, d->d_reclen, d->d_type, {}};
        memcpy(out[n].name, d->d_name, namlen);
        at += d->d_reclen;
    }
    return n;
}

// Both layouts over the same directory: "." and ".." and one file "a",
// each record with its inode, its type at the layout's place, and a d_off
// that is where the next entry starts (seeking there reads it first).
void records_of_both_layouts(ktest *t)
{
    do_mkdir("/kt_rd");
    do_mkdir("/kt_rd/one");
    do_mkfile("/kt_rd/one/a");
    long fd = do_open("/kt_rd/one", O_RDONLY | O_DIRECTORY);
    KT_EXPECT(t, fd >= 0);
    const u64 self = inode_of("/kt_rd/one")->i_ino, parent = inode_of("/kt_rd")->i_ino;
    const u64 a = inode_of("/kt_rd/one/a")->i_ino;

    struct layout {
        const char *what;
        long (*call)(long, void *, unsigned int);
        int (*parse)(const char *, long, rec *, int);
        unsigned int reclen;
    };
    const layout layouts[] = {{"getdents", getdents_k, parse32, 16}, {"getdents64", getdents64_k, parse64, 24}};
    for (const layout &l : layouts) {
        char buf[256];
        rec r[4];
        memset(buf, 0xAA, sizeof(buf));
        KT_EXPECT_EQ(t, seek(fd, 0, SEEK_SET), 0);
        long n = l.call(fd, buf, sizeof(buf));
        if (n != 3 * (long)l.reclen) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld bytes", l.what, n);
            continue;
        }
        KT_EXPECT_EQ(t, l.parse(buf, n, r, 4), 3);
        const struct {
            const char *name;
            u64 ino;
            unsigned int type;
        } want[] = {{".", self, DT_DIR}, {"..", parent, DT_DIR}, {"a", a, DT_REG}};
        for (int i = 0; i < 3; i++) {
            if (strcmp(r[i].name, want[i].name) || r[i].ino != want[i].ino || r[i].type != want[i].type ||
                r[i].reclen != l.reclen)
                ktest_fail(t, __FILE__, __LINE__, "%s record %d: \"%s\" ino %llu type %u len %u", l.what, i, r[i].name,
                           r[i].ino, r[i].type, r[i].reclen);
        }
        // The end: nothing more, and the position says so.
        KT_EXPECT_EQ(t, l.call(fd, buf, sizeof(buf)), 0);
        KT_EXPECT_EQ(t, r[2].off, seek(fd, 0, SEEK_CUR));
        // Each d_off resumes at the entry after its record.
        for (int i = 0; i < 2; i++) {
            rec next[4];
            KT_EXPECT_EQ(t, seek(fd, (long)r[i].off, SEEK_SET), r[i].off);
            long m = l.call(fd, buf, sizeof(buf));
            KT_EXPECT_EQ(t, l.parse(buf, m, next, 4), 2 - i);
            KT_EXPECT_STREQ(t, next[0].name, want[i + 1].name);
        }
    }
    do_close(fd);
    do_unlink("/kt_rd/one/a");
    do_rmdir("/kt_rd/one");
    do_rmdir("/kt_rd");
}

// Record lengths by name length: the 32-bit record rounds to 4 with the
// type byte at its end, the 64-bit one rounds to 8.
void record_length_by_name_length(ktest *t)
{
    const struct {
        const char *name;
        unsigned int len32, len64;
    } rows[] = {
        {"b", 16, 24}, {"cdef", 16, 24}, {"ghijk", 20, 32}, {"lmnopq", 20, 32}, {"rstuvwxyzABCD", 28, 40},
    };
    do_mkdir("/kt_rdl");
    char path[64];
    for (const auto &row : rows) {
        snprintf(path, sizeof(path), "/kt_rdl/%s", row.name);
        do_mkfile(path);
    }
    long fd = do_open("/kt_rdl", O_RDONLY | O_DIRECTORY);
    char buf[512];
    rec r[8];
    for (int layout = 0; layout < 2; layout++) {
        seek(fd, 0, SEEK_SET);
        long n = layout ? getdents64_k(fd, buf, sizeof(buf)) : getdents_k(fd, buf, sizeof(buf));
        int nr = layout ? parse64(buf, n, r, 8) : parse32(buf, n, r, 8);
        KT_EXPECT_EQ(t, nr, 7);
        int seen = 0;
        for (int i = 0; i < nr; i++)
            for (const auto &row : rows)
                if (!strcmp(r[i].name, row.name)) {
                    seen++;
                    unsigned int want = layout ? row.len64 : row.len32;
                    if (r[i].reclen != want)
                        ktest_fail(t, __FILE__, __LINE__, "%s \"%s\": %u bytes, expected %u",
                                   layout ? "getdents64" : "getdents", row.name, r[i].reclen, want);
                }
        KT_EXPECT_EQ(t, seen, 5);
    }
    do_close(fd);
    for (const auto &row : rows) {
        snprintf(path, sizeof(path), "/kt_rdl/%s", row.name);
        do_unlink(path);
    }
    do_rmdir("/kt_rdl");
}

// A buffer too small for the first record: -EINVAL and nothing consumed.
// Room for some records: those, and the next call starts with the first
// that did not fit; every entry comes exactly once.
void small_buffer_and_resume_point(ktest *t)
{
    do_mkdir("/kt_rds");
    do_mkfile("/kt_rds/x");
    do_mkfile("/kt_rds/y");
    do_mkfile("/kt_rds/z");
    long fd = do_open("/kt_rds", O_RDONLY | O_DIRECTORY);
    char buf[128];
    rec r[8];

    KT_EXPECT_EQ(t, getdents_k(fd, buf, 15), -EINVAL);
    KT_EXPECT_EQ(t, getdents64_k(fd, buf, 23), -EINVAL);
    KT_EXPECT_EQ(t, getdents_k(fd, buf, 0), -EINVAL);
    KT_EXPECT_EQ(t, seek(fd, 0, SEEK_CUR), 0);

    for (int layout = 0; layout < 2; layout++) {
        // Two records fit, the third does not: 2 + 2 + 1 entries.
        unsigned int room = layout ? 24 * 2 + 23 : 16 * 2 + 15;
        const long per_call[] = {layout ? 48 : 32, layout ? 48 : 32, layout ? 24 : 16, 0};
        char names[8][32];
        int total = 0;
        seek(fd, 0, SEEK_SET);
        for (long want : per_call) {
            long n = layout ? getdents64_k(fd, buf, room) : getdents_k(fd, buf, room);
            KT_EXPECT_EQ(t, n, want);
            if (n <= 0)
                break;
            int nr = layout ? parse64(buf, n, r, 8) : parse32(buf, n, r, 8);
            KT_EXPECT(t, nr > 0);
            // The last record's d_off is where this call stopped.
            KT_EXPECT_EQ(t, r[nr - 1].off, seek(fd, 0, SEEK_CUR));
            for (int i = 0; i < nr && total < 8; i++)
                strcpy(names[total++], r[i].name);
        }
        KT_EXPECT_EQ(t, total, 5);
        const char *want[] = {".", "..", "x", "y", "z"};
        for (const char *w : want) {
            int count = 0;
            for (int i = 0; i < total; i++)
                count += !strcmp(names[i], w);
            if (count != 1)
                ktest_fail(t, __FILE__, __LINE__, "layout %d: \"%s\" came %d times", layout, w, count);
        }
    }
    do_close(fd);
    do_unlink("/kt_rds/x");
    do_unlink("/kt_rds/y");
    do_unlink("/kt_rds/z");
    do_rmdir("/kt_rds");
}

// The old call: one entry per call (its own position in d_offset), 1 each
// time, 0 at the end.
void old_readdir_one_entry_per_call(ktest *t)
{
    do_mkdir("/kt_rdo");
    do_mkfile("/kt_rdo/entry");
    long fd = do_open("/kt_rdo", O_RDONLY | O_DIRECTORY);
    const char *want[] = {".", "..", "entry"};
    for (const char *w : want) {
        alignas(4) char room[80];
        auto *d = (struct old_tovix_dirent *)room;
        memset(room, 0xAA, sizeof(room));
        long pos = seek(fd, 0, SEEK_CUR);
        KT_EXPECT_EQ(t, old_readdir_k(fd, d), 1);
        KT_EXPECT_STREQ(t, d->d_name, w);
        KT_EXPECT_EQ(t, d->d_namlen, strlen(w));
        KT_EXPECT_EQ(t, d->d_offset, pos);
    }
    alignas(4) char room[80];
    KT_EXPECT_EQ(t, old_readdir_k(fd, (struct old_tovix_dirent *)room), 0);
    do_close(fd);
    do_unlink("/kt_rdo/entry");
    do_rmdir("/kt_rdo");
}

// A directory of the case's own making (the file fixture with an iterate
// slot) that hands out a 64-bit inode number as its second entry.
struct fake_entry {
    const char *name;
    u64 ino;
};
const fake_entry fake_dir[] = {{"small", 5}, {"big", 0x100000002ull}, {"last", 7}};

int fake_iterate(struct file *, struct dir_context *ctx)
{
    while (ctx->pos < (loff_t)(sizeof(fake_dir) / sizeof(fake_dir[0]))) {
        const fake_entry &e = fake_dir[ctx->pos];
        if (!dir_emit(ctx, e.name, (int)strlen(e.name), e.ino, DT_REG))
            return 0;
        ctx->pos++;
    }
    return 0;
}

void inode_numbers_past_32_bits(ktest *t)
{
    file_fixture f;
    files_guard g;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    f.fops.iterate = fake_iterate;
    f.file->f_flags |= O_NOATIME; // no path to touch
    int fd = file_fixture_install(&f, 0);
    char buf[256];
    rec r[4];

    // The 32-bit record stops before it: what came first is returned,
    // and the next call, which meets it first, fails.
    long n = getdents_k(fd, buf, sizeof(buf));
    KT_EXPECT_EQ(t, n, 20);
    KT_EXPECT_EQ(t, parse32(buf, n, r, 4), 1);
    KT_EXPECT_EQ(t, r[0].off, 1);
    KT_EXPECT_EQ(t, getdents_k(fd, buf, sizeof(buf)), -EOVERFLOW);
    alignas(4) char room[64];
    KT_EXPECT_EQ(t, old_readdir_k(fd, (struct old_tovix_dirent *)room), -EOVERFLOW);
    KT_EXPECT_EQ(t, f.file->f_pos, 1);

    // The 64-bit record carries it whole.
    f.file->f_pos = 0;
    n = getdents64_k(fd, buf, sizeof(buf));
    KT_EXPECT_EQ(t, parse64(buf, n, r, 4), 3);
    KT_EXPECT_EQ(t, r[1].ino, 0x100000002ull);
    KT_EXPECT_EQ(t, r[2].off, 3);

    sys_close((unsigned int)fd);
    g.release();
    file_fixture_end(t, &f);
}

// Refusals: not a directory, a removed directory, a bad descriptor; with
// a user task's address limit, a buffer outside user space is refused
// before the descriptor is looked at, and an unmapped one faults.
void refusals(ktest *t)
{
    char buf[64];
    do_mkdir("/kt_rde");
    do_mkfile("/kt_rde/file");
    do_mkdir("/kt_rde/gone");
    long file = do_open("/kt_rde/file", O_RDONLY);
    long gone = do_open("/kt_rde/gone", O_RDONLY | O_DIRECTORY);
    long dir = do_open("/kt_rde", O_RDONLY | O_DIRECTORY);
    do_rmdir("/kt_rde/gone");
    alignas(4) char room[64];
    auto *d = (struct old_tovix_dirent *)room;

    KT_EXPECT_EQ(t, getdents_k(file, buf, sizeof(buf)), -ENOTDIR);
    KT_EXPECT_EQ(t, getdents64_k(file, buf, sizeof(buf)), -ENOTDIR);
    KT_EXPECT_EQ(t, old_readdir_k(file, d), -ENOTDIR);
    KT_EXPECT_EQ(t, getdents_k(gone, buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, getdents64_k(gone, buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, old_readdir_k(gone, d), -ENOENT);
    KT_EXPECT_EQ(t, getdents_k(999, buf, sizeof(buf)), -EBADF);
    KT_EXPECT_EQ(t, getdents64_k(999, buf, sizeof(buf)), -EBADF);
    KT_EXPECT_EQ(t, old_readdir_k(999, d), -EBADF);

    {
        mm_segment_t saved = get_fs();
        set_fs(USER_DS);
        vm_test_space s{};
        if (!vm_space_begin_case(t, &s)) {
            KT_EXPECT_EQ(t, sys_getdents(999, (struct tovix_dirent *)(PAGE_OFFSET - 16), 64), -EFAULT);
            KT_EXPECT_EQ(t, sys_getdents64(999, (struct tovix_dirent64 *)(PAGE_OFFSET - 16), 64), -EFAULT);
            KT_EXPECT_EQ(t, sys_getdents((unsigned int)dir, (struct tovix_dirent *)HOLE, 64), -EFAULT);
            KT_EXPECT_EQ(t, sys_getdents64((unsigned int)dir, (struct tovix_dirent64 *)HOLE, 64), -EFAULT);
            KT_EXPECT_EQ(t, sys_old_readdir((unsigned int)dir, (struct old_tovix_dirent *)HOLE, 1), -EFAULT);
            // A user buffer that works, to show the failures were the buffer's.
            unsigned long u = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
            KT_EXPECT(t, !IS_ERR_VALUE(u));
            seek(dir, 0, SEEK_SET);
            KT_EXPECT(t, sys_getdents64((unsigned int)dir, (struct tovix_dirent64 *)u, 256) > 0);
            vm_space_end(&s);
        }
        set_fs(saved);
    }

    do_close(file);
    do_close(gone);
    do_close(dir);
    do_unlink("/kt_rde/file");
    do_rmdir("/kt_rde");
}

} // namespace

KTEST_SUITE(readdir, KTEST_CASE(records_of_both_layouts), KTEST_CASE(record_length_by_name_length),
            KTEST_CASE(small_buffer_and_resume_point), KTEST_CASE(old_readdir_one_entry_per_call),
            KTEST_CASE(inode_numbers_past_32_bits), KTEST_CASE(refusals));
