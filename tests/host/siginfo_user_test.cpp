// The copy of a signal record to user memory: which words each class
// writes (and which it leaves alone, the timer's private word above all),
// the code cut to its low half, a user-made record copied whole, and the
// faults: a hole in a written word fails, a hole in an untouched one does
// not, a buffer past the address limit is refused before any write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/siginfo_user.h>

namespace siginfo_user_testing {

namespace {

constexpr int kWords = SIGINFO_BYTES / 4;
constexpr uint32_t kUntouched = 0xeeeeeeeeu;

// A kernel record: the header words, then a recognisable value in every
// other word.
struct record {
    alignas(8) uint32_t w[kWords];
    explicit record(int code)
    {
        for (int i = 0; i < kWords; i++)
            w[i] = 0xa0000000u + (uint32_t)i;
        w[0] = 11;           // si_signo
        w[1] = 0;            // si_errno
        w[2] = (uint32_t)code;
    }
    const struct siginfo *kernel() const { return reinterpret_cast<const struct siginfo *>(w); }
};

struct user_buf {
    alignas(8) uint32_t w[kWords];
    user_buf()
    {
        for (auto &x : w)
            x = kUntouched;
    }
    struct siginfo *user() { return reinterpret_cast<struct siginfo *>(w); }
};

struct class_case {
    const char *name;
    int code;                // as the kernel keeps it
    int user_code;           // what user space reads at byte 8
    std::vector<int> fields; // words written after the header
    bool addr_lsb;           // the low half of word 4 too
};

const class_case kCases[] = {
    {"kill", SICLASS_KILL | 0, 0, {3, 4}, false},
    {"kernel", SICODE_KERNEL, SICODE_KERNEL, {3, 4}, false},
    {"timer", SICLASS_TIMER | 0xfffe, -2, {3, 4, 5}, false}, // the private word at 24 stays
    {"poll", SICLASS_POLL | 1, 1, {3, 4}, false},
    {"fault", SICLASS_FAULT | 1, 1, {3}, false},
    {"fault-mce-ar", SICLASS_FAULT | 4, 4, {3}, true},
    {"fault-mce-ao", SICLASS_FAULT | 5, 5, {3}, true},
    {"chld", SICLASS_CHLD | 5, 5, {3, 4, 5, 6, 7}, false},
    {"rt", SICLASS_RT | 3, 3, {3, 4, 5}, false},
    {"mesgq", SICLASS_MESGQ | 3, 3, {3, 4, 5}, false},
    {"sys", SICLASS_SYS | 1, 1, {3, 4, 5}, false},
    {"unknown-class", (9 << 16) | 2, 2, {3, 4}, false},
};

TEST(SiginfoUser, EachClassWritesItsFieldsOnly)
{
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        record r(c.code);
        user_buf u;
        ASSERT_EQ(copy_siginfo_to_user(u.user(), r.kernel()), 0);
        EXPECT_EQ(u.w[0], r.w[0]);
        EXPECT_EQ(u.w[1], r.w[1]);
        EXPECT_EQ((int32_t)u.w[2], c.user_code);
        for (int i = 3; i < kWords; i++) {
            bool written = false;
            for (int f : c.fields)
                written |= f == i;
            uint32_t want = kUntouched;
            if (written)
                want = r.w[i];
            else if (i == 4 && c.addr_lsb)
                want = (kUntouched & 0xffff0000u) | (r.w[i] & 0xffffu);
            EXPECT_EQ(u.w[i], want) << "word " << i;
        }
    }
}

TEST(SiginfoUser, UserMadeRecordGoesWhole)
{
    for (int code : {-1 /* SI_QUEUE */, -6 /* tkill */, -60000}) {
        SCOPED_TRACE(code);
        record r(code);
        user_buf u;
        ASSERT_EQ(copy_siginfo_to_user(u.user(), r.kernel()), 0);
        EXPECT_TRUE(std::equal(std::begin(u.w), std::end(u.w), std::begin(r.w)));
    }
}

TEST(SiginfoUser, FaultsOnlyWhereItWrites)
{
    struct {
        int code;
        int hole_word;
        int ret;
    } cases[] = {
        {SICLASS_CHLD | 1, 6, -EFAULT}, // utime
        {SICLASS_CHLD | 1, 0, -EFAULT},
        {SICLASS_KILL, 2, -EFAULT},   // the code word
        {SICLASS_KILL, 10, 0},        // never touched by a kill record
        {SICLASS_TIMER | 0xfffe, 6, 0}, // the private word is not copied
        {-1, 31, -EFAULT},            // a whole copy reaches the end
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.hole_word);
        record r(c.code);
        user_buf u;
        host_user_hole hole(&u.w[c.hole_word], 4);
        EXPECT_EQ(copy_siginfo_to_user(u.user(), r.kernel()), c.ret);
    }
}

TEST(SiginfoUser, BufferPastTheLimitIsRefusedUntouched)
{
    record r(SICLASS_KILL);
    user_buf u;
    {
        // The limit ends one byte short of the record.
        host_user_limit limit(reinterpret_cast<const char *>(u.w) + SIGINFO_BYTES - 1);
        EXPECT_EQ(copy_siginfo_to_user(u.user(), r.kernel()), -EFAULT);
    }
    for (auto x : u.w)
        EXPECT_EQ(x, kUntouched);
}

} // namespace

} // namespace siginfo_user_testing
