// The root filesystem archive's decompressors, on samples compressed at
// build time by the same tools as the image's archives: the exact bytes
// and the exact input length consumed (also with bytes after the stream,
// which the caller parses next), a flush that takes less than it was given
// stops the run, damaged or cut-short input fails with an error report and
// nothing leaked, and every allocation the decompressor and its library
// make can fail without an oops or a leak.
#include <initializer_list>

#include <tovix/decompress/generic.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>

#include "../../../lib/decompress_internal.h"

extern "C" {
#define SAMPLE(n) extern const unsigned char decompress_sample_##n[], decompress_sample_##n##_end[];
SAMPLE(big_gzip) SAMPLE(big_xz) SAMPLE(big_lzma) SAMPLE(big_lzo) SAMPLE(big_lz4)
SAMPLE(random_gzip) SAMPLE(random_xz) SAMPLE(random_lzma) SAMPLE(random_lzo) SAMPLE(random_lz4)
#undef SAMPLE
}

namespace {

// The samples' contents, as tests/kernel/lib/decompress_samples.py writes them.
constexpr unsigned long big_size = 8ul * 1024 * 1024 + 70001;
constexpr unsigned long random_size = 20011;

unsigned int xorshift(unsigned int &x)
{
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

unsigned char big_block[8192];

void make_big_block()
{
    unsigned int x = 0x2545F491;
    for (unsigned char &b : big_block)
        b = (unsigned char)xorshift(x);
}

enum class content { big, random };

struct method_case {
    const char *name;
    decompress_fn fn;
    const unsigned char *big, *big_end, *random, *random_end;
};

const method_case methods[] = {
    {"gzip", gunzip, decompress_sample_big_gzip, decompress_sample_big_gzip_end, decompress_sample_random_gzip,
     decompress_sample_random_gzip_end},
    {"xz", unxz, decompress_sample_big_xz, decompress_sample_big_xz_end, decompress_sample_random_xz,
     decompress_sample_random_xz_end},
    {"lzma", unlzma, decompress_sample_big_lzma, decompress_sample_big_lzma_end, decompress_sample_random_lzma,
     decompress_sample_random_lzma_end},
    {"lzo", unlzo, decompress_sample_big_lzo, decompress_sample_big_lzo_end, decompress_sample_random_lzo,
     decompress_sample_random_lzo_end},
    {"lz4", unlz4, decompress_sample_big_lz4, decompress_sample_big_lz4_end, decompress_sample_random_lz4,
     decompress_sample_random_lz4_end},
};

// What the flush and error callbacks saw (they take no context).
struct run_state {
    content what;
    unsigned long pos;        // output bytes so far
    unsigned int rnd;         // the random sample's generator
    unsigned long mismatch;   // first wrong output offset + 1, 0 when none
    int flushes;
    int short_at_flush;       // return one byte less on this flush (1-based), 0: never
    int errors;
    const char *last_error;
} st;

long check_flush(void *buf, unsigned long len)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    st.flushes++;
    for (unsigned long i = 0; i < len; i++, st.pos++) {
        unsigned char want;
        if (st.what == content::big)
            want = st.pos < big_size ? big_block[(st.pos + (st.pos >> 12) * 13) & 8191] : 0;
        else
            want = st.pos < random_size ? (unsigned char)(xorshift(st.rnd) >> 24) : 0;
        if (p[i] != want && !st.mismatch)
            st.mismatch = st.pos + 1;
    }
    if (st.short_at_flush == st.flushes)
        return (long)len - 1;
    return (long)len;
}

void record_error(const char *x)
{
    st.errors++;
    st.last_error = x;
}

// The compressed sample in a buffer of its own, followed by `tail`.
struct input {
    unsigned char *buf;
    long len;      // the compressed stream
    long total;    // with the tail
};

input make_input(const unsigned char *start, const unsigned char *end, const void *tail, long tail_len)
{
    input in;
    in.len = end - start;
    in.total = in.len + tail_len;
    in.buf = static_cast<unsigned char *>(vmalloc(in.total ? in.total : 1));
    if (in.buf) {
        memcpy(in.buf, start, in.len);
        memcpy(in.buf + in.len, tail, tail_len);
    }
    return in;
}

int run(const method_case &m, content what, unsigned char *buf, long len, long *pos, int short_at = 0)
{
    st = {};
    st.what = what;
    st.rnd = 0x9E3779B9;
    st.short_at_flush = short_at;
    return m.fn(buf, len, nullptr, check_flush, nullptr, pos, record_error);
}

void method_table(ktest *t)
{
    struct {
        unsigned char b0, b1;
        decompress_fn fn;
        const char *name;
    } const table[] = {
        {0x1f, 0x8b, gunzip, "gzip"}, {0x1f, 0x9e, gunzip, "gzip"}, {0x42, 0x5a, nullptr, "bzip2"},
        {0x5d, 0x00, unlzma, "lzma"}, {0xfd, 0x37, unxz, "xz"},      {0x89, 0x4c, unlzo, "lzo"},
        {0x02, 0x21, unlz4, "lz4"},   {0x1f, 0x00, nullptr, nullptr}, {0x5d, 0x01, nullptr, nullptr},
        {0x30, 0x37, nullptr, nullptr},
    };
    for (const auto &c : table) {
        const unsigned char in[2] = {c.b0, c.b1};
        const char *name = "unset";
        KT_EXPECT(t, decompress_method(in, 2, &name) == c.fn);
        if (c.name)
            KT_EXPECT_STREQ(t, name, c.name);
        else
            KT_EXPECT(t, name == nullptr);
    }
    // One byte (or none) decides nothing, even a known first byte.
    const unsigned char gz[2] = {0x1f, 0x8b};
    const char *name = "unset";
    KT_EXPECT(t, decompress_method(gz, 1, &name) == nullptr);
    KT_EXPECT(t, name == nullptr);
    KT_EXPECT(t, decompress_method(gz, 0, &name) == nullptr);
}

// Each method, each sample, alone and followed by what a caller finds after
// a compressed archive: NUL padding, then the next archive's magic.
void exact_output_and_length(ktest *t)
{
    make_big_block();
    static const char tail[] = "\0\0\0\0" "070701";
    for (const method_case &m : methods) {
        for (content what : {content::big, content::random}) {
            for (long tail_len : {0l, (long)sizeof(tail) - 1}) {
                const unsigned char *s = what == content::big ? m.big : m.random;
                const unsigned char *e = what == content::big ? m.big_end : m.random_end;
                input in = make_input(s, e, tail, tail_len);
                KT_EXPECT(t, in.buf);
                if (!in.buf)
                    return;
                int live = decompress_live_allocs;
                long pos = -1;
                int rc = run(m, what, in.buf, in.total, &pos);
                if (rc != 0 || pos != in.len || st.mismatch || st.errors ||
                    st.pos != (what == content::big ? big_size : random_size))
                    ktest_fail(t, __FILE__, __LINE__,
                               "%s %s tail %ld: rc %d, consumed %ld of %ld, output %lu, mismatch at %lu, "
                               "error %s",
                               m.name, what == content::big ? "big" : "random", tail_len, rc, pos, in.len,
                               st.pos, st.mismatch ? st.mismatch - 1 : 0,
                               st.last_error ? st.last_error : "none");
                KT_EXPECT_EQ(t, decompress_live_allocs, live);
                vfree(in.buf);
            }
        }
    }
}

// A flush that takes less than it was given ends the run at once, with a
// nonzero result and everything freed; the caller's flush records its own
// error, so the decompressor adds none.
void short_flush_stops(ktest *t)
{
    make_big_block();
    for (const method_case &m : methods) {
        input in = make_input(m.big, m.big_end, nullptr, 0);
        if (!in.buf)
            return;
        int live = decompress_live_allocs;
        long pos;
        int rc = run(m, content::big, in.buf, in.len, &pos, 1);
        KT_EXPECT(t, rc != 0);
        if (st.flushes != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d flushes after a short one", m.name, st.flushes);
        KT_EXPECT_EQ(t, st.errors, 0);
        KT_EXPECT_EQ(t, decompress_live_allocs, live);
        vfree(in.buf);
    }
}

// A valid magic with garbage behind it, and a good stream cut in half: a
// nonzero result and an error report, never an oops, nothing leaked.
void damaged_input_fails(ktest *t)
{
    make_big_block();
    constexpr long garbage_len = 4096;
    static unsigned char garbage[garbage_len];
    for (const method_case &m : methods) {
        unsigned int x = 0xdeadbeef;
        for (unsigned char &b : garbage)
            b = (unsigned char)xorshift(x);
        // The magic proper: two bytes, four for lz4, nine for lzop.
        long magic = m.fn == unlzo ? 9 : m.fn == unlz4 ? 4 : 2;
        memcpy(garbage, m.big, magic);
        int live = decompress_live_allocs;
        long pos;
        int rc = run(m, content::big, garbage, garbage_len, &pos);
        if (rc == 0 || st.errors == 0)
            ktest_fail(t, __FILE__, __LINE__, "%s garbage: rc %d, %d errors", m.name, rc, st.errors);
        KT_EXPECT_EQ(t, decompress_live_allocs, live);

        for (content what : {content::big, content::random}) {
            const unsigned char *s = what == content::big ? m.big : m.random;
            const unsigned char *e = what == content::big ? m.big_end : m.random_end;
            input in = make_input(s, s + (e - s) / 2, nullptr, 0);
            if (!in.buf)
                return;
            rc = run(m, what, in.buf, in.len, &pos);
            if (rc == 0 || st.errors == 0 || st.mismatch)
                ktest_fail(t, __FILE__, __LINE__, "%s cut in half: rc %d, %d errors, mismatch at %lu", m.name,
                           rc, st.errors, st.mismatch ? st.mismatch - 1 : 0);
            KT_EXPECT_EQ(t, decompress_live_allocs, live);
            vfree(in.buf);
        }
    }
}

// The n-th allocation fails, for every n until a run needs no more: each
// failed run returns nonzero with an error report and frees what it had.
void allocation_failures(ktest *t)
{
    make_big_block();
    for (const method_case &m : methods) {
        // lzop stores incompressible blocks as they are, with no buffer to
        // allocate: its compressed sample is the one that allocates.
        content what = m.fn == unlzo ? content::big : content::random;
        input in = what == content::big ? make_input(m.big, m.big_end, nullptr, 0)
                                        : make_input(m.random, m.random_end, nullptr, 0);
        if (!in.buf)
            return;
        int live = decompress_live_allocs;
        int n;
        for (n = 0; n < 64; n++) {
            decompress_fail_countdown = n;
            long pos;
            int rc = run(m, what, in.buf, in.len, &pos);
            bool failed_one = decompress_fail_countdown < 0;
            decompress_fail_countdown = -1;
            KT_EXPECT_EQ(t, decompress_live_allocs, live);
            if (!failed_one) {
                // Fewer than n + 1 allocations: the run was whole.
                if (rc != 0 || pos != in.len || st.mismatch)
                    ktest_fail(t, __FILE__, __LINE__, "%s: rc %d with no allocation failing", m.name, rc);
                break;
            }
            if (rc == 0 || st.errors == 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: allocation %d failed, rc %d, %d errors", m.name, n, rc,
                           st.errors);
        }
        // Every method allocates at least its output or state.
        if (n == 0 || n == 64)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d allocations", m.name, n);
        vfree(in.buf);
    }
}

} // namespace

KTEST_SUITE(decompress, KTEST_CASE(method_table), KTEST_CASE(exact_output_and_length),
            KTEST_CASE(short_flush_stops), KTEST_CASE(damaged_input_fails), KTEST_CASE(allocation_failures));
