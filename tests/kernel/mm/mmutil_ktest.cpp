// The memory utilities and the fault-safe copies under them: user copies
// at the edge of mapped memory (a partial copy reports and clears its
// tail), the address limit, strnlen_user at every alignment, fault-safe
// reads and writes of kernel memory, and the kmalloc-based copies and
// resizing helpers.
#include <initializer_list>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/bug.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/vsprintf.h>
#include <tovix/panic.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable.h>

namespace {

// The first byte past the directly mapped memory: nothing is mapped there
// (the gap before the vmalloc area, or the end of the boot mapping).
char *mapped_end() { return (char *)(PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT)); }

// Runs with the address limit at lim, restored afterwards.
struct with_limit {
    explicit with_limit(mm_segment_t lim) : old_(get_fs()) { set_fs(lim); }
    ~with_limit() { set_fs(old_); }
    mm_segment_t old_;
};

// A read that runs off the end of mapped memory copies what it can, says
// how much it could not, and clears that part of the destination.
void copy_stops_at_a_fault(ktest *t)
{
    with_limit k(KERNEL_DS);
    // The word-by-word copy: the unrolled one that misaligned buffers take
    // on some processors has its own checks (uaccess).
    const unsigned long saved_mask = movsl_mask;
    movsl_mask = 0;
    char *edge = mapped_end();
    static char buf[104] __aligned(8);
    // The source meets the edge on a word boundary: exact counts.
    for (size_t before : {60u, 4u, 8u, 64u}) {
        memset(buf, 0x5a, sizeof(buf));
        unsigned long left = __copy_from_user_ll(buf, edge - before, 100);
        KT_EXPECT_EQ(t, left, 100 - before);
        KT_EXPECT(t, !memcmp(buf, edge - before, before));
        size_t zeros = 0;
        for (size_t i = before; i < 100; i++)
            zeros += buf[i] == 0;
        KT_EXPECT_EQ(t, zeros, 100 - before);
        KT_EXPECT_EQ(t, buf[100], 0x5a);

        // The non-clearing form leaves the tail as it was.
        memset(buf, 0x5a, sizeof(buf));
        KT_EXPECT_EQ(t, __copy_from_user_ll_nozero(buf, edge - before, 100), 100 - before);
        KT_EXPECT_EQ(t, buf[99], 0x5a);
    }
    // Misaligned, a word across the edge fails whole: what is reported
    // as not copied is cleared, what is reported copied is right.
    memset(buf, 0x5a, sizeof(buf));
    unsigned long left = __copy_from_user_ll(buf + 1, edge - 61, 100);
    KT_EXPECT(t, left >= 39 && left <= 42);
    KT_EXPECT(t, !memcmp(buf + 1, edge - 61, 100 - left));
    size_t zeros = 0;
    for (size_t i = 101 - left; i < 101; i++)
        zeros += buf[i] == 0;
    KT_EXPECT_EQ(t, zeros, left);

    // Writes stop the same way; the mapped part is written back unchanged.
    char saved[60];
    memcpy(saved, edge - 60, sizeof(saved));
    char src[100];
    memcpy(src, saved, sizeof(saved));
    memset(src + 60, 0x77, 40);
    KT_EXPECT_EQ(t, __copy_to_user_ll(edge - 60, src, sizeof(src)), 40);
    KT_EXPECT(t, !memcmp(edge - 60, saved, sizeof(saved)));
    movsl_mask = saved_mask;
}

// The checked forms refuse ranges past the limit or wrapping around,
// before touching anything.
void copies_check_the_limit(ktest *t)
{
    static char kernel_data[32] = "kernel data";
    char buf[32];
    {
        with_limit u(USER_DS);
        memset(buf, 0x5a, sizeof(buf));
        KT_EXPECT_EQ(t, _copy_from_user(buf, kernel_data, sizeof(buf)), sizeof(buf));
        size_t zeros = 0;
        for (char c : buf)
            zeros += c == 0;
        KT_EXPECT_EQ(t, zeros, sizeof(buf));
        memset(buf, 0x5a, sizeof(buf));
        KT_EXPECT_EQ(t, _copy_to_user(kernel_data, buf, sizeof(buf)), sizeof(buf));
        KT_EXPECT_STREQ(t, kernel_data, "kernel data");
        KT_EXPECT_EQ(t, strnlen_user(kernel_data, 32), 0);
    }
    {
        with_limit k(KERNEL_DS);
        KT_EXPECT_EQ(t, _copy_from_user(buf, kernel_data, sizeof(buf)), 0);
        KT_EXPECT_STREQ(t, buf, "kernel data");
        // A range that wraps past the top of the address space.
        KT_EXPECT_EQ(t, _copy_from_user(buf, (void *)0xfffffff0ul, sizeof(buf)), sizeof(buf));
        KT_EXPECT_EQ(t, buf[0], 0);
        KT_EXPECT_EQ(t, _copy_to_user((void *)0xfffffff0ul, buf, sizeof(buf)), sizeof(buf));
        KT_EXPECT(t, access_ok((void *)0xc0000000ul, 0x3fffffff));
        KT_EXPECT(t, !access_ok((void *)0xc0000000ul, 0x40000000));
    }
    with_limit u(USER_DS);
    KT_EXPECT(t, access_ok((void *)0xbffff000ul, 0x1000));
    KT_EXPECT(t, !access_ok((void *)0xbffff000ul, 0x1001));
}

// Lengths include the terminator; a result above n says "longer"; 0 is a
// fault.  Each case runs at every alignment of the string.
void strnlen_user_cases(ktest *t)
{
    with_limit k(KERNEL_DS);
    static char area[64] __aligned(4);
    for (unsigned int off = 0; off < 4; off++) {
        char *s = area + off;
        memset(area, 'x', sizeof(area));
        strcpy(s, "abc");
        KT_EXPECT_EQ(t, strnlen_user(s, 10), 4);
        KT_EXPECT_EQ(t, strnlen_user(s, 4), 4);
        KT_EXPECT(t, strnlen_user(s, 2) > 2);
        KT_EXPECT(t, strnlen_user(s, 3) > 3);
        KT_EXPECT_EQ(t, strnlen_user(s, 0), 0);
        KT_EXPECT_EQ(t, strnlen_user(s, -1), 0);
        s[0] = 0;
        KT_EXPECT_EQ(t, strnlen_user(s, 1), 1);
        // Bytes before the string in its first word do not count, even
        // when they are zeros.
        memset(area, 0, 8);
        memset(area + 4 + off, 'y', 20 - off);
        area[24] = 0;
        KT_EXPECT_EQ(t, strnlen_user(area + 4 + off, 100), 21 - off);
        KT_EXPECT_EQ(t, strnlen_user(area + 4 + off, 20 - off), 21 - off);
        KT_EXPECT(t, strnlen_user(area + 4 + off, 19 - off) > 19 - (long)off);
    }
    // A string that ends on the last mapped byte is whole; one that runs
    // into unmapped memory is a fault.
    char *edge = mapped_end();
    char saved[8];
    memcpy(saved, edge - 8, sizeof(saved));
    memcpy(edge - 8, "1234567", 8);
    KT_EXPECT_EQ(t, strnlen_user(edge - 8, 100), 8);
    KT_EXPECT_EQ(t, strnlen_user(edge - 5, 100), 5);
    memset(edge - 8, 'z', 8);
    KT_EXPECT_EQ(t, strnlen_user(edge - 8, 100), 0);
    // Bounded before the edge, the scan stops in time.
    KT_EXPECT_EQ(t, strnlen_user(edge - 8, 7), 8);
    memcpy(edge - 8, saved, sizeof(saved));
    KT_EXPECT_EQ(t, strnlen_user(edge, 100), 0);
}

// Kernel memory that may not be mapped: -EFAULT, never an oops, and the
// caller's address limit back as it was.
void probe_kernel_access(ktest *t)
{
    int count = preempt_count();
    with_limit u(USER_DS);
    static unsigned long word = 0x12345678;
    unsigned long v = 0;
    KT_EXPECT_EQ(t, probe_kernel_read(&v, &word, sizeof(v)), 0);
    KT_EXPECT_EQ(t, v, 0x12345678);
    KT_EXPECT_EQ(t, probe_kernel_write(&word, "\x11\x22\x33\x44", 4), 0);
    KT_EXPECT_EQ(t, word, 0x44332211);
    KT_EXPECT_EQ(t, get_fs().seg, USER_DS.seg);

    char *gap = mapped_end() + PAGE_SIZE;
    KT_EXPECT_EQ(t, probe_kernel_read(&v, gap, sizeof(v)), -EFAULT);
    KT_EXPECT_EQ(t, __probe_kernel_read(&v, gap, 1), -EFAULT);
    KT_EXPECT_EQ(t, probe_kernel_write(gap, &v, sizeof(v)), -EFAULT);
    // Straddling the edge: part of it readable is still a failure.
    KT_EXPECT_EQ(t, probe_kernel_read(&v, mapped_end() - 2, sizeof(v)), -EFAULT);
    KT_EXPECT_EQ(t, get_fs().seg, USER_DS.seg);
    // Faults were disabled only for the duration.
    KT_EXPECT_EQ(t, preempt_count(), count);
}

// A user length beyond the largest size class is the caller's to refuse:
// -ENOMEM, with no warning, stack dump or taint.
void memdup_user_oversize_is_quiet(ktest *t)
{
    unsigned long taint = get_taint();
    with_limit k(KERNEL_DS);
    static char src[16];
    ktest_capture_begin();
    void *p = memdup_user(src, KMALLOC_MAX_SIZE + 1);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, PTR_ERR(p), -ENOMEM);
    KT_EXPECT(t, !strstr(log, "WARNING"));
    KT_EXPECT(t, !strstr(log, "Call Trace"));
    KT_EXPECT_EQ(t, get_taint(), taint);
}

// The memory summary counts every populated zone: present pages as RAM,
// present minus managed as reserved, high memory apart.
void show_mem_totals(ktest *t)
{
    unsigned long ram = 0, reserved = 0, high = 0;
    struct zone *zone;
    for_each_populated_zone(zone) {
        ram += zone->present_pages;
        reserved += zone->present_pages - zone->managed_pages;
        if (is_highmem(zone))
            high += zone->present_pages;
    }
    char ram_line[48], high_line[48], reserved_line[48];
    snprintf(ram_line, sizeof(ram_line), "] %lu pages RAM\n", ram);
    snprintf(high_line, sizeof(high_line), "] %lu pages HighMem/MovableOnly\n", high);
    snprintf(reserved_line, sizeof(reserved_line), "] %lu pages reserved\n", reserved);
    ktest_capture_begin();
    show_mem(0);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "] Mem-Info:\n"));
    KT_EXPECT(t, strstr(log, ram_line));
    KT_EXPECT(t, strstr(log, high_line));
    KT_EXPECT(t, strstr(log, reserved_line));
    KT_EXPECT(t, strstr(log, "] 0 pages hwpoisoned\n"));
}

} // namespace

KTEST_SUITE(mmutil, KTEST_CASE(memdup_user_oversize_is_quiet), KTEST_CASE(copy_stops_at_a_fault),
            KTEST_CASE(copies_check_the_limit), KTEST_CASE(strnlen_user_cases), KTEST_CASE(probe_kernel_access),
            KTEST_CASE(show_mem_totals));
