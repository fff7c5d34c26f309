// The sysctl handlers on kernel buffers (with the address limit raised):
// number syntax, bounds, unit conversions, vectors, positions and the
// write policy, strings, bitmaps; and the registration rules: table
// checks, name clashes, a path through a file, nested tables registered
// and removed as a whole; and the numeric-name call.
//
// Tables registered here live under "ktest-sysctl" and are unregistered
// by the case that made them.
#include <tovix/bitmap.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/sysctl.h>

namespace {

// The address limit raised for the scope, so that handlers take kernel
// buffers for user ones.
class kernel_buffers {
public:
    kernel_buffers() : old_(get_fs()) { set_fs(KERNEL_DS); }
    ~kernel_buffers() { set_fs(old_); }
    kernel_buffers(const kernel_buffers &) = delete;
    kernel_buffers &operator=(const kernel_buffers &) = delete;

private:
    mm_segment_t old_;
};

// Writes text at position pos; returns the handler's result with the
// bytes taken in *used and the position after it in *pos_after.
int write_at(struct ctl_table *table, const char *text, size_t len, loff_t pos, size_t *used = nullptr,
             loff_t *pos_after = nullptr)
{
    kernel_buffers kb;
    char buf[128];
    if (len > sizeof(buf))
        len = sizeof(buf);
    memcpy(buf, text, len);
    size_t n = len;
    int r = table->proc_handler(table, 1, buf, &n, &pos);
    if (used)
        *used = n;
    if (pos_after)
        *pos_after = pos;
    return r;
}

int write_text(struct ctl_table *table, const char *text) { return write_at(table, text, strlen(text), 0); }

// Reads from position pos into out (NUL-terminated); the bytes produced.
long read_at(struct ctl_table *table, char *out, size_t size, loff_t pos = 0)
{
    kernel_buffers kb;
    size_t n = size - 1;
    int r = table->proc_handler(table, 0, out, &n, &pos);
    if (r)
        return r;
    out[n] = '\0';
    return (long)n;
}

int vec[4];
int lo = 0, hi = 100;
int one = 1;

struct ctl_table int_entry(int *data, int maxlen, proc_handler *h, int *min = nullptr, int *max = nullptr)
{
    struct ctl_table t;
    t.procname = "kt";
    t.data = data;
    t.maxlen = maxlen;
    t.mode = 0644;
    t.proc_handler = h;
    t.extra1 = min;
    t.extra2 = max;
    return t;
}

// One int written as text: the result and what is stored.
void int_syntax(ktest *t)
{
    struct {
        const char *text;
        int result;
        int stored; // when result is 0
    } rows[] = {
        {"0x10", 0, 16}, {"010", 0, 8},        {"-5", 0, -5},       {"5a", -EINVAL, 0},
        {"  42\n", 0, 42}, {"-", -EINVAL, 0}, {"", 0, 0},          {"7,8", -EINVAL, 0},
        {"123456789012345678901", -EINVAL, 0}, // 21 characters: its end cannot be checked
    };
    for (auto &row : rows) {
        vec[0] = 99;
        struct ctl_table e = int_entry(vec, sizeof(int), proc_dointvec);
        int r = write_text(&e, row.text);
        if (!*row.text) {
            // An empty request takes nothing and changes nothing.
            KT_EXPECT_EQ(t, r, 0);
            KT_EXPECT_EQ(t, vec[0], 99);
            continue;
        }
        KT_EXPECT_EQ(t, r, row.result);
        KT_EXPECT_EQ(t, vec[0], row.result ? 99 : row.stored);
    }
}

// A vector takes as many values as are given; bounds refuse a value and
// keep it and the ones after it; reading gives tab-separated decimals.
void int_vectors_and_bounds(ktest *t)
{
    char out[64];
    vec[0] = vec[1] = vec[2] = vec[3] = 9;
    struct ctl_table e = int_entry(vec, sizeof(vec), proc_dointvec);
    size_t used;
    KT_EXPECT_EQ(t, write_at(&e, "1 2\t3\n", 6, 0, &used), 0);
    KT_EXPECT_EQ(t, used, 6u);
    KT_EXPECT_EQ(t, vec[2], 3);
    KT_EXPECT_EQ(t, vec[3], 9);
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out)), 8);
    KT_EXPECT_STREQ(t, out, "1\t2\t3\t9\n");
    // The whole value comes with the first read.
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out), 9), 0);
    // A read into a small buffer is cut.
    KT_EXPECT_EQ(t, read_at(&e, out, 4), 3);
    KT_EXPECT_STREQ(t, out, "1\t2");

    struct ctl_table m = int_entry(vec, sizeof(vec), proc_dointvec_minmax, &lo, &hi);
    vec[0] = vec[1] = 5;
    KT_EXPECT_EQ(t, write_text(&m, "60 200"), -EINVAL);
    KT_EXPECT_EQ(t, vec[0], 60); // stored before the failing value
    KT_EXPECT_EQ(t, vec[1], 5);
    KT_EXPECT_EQ(t, write_text(&m, "-1"), -EINVAL);

    // Bounds 1 to 1: a one-way switch.
    int sw = 0;
    struct ctl_table s = int_entry(&sw, sizeof(int), proc_dointvec_minmax, &one, &one);
    KT_EXPECT_EQ(t, write_text(&s, "2"), -EINVAL);
    KT_EXPECT_EQ(t, write_text(&s, "0"), -EINVAL);
    KT_EXPECT_EQ(t, write_text(&s, "1"), 0);
    KT_EXPECT_EQ(t, sw, 1);
}

// Seconds, user ticks and milliseconds against jiffies.
void int_conversions(ktest *t)
{
    char out[32];
    int v = 1250;
    struct ctl_table j = int_entry(&v, sizeof(int), proc_dointvec_jiffies);
    KT_EXPECT_EQ(t, read_at(&j, out, sizeof(out)), 2);
    KT_EXPECT_STREQ(t, out, "5\n");
    KT_EXPECT_EQ(t, write_text(&j, "10"), 0);
    KT_EXPECT_EQ(t, v, 10 * HZ);
    KT_EXPECT_EQ(t, write_text(&j, "8589935"), -EINVAL); // above the largest long / HZ
    KT_EXPECT_EQ(t, write_text(&j, "-2"), 0);
    KT_EXPECT_EQ(t, v, -2 * HZ);
    KT_EXPECT_EQ(t, read_at(&j, out, sizeof(out)), 3);
    KT_EXPECT_STREQ(t, out, "-2\n");

    struct ctl_table u = int_entry(&v, sizeof(int), proc_dointvec_userhz_jiffies);
    KT_EXPECT_EQ(t, write_text(&u, "100"), 0);
    KT_EXPECT_EQ(t, v, HZ);
    KT_EXPECT_EQ(t, read_at(&u, out, sizeof(out)), 4);
    KT_EXPECT_STREQ(t, out, "100\n");

    struct ctl_table ms = int_entry(&v, sizeof(int), proc_dointvec_ms_jiffies);
    KT_EXPECT_EQ(t, write_text(&ms, "1000"), 0);
    KT_EXPECT_EQ(t, v, HZ);
    KT_EXPECT_EQ(t, read_at(&ms, out, sizeof(out)), 5);
    KT_EXPECT_STREQ(t, out, "1000\n");
}

// Writes at a non-zero position under the three policies; a long write
// is taken from its first page less one byte only.
void int_positions(ktest *t)
{
    int saved = sysctl_writes_strict;
    int v = 3;
    struct ctl_table e = int_entry(&v, sizeof(int), proc_dointvec);
    size_t used;
    loff_t pos;

    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
    KT_EXPECT_EQ(t, write_at(&e, "7", 1, 2, &used, &pos), 0);
    KT_EXPECT_EQ(t, v, 3);
    KT_EXPECT_EQ(t, pos, 3);
    sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
    KT_EXPECT_EQ(t, write_at(&e, "7", 1, 2, &used, &pos), 0);
    KT_EXPECT_EQ(t, v, 7);
    KT_EXPECT_EQ(t, pos, 3);
    sysctl_writes_strict = saved;

    // 5000 bytes: 4094 blanks, then "12": only the "1" lies in the page,
    // and the whole request counts as taken.
    static char big[5000];
    memset(big, ' ', sizeof(big));
    big[4094] = '1';
    big[4095] = '2';
    {
        kernel_buffers kb;
        size_t n = sizeof(big);
        loff_t p = 0;
        KT_EXPECT_EQ(t, proc_dointvec(&e, 1, big, &n, &p), 0);
        KT_EXPECT_EQ(t, n, 5000u);
    }
    KT_EXPECT_EQ(t, v, 1);
}

// Unsigned longs: negative and out-of-range values are passed over
// without an error; the milliseconds form converts to jiffies.
void ulong_vectors(ktest *t)
{
    char out[32];
    unsigned long v[2] = {5, 6};
    unsigned long max = 1000;
    struct ctl_table e;
    e.procname = "kt";
    e.data = v;
    e.maxlen = sizeof(v);
    e.mode = 0644;
    e.proc_handler = proc_doulongvec_minmax;
    e.extra2 = &max;
    KT_EXPECT_EQ(t, write_text(&e, "-1 2000"), 0);
    KT_EXPECT_EQ(t, v[0], 5u);
    KT_EXPECT_EQ(t, v[1], 6u);
    KT_EXPECT_EQ(t, write_text(&e, "7\n"), 0);
    KT_EXPECT_EQ(t, v[0], 7u);
    KT_EXPECT_EQ(t, v[1], 6u);
    KT_EXPECT_EQ(t, write_text(&e, "x"), -EINVAL);
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out)), 4);
    KT_EXPECT_STREQ(t, out, "7\t6\n");

    e.proc_handler = proc_doulongvec_ms_jiffies_minmax;
    e.extra2 = nullptr;
    KT_EXPECT_EQ(t, write_text(&e, "2000 8"), 0);
    KT_EXPECT_EQ(t, v[0], 2u * HZ);
    KT_EXPECT_EQ(t, v[1], 2u); // 8 ms is two jiffies
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out)), 7);
    KT_EXPECT_STREQ(t, out, "2000\t8\n");
}

// Strings: a newline ends a written value; reads add one; the strict
// policy appends at the position.
void strings(ktest *t)
{
    char out[32];
    char s[8] = "core";
    struct ctl_table e;
    e.procname = "kt";
    e.data = s;
    e.maxlen = sizeof(s);
    e.mode = 0644;
    e.proc_handler = proc_dostring;
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out)), 5);
    KT_EXPECT_STREQ(t, out, "core\n");
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out), 2), 3);
    KT_EXPECT_STREQ(t, out, "re\n");
    KT_EXPECT_EQ(t, write_text(&e, "cat\nmore"), 0);
    KT_EXPECT_STREQ(t, s, "cat");
    KT_EXPECT_EQ(t, write_text(&e, "abcdefghij"), 0);
    KT_EXPECT_STREQ(t, s, "abcdefg"); // maxlen - 1

    int saved = sysctl_writes_strict;
    sysctl_writes_strict = SYSCTL_WRITES_STRICT;
    strcpy(s, "abcd");
    KT_EXPECT_EQ(t, write_at(&e, "xy", 2, 2), 0);
    KT_EXPECT_STREQ(t, s, "abxy");
    KT_EXPECT_EQ(t, write_at(&e, "zz", 2, 10), 0);
    KT_EXPECT_STREQ(t, s, "abxy");
    sysctl_writes_strict = saved;
}

// Bitmaps: ranges and single numbers, both ways.
void large_bitmap(ktest *t)
{
    char out[64];
    DECLARE_BITMAP(bits, 64) = {};
    bitmap_word *map = bits;
    struct ctl_table e;
    e.procname = "kt";
    e.data = &map;
    e.maxlen = 64;
    e.mode = 0644;
    e.proc_handler = proc_do_large_bitmap;
    KT_EXPECT_EQ(t, write_text(&e, "1-3,7\n"), 0);
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out)), 6);
    KT_EXPECT_STREQ(t, out, "1-3,7\n");
    KT_EXPECT_EQ(t, write_text(&e, "5-2"), -EINVAL);
    KT_EXPECT_EQ(t, write_text(&e, "64"), -EINVAL);
    KT_EXPECT_EQ(t, write_text(&e, "63"), 0);
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out)), 3);
    KT_EXPECT_STREQ(t, out, "63\n");
    // At a non-zero position the bits are added.
    KT_EXPECT_EQ(t, write_at(&e, "0", 1, 1), 0);
    KT_EXPECT_EQ(t, read_at(&e, out, sizeof(out)), 5);
    KT_EXPECT_STREQ(t, out, "0,63\n");
}

int reg_data;

// Table checks: every faulty entry is named; nothing is registered.
void registration_checks(ktest *t)
{
    struct ctl_table bad[3];
    bad[0].procname = "exec";
    bad[0].data = &reg_data;
    bad[0].maxlen = sizeof(int);
    bad[0].mode = 0755;
    bad[0].proc_handler = proc_dointvec;
    bad[1].procname = "nodata";
    bad[1].maxlen = sizeof(int);
    bad[1].mode = 0644;
    bad[1].proc_handler = proc_dointvec;
    ktest_capture_begin();
    struct ctl_table_header *h = register_sysctl("ktest-sysctl", bad);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, h == nullptr);
    KT_EXPECT(t, strstr(log, "sysctl table check failed: ktest-sysctl/exec bogus .mode 0755"));
    KT_EXPECT(t, strstr(log, "ktest-sysctl/nodata No data"));

    struct ctl_table good[] = {
        {.procname = "a", .data = &reg_data, .maxlen = sizeof(int), .mode = 0666, .proc_handler = proc_dointvec},
        {},
    };
    h = register_sysctl("ktest-sysctl", good);
    KT_EXPECT(t, h != nullptr);

    // The same name again in the same directory.
    ktest_capture_begin();
    struct ctl_table_header *dup = register_sysctl("ktest-sysctl", good);
    log = ktest_capture_end();
    KT_EXPECT(t, dup == nullptr);
    KT_EXPECT(t, strstr(log, "sysctl duplicate entry: /ktest-sysctl//a"));

    // A path through the file "a".
    ktest_capture_begin();
    struct ctl_table_header *through = register_sysctl("ktest-sysctl/a/b", good);
    log = ktest_capture_end();
    KT_EXPECT(t, through == nullptr);
    KT_EXPECT(t, strstr(log, "sysctl could not get directory: /ktest-sysctl//a -20"));

    unregister_sysctl_table(h);
    // Gone: the name is free again.
    h = register_sysctl("ktest-sysctl", good);
    KT_EXPECT(t, h != nullptr);
    unregister_sysctl_table(h);
}

// A nested table with files and a directory at one level takes several
// headers; unregistering the one returned removes every one.
void nested_registration(ktest *t)
{
    static struct ctl_table leaf[] = {
        {.procname = "deep", .data = &reg_data, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {},
    };
    static struct ctl_table level[] = {
        {.procname = "file", .data = &reg_data, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {.procname = "sub", .mode = 0555, .child = leaf},
        {},
    };
    static struct ctl_table top[] = {
        {.procname = "ktest-sysctl", .mode = 0555, .child = level},
        {},
    };
    struct ctl_table_header *h = register_sysctl_table(top);
    KT_EXPECT(t, h != nullptr);

    // Both leaves are there: registering either name again clashes.
    ktest_capture_begin();
    KT_EXPECT(t, register_sysctl("ktest-sysctl/sub", leaf) == nullptr);
    ktest_capture_end();

    unregister_sysctl_table(h);
    struct ctl_table_header *again = register_sysctl("ktest-sysctl/sub", leaf);
    KT_EXPECT(t, again != nullptr);
    unregister_sysctl_table(again);
    // The copy of the files made at registration went with it; the
    // caller's table is untouched.
    KT_EXPECT(t, level[1].child == leaf);
}

// The numeric-name call fails whatever it is asked, after checking its
// arguments.
void numeric_call(ktest *t)
{
    kernel_buffers kb;
    int name[11] = {1, 4};
    unsigned int oldlen = 17;
    struct __sysctl_args args = {};
    args.name = name;
    args.nlen = 2;
    args.oldlenp = &oldlen;
    KT_EXPECT_EQ(t, sys_sysctl(&args), -ENOSYS);
    KT_EXPECT_EQ(t, oldlen, 17u);
    args.nlen = 11;
    KT_EXPECT_EQ(t, sys_sysctl(&args), -ENOTDIR);
    args.nlen = 2;
    args.oldval = name;
    args.oldlenp = nullptr;
    KT_EXPECT_EQ(t, sys_sysctl(&args), -EFAULT);
}

} // namespace

KTEST_SUITE(sysctl, KTEST_CASE(int_syntax), KTEST_CASE(int_vectors_and_bounds), KTEST_CASE(int_conversions),
            KTEST_CASE(int_positions), KTEST_CASE(ulong_vectors), KTEST_CASE(strings), KTEST_CASE(large_bitmap),
            KTEST_CASE(registration_checks), KTEST_CASE(nested_registration), KTEST_CASE(numeric_call));
