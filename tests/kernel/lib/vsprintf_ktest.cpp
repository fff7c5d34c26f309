// The %p extensions as the 32-bit target runs them: pointers of one word,
// physical addresses and resource bounds of two, the per-CPU preemption
// count behind "%pK", and 32-bit unsigned numbers inside addresses.
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

// Ours without the format attribute: the compiler's checker does not know
// the extension letters.
int fmt(char *buf, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    int n = vsnprintf(buf, size, f, ap);
    va_end(ap);
    return n;
}

void pointers_are_one_word(ktest *t)
{
    char buf[64];
    KT_EXPECT_EQ(t, sizeof(void *), 4);
    fmt(buf, sizeof(buf), "%p %#p %12p|", (void *)0xc0100000, (void *)0xc0100000, (void *)0xfffff000);
    KT_EXPECT_STREQ(t, buf, "c0100000 0xc0100000     fffff000|");
    // A real kernel address fills all eight digits.
    static int object;
    KT_EXPECT_EQ(t, fmt(buf, sizeof(buf), "%p", &object), 8);
    // Data is not covered by the symbol table: its address with 0x.
    KT_EXPECT_EQ(t, fmt(buf, sizeof(buf), "%pS", &object), 10);
    fmt(buf, sizeof(buf), "%p|%pK", nullptr, nullptr);
    KT_EXPECT_STREQ(t, buf, "  (null)|00000000");
}

void physical_addresses_are_two_words(ktest *t)
{
    char buf[96];
    const phys_addr_t high = 0x123456000ull;
    const dma_addr_t bus = 0xfffff000u;
    fmt(buf, sizeof(buf), "%pa %5pad", &high, &bus);
    KT_EXPECT_STREQ(t, buf, "0x0000000123456000 0x00000000fffff000");

    resource r = {};
    r.start = 0x100000000ull;
    r.end = 0x17fffffffull;
    r.flags = IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH;
    fmt(buf, sizeof(buf), "%pR %pr", &r, &r);
    KT_EXPECT_STREQ(t, buf,
                    "[mem 0x100000000-0x17fffffff 64bit pref] "
                    "[mem 0x100000000-0x17fffffff flags 0x102200]");
    r.start = 0x60;
    r.end = 0x64;
    r.flags = IORESOURCE_IO;
    fmt(buf, sizeof(buf), "%pR", &r);
    KT_EXPECT_STREQ(t, buf, "[io  0x0060-0x0064]");
}

void network_addresses(ktest *t)
{
    char buf[96];
    static const u8 ip4[4] = {192, 168, 0, 1};
    static const u32 ip4_host = 0xc0a80001;
    static const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    fmt(buf, sizeof(buf), "%pI4 %pi4 %pI4h %pMR", ip4, ip4, &ip4_host, mac);
    KT_EXPECT_STREQ(t, buf, "192.168.0.1 192.168.000.001 192.168.0.1 55:44:33:22:11:00");

    static const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    fmt(buf, sizeof(buf), "%pI6c", mapped);
    KT_EXPECT_STREQ(t, buf, "::ffff:1.2.3.4");

    // A socket address with the largest scope: unsigned 32-bit decimal.
    u8 sa[28] = {};
    const u16 family = 10;
    memcpy(sa, &family, 2);
    sa[2] = 0x1f; // port 8080
    sa[3] = 0x90;
    sa[8] = 0xfe;
    sa[9] = 0x80;
    sa[23] = 1;
    const u32 scope = 0xffffffffu;
    memcpy(sa + 24, &scope, 4);
    fmt(buf, sizeof(buf), "%22pISpc|%pISsc", sa, sa);
    KT_EXPECT_STREQ(t, buf, "        [fe80::1]:8080|[fe80::1]%4294967295");
}

void dumps_measure_in_full(ktest *t)
{
    static u8 bytes[64];
    for (int i = 0; i < 64; ++i)
        bytes[i] = (u8)(i * 3);
    KT_EXPECT_EQ(t, fmt(nullptr, 0, "%*ph", 64, bytes), 191);
    char small[6];
    KT_EXPECT_EQ(t, fmt(small, sizeof(small), "%*phC", 64, bytes), 191);
    KT_EXPECT_STREQ(t, small, "00:03");
}

void nested_format(ktest *t)
{
    struct helper {
        static int run(char *buf, size_t size, const char *f, ...)
        {
            va_list ap;
            va_start(ap, f);
            va_format vaf = {f, &ap};
            int n = fmt(buf, size, "<%pV>", &vaf);
            va_end(ap);
            return n;
        }
    };
    char buf[32];
    KT_EXPECT_EQ(t, helper::run(buf, sizeof(buf), "%s %llu", "n", 10000000000ull), 15);
    KT_EXPECT_STREQ(t, buf, "<n 10000000000>");
    KT_EXPECT_EQ(t, helper::run(buf, 4, "%s %llu", "n", 10000000000ull), 15);
    KT_EXPECT_STREQ(t, buf, "<n ");
}

// "%pK" reads this CPU's preemption count: in a soft interrupt it cannot
// tell who will read the text.
void restricted_pointer_in_soft_interrupt(ktest *t)
{
    char buf[32];
    const int saved_restrict = kptr_restrict;
    const int saved_count = this_cpu_read(__preempt_count);

    kptr_restrict = 2;
    fmt(buf, sizeof(buf), "%pK", (void *)0xc0100000);
    KT_EXPECT_STREQ(t, buf, "00000000");
    this_cpu_write(__preempt_count, saved_count + 0x100);
    fmt(buf, sizeof(buf), "%pK", (void *)0xc0100000);
    this_cpu_write(__preempt_count, saved_count);
    KT_EXPECT_STREQ(t, buf, "pK-error");

    kptr_restrict = 0;
    fmt(buf, sizeof(buf), "%pK", (void *)0xc0100000);
    KT_EXPECT_STREQ(t, buf, "c0100000");
    kptr_restrict = saved_restrict;
}

} // namespace

KTEST_SUITE(vsprintf_ptr, KTEST_CASE(pointers_are_one_word), KTEST_CASE(physical_addresses_are_two_words),
            KTEST_CASE(network_addresses), KTEST_CASE(dumps_measure_in_full), KTEST_CASE(nested_format),
            KTEST_CASE(restricted_pointer_in_soft_interrupt));
