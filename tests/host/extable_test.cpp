// Exception-table sorting and searching over tables built in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <tovix/extable.h>

extern "C" int host_fixup(const exception_table_entry *first, const exception_table_entry *last,
                          unsigned long *ip, bool *uaccess_err);

namespace {

// Fake code: entries point at bytes of this array.  Tables live beside it
// in static storage, since self-relative 32-bit offsets only reach +-2 GiB.
char code[4096];
exception_table_entry tables[3][64];

unsigned long at(int off) { return reinterpret_cast<unsigned long>(&code[off]); }

void set(exception_table_entry &e, unsigned long insn, unsigned long fixup, bool uaccess = false)
{
    e.insn = static_cast<int>(static_cast<long>(insn - reinterpret_cast<unsigned long>(&e.insn)));
    unsigned long f = fixup + (uaccess ? EXTABLE_UACCESS_ERR_BIAS : 0);
    e.fixup = static_cast<int>(static_cast<long>(f - reinterpret_cast<unsigned long>(&e.fixup)));
}

TEST(Extable, SortKeepsEachFixupWithItsInstruction)
{
    for (int n : {0, 1, 2, 7, 64}) {
        exception_table_entry *t = tables[0];
        // Reversed order: instruction i*16 resumes at 2048 + i.
        for (int i = 0; i < n; i++)
            set(t[i], at((n - 1 - i) * 16), at(2048 + (n - 1 - i)));
        sort_extable(t, t + n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(ex_insn_addr(&t[i]), at(i * 16)) << "n=" << n << " i=" << i;
            EXPECT_EQ(ex_fixup_addr(&t[i]), at(2048 + i));
        }
        // Sorting a sorted table changes nothing.
        exception_table_entry *again = tables[1];
        std::copy(t, t + n, again);
        // Entries moved: re-base their offsets to the new place first.
        for (int i = 0; i < n; i++)
            set(again[i], ex_insn_addr(&t[i]), ex_fixup_addr(&t[i]));
        sort_extable(again, again + n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(ex_insn_addr(&again[i]), ex_insn_addr(&t[i]));
            EXPECT_EQ(ex_fixup_addr(&again[i]), ex_fixup_addr(&t[i]));
        }
    }
}

TEST(Extable, SearchFindsExactInstructionsOnly)
{
    exception_table_entry *t = tables[2];
    for (int i = 0; i < 5; i++)
        set(t[i], at(100 + i * 10), at(3000));
    const exception_table_entry *first = t, *last = t + 4;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(search_extable(first, last, at(100 + i * 10)), &t[i]);
    for (int off : {0, 99, 101, 105, 139, 141, 4000})
        EXPECT_EQ(search_extable(first, last, at(off)), nullptr) << off;
    // One entry.
    EXPECT_EQ(search_extable(first, first, at(100)), first);
    EXPECT_EQ(search_extable(first, first, at(110)), nullptr);
    // Empty.
    EXPECT_EQ(search_extable(first, first - 1, at(100)), nullptr);
}

TEST(Extable, FixupResumesAndReportsUserAccessMarker)
{
    // The marker's bias only fits a 32-bit offset when the instruction and
    // its fixup lie close to the entry, as they do in a real image: aim
    // them at bytes just around the table itself.
    exception_table_entry *t = tables[2];
    const unsigned long base = reinterpret_cast<unsigned long>(t);
    set(t[0], base + 1, base + 80);
    // Fixups follow their instruction (they live after the code).
    set(t[1], base + 9, base + 20, /*uaccess=*/true);
    unsigned long ip = base + 1;
    bool uerr = true;
    ASSERT_EQ(host_fixup(&t[0], &t[1], &ip, &uerr), 1);
    EXPECT_EQ(ip, base + 80);
    EXPECT_FALSE(uerr);
    ip = base + 9;
    ASSERT_EQ(host_fixup(&t[0], &t[1], &ip, &uerr), 1);
    EXPECT_EQ(ip, base + 20);
    EXPECT_TRUE(uerr);
    ip = at(30);
    EXPECT_EQ(host_fixup(&t[0], &t[1], &ip, &uerr), 0);
    EXPECT_EQ(ip, at(30));
}

} // namespace
