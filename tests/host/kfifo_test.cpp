// FIFOs: sizing rules, element and record streams against std::deque with
// the counters starting just below the 32-bit wrap, and the mended corners
// (record length clamping, empty-FIFO skip and length, size overflow),
// and the user copies up to a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/kfifo.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace kfifo_testing {

namespace {

struct alloc_case {
    unsigned int size;
    size_t esize;
    bool alloc_fails; // let the allocator refuse, to see which check stops it
    int ret;
    unsigned int capacity; // when ret is 0
};

TEST(KfifoAlloc, SizesAndErrors)
{
    const alloc_case cases[] = {
        {100, 1, false, 0, 128},
        {128, 1, false, 0, 128},
        {2, 1, false, 0, 2},
        {3, 8, false, 0, 4},
        {1, 1, false, -EINVAL, 0},
        {0, 1, false, -EINVAL, 0},
        {16, 0, false, -EINVAL, 0},
        {16, 1, true, -ENOMEM, 0},
        // Capacity times element size must fit in 32 bits.
        {0x80000000u, 1, true, -ENOMEM, 0},
        {0x80000001u, 1, false, -EINVAL, 0},
        {0xffffffffu, 1, false, -EINVAL, 0},
        {0x20000000u, 8, false, -EINVAL, 0},
        {0x10000000u, 8, true, -ENOMEM, 0},
        {0x40000000u, 4, false, -EINVAL, 0},
        {3, size_t(1) << 31, false, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << " esize " << c.esize);
        __kfifo f;
        host_fail_allocs_after(c.alloc_fails ? 0 : -1);
        int ret = __kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL_CTX);
        host_fail_allocs_after(-1);
        EXPECT_EQ(c.ret, ret);
        EXPECT_EQ(0u, f.in);
        EXPECT_EQ(0u, f.out);
        if (ret == 0) {
            EXPECT_EQ(c.capacity - 1, f.mask);
            EXPECT_EQ(c.esize, f.esize);
            EXPECT_NE(nullptr, f.data);
        } else {
            EXPECT_EQ(0u, f.mask);
            EXPECT_EQ(nullptr, f.data);
        }
        if (ret) {
            // A FIFO whose set-up failed takes nothing in.
            unsigned char byte = 1;
            EXPECT_EQ(0u, __kfifo_in(&f, &byte, 1));
            EXPECT_EQ(0u, __kfifo_in_r(&f, &byte, 1, 1));
        }
        __kfifo_free(&f);
        EXPECT_EQ(nullptr, f.data);
        EXPECT_EQ(0u, f.mask);
        EXPECT_EQ(0u, f.esize);
    }
}

TEST(KfifoInit, CapacityRoundsDown)
{
    struct {
        unsigned int bytes;
        size_t esize;
        int ret;
        unsigned int capacity;
    } const cases[] = {
        {100, 1, 0, 64}, {128, 1, 0, 128}, {100, 4, 0, 16}, {8, 4, 0, 2},
        {7, 4, -EINVAL, 0}, {1, 1, -EINVAL, 0}, {64, 0, -EINVAL, 0},
    };
    static unsigned char buffer[128];
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes, esize " << c.esize);
        __kfifo f;
        EXPECT_EQ(c.ret, __kfifo_init(&f, buffer, c.bytes, c.esize));
        EXPECT_EQ(c.ret ? 0u : c.capacity - 1, f.mask);
        EXPECT_EQ(buffer, f.data);
    }
}

// A FIFO whose counters are parked `below` elements short of the 32-bit wrap.
template <typename T, unsigned R = 0>
void park(kfifo_ptr<T, R> *fifo, uint32_t below)
{
    fifo->kfifo.in = fifo->kfifo.out = 0u - below;
}

struct triple {
    uint32_t a, b, c;
    bool operator==(const triple &o) const { return a == o.a && b == o.b && c == o.c; }
};

template <typename T>
T make(uint32_t n);
template <>
unsigned char make<unsigned char>(uint32_t n) { return static_cast<unsigned char>(n * 7 + 1); }
template <>
uint32_t make<uint32_t>(uint32_t n) { return n * 2654435761u; }
template <>
triple make<triple>(uint32_t n) { return {n, ~n, n * 3}; }

template <typename T>
class KfifoStream : public ::testing::Test {};
using ElementTypes = ::testing::Types<unsigned char, uint32_t, triple>;
TYPED_TEST_SUITE(KfifoStream, ElementTypes);

// Random bursts in and out across the buffer's end and across the wrap of
// the 32-bit counters; every count, length and element checked.
TYPED_TEST(KfifoStream, MatchesADequeAcrossTheCounterWrap)
{
    using T = TypeParam;
    kfifo_ptr<T> fifo;
    ASSERT_EQ(0, kfifo_alloc(&fifo, 16, GFP_KERNEL_CTX));
    ASSERT_EQ(16u, kfifo_size(&fifo));
    ASSERT_EQ(sizeof(T), kfifo_esize(&fifo));
    park(&fifo, 37);

    std::mt19937 rng(11);
    std::deque<T> ref;
    uint32_t serial = 0;
    bool wrapped = false;
    for (int step = 0; step < 3000; step++) {
        unsigned int n = rng() % 20;
        std::vector<T> buf(n + 1);
        switch (rng() % 4) {
        case 0:
        case 1: {
            for (auto &x : buf)
                x = make<T>(serial++);
            unsigned int expect = std::min<size_t>(n, 16 - ref.size());
            ASSERT_EQ(expect, kfifo_in(&fifo, buf.data(), n));
            ref.insert(ref.end(), buf.begin(), buf.begin() + expect);
            break;
        }
        case 2: {
            unsigned int expect = std::min<size_t>(n, ref.size());
            ASSERT_EQ(expect, kfifo_out(&fifo, buf.data(), n));
            for (unsigned int i = 0; i < expect; i++) {
                ASSERT_EQ(ref.front(), buf[i]);
                ref.pop_front();
            }
            break;
        }
        default: {
            unsigned int expect = std::min<size_t>(n, ref.size());
            ASSERT_EQ(expect, kfifo_out_peek(&fifo, buf.data(), n));
            for (unsigned int i = 0; i < expect; i++)
                ASSERT_EQ(ref[i], buf[i]);
            T one;
            if (ref.empty()) {
                EXPECT_EQ(0u, kfifo_peek(&fifo, &one));
                EXPECT_EQ(0u, kfifo_get(&fifo, &one));
            } else {
                EXPECT_EQ(1u, kfifo_get(&fifo, &one));
                EXPECT_EQ(ref.front(), one);
                ref.pop_front();
            }
            break;
        }
        }
        ASSERT_EQ(ref.size(), kfifo_len(&fifo));
        ASSERT_EQ(16 - ref.size(), kfifo_avail(&fifo));
        ASSERT_EQ(ref.empty(), kfifo_is_empty(&fifo));
        ASSERT_EQ(ref.size() == 16, kfifo_is_full(&fifo));
        if (fifo.kfifo.out < 1000)
            wrapped = true;
    }
    EXPECT_TRUE(wrapped);
    kfifo_free(&fifo);
}

TEST(KfifoStream, FullAndEmptyEdges)
{
    kfifo_static<int, 4> fifo;
    park(&fifo, 2);
    int v[6] = {1, 2, 3, 4, 5, 6}, out[6] = {};
    EXPECT_EQ(0u, kfifo_out(&fifo, out, 6));
    EXPECT_EQ(4u, kfifo_in(&fifo, v, 6));
    EXPECT_TRUE(kfifo_is_full(&fifo));
    EXPECT_EQ(0u, kfifo_in(&fifo, v, 1));
    EXPECT_EQ(0u, kfifo_put(&fifo, 9));
    // Crossing 2^32 in the middle: used = in - out still reads 4.
    EXPECT_EQ(2u, fifo.kfifo.in);
    EXPECT_EQ(4u, kfifo_len(&fifo));
    kfifo_skip(&fifo);
    EXPECT_EQ(3u, kfifo_len(&fifo));
    EXPECT_EQ(3u, kfifo_out(&fifo, out, 6));
    EXPECT_EQ(2, out[0]);
    EXPECT_EQ(4, out[2]);
    // Skipping on an empty FIFO must not move out past in.
    kfifo_skip(&fifo);
    EXPECT_EQ(fifo.kfifo.in, fifo.kfifo.out);
    EXPECT_EQ(0u, kfifo_len(&fifo));
    EXPECT_EQ(1u, kfifo_put(&fifo, 7));
    kfifo_reset_out(&fifo);
    EXPECT_TRUE(kfifo_is_empty(&fifo));
}

// Declared constinit: ready without any start-up code.
constinit kfifo_static<uint32_t, 8> g_static_fifo;

TEST(KfifoStatic, ReadyAsDeclared)
{
    EXPECT_TRUE(kfifo_initialized(&g_static_fifo));
    EXPECT_EQ(8u, kfifo_size(&g_static_fifo));
    EXPECT_EQ(4u, kfifo_esize(&g_static_fifo));
    EXPECT_EQ(g_static_fifo.buf, g_static_fifo.kfifo.data);
    EXPECT_EQ(1u, kfifo_put(&g_static_fifo, 0xabcdu));
    uint32_t v = 0;
    EXPECT_EQ(1u, kfifo_get(&g_static_fifo, &v));
    EXPECT_EQ(0xabcdu, v);
}

TEST(KfifoStream, SpinlockedForms)
{
    kfifo fifo;
    ASSERT_EQ(0, kfifo_alloc(&fifo, 8, GFP_KERNEL_CTX));
    DEFINE_SPINLOCK(lock);
    const unsigned char in[] = "abcdefghij";
    unsigned char out[16] = {};
    EXPECT_EQ(8u, kfifo_in_spinlocked(&fifo, in, 10, &lock));
    EXPECT_EQ(5u, kfifo_out_spinlocked(&fifo, out, 5, &lock));
    EXPECT_EQ(0, memcmp(out, "abcde", 5));
    EXPECT_FALSE(spin_is_locked(&lock));
    kfifo_free(&fifo);
}

// ---- Records.

std::vector<unsigned char> bytes_of(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<unsigned char>(seed * 31 + i);
    return v;
}

template <unsigned R>
void records_against_reference(unsigned int capacity, unsigned max_len, uint32_t park_below)
{
    kfifo_ptr<unsigned char, R> fifo;
    ASSERT_EQ(0, kfifo_alloc(&fifo, capacity, GFP_KERNEL_CTX));
    park(&fifo, park_below);
    std::deque<std::vector<unsigned char>> ref;
    size_t stored = 0; // bytes, headers included
    std::mt19937 rng(R * 1000 + capacity);

    for (int step = 0; step < 3000; step++) {
        unsigned op = rng() % 5;
        if (op < 2) {
            unsigned len = rng() % max_len;
            auto rec = bytes_of(len, step);
            unsigned int got = kfifo_in(&fifo, rec.data(), len);
            if (stored + R + len <= capacity) {
                ASSERT_EQ(len, got);
                ref.push_back(rec);
                stored += R + len;
            } else {
                ASSERT_EQ(0u, got);
            }
        } else if (op < 4) {
            // A buffer sometimes smaller than the record: the rest is lost.
            unsigned room = rng() % max_len;
            std::vector<unsigned char> buf(room + 1);
            unsigned int got = op == 2 ? kfifo_out(&fifo, buf.data(), room)
                                       : kfifo_out_peek(&fifo, buf.data(), room);
            if (ref.empty()) {
                ASSERT_EQ(0u, got);
                continue;
            }
            auto &front = ref.front();
            ASSERT_EQ(std::min<size_t>(room, front.size()), got);
            ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + got, front.begin()));
            if (op == 2) {
                stored -= R + front.size();
                ref.pop_front();
            }
        } else {
            ASSERT_EQ(ref.empty() ? 0u : ref.front().size(), kfifo_peek_len(&fifo));
            if (rng() & 1) {
                kfifo_skip(&fifo);
                if (!ref.empty()) {
                    stored -= R + ref.front().size();
                    ref.pop_front();
                }
            }
        }
        ASSERT_EQ(stored, kfifo_len(&fifo)) << "step " << step;
        unsigned int free_bytes = capacity - stored;
        ASSERT_EQ(free_bytes <= R ? 0u : std::min(free_bytes - R, R == 1 ? 255u : 65535u),
                  kfifo_avail(&fifo));
    }
    kfifo_free(&fifo);
}

TEST(KfifoRecords, OneByteHeadersMatchADeque) { records_against_reference<1>(64, 40, 50); }
TEST(KfifoRecords, TwoByteHeadersMatchADeque) { records_against_reference<2>(1024, 400, 700); }

TEST(KfifoRecords, LengthAboveTheHeaderMaximumIsClamped)
{
    kfifo_rec_ptr_1 fifo;
    ASSERT_EQ(0, kfifo_alloc(&fifo, 512, GFP_KERNEL_CTX));
    auto rec = bytes_of(300, 1);
    // A 300-byte record cannot be described by a 1-byte header: it is cut
    // to 255 bytes rather than stored with a header that says 44.
    EXPECT_EQ(255u, __kfifo_in_r(&fifo.kfifo, rec.data(), 300, 1));
    EXPECT_EQ(256u, kfifo_len(&fifo));
    EXPECT_EQ(255u, kfifo_peek_len(&fifo));
    std::vector<unsigned char> out(300);
    EXPECT_EQ(255u, kfifo_out(&fifo, out.data(), 300));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 255, rec.begin()));
    EXPECT_TRUE(kfifo_is_empty(&fifo));

    EXPECT_EQ(255u, __kfifo_max_r(1000, 1));
    EXPECT_EQ(65535u, __kfifo_max_r(70000, 2));
    EXPECT_EQ(7u, __kfifo_max_r(7, 2));
    kfifo_free(&fifo);
}

TEST(KfifoRecords, EmptyFifoSkipAndLengthDoNothing)
{
    unsigned char buf[16];
    for (size_t recsize : {1u, 2u}) {
        __kfifo f;
        ASSERT_EQ(0, __kfifo_init(&f, buf, sizeof(buf), 1));
        f.in = f.out = 0xfffffff0u;
        // Stale bytes where a header would be.
        memset(buf, 0x55, sizeof(buf));
        EXPECT_EQ(0u, __kfifo_len_r(&f, recsize));
        __kfifo_skip_r(&f, recsize);
        __kfifo_dma_out_finish_r(&f, recsize);
        EXPECT_EQ(0xfffffff0u, f.out);
        EXPECT_EQ(0xfffffff0u, f.in);
        unsigned char out[4];
        EXPECT_EQ(0u, __kfifo_out_r(&f, out, 4, recsize));
        EXPECT_EQ(0u, __kfifo_out_peek_r(&f, out, 4, recsize));
        EXPECT_EQ(0xfffffff0u, f.out);
    }
}

TEST(KfifoRecords, SmallBufferTakesItsSizeAndDropsTheRecord)
{
    kfifo_rec_ptr_2 fifo;
    ASSERT_EQ(0, kfifo_alloc(&fifo, 64, GFP_KERNEL_CTX));
    EXPECT_EQ(10u, kfifo_in(&fifo, reinterpret_cast<const unsigned char *>("0123456789"), 10));
    EXPECT_EQ(3u, kfifo_in(&fifo, reinterpret_cast<const unsigned char *>("abc"), 3));
    unsigned char out[4] = {};
    EXPECT_EQ(4u, kfifo_out_peek(&fifo, out, 4));
    EXPECT_EQ(10u, kfifo_peek_len(&fifo));
    EXPECT_EQ(4u, kfifo_out(&fifo, out, 4));
    EXPECT_EQ(0, memcmp(out, "0123", 4));
    EXPECT_EQ(3u, kfifo_peek_len(&fifo));
    EXPECT_EQ(3u, kfifo_out(&fifo, out, 4));
    EXPECT_EQ(0, memcmp(out, "abc", 3));
    // A record that does not fit is not stored at all.
    std::vector<unsigned char> big(63);
    EXPECT_EQ(0u, kfifo_in(&fifo, big.data(), 63));
    EXPECT_TRUE(kfifo_is_empty(&fifo));
    EXPECT_EQ(62u, kfifo_in(&fifo, big.data(), 62));
    EXPECT_TRUE(kfifo_is_full(&fifo));
    kfifo_free(&fifo);
}

TEST(KfifoRecords, HeadersSplitAcrossTheBufferEnd)
{
    // Park so that the 2-byte header straddles the end of an 8-byte buffer.
    kfifo_static<unsigned char, 8, 2> fifo;
    fifo.kfifo.in = fifo.kfifo.out = 0xffffffffu;
    EXPECT_EQ(3u, kfifo_in(&fifo, reinterpret_cast<const unsigned char *>("xyz"), 3));
    EXPECT_EQ(3u, fifo.buf[7]); // low byte of the length at the last slot
    EXPECT_EQ(0u, fifo.buf[0]); // high byte wrapped to the first
    unsigned char out[3];
    EXPECT_EQ(3u, kfifo_out(&fifo, out, 3));
    EXPECT_EQ(0, memcmp(out, "xyz", 3));
    EXPECT_EQ(4u, fifo.kfifo.out);
}

TEST(KfifoRecords, DmaFinishCommitsAndDropsRecords)
{
    kfifo_static<unsigned char, 16, 1> fifo;
    park(&fifo, 3);
    // A device wrote 4 bytes after the header slot at `in`.
    for (unsigned i = 0; i < 4; i++)
        fifo.buf[(fifo.kfifo.in + 1 + i) & 15] = static_cast<unsigned char>('a' + i);
    __kfifo_dma_in_finish_r(&fifo.kfifo, 4, 1);
    EXPECT_EQ(5u, kfifo_len(&fifo));
    EXPECT_EQ(4u, kfifo_peek_len(&fifo));
    unsigned char out[4];
    EXPECT_EQ(4u, kfifo_out_peek(&fifo, out, 4));
    EXPECT_EQ(0, memcmp(out, "abcd", 4));
    __kfifo_dma_out_finish_r(&fifo.kfifo, 1);
    EXPECT_TRUE(kfifo_is_empty(&fifo));
}

// ---- User copies: whole elements, as far as the user memory allows.

// Copies in and out across the buffer's end, with what fits.
TEST(KfifoUser, StreamsCopyWhatFitsAcrossTheBufferEnd)
{
    kfifo_ptr<uint32_t> fifo;
    ASSERT_EQ(0, kfifo_alloc(&fifo, 16, GFP_KERNEL_CTX));
    park(&fifo, 5); // 5 slots before the buffer's end
    std::vector<uint32_t> user(20);
    for (uint32_t i = 0; i < user.size(); i++)
        user[i] = make<uint32_t>(i);
    unsigned int copied = 99;
    // 42 bytes are 10 whole elements.
    EXPECT_EQ(0, kfifo_from_user(&fifo, user.data(), 42, &copied));
    EXPECT_EQ(40u, copied);
    EXPECT_EQ(10u, kfifo_len(&fifo));
    EXPECT_EQ(0, kfifo_from_user(&fifo, user.data() + 10, 40, &copied));
    EXPECT_EQ(24u, copied); // the 6 that fit
    EXPECT_TRUE(kfifo_is_full(&fifo));
    EXPECT_EQ(0, kfifo_from_user(&fifo, user.data(), 4, &copied));
    EXPECT_EQ(0u, copied);

    std::vector<uint32_t> back(20, 0);
    EXPECT_EQ(0, kfifo_to_user(&fifo, back.data(), 3 * 4 + 3, &copied));
    EXPECT_EQ(12u, copied);
    EXPECT_EQ(0, kfifo_to_user(&fifo, back.data() + 3, sizeof(uint32_t) * back.size(), &copied));
    EXPECT_EQ(52u, copied);
    EXPECT_TRUE(kfifo_is_empty(&fifo));
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 16, user.begin()));
    EXPECT_EQ(0, kfifo_to_user(&fifo, back.data(), 4, &copied));
    EXPECT_EQ(0u, copied);
    kfifo_free(&fifo);
}

// A fault stops a copy of 10 four-byte elements that crosses the buffer's
// end after `first` elements: the elements wholly copied count and the
// counter moves by them, an element the fault cut counts as not copied,
// and the part after the buffer's end is not tried once the first failed.
TEST(KfifoUser, AFaultStopsAfterTheLastWholeElement)
{
    struct fault_case {
        size_t fault_at; // byte of the user buffer
        uint32_t first;  // elements before the buffer's end
        unsigned int copied;
    };
    const fault_case cases[] = {
        {40, 16, 40}, // past the copy: no fault
        {14, 16, 12}, {12, 16, 12}, {0, 16, 0}, // one part
        {18, 5, 16}, {26, 5, 24}, {20, 5, 20}, // two parts: the fault in the first or the second
    };
    for (const fault_case &c : cases) {
        kfifo_ptr<uint32_t> fifo;
        ASSERT_EQ(0, kfifo_alloc(&fifo, 16, GFP_KERNEL_CTX));
        park(&fifo, c.first);
        memset(fifo.kfifo.data, 0xaa, 64);
        std::vector<uint32_t> user(10);
        for (uint32_t i = 0; i < user.size(); i++)
            user[i] = make<uint32_t>(i);
        auto *bytes = reinterpret_cast<unsigned char *>(user.data());
        unsigned int copied = 99;
        int ret;
        {
            host_user_hole hole(bytes + c.fault_at, 40);
            ret = kfifo_from_user(&fifo, user.data(), 40, &copied);
        }
        EXPECT_EQ(c.copied == 40 ? 0 : -EFAULT, ret) << c.fault_at;
        EXPECT_EQ(c.copied, copied) << c.fault_at;
        EXPECT_EQ(c.copied / 4, kfifo_len(&fifo)) << c.fault_at;
        if (c.first < 10 && c.fault_at < c.first * 4) // the part at the buffer's start was never tried
            EXPECT_EQ(0xaau, static_cast<unsigned char *>(fifo.kfifo.data)[0]) << c.fault_at;
        std::vector<uint32_t> out(10, 0);
        EXPECT_EQ(c.copied / 4, kfifo_out(&fifo, out.data(), 10));
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + c.copied / 4, user.begin())) << c.fault_at;

        // And out: the same counts, `out` moving by the whole elements.
        park(&fifo, c.first);
        EXPECT_EQ(10u, kfifo_in(&fifo, user.data(), 10));
        std::vector<uint32_t> dst(10, 0);
        {
            host_user_hole hole(reinterpret_cast<unsigned char *>(dst.data()) + c.fault_at, 40);
            ret = kfifo_to_user(&fifo, dst.data(), 40, &copied);
        }
        EXPECT_EQ(c.copied == 40 ? 0 : -EFAULT, ret) << c.fault_at;
        EXPECT_EQ(c.copied, copied) << c.fault_at;
        EXPECT_EQ(10u - c.copied / 4, kfifo_len(&fifo)) << c.fault_at;
        EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + c.copied / 4, user.begin())) << c.fault_at;
        kfifo_free(&fifo);
    }
}

// A record is committed, or consumed, only when its whole copy succeeded.
TEST(KfifoUser, RecordsMoveWholeOrNotAtAll)
{
    kfifo_rec_ptr_1 rec;
    ASSERT_EQ(0, kfifo_alloc(&rec, 512, GFP_KERNEL_CTX));
    park(&rec, 7); // headers and data wrap around the buffer's end
    auto text = bytes_of(300, 3);
    unsigned int copied = 99;

    EXPECT_EQ(0, kfifo_from_user(&rec, text.data(), 5, &copied));
    EXPECT_EQ(5u, copied);
    EXPECT_EQ(5u, kfifo_peek_len(&rec));
    // A 300-byte record through a 1-byte header is cut to 255 bytes.
    EXPECT_EQ(0, kfifo_from_user(&rec, text.data(), 300, &copied));
    EXPECT_EQ(255u, copied);
    EXPECT_EQ(6u + 256u, kfifo_len(&rec));
    {
        host_user_hole hole(text.data() + 3, 1);
        copied = 99;
        EXPECT_EQ(-EFAULT, kfifo_from_user(&rec, text.data(), 5, &copied));
        EXPECT_EQ(0u, copied);
        EXPECT_EQ(6u + 256u, kfifo_len(&rec)); // not committed
        // Too large for the space left: refused before anything is read.
        EXPECT_EQ(0, kfifo_from_user(&rec, text.data(), 255, &copied));
        EXPECT_EQ(0u, copied);
    }

    std::vector<unsigned char> out(300, 0);
    {
        host_user_hole hole(out.data() + 2, 1);
        copied = 99;
        EXPECT_EQ(-EFAULT, kfifo_to_user(&rec, out.data(), 300, &copied));
        EXPECT_EQ(0u, copied);
        EXPECT_EQ(5u, kfifo_peek_len(&rec)); // kept
    }
    // A smaller buffer takes its size; the rest of the record is dropped.
    EXPECT_EQ(0, kfifo_to_user(&rec, out.data(), 3, &copied));
    EXPECT_EQ(3u, copied);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3, text.begin()));
    EXPECT_EQ(255u, kfifo_peek_len(&rec));
    EXPECT_EQ(0, kfifo_to_user(&rec, out.data(), 300, &copied));
    EXPECT_EQ(255u, copied);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 255, text.begin()));
    EXPECT_TRUE(kfifo_is_empty(&rec));
    EXPECT_EQ(0, kfifo_to_user(&rec, out.data(), 300, &copied));
    EXPECT_EQ(0u, copied);
    kfifo_free(&rec);
}

} // namespace

} // namespace kfifo_testing
