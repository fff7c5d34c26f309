// Timer statistics: keys are counted until the table's 1024 entries are
// used, after which every further expiry of a new key is an "Overflow".
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>
#include <tovix/timer.h>

#include "../../../kernel/time/timer_stats.h"

namespace {

void fn_a(unsigned long) {}

bool contains(const char *hay, const char *needle) { return strstr(hay, needle) != nullptr; }

// The "Overflow: N entries" count, 0 without the line.
long overflow_of(const char *text)
{
    const char *p = strstr(text, "Overflow: ");
    if (!p)
        return 0;
    long n = 0;
    for (p += 10; *p >= '0' && *p <= '9'; p++)
        n = n * 10 + (*p - '0');
    return n;
}

// The file's text, in a buffer of 32 pages (1024 lines fit).
const char *show(char *buf, size_t size)
{
    struct seq_file m;
    memset(&m, 0, sizeof(m));
    m.buf = buf;
    m.size = size;
    tstats_show(&m, nullptr);
    buf[m.count < size ? m.count : size - 1] = '\0';
    return buf;
}

void key_1025_counts_in_overflow(ktest *t)
{
    constexpr unsigned int order = 5;
    constexpr size_t size = 4096u << order;
    auto *buf = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL_CTX, order));
    KT_EXPECT(t, buf != nullptr);
    if (!buf)
        return;
    loff_t pos = 0;
    KT_EXPECT_EQ(t, tstats_write(nullptr, "1\n", 2, &pos), (ssize_t)2);
    char comm[16] = "ktest";
    // Distinct timers with one site, function and pid: 1024 fit (fewer
    // when real timers took entries first).  A pid no task has keeps real
    // timers from sharing our keys; their own new keys may overflow too.
    static char timers[1030];
    for (int i = 0; i < 1025; i++)
        timer_stats_update_stats(&timers[i], -5, (void *)fn_a, (void *)fn_a, comm, 0);
    // A known key still counts; a new one overflows again.
    timer_stats_update_stats(&timers[3], -5, (void *)fn_a, (void *)fn_a, comm, 0);
    timer_stats_update_stats(&timers[1026], -5, (void *)fn_a, (void *)fn_a, comm, 0);
    const char *text = show(buf, size);
    KT_EXPECT(t, overflow_of(text) >= 2);
    KT_EXPECT(t, contains(text, "Collection: active\n"));
    KT_EXPECT(t, contains(text, "    2,    -5 ktest "));
    KT_EXPECT_EQ(t, tstats_write(nullptr, "0\n", 2, &pos), (ssize_t)2);
    // Stopped: nothing more is counted, the table stays for reading.
    long stopped = overflow_of(show(buf, size));
    KT_EXPECT(t, stopped >= 2);
    timer_stats_update_stats(&timers[1027], -5, (void *)fn_a, (void *)fn_a, comm, 0);
    text = show(buf, size);
    KT_EXPECT_EQ(t, overflow_of(text), stopped);
    KT_EXPECT(t, contains(text, "Collection: inactive\n"));
    // Starting again clears it.
    KT_EXPECT_EQ(t, tstats_write(nullptr, "1\n", 2, &pos), (ssize_t)2);
    text = show(buf, size);
    KT_EXPECT(t, !contains(text, "Overflow"));
    KT_EXPECT(t, !contains(text, "    -5 ktest"));
    KT_EXPECT_EQ(t, tstats_write(nullptr, "0\n", 2, &pos), (ssize_t)2);
    free_pages(reinterpret_cast<unsigned long>(buf), order);
}

} // namespace

KTEST_SUITE(timer_stats, KTEST_CASE(key_1025_counts_in_overflow));
