// The image's exception table: sorted at start-up, and a fault in kernel
// code with an entry resumes at its fixup (through the page-fault handler
// of the trap table).
#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/ktest.h>

extern "C" char _stext[], _etext[];

namespace {

// Reads a word that may not be mapped; -EFAULT instead of a fault report.
int probe_read(const volatile unsigned long *addr, unsigned long *val)
{
    int err = 0;
    unsigned long v = 0;
    __asm__ __volatile__("1: movl (%2), %1\n"
                         "2:\n"
                         " .section .fixup, \"ax\"\n"
                         "3: movl %3, %0\n"
                         " jmp 2b\n"
                         " .previous\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err), "+r"(v)
                         : "r"(addr), "i"(-EFAULT));
    *val = v;
    return err;
}

void table_is_sorted(ktest *t)
{
    const exception_table_entry *start = __start___ex_table, *stop = __stop___ex_table;
    KT_EXPECT(t, stop > start);
    unsigned disorder = 0;
    for (const exception_table_entry *e = start + 1; e < stop; e++)
        if (ex_insn_addr(e - 1) > ex_insn_addr(e))
            disorder++;
    KT_EXPECT_EQ(t, disorder, 0);
    // Every entry is found by its own instruction address.
    unsigned missing = 0;
    for (const exception_table_entry *e = start; e < stop; e++)
        if (search_exception_tables(ex_insn_addr(e)) == nullptr)
            missing++;
    KT_EXPECT_EQ(t, missing, 0);
}

void fault_takes_fixup(ktest *t)
{
    static unsigned long mapped = 0x12345678;
    unsigned long v;
    KT_EXPECT_EQ(t, probe_read(&mapped, &v), 0);
    KT_EXPECT_EQ(t, v, 0x12345678);
    // Not mapped by the boot page tables.
    KT_EXPECT_EQ(t, probe_read(reinterpret_cast<unsigned long *>(0xa0000000ul), &v), -EFAULT);
    // Nothing of the first fault stays behind: a second one is handled
    // the same way.
    KT_EXPECT_EQ(t, probe_read(reinterpret_cast<unsigned long *>(0xa0001000ul), &v), -EFAULT);
    KT_EXPECT_EQ(t, probe_read(reinterpret_cast<unsigned long *>(0xa0002000ul), &v), -EFAULT);
}

void text_ranges(ktest *t)
{
    KT_EXPECT(t, core_kernel_text((unsigned long)_stext));
    KT_EXPECT(t, core_kernel_text((unsigned long)_etext - 1));
    KT_EXPECT(t, !core_kernel_text((unsigned long)_etext));
    KT_EXPECT(t, kernel_text_address((unsigned long)&probe_read));
    KT_EXPECT(t, !kernel_text_address((unsigned long)&table_is_sorted + 0x40000000ul));
}

} // namespace

KTEST_SUITE(extable, KTEST_CASE(table_is_sorted), KTEST_CASE(fault_takes_fixup), KTEST_CASE(text_ranges));
