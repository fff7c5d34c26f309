// The string routines as the target runs them: the string-instruction
// versions exist only in the image, so their edges are checked here.
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

bool direction_flag_clear()
{
    unsigned long flags;
    __asm__ __volatile__("pushfl; popl %0" : "=r"(flags));
    return !(flags & 0x400);
}

void memmove_both_directions(ktest *t)
{
    static char buf[256];
    static const int shifts[] = {-37, -4, -1, 1, 3, 4, 64};
    for (int shift : shifts) {
        for (int i = 0; i < 256; i++)
            buf[i] = (char)i;
        const int from = 96, len = 100;
        memmove(buf + from + shift, buf + from, len);
        KT_EXPECT(t, direction_flag_clear());
        int bad = 0;
        for (int i = 0; i < len; i++)
            if (buf[from + shift + i] != (char)(from + i))
                bad++;
        KT_EXPECT_EQ(t, bad, 0);
    }
}

// The fill and copy as the image runs them: every length to 67 at every
// start alignment (byte head, word middle, byte tail), only the low byte
// of the fill value, nothing touched outside the area, and a page.
void fill_and_copy_every_alignment(ktest *t)
{
    static unsigned char src[96], dst[96];
    for (unsigned int i = 0; i < sizeof(src); i++)
        src[i] = (unsigned char)(i * 7 + 1);
    int bad = 0;
    for (unsigned int n = 0; n <= 67; n++) {
        for (unsigned int da = 0; da < 4; da++) {
            for (unsigned int sa = 0; sa < 4; sa++) {
                for (auto &b : dst)
                    b = 0xee;
                if (memcpy(dst + 8 + da, src + 8 + sa, n) != dst + 8 + da)
                    bad++;
                for (unsigned int i = 0; i < sizeof(dst); i++) {
                    bool in = i >= 8 + da && i < 8 + da + n;
                    if (dst[i] != (in ? src[i - da + sa] : 0xee))
                        bad++;
                }
            }
            for (auto &b : dst)
                b = 0xee;
            if (memset(dst + 8 + da, 0x35a, n) != dst + 8 + da)
                bad++;
            for (unsigned int i = 0; i < sizeof(dst); i++) {
                bool in = i >= 8 + da && i < 8 + da + n;
                if (dst[i] != (in ? 0x5a : 0xee))
                    bad++;
            }
            if (bad) {
                ktest_fail(t, __FILE__, __LINE__, "%d wrong bytes, first at n=%u da=%u", bad, n, da);
                return;
            }
        }
    }
    KT_EXPECT(t, direction_flag_clear());

    static unsigned char page[4096 + 8];
    for (auto &b : page)
        b = 0xee;
    memset(page + 4, 0, 4096);
    for (unsigned int i = 0; i < sizeof(page); i++)
        if (page[i] != (i >= 4 && i < 4100 ? 0 : 0xee))
            bad++;
    KT_EXPECT_EQ(t, bad, 0);
}

// Counts of 2^31 and above are ordinary large counts, not negative ones.
void large_counts(ktest *t)
{
    KT_EXPECT(t, strncmp("abc", "abd", 0x80000000u) < 0);
    KT_EXPECT(t, strncmp("abd", "abc", 0xffffffffu) > 0);
    KT_EXPECT_EQ(t, strncmp("same", "same", 0x80000001u), 0);
    char dst[16] = "ab";
    strncat(dst, "cd", 0x80000000u);
    KT_EXPECT_STREQ(t, dst, "abcd");
    char cpy[8];
    memset(cpy, 'x', sizeof(cpy));
    strncpy(cpy, "hi", 4);
    KT_EXPECT(t, cpy[0] == 'h' && cpy[1] == 'i' && cpy[2] == 0 && cpy[3] == 0 && cpy[4] == 'x');
    KT_EXPECT(t, direction_flag_clear());
}

void scans(ktest *t)
{
    static const char s[] = "hello, world";
    KT_EXPECT_EQ(t, strlen(s), 12);
    KT_EXPECT_EQ(t, strnlen(s, 5), 5);
    KT_EXPECT_EQ(t, strnlen(s, 0x80000000u), 12);
    KT_EXPECT(t, memchr(s, 'w', sizeof(s)) == s + 7);
    KT_EXPECT(t, memchr(s, 'z', sizeof(s)) == nullptr);
    KT_EXPECT(t, strchr(s, ',') == s + 5);
    KT_EXPECT(t, strrchr(s, 'o') == s + 8);
    KT_EXPECT_EQ(t, memcmp("abc", "abd", 3) < 0, 1);
}

// Formatting on the 32-bit target: long is one word, 64-bit values go
// through the reciprocal decimal converter.
void formats_on_target(ktest *t)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%ld %lu %lx", -1L, 4294967295UL, 0xdeadbeefUL);
    KT_EXPECT_STREQ(t, buf, "-1 4294967295 deadbeef");
    snprintf(buf, sizeof(buf), "%llu %lld", 18446744073709551615ULL, -9223372036854775807LL - 1);
    KT_EXPECT_STREQ(t, buf, "18446744073709551615 -9223372036854775808");
    snprintf(buf, sizeof(buf), "%zu %tx %p", (size_t)4000000000u, (ptrdiff_t)-5, (void *)0xc0100000);
    KT_EXPECT_STREQ(t, buf, "4000000000 fffffffb c0100000");
    KT_EXPECT_EQ(t, snprintf(nullptr, 0, "%d", 12345), 5);
}

} // namespace

KTEST_SUITE(string, KTEST_CASE(memmove_both_directions), KTEST_CASE(fill_and_copy_every_alignment),
            KTEST_CASE(large_counts), KTEST_CASE(scans), KTEST_CASE(formats_on_target));
