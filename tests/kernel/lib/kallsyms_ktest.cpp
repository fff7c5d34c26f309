// The image's symbol table: address to name, name to address, formatting.
#include <initializer_list>

#include <tovix/init.h>
#include <tovix/kallsyms.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

void a_local_function_for_lookup(ktest *t)
{
    char name[KSYM_NAME_LEN];
    unsigned long size = 0, offset = 1;
    char *mod = reinterpret_cast<char *>(1);
    unsigned long f = (unsigned long)&a_local_function_for_lookup;
    KT_EXPECT(t, kallsyms_lookup(f, &size, &offset, &mod, name) != nullptr);
    KT_EXPECT_STREQ(t, name, "(anonymous namespace)::a_local_function_for_lookup");
    KT_EXPECT_EQ(t, offset, 0);
    KT_EXPECT(t, mod == nullptr);
    KT_EXPECT(t, size > 0);
}

void start_middle_end(ktest *t)
{
    const unsigned long f = (unsigned long)&kallsyms_lookup_name;
    char name[KSYM_NAME_LEN];
    unsigned long size = 0, offset = 0;
    KT_EXPECT(t, kallsyms_lookup_size_offset(f, &size, &offset));
    KT_EXPECT_EQ(t, offset, 0);
    KT_EXPECT(t, size > 4);
    for (unsigned long at : {f, f + size / 2, f + size - 1}) {
        unsigned long s2, o2;
        KT_EXPECT(t, kallsyms_lookup(at, &s2, &o2, nullptr, name) != nullptr);
        KT_EXPECT_STREQ(t, name, "kallsyms_lookup_name");
        KT_EXPECT_EQ(t, s2, size);
        KT_EXPECT_EQ(t, o2, at - f);
    }
    // One past the end is the next symbol.
    KT_EXPECT(t, kallsyms_lookup(f + size, nullptr, &offset, nullptr, name) != nullptr);
    KT_EXPECT(t, strcmp(name, "kallsyms_lookup_name") != 0);
    KT_EXPECT_EQ(t, offset, 0);
}

void by_name(ktest *t)
{
    KT_EXPECT_EQ(t, kallsyms_lookup_name("start_kernel"), (unsigned long)&start_kernel);
    KT_EXPECT_EQ(t, kallsyms_lookup_name("kallsyms_lookup"), (unsigned long)&kallsyms_lookup);
    KT_EXPECT_EQ(t, kallsyms_lookup_name("no_such_symbol_anywhere"), 0);
}

void formatting(ktest *t)
{
    char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
    const unsigned long f = (unsigned long)&kallsyms_lookup_name;
    unsigned long size = 0, offset = 0;
    kallsyms_lookup_size_offset(f, &size, &offset);

    sprint_symbol(buf, f + 3);
    snprintf(want, sizeof(want), "kallsyms_lookup_name+%#lx/%#lx", 3ul, size);
    KT_EXPECT_STREQ(t, buf, want);
    sprint_symbol_no_offset(buf, f + 3);
    KT_EXPECT_STREQ(t, buf, "kallsyms_lookup_name");

    // A return address just past the end belongs to the function that made
    // the call; the plain form names the next function.
    sprint_backtrace(buf, f + size);
    snprintf(want, sizeof(want), "kallsyms_lookup_name+%#lx/%#lx", size, size);
    KT_EXPECT_STREQ(t, buf, want);
    sprint_symbol(buf, f + size);
    KT_EXPECT(t, strncmp(buf, "kallsyms_lookup_name+", 21) != 0);

    // Not text: the bare address.
    sprint_symbol(buf, 0x1234);
    KT_EXPECT_STREQ(t, buf, "0x1234");
    char name[KSYM_NAME_LEN];
    KT_EXPECT_EQ(t, lookup_symbol_name(0x1234, name), -34);
    KT_EXPECT_EQ(t, lookup_symbol_name(f + 1, name), 0);
    KT_EXPECT_STREQ(t, name, "kallsyms_lookup_name");
}

// The %p symbol forms print through the table.
void pointer_formats(ktest *t)
{
    char buf[KSYM_SYMBOL_LEN + 8], want[KSYM_SYMBOL_LEN];
    void *f = reinterpret_cast<void *>(&kallsyms_lookup_name);
    void *mid = static_cast<char *>(f) + 3;
    snprintf(buf, sizeof(buf), "%pS", mid);
    sprint_symbol(want, (unsigned long)mid);
    KT_EXPECT_STREQ(t, buf, want);
    snprintf(buf, sizeof(buf), "%ps|%pf", mid, f);
    KT_EXPECT_STREQ(t, buf, "kallsyms_lookup_name|kallsyms_lookup_name");
    snprintf(buf, sizeof(buf), "%pB", mid);
    sprint_backtrace(want, (unsigned long)mid);
    KT_EXPECT_STREQ(t, buf, want);
    snprintf(buf, sizeof(buf), "[%24ps]", f);
    KT_EXPECT_STREQ(t, buf, "[    kallsyms_lookup_name]");
}

int count_symbols(void *data, const char *, struct module *, unsigned long)
{
    ++*static_cast<unsigned long *>(data);
    return 0;
}

void every_symbol(ktest *t)
{
    unsigned long n = 0;
    KT_EXPECT_EQ(t, kallsyms_on_each_symbol(count_symbols, &n), 0);
    KT_EXPECT(t, n > 100);
}

} // namespace

KTEST_SUITE(kallsyms, KTEST_CASE(a_local_function_for_lookup), KTEST_CASE(start_middle_end),
            KTEST_CASE(by_name), KTEST_CASE(formatting), KTEST_CASE(pointer_formats), KTEST_CASE(every_symbol));
