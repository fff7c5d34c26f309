// The profiler's counter index and per-CPU hit tables, booted with
// "profile=hvq,2": nothing in the image reports hypervisor hits, so every
// count these cases see is one they made.  Counters are read through
// /proc/profile (which drains every CPU's table first) and cleared by a
// reset write; the raw counters show what a table spilled by itself.
// The file's operations are called directly: no /proc is mounted yet.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/profile.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>

extern "C" char _stext[], _etext[];

namespace {

constexpr unsigned int GROUPS = NR_PROFILE_HIT / NR_PROFILE_GRP;

unsigned long text_of(unsigned int index) { return (unsigned long)_stext + ((unsigned long)index << prof_shift); }

ssize_t profile_read_at(void *dst, size_t count, loff_t *pos)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    ssize_t n = proc_profile_operations.read(nullptr, (char *)dst, count, pos);
    set_fs(old);
    return n;
}

// Reads the whole file (header word included) into a fresh buffer.
u32 *read_profile_file(ktest *t, ssize_t *len)
{
    size_t want = ((size_t)prof_len + 1) * 4;
    u32 *words = (u32 *)vmalloc(want + 64);
    KT_EXPECT(t, words != nullptr);
    if (!words)
        return nullptr;
    loff_t pos = 0;
    ssize_t got = 0, n;
    while ((n = profile_read_at((char *)words + got, want + 64 - (size_t)got, &pos)) > 0)
        got += n;
    *len = got;
    return words;
}

ssize_t write_profile_file(const void *data, size_t count)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = 0;
    ssize_t r = proc_profile_operations.write(nullptr, (const char *)data, count, &pos);
    set_fs(old);
    return r;
}

void reset(ktest *t) { KT_EXPECT_EQ(t, write_profile_file("0", 1), 1); }

unsigned int raw(unsigned int index) { return (unsigned int)atomic_read(&prof_buffer[index]); }

void profile_setup_state(ktest *t)
{
    KT_EXPECT_EQ(t, prof_on, HVQ_PROFILING);
    KT_EXPECT_EQ(t, prof_shift, 2);
    KT_EXPECT(t, prof_buffer != nullptr);
    KT_EXPECT_EQ(t, prof_len, (int)(((unsigned long)_etext - (unsigned long)_stext) >> 2));
}

void profile_index_clamp(ktest *t)
{
    unsigned int last = (unsigned int)prof_len - 1;
    struct {
        unsigned long pc;
        unsigned int index;
    } cases[] = {
        {(unsigned long)_stext, 0},
        {(unsigned long)_stext + 3, 0},
        {(unsigned long)_stext + 4, 1},
        {(unsigned long)_stext + 4 * 1000 + 2, 1000},
        {text_of(last), last},
        {(unsigned long)_etext - 1, last},
        {(unsigned long)_etext, last},
        {(unsigned long)_etext + 0x100000, last},
        {(unsigned long)_stext - 4, last}, // wraps to a large offset
        {0, last},
        {~0ul, last},
    };
    for (auto &c : cases) {
        unsigned int got = profile_index(c.pc);
        if (got != c.index)
            ktest_fail(t, __FILE__, __LINE__, "index of %#lx: %u, want %u", c.pc, got, c.index);
    }
    // Hits outside the text land on the last counter.
    reset(t);
    profile_hits(HVQ_PROFILING, (void *)((unsigned long)_stext - 64), 3);
    profile_hits(HVQ_PROFILING, (void *)((unsigned long)_etext + 64), 4);
    profile_hits(HVQ_PROFILING, (void *)0, 5);
    ssize_t len = 0;
    u32 *words = read_profile_file(t, &len);
    if (!words)
        return;
    KT_EXPECT_EQ(t, len, ((ssize_t)prof_len + 1) * 4);
    KT_EXPECT_EQ(t, words[0], 4u);
    KT_EXPECT_EQ(t, words[1 + last], 12u);
    vfree(words);
}

// Hits of another kind, or before the counters, are not counted.
void profile_kind_filter(ktest *t)
{
    reset(t);
    unsigned int idx = 4321;
    profile_hits(CPU_PROFILING, (void *)text_of(idx), 7);
    profile_hits(SCHED_PROFILING, (void *)text_of(idx), 7);
    profile_hits(HVQ_PROFILING, (void *)text_of(idx), 2);
    ssize_t len = 0;
    u32 *words = read_profile_file(t, &len);
    if (!words)
        return;
    KT_EXPECT_EQ(t, words[1 + idx], 2u);
    vfree(words);
}

// 512 distinct indices that all start probing at the same group fill the
// whole table (the probe step visits every group) without touching the
// counters; the 513th spills every entry, and no hit is lost.
void profile_table_probe_and_spill(ktest *t)
{
    reset(t);
    const unsigned int base = 64 * 100 + 5; // primary group 5 for all
    const unsigned int n = NR_PROFILE_HIT;
    preempt_disable(); // one CPU's table
    for (unsigned int i = 0; i < n; ++i)
        profile_hits(HVQ_PROFILING, (void *)text_of(base + i * GROUPS), 1 + (i % 3));
    // Repeats coalesce in place.
    for (unsigned int i = 0; i < n; i += 7)
        profile_hits(HVQ_PROFILING, (void *)text_of(base + i * GROUPS), 10);
    unsigned int spilled_before = 0;
    for (unsigned int i = 0; i < n; ++i)
        spilled_before += raw(base + i * GROUPS);
    profile_hits(HVQ_PROFILING, (void *)text_of(base + n * GROUPS), 5);
    unsigned int spilled_after = 0;
    for (unsigned int i = 0; i <= n; ++i)
        spilled_after += raw(base + i * GROUPS);
    preempt_enable();

    unsigned int expected = 5;
    for (unsigned int i = 0; i < n; ++i)
        expected += 1 + (i % 3) + (i % 7 == 0 ? 10 : 0);
    KT_EXPECT_EQ(t, spilled_before, 0u);
    KT_EXPECT_EQ(t, spilled_after, expected);

    ssize_t len = 0;
    u32 *words = read_profile_file(t, &len);
    if (!words)
        return;
    unsigned int bad = 0;
    for (unsigned int i = 0; i < n; ++i)
        bad += words[1 + base + i * GROUPS] != 1 + (i % 3) + (i % 7 == 0 ? 10 : 0);
    KT_EXPECT_EQ(t, bad, 0u);
    KT_EXPECT_EQ(t, words[1 + base + n * GROUPS], 5u);
    vfree(words);
}

// Hits held in the tables reach the file only through the drain; a reset
// clears both the counters and the tables, a 4-byte write clears nothing.
void profile_drain_and_reset(ktest *t)
{
    reset(t);
    unsigned int idx = 777;
    profile_hits(HVQ_PROFILING, (void *)text_of(idx), 9);
    KT_EXPECT_EQ(t, raw(idx), 0u);
    int multiplier = 2;
    KT_EXPECT_EQ(t, write_profile_file(&multiplier, 4), -EINVAL);
    ssize_t len = 0;
    u32 *words = read_profile_file(t, &len);
    if (!words)
        return;
    KT_EXPECT_EQ(t, words[1 + idx], 9u);
    vfree(words);
    profile_hits(HVQ_PROFILING, (void *)text_of(idx), 1);
    KT_EXPECT_EQ(t, write_profile_file("abcdef", 6), 6);
    words = read_profile_file(t, &len);
    if (!words)
        return;
    KT_EXPECT_EQ(t, words[1 + idx], 0u);
    vfree(words);
}

// A read from position 2 starts with the sample step's last two bytes.
void profile_read_offset(ktest *t)
{
    reset(t);
    profile_hits(HVQ_PROFILING, (void *)text_of(0), 0x01020304);
    unsigned char bytes[6] = {};
    loff_t pos = 2;
    ssize_t n = profile_read_at(bytes, sizeof(bytes), &pos);
    loff_t end = ((loff_t)prof_len + 1) * 4;
    ssize_t past = profile_read_at(bytes, sizeof(bytes), &end);
    KT_EXPECT_EQ(t, pos, 8);
    KT_EXPECT_EQ(t, n, 6);
    KT_EXPECT_EQ(t, past, 0);
    const unsigned char want[6] = {0, 0, 4, 3, 2, 1};
    KT_EXPECT(t, memcmp(bytes, want, 6) == 0);
    reset(t);
}


// The option's grammar.  Each row starts from profiling off with shift 0;
// the boot's own state comes back at the end.  Ticks and the scheduler
// may count meanwhile: the index clamp keeps any shift in range.
void profile_option_grammar(ktest *t)
{
    struct {
        const char *option;
        int on, shift;
        const char *log;
    } rows[] = {
        {"schedule", SCHED_PROFILING, 0, "kernel schedule profiling enabled (shift: 0)"},
        {"schedule,3", SCHED_PROFILING, 3, "kernel schedule profiling enabled (shift: 3)"},
        {"hvq,1", HVQ_PROFILING, 1, "kernel HVQ profiling enabled (shift: 1)"},
        {"2", CPU_PROFILING, 2, "kernel profiling enabled (shift: 2)"},
        {"sleep", 0, 0, "kernel sleep profiling requires CONFIG_SCHEDSTATS"},
        {"abc", 0, 0, nullptr},
    };
    int saved_on = prof_on, saved_shift = prof_shift;
    for (auto &r : rows) {
        char text[32];
        strlcpy(text, r.option, sizeof(text));
        prof_on = 0;
        prof_shift = 0;
        ktest_capture_begin();
        int ret = profile_setup(text);
        int on = prof_on, shift = prof_shift;
        prof_on = saved_on;
        prof_shift = saved_shift;
        const char *log = ktest_capture_end();
        if (ret != 1 || on != r.on || shift != r.shift)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, kind %d shift %d", r.option, ret, on, shift);
        if (r.log && !strstr(log, r.log))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": no \"%s\" in the log", r.option, r.log);
        if (!r.log && log[0])
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" logged \"%s\"", r.option, log);
    }
}

} // namespace

KTEST_SUITE(profile_hits, KTEST_CASE(profile_setup_state), KTEST_CASE(profile_index_clamp),
            KTEST_CASE(profile_kind_filter), KTEST_CASE(profile_table_probe_and_spill),
            KTEST_CASE(profile_drain_and_reset), KTEST_CASE(profile_read_offset),
            KTEST_CASE(profile_option_grammar));
