// Sequential record files read the way a reader would: any chunk size
// gives the same text, a record larger than the first buffer arrives
// whole, a seek into the middle of a record resumes inside it, skipped
// records vanish, and only seeks from the start or the current position
// are accepted.  The files here are bare open-file records over a record
// iterator of the case's choosing; reads go to kernel buffers.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

// The records: record i is `lens[i]` copies of the letter 'a' + i followed
// by a newline; records whose `skip` is set answer 1 from show.
struct records {
    unsigned int n;
    unsigned int lens[8];
    bool skip[8];
    int shows; // calls of show
};

void *rec_start(struct seq_file *m, loff_t *pos)
{
    auto *r = static_cast<records *>(m->private_data);
    return *pos < r->n ? reinterpret_cast<void *>(static_cast<uintptr_t>(*pos + 1)) : nullptr;
}

void *rec_next(struct seq_file *m, void *, loff_t *pos)
{
    ++*pos;
    return rec_start(m, pos);
}

void rec_stop(struct seq_file *, void *) {}

int rec_show(struct seq_file *m, void *v)
{
    auto *r = static_cast<records *>(m->private_data);
    unsigned int i = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(v)) - 1;
    r->shows++;
    if (r->skip[i])
        return SEQ_SKIP;
    for (unsigned int k = 0; k < r->lens[i]; k++)
        seq_putc(m, static_cast<char>('a' + i));
    seq_putc(m, '\n');
    return 0;
}

const struct seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

// The text the records should make.
size_t expected(const records &r, char *out)
{
    size_t n = 0;
    for (unsigned int i = 0; i < r.n; i++) {
        if (r.skip[i])
            continue;
        for (unsigned int k = 0; k < r.lens[i]; k++)
            out[n++] = static_cast<char>('a' + i);
        out[n++] = '\n';
    }
    return n;
}

struct seq_case_file {
    struct file file;
    bool open(records *r)
    {
        memset(&file, 0, sizeof(file));
        file.f_cred = current_cred();
        file.f_mode = FM_READ | FM_LSEEK | FM_PREAD | FM_PWRITE;
        if (seq_open(&file, &rec_ops))
            return false;
        static_cast<struct seq_file *>(file.private_data)->private_data = r;
        return true;
    }
    void close() { seq_release(nullptr, &file); }
    ssize_t read(char *buf, size_t n)
    {
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        ssize_t ret = seq_read(&file, buf, n, &file.f_pos);
        set_fs(old);
        return ret;
    }
    // Reads to the end in chunks of `chunk` bytes.
    ssize_t read_all(char *buf, size_t size, size_t chunk)
    {
        size_t got = 0;
        while (got < size) {
            ssize_t r = read(buf + got, chunk < size - got ? chunk : size - got);
            if (r < 0)
                return r;
            if (r == 0)
                break;
            got += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(got);
    }
};

constexpr size_t TEXT_MAX = 24 * 1024;

void any_chunk_size_gives_the_same_text(ktest *t)
{
    // Records of 1 to 5000 bytes: the last two need a doubled buffer.
    records r = {6, {0, 3, 100, 4094, 4095, 9000}, {}, 0};
    char *want = static_cast<char *>(kmalloc(TEXT_MAX, GFP_KERNEL_CTX));
    char *got = static_cast<char *>(kmalloc(TEXT_MAX, GFP_KERNEL_CTX));
    if (!want || !got) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        kfree(want);
        kfree(got);
        return;
    }
    size_t n = expected(r, want);
    const size_t chunks[] = {1, 7, 4095, 4096, 20000};
    for (size_t chunk : chunks) {
        seq_case_file f;
        if (!f.open(&r)) {
            ktest_fail(t, __FILE__, __LINE__, "seq_open");
            break;
        }
        memset(got, 0, TEXT_MAX);
        ssize_t len = f.read_all(got, TEXT_MAX, chunk);
        if (len != static_cast<ssize_t>(n) || memcmp(got, want, n) != 0)
            ktest_fail(t, __FILE__, __LINE__, "chunk %zu: %zd bytes (want %zu), text %s", chunk, len, n,
                       len > 0 && memcmp(got, want, n) == 0 ? "same" : "differs");
        // The end stays the end.
        KT_EXPECT_EQ(t, f.read(got, 10), 0);
        KT_EXPECT_EQ(t, f.file.f_pos, static_cast<loff_t>(n));
        f.close();
    }
    kfree(want);
    kfree(got);
}

void seek_resumes_inside_a_record(ktest *t)
{
    records r = {3, {10, 5000, 10}, {}, 0};
    char got[64];
    char *want = static_cast<char *>(kmalloc(5100, GFP_KERNEL_CTX));
    seq_case_file f;
    if (!want || !f.open(&r)) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        kfree(want);
        return;
    }
    size_t n = expected(r, want);
    // Into the middle of the big record (which needs a bigger buffer while
    // the position is rebuilt), then relative to where the read after it
    // left off, then back to the start.
    struct {
        loff_t off;
        int whence;
        loff_t pos;
    } steps[] = {{4000, 0, 4000}, {-3000, 1, 1064}, {11, 0, 11}, {0, 0, 0}, {5010, 0, 5010}, {static_cast<loff_t>(n), 0, static_cast<loff_t>(n)}};
    for (auto &s : steps) {
        loff_t at = seq_lseek(&f.file, s.off, s.whence);
        KT_EXPECT_EQ(t, at, s.pos);
        ssize_t len = f.read(got, sizeof(got));
        ssize_t want_len = static_cast<ssize_t>(n - s.pos < sizeof(got) ? n - s.pos : sizeof(got));
        KT_EXPECT_EQ(t, len, want_len);
        if (len > 0 && memcmp(got, want + s.pos, static_cast<size_t>(len)) != 0)
            ktest_fail(t, __FILE__, __LINE__, "text after seeking to %lld differs", s.pos);
    }
    // Only from the start or the current position; never before 0.
    KT_EXPECT_EQ(t, seq_lseek(&f.file, 0, 2), -EINVAL);
    KT_EXPECT_EQ(t, seq_lseek(&f.file, -1, 0), -EINVAL);
    f.close();
    kfree(want);
}

void skipped_records_vanish(ktest *t)
{
    records r = {5, {2, 2, 2, 2, 2}, {true, false, true, true, false}, 0};
    char want[32], got[32];
    size_t n = expected(r, want);
    KT_EXPECT_EQ(t, n, 6u);
    seq_case_file f;
    if (!f.open(&r)) {
        ktest_fail(t, __FILE__, __LINE__, "seq_open");
        return;
    }
    ssize_t len = f.read_all(got, sizeof(got), sizeof(got));
    KT_EXPECT_EQ(t, len, 6);
    KT_EXPECT(t, memcmp(got, "bb\nee\n", 6) == 0);
    f.close();

    // Read byte by byte, across skipped ones.
    seq_case_file g;
    if (!g.open(&r))
        return;
    len = g.read_all(got, sizeof(got), 1);
    KT_EXPECT_EQ(t, len, 6);
    KT_EXPECT(t, memcmp(got, "bb\nee\n", 6) == 0);
    g.close();
}

int one_record(struct seq_file *m, void *) { return seq_printf(m, "single %d\n", *static_cast<int *>(m->private_data)); }

void single_record_files(ktest *t)
{
    static int value = 42;
    struct file file;
    memset(&file, 0, sizeof(file));
    file.f_cred = current_cred();
    file.f_mode = FM_READ | FM_PWRITE;
    KT_EXPECT_EQ(t, single_open(&file, one_record, &value), 0);
    // A record file is read and sought, never written at a position.
    KT_EXPECT(t, !(file.f_mode & FM_PWRITE));
    char buf[32] = {};
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    ssize_t len = seq_read(&file, buf, sizeof(buf), &file.f_pos);
    ssize_t again = seq_read(&file, buf + len, sizeof(buf) - len, &file.f_pos);
    set_fs(old);
    KT_EXPECT_EQ(t, len, 10);
    KT_EXPECT_EQ(t, again, 0);
    KT_EXPECT_STREQ(t, buf, "single 42\n");
    KT_EXPECT_EQ(t, single_release(nullptr, &file), 0);
}

} // namespace

KTEST_SUITE(seq_file, KTEST_CASE(any_chunk_size_gives_the_same_text), KTEST_CASE(seek_resumes_inside_a_record),
            KTEST_CASE(skipped_records_vanish), KTEST_CASE(single_record_files));
