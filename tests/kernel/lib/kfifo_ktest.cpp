// FIFOs on the 32-bit target: the record layout, size checks done where
// size_t is 32 bits wide, and counters wrapping at 2^32.
#include <tovix/errno.h>
#include <tovix/kfifo.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

void layout(ktest *t)
{
    KT_EXPECT_EQ(t, sizeof(struct __kfifo), 20);
    KT_EXPECT_EQ(t, offsetof(struct __kfifo, mask), 8);
    KT_EXPECT_EQ(t, offsetof(struct __kfifo, data), 16);
}

// capacity * esize in a 32-bit size_t would wrap to a small buffer.
void size_overflow(ktest *t)
{
    struct {
        unsigned int size;
        size_t esize;
    } const too_big[] = {
        {0x20000000u, 8}, {0x40000000u, 4}, {0x80000001u, 1}, {0xffffffffu, 2}, {3, 0x80000000u},
    };
    for (const auto &c : too_big) {
        struct __kfifo f;
        KT_EXPECT_EQ(t, __kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL_CTX), -EINVAL);
        KT_EXPECT_EQ(t, f.mask, 0);
        KT_EXPECT(t, f.data == nullptr);
    }
    // A sound size gets as far as the allocator.
    struct __kfifo f;
    int ret = __kfifo_alloc(&f, 100, 4, GFP_KERNEL_CTX);
    KT_EXPECT(t, ret == 0 || ret == -ENOMEM);
    KT_EXPECT_EQ(t, f.mask, ret ? 0u : 127u);
    __kfifo_free(&f);
}

void wraps_at_2_32(ktest *t)
{
    static kfifo_static<u32, 8> fifo;
    kfifo_reset(&fifo);
    fifo.kfifo.in = fifo.kfifo.out = 0xfffffffdu;
    u32 in[6] = {1, 2, 3, 4, 5, 6}, out[6] = {};
    KT_EXPECT_EQ(t, kfifo_in(&fifo, in, 6), 6);
    KT_EXPECT_EQ(t, fifo.kfifo.in, 3);
    KT_EXPECT_EQ(t, kfifo_len(&fifo), 6);
    KT_EXPECT_EQ(t, kfifo_avail(&fifo), 2);
    KT_EXPECT_EQ(t, kfifo_out(&fifo, out, 6), 6);
    KT_EXPECT_EQ(t, memcmp(in, out, sizeof(in)), 0);
    KT_EXPECT(t, kfifo_is_empty(&fifo));
    kfifo_skip(&fifo);
    KT_EXPECT_EQ(t, fifo.kfifo.out, 3);
}

void records(ktest *t)
{
    static unsigned char buf[512];
    kfifo_rec_ptr_1 fifo;
    KT_EXPECT_EQ(t, kfifo_init(&fifo, buf, sizeof(buf)), 0);
    fifo.kfifo.in = fifo.kfifo.out = 0xffffff00u;
    static unsigned char rec[300];
    for (unsigned i = 0; i < sizeof(rec); i++)
        rec[i] = (unsigned char)i;
    KT_EXPECT_EQ(t, kfifo_in(&fifo, rec, 300), 255);
    KT_EXPECT_EQ(t, kfifo_peek_len(&fifo), 255);
    unsigned char small[10];
    KT_EXPECT_EQ(t, kfifo_out(&fifo, small, 10), 10);
    KT_EXPECT_EQ(t, small[9], 9);
    KT_EXPECT(t, kfifo_is_empty(&fifo));
    KT_EXPECT_EQ(t, kfifo_peek_len(&fifo), 0);
    kfifo_skip(&fifo);
    KT_EXPECT_EQ(t, fifo.kfifo.out, fifo.kfifo.in);
}

} // namespace

KTEST_SUITE(kfifo, KTEST_CASE(layout), KTEST_CASE(size_overflow), KTEST_CASE(wraps_at_2_32),
            KTEST_CASE(records));
