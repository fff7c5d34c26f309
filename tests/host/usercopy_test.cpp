// The checked user copies, single values, the report of an oversized copy
// and the iovec copies, over the host's stand-in for user memory (a hole
// that faults, an address limit).  The faults of real mappings, and the
// architecture's own copies, are tested in the kernel (uaccess suite).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>

namespace {

bool all_are(const void *p, int c, size_t n) { return memchr_inv(p, c, n) == nullptr; }

// A bad range is refused before any access: reads clear all n bytes,
// writes and clears leave the user memory as it was.
TEST(UserCopies, BadRangesAreRefusedWhole)
{
    char user[64];
    memset(user, 'u', sizeof(user));
    char buf[40];
    host_user_limit limit(user + 32);
    struct range {
        const char *what;
        const char *addr;
        unsigned long n;
    };
    const range bad[] = {
        {"past the limit", user + 16, 32},
        {"starting at the limit", user + 32, 1},
        {"wrapping", reinterpret_cast<const char *>(~0ul - 7), 16},
    };
    for (const range &r : bad) {
        memset(buf, 0x5a, sizeof(buf));
        EXPECT_EQ(_copy_from_user(buf, r.addr, r.n), r.n) << r.what;
        EXPECT_TRUE(all_are(buf, 0, r.n)) << r.what;
        EXPECT_EQ(buf[r.n], 0x5a) << r.what;
        EXPECT_EQ(_copy_to_user(const_cast<char *>(r.addr), "0123456789abcdef0123456789abcdef", r.n), r.n)
            << r.what;
        EXPECT_EQ(clear_user(const_cast<char *>(r.addr), r.n), r.n) << r.what;
        EXPECT_FALSE(access_ok(r.addr, r.n)) << r.what;
    }
    EXPECT_TRUE(all_are(user, 'u', sizeof(user)));
    // Up to the limit exactly is fine.
    EXPECT_EQ(_copy_from_user(buf, user + 16, 16), 0u);
    EXPECT_TRUE(all_are(buf, 'u', 16));
    EXPECT_EQ(clear_user(user + 16, 16), 0u);
    EXPECT_TRUE(all_are(user + 16, 0, 16));
    EXPECT_TRUE(access_ok(user + 32, 0));
}

// A fault part way: the bytes not done are reported; a read clears them.
TEST(UserCopies, AFaultGivesTheShortfall)
{
    char user[100];
    for (int i = 0; i < 100; i++)
        user[i] = static_cast<char>(i + 1);
    char dst[101];
    host_user_hole hole(user + 60, 40);
    memset(dst, 0x5a, sizeof(dst));
    EXPECT_EQ(_copy_from_user(dst, user, 100), 40u);
    EXPECT_EQ(memcmp(dst, user, 60), 0);
    EXPECT_TRUE(all_are(dst + 60, 0, 40));
    EXPECT_EQ(dst[100], 0x5a);
    // The atomic form leaves the rest as it was.
    memset(dst, 0x5a, sizeof(dst));
    EXPECT_EQ(__copy_from_user_inatomic(dst, user, 100), 40u);
    EXPECT_TRUE(all_are(dst + 60, 0x5a, 41));

    char src[100];
    memset(src, 'w', sizeof(src));
    EXPECT_EQ(copy_to_user(user, src, 100), 40u);
    EXPECT_TRUE(all_are(user, 'w', 60));
    EXPECT_EQ(clear_user(user, 100), 40u);
    EXPECT_TRUE(all_are(user, 0, 60));
}

template <typename T>
void single_values_of(T value)
{
    SCOPED_TRACE(sizeof(T));
    unsigned char user[32] = {};
    T *p = reinterpret_cast<T *>(user + 3);
    EXPECT_EQ(put_user(value, p), 0);
    EXPECT_EQ(memcmp(user + 3, &value, sizeof(T)), 0);
    T got = 0;
    EXPECT_EQ(get_user(got, p), 0);
    EXPECT_EQ(got, value);
    {
        // An object the hole cuts is -EFAULT, and reads as 0.
        host_user_hole hole(user + 3 + sizeof(T) - 1, 1);
        got = value;
        EXPECT_EQ(get_user(got, p), -EFAULT);
        EXPECT_EQ(got, T(0));
        got = value;
        EXPECT_EQ(__get_user(got, p), -EFAULT);
        EXPECT_EQ(got, T(0));
        EXPECT_EQ(put_user(value, p), -EFAULT);
        EXPECT_EQ(__put_user(value, p), -EFAULT);
    }
    {
        // One byte past the limit: the checked forms refuse, the
        // unchecked ones do not look.
        host_user_limit limit(user + 3 + sizeof(T) - 1);
        got = value;
        EXPECT_EQ(get_user(got, p), -EFAULT);
        EXPECT_EQ(got, T(0));
        EXPECT_EQ(put_user(T(0), p), -EFAULT);
        EXPECT_EQ(__get_user(got, p), 0);
        EXPECT_EQ(got, value);
        EXPECT_EQ(__put_user(T(value + 1), p), 0);
    }
    EXPECT_EQ(get_user(got, p), 0);
    EXPECT_EQ(got, T(value + 1));
}

TEST(UserCopies, SingleValuesOfEverySize)
{
    single_values_of<uint8_t>(0xa5);
    single_values_of<uint16_t>(0xa55a);
    single_values_of<uint32_t>(0xdeadbeef);
    single_values_of<uint64_t>(0x0123456789abcdefull);
    // The value converts through the user type.
    const signed char minus_one = -1;
    int wide = 0;
    EXPECT_EQ(get_user(wide, &minus_one), 0);
    EXPECT_EQ(wide, -1);
}

// An object the compiler knows to be smaller than the copy: refused,
// cleared, reported once for each place that copies.
char small[8];

unsigned long copy_into_small(const void *from, unsigned long n) { return copy_from_user(small, from, n); }

TEST(UserCopies, OversizedCopyWarnsOncePerPlace)
{
    char user[16];
    memset(user, 'u', sizeof(user));
    auto warnings = [] {
        size_t count = 0;
        const std::string &log = host_printk_log();
        for (size_t at = log.find("Buffer overflow detected!\n"); at != std::string::npos;
             at = log.find("Buffer overflow detected!\n", at + 1))
            count++;
        return count;
    };
    host_printk_log().clear();
    for (int round = 0; round < 3; round++) {
        memset(small, 0x5a, sizeof(small));
        EXPECT_EQ(copy_into_small(user, 16), 16u);
        EXPECT_TRUE(all_are(small, 0, sizeof(small)));
    }
    EXPECT_EQ(warnings(), 1u);
    // Another place warns for itself.
    EXPECT_EQ(copy_from_user(small, user, 9), 9u);
    EXPECT_EQ(warnings(), 2u);
    // A copy that fits is not a report.
    EXPECT_EQ(copy_into_small(user, 8), 0u);
    EXPECT_TRUE(all_are(small, 'u', 8));
    EXPECT_EQ(warnings(), 2u);
}

// ---- iovec arrays

std::vector<unsigned char> numbered(size_t n, unsigned char first)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// Entries of lengths 0, 3 and 5 with 6 bytes asked: the first is passed
// over, the second used up, the third advanced by 3 and left with 2.
TEST(Iovec, CopiesConsumeTheEntries)
{
    auto a = numbered(4, 100), b = numbered(3, 10), c = numbered(5, 20);
    iovec iov[3] = {{a.data(), 0}, {b.data(), 3}, {c.data(), 5}};
    unsigned char kdata[8] = {};
    EXPECT_EQ(memcpy_fromiovec(kdata, iov, 6), 0);
    const unsigned char want[6] = {10, 11, 12, 20, 21, 22};
    EXPECT_EQ(memcmp(kdata, want, 6), 0);
    EXPECT_EQ(iov[0].iov_base, a.data());
    EXPECT_EQ(iov[0].iov_len, 0u);
    EXPECT_EQ(iov[1].iov_base, b.data() + 3);
    EXPECT_EQ(iov[1].iov_len, 0u);
    EXPECT_EQ(iov[2].iov_base, c.data() + 3);
    EXPECT_EQ(iov[2].iov_len, 2u);

    // Out again into the same array: the rest of c, then nothing is asked.
    const unsigned char out[2] = {0xee, 0xff};
    EXPECT_EQ(memcpy_toiovec(iov, out, 2), 0);
    EXPECT_EQ(c[3], 0xee);
    EXPECT_EQ(c[4], 0xff);
    EXPECT_EQ(iov[2].iov_len, 0u);
    EXPECT_EQ(memcpy_toiovec(iov, out, 0), 0);
}

// The "end" forms start offset bytes in and leave the array alone; a
// fault is -EFAULT after the failing piece was tried, the pieces before
// it copied.
TEST(Iovec, OffsetFormsLeaveTheArray)
{
    auto a = numbered(4, 0), b = numbered(0, 0), c = numbered(6, 40);
    iovec iov[3] = {{a.data(), 4}, {b.data(), 0}, {c.data(), 6}};
    const iovec saved[3] = {iov[0], iov[1], iov[2]};
    unsigned char kdata[10] = {};
    EXPECT_EQ(memcpy_fromiovecend(kdata, iov, 2, 5), 0);
    const unsigned char want[5] = {2, 3, 40, 41, 42};
    EXPECT_EQ(memcmp(kdata, want, 5), 0);
    EXPECT_EQ(memcpy_fromiovecend(kdata, iov, 6, 4), 0); // offset in the last entry
    EXPECT_EQ(kdata[0], 42);
    EXPECT_EQ(kdata[3], 45);
    // Nothing asked at the very end reads no entry beyond the array.
    EXPECT_EQ(memcpy_fromiovecend(kdata, iov, 10, 0), 0);

    const unsigned char out[3] = {0xa0, 0xa1, 0xa2};
    EXPECT_EQ(memcpy_toiovecend(iov, out, 3, 3), 0);
    EXPECT_EQ(a[3], 0xa0);
    EXPECT_EQ(c[0], 0xa1);
    EXPECT_EQ(c[1], 0xa2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(iov[i].iov_base, saved[i].iov_base);
        EXPECT_EQ(iov[i].iov_len, saved[i].iov_len);
    }

    host_user_hole hole(c.data() + 4, 2);
    memset(kdata, 0x5a, sizeof(kdata));
    EXPECT_EQ(memcpy_fromiovecend(kdata, iov, 1, 9), -EFAULT);
    // The first piece whole, the failing one up to the hole and cleared after.
    const unsigned char partial[9] = {1, 2, 0xa0, 0xa1, 0xa2, 42, 43, 0, 0};
    EXPECT_EQ(memcmp(kdata, partial, 9), 0);
    EXPECT_EQ(kdata[9], 0x5a);
    EXPECT_EQ(memcpy_toiovecend(iov, out, 8, 2), -EFAULT);
    EXPECT_EQ(memcpy_fromiovec(kdata, iov, 10), -EFAULT);
}

} // namespace
