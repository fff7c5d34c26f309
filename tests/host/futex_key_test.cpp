// The futex key's hash and equality, and the wake-op encoding: decoding,
// the five operations and the six comparisons.
#include <gtest/gtest.h>

#include <set>

#include <tovix/futex.h>

namespace {

union futex_key key_of(unsigned long word, unsigned long ptr, int offset)
{
    union futex_key k = FUTEX_KEY_INIT;
    k.both.word = word;
    k.both.ptr = (void *)ptr;
    k.both.offset = offset;
    return k;
}

// The word-wise hash agrees with lookup3 over the same eight bytes read
// little-endian, seeded with the offset (the two forms share the initial
// value 0xdeadbeef + 8 + seed).
TEST(FutexKey, HashIsLookup3OfWordAndPtrSeededWithOffset)
{
    const struct {
        u32 word, ptr;
        int offset;
    } cases[] = {{0, 0, 0}, {0x08048000, 0xc7a3b000, 0x10}, {0xbffff000, 0xc1234560, 0xffe | FUT_OFF_MMSHARED},
                 {5, 0xcafe0000, 0x44 | FUT_OFF_INODE}};
    for (auto &c : cases) {
        union futex_key k = key_of(c.word, c.ptr, c.offset);
        unsigned char bytes[8];
        for (int i = 0; i < 4; i++) {
            bytes[i] = (unsigned char)(c.word >> (8 * i));
            bytes[4 + i] = (unsigned char)(c.ptr >> (8 * i));
        }
        EXPECT_EQ(futex_key_hash(&k), jhash(bytes, 8, (u32)c.offset)) << c.word << " " << c.ptr;
    }
}

// Every word of the key takes part, and the words of one address space
// spread over the table rather than crowding a few buckets.
TEST(FutexKey, HashUsesEveryWordAndSpreadsPages)
{
    union futex_key base = key_of(0x0804a000, 0xc7000000, 0x20);
    union futex_key w = key_of(0x0804b000, 0xc7000000, 0x20);
    union futex_key p = key_of(0x0804a000, 0xc7000040, 0x20);
    union futex_key o = key_of(0x0804a000, 0xc7000000, 0x24);
    union futex_key f = key_of(0x0804a000, 0xc7000000, 0x20 | FUT_OFF_INODE);
    for (auto *k : {&w, &p, &o, &f}) {
        EXPECT_NE(futex_key_hash(k), futex_key_hash(&base));
        EXPECT_FALSE(match_futex(k, &base));
    }
    union futex_key same = key_of(0x0804a000, 0xc7000000, 0x20);
    EXPECT_TRUE(match_futex(&same, &base));
    EXPECT_FALSE(match_futex(nullptr, &base));

    std::set<u32> buckets;
    for (u32 i = 0; i < 256; i++) {
        union futex_key k = key_of(0x08048000 + i * 4096, 0xc7000000, 0);
        buckets.insert(futex_key_hash(&k) & 255);
    }
    // A uniform hash fills about 162 of 256; a weak one far fewer.
    EXPECT_GE(buckets.size(), 140u);
}

TEST(FutexWakeOp, Decoding)
{
    const struct {
        u32 encoded;
        int op, cmp, oparg, cmparg;
    } cases[] = {
        {FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_EQ, 0), FUTEX_OP_ADD, FUTEX_OP_CMP_EQ, 1, 0},
        {FUTEX_OP(FUTEX_OP_SET, 0xfff, FUTEX_OP_CMP_GT, 0x7ff), FUTEX_OP_SET, FUTEX_OP_CMP_GT, -1, 2047},
        {FUTEX_OP(FUTEX_OP_XOR, 0x800, FUTEX_OP_CMP_LE, 0x800), FUTEX_OP_XOR, FUTEX_OP_CMP_LE, -2048, -2048},
        {FUTEX_OP(FUTEX_OP_OR | FUTEX_OP_OPARG_SHIFT, 4, FUTEX_OP_CMP_NE, 1), FUTEX_OP_OR, FUTEX_OP_CMP_NE, 16, 1},
        {FUTEX_OP(FUTEX_OP_ANDN | FUTEX_OP_OPARG_SHIFT, 31, FUTEX_OP_CMP_GE, 0xffe), FUTEX_OP_ANDN,
         FUTEX_OP_CMP_GE, (int)0x80000000u, -2},
        {0x7f000000u, 7, 15, 0, 0},
    };
    for (auto &c : cases) {
        struct futex_op_args d = futex_decode_wake_op(c.encoded);
        EXPECT_EQ(d.op, c.op) << std::hex << c.encoded;
        EXPECT_EQ(d.cmp, c.cmp) << std::hex << c.encoded;
        EXPECT_EQ(d.oparg, c.oparg) << std::hex << c.encoded;
        EXPECT_EQ(d.cmparg, c.cmparg) << std::hex << c.encoded;
    }
}

TEST(FutexWakeOp, OperationsAndComparisons)
{
    const struct {
        int op, oparg;
        u32 old, expect;
        int ret;
    } ops[] = {
        {FUTEX_OP_SET, 9, 5, 9, 0},          {FUTEX_OP_ADD, 1, 0, 1, 0},
        {FUTEX_OP_ADD, -1, 0, 0xffffffff, 0}, {FUTEX_OP_OR, 0x30, 0x0f, 0x3f, 0},
        {FUTEX_OP_ANDN, 0x3, 0xff, 0xfc, 0},  {FUTEX_OP_XOR, 0xff, 0x0f, 0xf0, 0},
        {5, 1, 7, 7, -ENOSYS},                {7, 1, 7, 7, -ENOSYS},
    };
    for (auto &c : ops) {
        struct futex_op_args d = {c.op, FUTEX_OP_CMP_EQ, c.oparg, 0};
        u32 nv = c.old;
        EXPECT_EQ(futex_wake_op_apply(&d, c.old, &nv), c.ret) << c.op;
        if (!c.ret)
            EXPECT_EQ(nv, c.expect) << c.op;
    }
    // The old value is compared as a signed number.
    const struct {
        int cmp, cmparg;
        u32 old;
        int expect;
    } cmps[] = {
        {FUTEX_OP_CMP_EQ, 0, 0, 1},          {FUTEX_OP_CMP_EQ, -1, 0xffffffff, 1}, {FUTEX_OP_CMP_NE, 0, 0, 0},
        {FUTEX_OP_CMP_LT, 0, 0xffffffff, 1}, {FUTEX_OP_CMP_LT, 0, 0, 0},            {FUTEX_OP_CMP_LE, 0, 0, 1},
        {FUTEX_OP_CMP_GT, 5, 0x80000000, 0}, {FUTEX_OP_CMP_GT, 5, 6, 1},            {FUTEX_OP_CMP_GE, 6, 6, 1},
        {6, 0, 0, -ENOSYS},                  {15, 0, 0, -ENOSYS},
    };
    for (auto &c : cmps) {
        struct futex_op_args d = {FUTEX_OP_SET, c.cmp, 0, c.cmparg};
        EXPECT_EQ(futex_wake_op_compare(&d, c.old), c.expect) << c.cmp << " " << c.old;
    }
}

} // namespace
