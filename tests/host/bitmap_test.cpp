// Bit operations, bit search, bitmaps, their text forms and CPU masks,
// checked against plain references (std::vector<bool>, brute force).
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host_support.h"

#include <tovix/bitmap.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>

namespace {

using Bits = std::vector<bool>;

// Sizes around the word boundaries, and a few larger ones.
const unsigned kSizes[] = {1, 2, 7, 8, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 200, 257};

// A bitmap of exactly BITS_TO_LONGS(nbits) words on the heap, so that
// AddressSanitizer reports any read past its last word.
struct Map {
    unsigned nbits;
    std::unique_ptr<bitmap_word[]> w;

    explicit Map(unsigned n) : nbits(n), w(new bitmap_word[BITS_TO_LONGS(n)]())
    {
    }
    // The bits of ref, with `junk` above nbits in the last word.
    Map(const Bits &ref, bitmap_word junk = 0) : Map((unsigned)ref.size())
    {
        for (unsigned i = 0; i < nbits; i++)
            if (ref[i])
                w[i / 32] |= 1u << (i % 32);
        if (nbits % 32)
            w[nbits / 32] |= junk & ~BITMAP_LAST_WORD_MASK(nbits);
    }
    bitmap_word *p() { return w.get(); }
    unsigned words() const { return BITS_TO_LONGS(nbits); }
    Bits bits() const
    {
        Bits r(nbits);
        for (unsigned i = 0; i < nbits; i++)
            r[i] = (w[i / 32] >> (i % 32)) & 1;
        return r;
    }
    // Bits above nbits in the last word.
    bitmap_word tail() const { return nbits % 32 ? w[nbits / 32] & ~BITMAP_LAST_WORD_MASK(nbits) : 0; }
};

std::mt19937 &rng()
{
    static std::mt19937 g(20240613);
    return g;
}

// density: chance of a set bit in percent.
Bits random_bits(unsigned n, int density)
{
    std::uniform_int_distribution<int> d(0, 99);
    Bits b(n);
    for (unsigned i = 0; i < n; i++)
        b[i] = d(rng()) < density;
    return b;
}

bitmap_word random_word()
{
    return (bitmap_word)rng()();
}

std::string show(const Bits &b)
{
    std::string s;
    for (bool x : b)
        s += x ? '1' : '0';
    return s;
}

unsigned count(const Bits &b)
{
    unsigned n = 0;
    for (bool x : b)
        n += x;
    return n;
}

// ---------------------------------------------------------- single bits

TEST(BitOps, AtomicAndPlainFormsAgreeWithReference)
{
    // The same random sequence of operations through the atomic and the
    // plain forms, on three words, against a reference.
    bitmap_word atomic_w[3] = {}, plain_w[3] = {};
    Bits ref(96);
    std::uniform_int_distribution<unsigned> bit(0, 95), op(0, 6);
    for (int step = 0; step < 20000; step++) {
        unsigned nr = bit(rng());
        bool old = ref[nr];
        switch (op(rng())) {
        case 0:
            set_bit(nr, atomic_w);
            __set_bit(nr, plain_w);
            ref[nr] = true;
            break;
        case 1:
            clear_bit(nr, atomic_w);
            __clear_bit(nr, plain_w);
            ref[nr] = false;
            break;
        case 2:
            change_bit(nr, atomic_w);
            __change_bit(nr, plain_w);
            ref[nr] = !old;
            break;
        case 3:
            ASSERT_EQ(test_and_set_bit(nr, atomic_w), old);
            ASSERT_EQ(__test_and_set_bit(nr, plain_w), old);
            ref[nr] = true;
            break;
        case 4:
            ASSERT_EQ(test_and_clear_bit(nr, atomic_w), old);
            ASSERT_EQ(__test_and_clear_bit(nr, plain_w), old);
            ref[nr] = false;
            break;
        case 5:
            ASSERT_EQ(test_and_change_bit(nr, atomic_w), old);
            ASSERT_EQ(__test_and_change_bit(nr, plain_w), old);
            ref[nr] = !old;
            break;
        case 6:
            ASSERT_EQ(test_and_set_bit_lock(nr, atomic_w), old);
            clear_bit_unlock(nr, atomic_w);
            ASSERT_EQ(__test_and_set_bit(nr, plain_w), old);
            __clear_bit_unlock(nr, plain_w);
            ref[nr] = false;
            break;
        }
        for (unsigned i = 0; i < 96; i++)
            ASSERT_EQ(test_bit(i, atomic_w), ref[i]) << "step " << step << " bit " << i;
        ASSERT_EQ(std::vector<bitmap_word>(atomic_w, atomic_w + 3), std::vector<bitmap_word>(plain_w, plain_w + 3));
    }
}

TEST(BitOps, WordGeometry)
{
    bitmap_word w[3] = {};
    set_bit(31, w);
    set_bit(32, w);
    __set_bit(95, w);
    EXPECT_EQ(w[0], 0x80000000u);
    EXPECT_EQ(w[1], 0x00000001u);
    EXPECT_EQ(w[2], 0x80000000u);
    EXPECT_EQ(sizeof(DECLARE_BITMAP(, 33)) / sizeof(bitmap_word), 2u);
    EXPECT_EQ(BITS_TO_LONGS(0u), 0u);
    EXPECT_EQ(BITS_TO_LONGS(32u), 1u);
    EXPECT_EQ(BITS_TO_LONGS(33u), 2u);
}

TEST(BitOps, AtomicFormsLoseNoUpdates)
{
    // Each thread toggles its own bits of one shared word; a read-modify-
    // write that is not atomic would let the threads undo each other.
    static bitmap_word word[1];
    word[0] = 0;
    constexpr int kThreads = 4, kRounds = 200000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kRounds; i++) {
                unsigned nr = (unsigned)(t * 8 + i % 8);
                if (test_and_set_bit(nr, word))
                    wrong++;
                change_bit(nr, word); // twice: set again
                change_bit(nr, word);
                if (!test_and_clear_bit(nr, word))
                    wrong++;
            }
            set_bit((unsigned)t * 8 + 7, word);
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(word[0], 0x80808080u);
}

TEST(BitOps, SingleWordSearch)
{
    for (unsigned i = 0; i < 32; i++) {
        bitmap_word one = 1u << i;
        EXPECT_EQ(__ffs(one), i);
        EXPECT_EQ(__fls(one), i);
        EXPECT_EQ(ffz(~one), i);
        EXPECT_EQ(fls((int)one), (int)i + 1);
    }
    for (unsigned i = 0; i < 64; i++)
        EXPECT_EQ(fls64(1ull << i), (int)i + 1);
    EXPECT_EQ(fls(0), 0);
    EXPECT_EQ(fls(-1), 32);
    EXPECT_EQ(fls64(0), 0);
    EXPECT_EQ(fls64(0x0000000100000000ull | 0xffffffffu), 33);
    for (int i = 0; i < 10000; i++) {
        bitmap_word w = random_word() | 1u << (i % 32);
        ASSERT_EQ(__ffs(w), (unsigned)std::countr_zero(w));
        ASSERT_EQ(__fls(w), 31u - (unsigned)std::countl_zero(w));
        if (~w) {
            ASSERT_EQ(ffz(w), (unsigned)std::countr_one(w));
        }
    }
}

TEST(BitOps, PopulationCounts)
{
    for (int i = 0; i < 10000; i++) {
        u64 v = (u64)random_word() << 32 | random_word();
        volatile u32 x = (u32)v; // not a constant: the software routines run
        ASSERT_EQ(hweight32(x), (unsigned)std::popcount((u32)v));
        ASSERT_EQ(hweight16(x), (unsigned)std::popcount((u16)v));
        ASSERT_EQ(hweight8(x), (unsigned)std::popcount((u8)v));
        ASSERT_EQ(__sw_hweight64(v), (unsigned long)std::popcount(v));
        ASSERT_EQ(hweight64(v), (unsigned long)std::popcount(v));
    }
    // Only the named width counts.
    EXPECT_EQ(__sw_hweight8(0xffffff01u), 1u);
    EXPECT_EQ(__sw_hweight16(0xffff0003u), 2u);
    EXPECT_EQ(__sw_hweight32(0xffffffffu), 32u);
    EXPECT_EQ(__sw_hweight64(~0ull), 64ul);
    EXPECT_EQ(__sw_hweight64(0xffffffff00000000ull), 32ul);
    EXPECT_EQ(hweight32(0xf0f0f0f0u), 16u); // folded by the compiler
}

TEST(BitOps, CompilerCountRoutines)
{
    EXPECT_EQ(__clzsi2(0), 32);
    EXPECT_EQ(__clzdi2(0), 64);
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(__ctzsi2(1u << i), i);
        EXPECT_EQ(__clzsi2(1u << i), 31 - i);
    }
    for (int i = 0; i < 64; i++) {
        EXPECT_EQ(__ctzdi2(1ull << i), i);
        EXPECT_EQ(__clzdi2(1ull << i), 63 - i);
        EXPECT_EQ(__ctzdi2(~0ull << i), i);
        EXPECT_EQ(__clzdi2(~0ull >> i), i);
    }
}

// ------------------------------------------------------------ bit search

TEST(FindBit, AgainstBruteForce)
{
    std::vector<unsigned> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.push_back(0);
    for (unsigned n : sizes) {
        for (int density : {0, 3, 50, 97, 100}) {
            Bits ref = random_bits(n, density);
            Map m(ref, 0xffffffffu); // set bits above size must never show
            auto next = [&](unsigned from, bool value) {
                for (unsigned i = from; i < n; i++)
                    if (ref[i] == value)
                        return i;
                return n;
            };
            unsigned last = n;
            for (unsigned i = 0; i < n; i++)
                if (ref[i])
                    last = i;
            SCOPED_TRACE("size " + std::to_string(n) + " " + show(ref));
            EXPECT_EQ(find_first_bit(m.p(), n), next(0, true));
            EXPECT_EQ(find_first_zero_bit(m.p(), n), next(0, false));
            EXPECT_EQ(find_last_bit(m.p(), n), last);
            for (unsigned off = 0; off <= n + 40; off++) {
                ASSERT_EQ(find_next_bit(m.p(), n, off), off >= n ? n : next(off, true)) << "offset " << off;
                ASSERT_EQ(find_next_zero_bit(m.p(), n, off), off >= n ? n : next(off, false)) << "offset " << off;
            }
            Bits seen(n), unseen(n);
            unsigned long b;
            for_each_set_bit(b, m.p(), (unsigned long)n) seen[b] = true;
            for_each_clear_bit(b, m.p(), (unsigned long)n) unseen[b] = true;
            EXPECT_EQ(seen, ref);
            for (unsigned i = 0; i < n; i++)
                EXPECT_NE(unseen[i], ref[i]);
        }
    }
}

// --------------------------------------------------------- whole bitmaps

TEST(BitmapOps, AgainstReference)
{
    for (unsigned n : kSizes) {
        for (int round = 0; round < 40; round++) {
            Bits ra = random_bits(n, round % 4 == 0 ? 100 : round % 4 == 1 ? 0 : 50);
            Bits rb = round % 5 == 0 ? ra : random_bits(n, round % 3 == 0 ? 5 : 60);
            if (round % 7 == 0)
                for (unsigned i = 0; i < n; i++)
                    if (ra[i])
                        rb[i] = true; // a subset
            Map a(ra, random_word()), b(rb, random_word());
            SCOPED_TRACE("size " + std::to_string(n) + "\n a " + show(ra) + "\n b " + show(rb));

            bool any_and = false, any_andnot = false, subset = true, equal = ra == rb;
            for (unsigned i = 0; i < n; i++) {
                any_and |= ra[i] && rb[i];
                subset &= !ra[i] || rb[i];
            }
            EXPECT_EQ(bitmap_empty(a.p(), n), count(ra) == 0);
            EXPECT_EQ(bitmap_full(a.p(), n), count(ra) == n);
            EXPECT_EQ(bitmap_weight(a.p(), n), (int)count(ra));
            EXPECT_EQ(bitmap_equal(a.p(), b.p(), n), equal);
            EXPECT_EQ(bitmap_intersects(a.p(), b.p(), n), any_and);
            EXPECT_EQ(bitmap_subset(a.p(), b.p(), n), subset);

            Map d(n);
            bitmap_complement(d.p(), a.p(), n);
            Bits want(n);
            for (unsigned i = 0; i < n; i++)
                want[i] = !ra[i];
            EXPECT_EQ(d.bits(), want);
            EXPECT_EQ(d.tail(), 0u) << "complement leaves the tail clean";

            // The logic operations work on whole words: their result and
            // their "any bit" answer include what lies above nbits.
            bool word_any = false;
            for (unsigned i = 0; i < a.words(); i++)
                word_any |= (a.w[i] & b.w[i]) != 0;
            EXPECT_EQ(bitmap_and(d.p(), a.p(), b.p(), n), word_any);
            for (unsigned i = 0; i < a.words(); i++)
                EXPECT_EQ(d.w[i], a.w[i] & b.w[i]);
            word_any = false;
            for (unsigned i = 0; i < a.words(); i++)
                word_any |= (a.w[i] & ~b.w[i]) != 0;
            for (unsigned i = 0; i < n; i++)
                any_andnot |= ra[i] && !rb[i];
            EXPECT_EQ(bitmap_andnot(d.p(), a.p(), b.p(), n), word_any);
            for (unsigned i = 0; i < a.words(); i++)
                EXPECT_EQ(d.w[i], a.w[i] & ~b.w[i]);
            EXPECT_EQ(bitmap_empty(d.p(), n), !any_andnot);
            bitmap_or(d.p(), a.p(), b.p(), n);
            for (unsigned i = 0; i < a.words(); i++)
                EXPECT_EQ(d.w[i], a.w[i] | b.w[i]);
            bitmap_xor(d.p(), a.p(), b.p(), n);
            for (unsigned i = 0; i < a.words(); i++)
                EXPECT_EQ(d.w[i], a.w[i] ^ b.w[i]);

            bitmap_copy(d.p(), a.p(), n);
            EXPECT_TRUE(bitmap_equal(d.p(), a.p(), n));
            bitmap_fill(d.p(), n);
            EXPECT_TRUE(bitmap_full(d.p(), n));
            EXPECT_EQ(d.tail(), 0u);
            bitmap_zero(d.p(), n);
            EXPECT_TRUE(bitmap_empty(d.p(), n));
        }
    }
}

TEST(BitmapOps, ShiftsAgainstReference)
{
    std::vector<unsigned> sizes;
    for (unsigned n = 1; n <= 130; n++)
        sizes.push_back(n);
    sizes.push_back(200);
    sizes.push_back(257);
    for (unsigned n : sizes) {
        Bits ref = random_bits(n, 60);
        for (unsigned shift = 0; shift <= n + 40; shift += shift < 70 ? 1 : 7) {
            Bits right(n), left(n);
            for (unsigned i = 0; i < n; i++) {
                right[i] = i + shift < n && ref[i + shift];
                left[i] = i >= shift && ref[i - shift];
            }
            SCOPED_TRACE("size " + std::to_string(n) + " shift " + std::to_string(shift) + " src " + show(ref));
            Map src(ref, 0xffffffffu), dst(n);
            bitmap_shift_right(dst.p(), src.p(), shift, n);
            ASSERT_EQ(dst.bits(), right);
            ASSERT_EQ(dst.tail(), 0u);
            bitmap_shift_left(dst.p(), src.p(), shift, n);
            ASSERT_EQ(dst.bits(), left);
            ASSERT_EQ(dst.tail(), 0u);

            Map in_place(ref, 0xffffffffu);
            bitmap_shift_right(in_place.p(), in_place.p(), shift, n);
            ASSERT_EQ(in_place.bits(), right);
            ASSERT_EQ(in_place.tail(), 0u);
            Map in_place2(ref, 0xffffffffu);
            bitmap_shift_left(in_place2.p(), in_place2.p(), shift, n);
            ASSERT_EQ(in_place2.bits(), left);
            ASSERT_EQ(in_place2.tail(), 0u);
        }
    }
}

TEST(BitmapOps, SetAndClearRanges)
{
    const unsigned n = 300;
    for (int round = 0; round < 3000; round++) {
        Bits ref = random_bits(n, round % 2 ? 0 : 100);
        bool set = round % 2;
        Map m(ref, set ? 0 : 0xffffffffu);
        std::uniform_int_distribution<unsigned> s(0, n);
        unsigned start = s(rng());
        unsigned nr = std::uniform_int_distribution<unsigned>(0, n - start)(rng());
        if (set)
            bitmap_set(m.p(), start, nr);
        else
            bitmap_clear(m.p(), start, nr);
        for (unsigned i = start; i < start + nr; i++)
            ref[i] = set;
        ASSERT_EQ(m.bits(), ref) << "start " << start << " nr " << nr << (set ? " set" : " clear");
        ASSERT_EQ(m.tail(), set ? 0u : ~BITMAP_LAST_WORD_MASK(n)) << "nothing written past the range";
    }
}

TEST(BitmapOps, CopyLittleEndianWholeWordsOnly)
{
    bitmap_word src[2] = {0x04030201u, 0x0000aabbu};
    unsigned char out[9];
    memset(out, 0xee, sizeof(out));
    bitmap_copy_le(out, src, 48);
    const unsigned char want[9] = {1, 2, 3, 4, 0xee, 0xee, 0xee, 0xee, 0xee};
    EXPECT_EQ(0, memcmp(out, want, 9)) << "the partial second word is not copied";
    bitmap_copy_le(out, src, 64);
    EXPECT_EQ(out[4], 0xbb);
    EXPECT_EQ(out[5], 0xaa);
    EXPECT_EQ(out[8], 0xee);
}

TEST(BitmapOps, MemweightAnyAlignment)
{
    std::vector<unsigned char> buf(300);
    for (auto &c : buf)
        c = (unsigned char)rng()();
    for (size_t off = 0; off < 8; off++)
        for (size_t len = 0; len + off <= 120; len++) {
            size_t want = 0;
            for (size_t i = 0; i < len; i++)
                want += (size_t)std::popcount(buf[off + i]);
            ASSERT_EQ(memweight(buf.data() + off, len), want) << off << "+" << len;
        }
    std::vector<unsigned char> ones(1 << 16, 0xff);
    EXPECT_EQ(memweight(ones.data() + 1, ones.size() - 1), (ones.size() - 1) * 8);
}

// ------------------------------------------------------ regions and areas

TEST(BitmapRegion, FindNextZeroAreaMatchesDefinition)
{
    for (int round = 0; round < 3000; round++) {
        unsigned size = std::uniform_int_distribution<unsigned>(1, 200)(rng());
        Bits ref = random_bits(size, std::uniform_int_distribution<int>(0, 80)(rng()));
        Map m(ref, 0xffffffffu);
        unsigned long start = std::uniform_int_distribution<unsigned>(0, size)(rng());
        unsigned nr = std::uniform_int_distribution<unsigned>(1, 12)(rng());
        unsigned long align_mask = (1ul << std::uniform_int_distribution<int>(0, 4)(rng())) - 1;
        // The first aligned index >= start with nr clear bits inside size.
        unsigned long want = ~0ul;
        for (unsigned long i = (start + align_mask) & ~align_mask; i + nr <= size; i += align_mask + 1) {
            bool clear = true;
            for (unsigned long j = i; j < i + nr; j++)
                clear &= !ref[j];
            if (clear) {
                want = i;
                break;
            }
        }
        unsigned long got = bitmap_find_next_zero_area(m.p(), size, start, nr, align_mask);
        if (want == ~0ul) {
            ASSERT_GT(got, (unsigned long)size) << show(ref) << " start " << start << " nr " << nr;
        } else {
            ASSERT_EQ(got, want) << show(ref) << " start " << start << " nr " << nr << " align " << align_mask;
        }
    }
}

TEST(BitmapRegion, AllocateAndReleaseAgainstModel)
{
    for (unsigned n : {100u, 256u, 257u}) {
        Map m(n);
        Bits ref(n);
        for (int step = 0; step < 4000; step++) {
            int order = std::uniform_int_distribution<int>(0, 6)(rng());
            unsigned block = 1u << order;
            int op = std::uniform_int_distribution<int>(0, 2)(rng());
            auto is_free = [&](unsigned pos) {
                for (unsigned i = pos; i < pos + block; i++)
                    if (ref[i])
                        return false;
                return true;
            };
            if (op == 0) {
                int want = -ENOMEM;
                for (unsigned pos = 0; pos + block <= n; pos += block)
                    if (is_free(pos)) {
                        want = (int)pos;
                        break;
                    }
                ASSERT_EQ(bitmap_find_free_region(m.p(), n, order), want) << "order " << order;
                if (want >= 0)
                    for (unsigned i = 0; i < block; i++)
                        ref[want + i] = true;
            } else {
                if (n < block)
                    continue;
                unsigned pos = std::uniform_int_distribution<unsigned>(0, (n - block) / block)(rng()) * block;
                if (op == 1) {
                    bool free = is_free(pos);
                    ASSERT_EQ(bitmap_allocate_region(m.p(), pos, order), free ? 0 : -EBUSY);
                    if (free)
                        for (unsigned i = 0; i < block; i++)
                            ref[pos + i] = true;
                } else {
                    bitmap_release_region(m.p(), pos, order);
                    for (unsigned i = 0; i < block; i++)
                        ref[pos + i] = false;
                }
            }
            ASSERT_EQ(m.bits(), ref) << "step " << step;
        }
    }
}

TEST(BitmapRegion, FullMapAndBlocksPastTheEnd)
{
    DECLARE_BITMAP(map, 100);
    bitmap_fill(map, 100);
    EXPECT_EQ(bitmap_find_free_region(map, 100, 0), -ENOMEM);
    bitmap_zero(map, 100);
    // Three 32-bit blocks fit in 100 bits; a fourth would pass the end.
    EXPECT_EQ(bitmap_find_free_region(map, 100, 5), 0);
    EXPECT_EQ(bitmap_find_free_region(map, 100, 5), 32);
    EXPECT_EQ(bitmap_find_free_region(map, 100, 5), 64);
    EXPECT_EQ(bitmap_find_free_region(map, 100, 5), -ENOMEM);
    EXPECT_EQ(bitmap_find_free_region(map, 100, 2), 96);
    EXPECT_EQ(bitmap_find_free_region(map, 100, 7), -ENOMEM);
    // A 64-bit block spans two words.
    DECLARE_BITMAP(big, 128) = {};
    EXPECT_EQ(bitmap_allocate_region(big, 64, 6), 0);
    EXPECT_EQ(big[2], ~0u);
    EXPECT_EQ(big[3], ~0u);
    EXPECT_EQ(bitmap_allocate_region(big, 0, 7), -EBUSY);
    bitmap_release_region(big, 64, 6);
    EXPECT_TRUE(bitmap_empty(big, 128));
}

// ------------------------------------------------------------- remapping

// Positions of the set bits of b.
std::vector<unsigned> positions(const Bits &b)
{
    std::vector<unsigned> p;
    for (unsigned i = 0; i < b.size(); i++)
        if (b[i])
            p.push_back(i);
    return p;
}

TEST(BitmapRemap, OrdinalsAndPositions)
{
    DECLARE_BITMAP(m, 70) = {};
    for (unsigned b : {0u, 5u, 31u, 32u, 69u})
        __set_bit(b, m);
    struct {
        int pos, ord;
    } const pos_cases[] = {{0, 0}, {5, 1}, {31, 2}, {32, 3}, {69, 4}, {1, -1}, {70, -1}, {-1, -1}, {1000, -1}};
    for (auto c : pos_cases)
        EXPECT_EQ(bitmap_pos_to_ord(m, c.pos, 70), c.ord) << c.pos;
    struct {
        int ord, pos;
    } const ord_cases[] = {{0, 0}, {1, 5}, {2, 31}, {3, 32}, {4, 69}, {5, 0}, {69, 0}, {70, 0}, {-1, 0}};
    for (auto c : ord_cases)
        EXPECT_EQ(bitmap_ord_to_pos(m, c.ord, 70), c.pos) << c.ord;
}

TEST(BitmapRemap, RemapOntoFoldAgainstReference)
{
    for (unsigned n : kSizes) {
        for (int round = 0; round < 30; round++) {
            Bits rsrc = random_bits(n, 40), rold = random_bits(n, 30);
            Bits rnew = random_bits(n, round % 6 == 0 ? 0 : 20);
            auto op = positions(rold), np = positions(rnew);
            Map src(rsrc), old_map(rold), new_map(rnew), dst(n);
            SCOPED_TRACE("size " + std::to_string(n) + "\n src " + show(rsrc) + "\n old " + show(rold) +
                         "\n new " + show(rnew));

            // remap and bitremap: the n-th bit of old goes to the (n mod w)-th of new.
            auto map_bit = [&](unsigned p) -> unsigned {
                for (size_t k = 0; k < op.size(); k++)
                    if (op[k] == p)
                        return np.empty() ? p : np[k % np.size()];
                return p;
            };
            Bits want(n);
            for (unsigned p = 0; p < n; p++)
                if (rsrc[p])
                    want[map_bit(p)] = true;
            bitmap_remap(dst.p(), src.p(), old_map.p(), new_map.p(), n);
            EXPECT_EQ(dst.bits(), want);
            for (unsigned p = 0; p < n; p++)
                ASSERT_EQ(bitmap_bitremap((int)p, old_map.p(), new_map.p(), (int)n), (int)map_bit(p)) << p;
            if (np.empty()) {
                EXPECT_EQ(dst.bits(), rsrc) << "an empty new map copies src";
            }

            // onto: bit m of src selects the m-th set bit of relmap (here new).
            Bits onto(n);
            for (size_t k = 0; k < np.size(); k++)
                if (rsrc[k])
                    onto[np[k]] = true;
            bitmap_onto(dst.p(), src.p(), new_map.p(), n);
            EXPECT_EQ(dst.bits(), onto);

            // fold: bit p goes to p mod sz.
            unsigned sz = std::uniform_int_distribution<unsigned>(1, n)(rng());
            Bits fold(n);
            for (unsigned p = 0; p < n; p++)
                if (rsrc[p])
                    fold[p % sz] = true;
            bitmap_fold(dst.p(), src.p(), sz, n);
            EXPECT_EQ(dst.bits(), fold) << "sz " << sz;
        }
    }
}

TEST(BitmapRemap, SameDestinationAndSourceIsLeftAlone)
{
    DECLARE_BITMAP(m, 40) = {0x0000f00fu, 0x3u};
    DECLARE_BITMAP(old_map, 40) = {0xffu, 0};
    DECLARE_BITMAP(new_map, 40) = {0x100u, 0};
    bitmap_remap(m, m, old_map, new_map, 40);
    bitmap_onto(m, m, new_map, 40);
    bitmap_fold(m, m, 3, 40);
    EXPECT_EQ(m[0], 0x0000f00fu);
    EXPECT_EQ(m[1], 0x3u);
}

// ------------------------------------------------------------- text forms

std::string hex(const Bits &b)
{
    Map m(b, 0xffffffffu);
    char buf[200];
    int n = bitmap_scnprintf(buf, sizeof(buf), m.p(), (int)b.size());
    EXPECT_EQ(n, (int)strlen(buf));
    return buf;
}

std::string list(const Bits &b)
{
    Map m(b, 0xffffffffu);
    char buf[1200];
    int n = bitmap_scnlistprintf(buf, sizeof(buf), m.p(), (int)b.size());
    EXPECT_EQ(n, (int)strlen(buf));
    return buf;
}

Bits from_positions(unsigned n, std::initializer_list<unsigned> set)
{
    Bits b(n);
    for (unsigned p : set)
        b[p] = true;
    return b;
}

TEST(BitmapText, HexadecimalOutput)
{
    struct {
        unsigned n;
        std::initializer_list<unsigned> set;
        const char *want;
    } const cases[] = {
        {8, {0, 1, 2, 3, 4, 5, 6, 7}, "ff"},
        {8, {}, "00"},
        {5, {4}, "10"},
        {1, {0}, "1"},
        {32, {0, 31}, "80000001"},
        {33, {32}, "1,00000000"},
        {40, {0, 39}, "80,00000001"},
        {64, {63}, "80000000,00000000"},
        {65, {0, 64}, "1,00000000,00000001"},
        {96, {33, 64}, "00000001,00000002,00000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex(from_positions(c.n, c.set)), c.want) << c.n;
}

TEST(BitmapText, ListOutput)
{
    struct {
        unsigned n;
        std::initializer_list<unsigned> set;
        const char *want;
    } const cases[] = {
        {8, {0, 1, 2, 3, 7}, "0-3,7"},
        {8, {5}, "5"},
        {8, {}, ""},
        {8, {0, 1, 2, 3, 4, 5, 6, 7}, "0-7"},
        {100, {31, 32}, "31-32"},
        {100, {0, 2, 4, 30, 31, 32, 33, 99}, "0,2,4,30-33,99"},
        {257, {256}, "256"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(list(from_positions(c.n, c.set)), c.want) << c.n;
}

TEST(BitmapText, ShortBuffers)
{
    DECLARE_BITMAP(m, 64) = {0x8fu, 0xffffffffu};
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(bitmap_scnlistprintf(buf, 0, m, 64), 0);
    EXPECT_EQ(bitmap_scnprintf(buf, 0, m, 64), 0);
    EXPECT_EQ(buf[0], 'x') << "a zero-length buffer is not touched";
    // Truncated output: what was stored, terminated.
    EXPECT_EQ(bitmap_scnprintf(buf, 6, m, 64), 5);
    EXPECT_STREQ(buf, "fffff");
    EXPECT_EQ(bitmap_scnlistprintf(buf, 5, m, 64), 4);
    EXPECT_STREQ(buf, "0-3,");
    EXPECT_EQ(bitmap_scnlistprintf(buf, 1, m, 64), 0);
    EXPECT_STREQ(buf, "");
}

struct ParseCase {
    const char *text;
    int nbits;
    int ret;
    std::vector<unsigned> set;
};

Bits positions_to_bits(unsigned n, const std::vector<unsigned> &set)
{
    Bits b(n);
    for (unsigned p : set)
        b[p] = true;
    return b;
}

TEST(BitmapText, HexadecimalInput)
{
    const ParseCase cases[] = {
        {"0,00000001", 32, 0, {0}},          // a leading zero chunk takes no room
        {"1,0", 32, -EOVERFLOW, {}},
        {"123456789", 64, -EOVERFLOW, {}},   // nine digits overflow a chunk
        {"000000001", 32, 0, {0}},           // zeros do not
        {"ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"1ff", 8, -EOVERFLOW, {}},
        {"100", 9, 0, {8}},
        {"1,80000000", 64, 0, {31, 32}},
        {"1,80000000", 33, 0, {31, 32}},
        {"1,80000000", 32, -EOVERFLOW, {}},
        {"0,0,0", 8, 0, {}},
        {"0", 0, 0, {}},
        {"ABCDEF", 24, 0, {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 14, 15, 16, 17, 19, 21, 23}},
        {" 1 ", 8, 0, {0}},
        {"1\n", 8, 0, {0}},
        {"1 2", 8, -EINVAL, {}},
        {"1 ,2", 64, -EINVAL, {}},
        {"1,,2", 64, -EINVAL, {}},
        {"", 8, -EINVAL, {}},
        {",1", 64, -EINVAL, {}},
        {"1,", 64, -EINVAL, {}},             // an empty last chunk
        {"g", 8, -EINVAL, {}},
        {"0x1", 8, -EINVAL, {}},
    };
    for (const auto &c : cases) {
        unsigned n = (unsigned)c.nbits;
        Map m(n);
        bitmap_fill(m.p(), n); // cleared first
        EXPECT_EQ(bitmap_parse(c.text, (unsigned)strlen(c.text), m.p(), c.nbits), c.ret) << '"' << c.text << '"';
        if (c.ret == 0) {
            EXPECT_EQ(m.bits(), positions_to_bits(n, c.set)) << '"' << c.text << '"';
        }
    }
    // The buffer length ends the text as a NUL would.
    DECLARE_BITMAP(m, 32);
    EXPECT_EQ(bitmap_parse("12,34", 2, m, 32), 0);
    EXPECT_EQ(m[0], 0x12u);
    EXPECT_EQ(bitmap_parse("12\0,34", 6, m, 32), 0);
    EXPECT_EQ(m[0], 0x12u);
}

TEST(BitmapText, HexadecimalInputEndsAlikeAtLengthOrNul)
{
    // Each text is read three ways: the length stops right after it, a NUL
    // inside the length stops it, and a NUL stops it with more text behind
    // that must never be read.  All three give one answer.
    const ParseCase cases[] = {
        {"1,", 64, -EINVAL, {}},
        {"1, ", 64, -EINVAL, {}},
        {"1,\n", 64, -EINVAL, {}},
        {"0,", 64, -EINVAL, {}},
        {"1,2,", 64, -EINVAL, {}},
        {",", 64, -EINVAL, {}},
        {"", 64, -EINVAL, {}},
        {" ", 64, -EINVAL, {}},
        {"1", 64, 0, {0}},
        {"1 ", 64, 0, {0}},
        {"1\n", 64, 0, {0}},
        {"0,1", 64, 0, {0}},
        {"1,2", 64, 0, {1, 32}},
        {"0", 64, 0, {}},
    };
    for (const auto &c : cases) {
        const std::string text = c.text;
        const std::string nul_then_more = text + std::string("\0,ff", 4);
        struct {
            const char *how;
            const char *buf;
            unsigned len;
        } const ways[] = {
            {"length", text.c_str(), (unsigned)text.size()},
            {"NUL at the length", text.c_str(), (unsigned)text.size() + 1},
            {"NUL before more", nul_then_more.c_str(), (unsigned)nul_then_more.size()},
        };
        for (const auto &w : ways) {
            Map m((unsigned)c.nbits);
            bitmap_fill(m.p(), m.nbits);
            EXPECT_EQ(bitmap_parse(w.buf, w.len, m.p(), c.nbits), c.ret) << '"' << text << "\" ended by " << w.how;
            if (c.ret == 0) {
                EXPECT_EQ(m.bits(), positions_to_bits(m.nbits, c.set)) << '"' << text << "\" ended by " << w.how;
            }
        }
    }
}

TEST(BitmapText, ListInput)
{
    const ParseCase cases[] = {
        {"0-3,7", 8, 0, {0, 1, 2, 3, 7}},
        {"3-1", 8, -EINVAL, {}},
        {"0-8", 8, -ERANGE, {}},
        {"8", 8, -ERANGE, {}},
        {"7", 8, 0, {7}},
        {"1 ,2", 8, -EINVAL, {}},
        {" 1", 8, 0, {1}},
        {"1 ", 8, 0, {1}},
        {"1, 2", 8, -EINVAL, {}},
        {"", 8, 0, {}},     // the empty list
        {"  ", 8, 0, {}},
        {"\n", 8, 0, {}},
        {"1,,3", 8, -EINVAL, {}},
        {",1", 8, -EINVAL, {}},
        {"1,", 8, -EINVAL, {}},
        {",", 8, -EINVAL, {}},
        {"-1", 8, -EINVAL, {}},
        {"1-", 8, -EINVAL, {}},
        {"0-", 8, -EINVAL, {}},
        {"1--2", 8, -EINVAL, {}},
        {"1-2-3", 8, -EINVAL, {}},
        {"a", 8, -EINVAL, {}},
        {"1\n2", 8, 0, {1}},            // the text ends at a newline
        {"5-5", 8, 0, {5}},
        {"30-33,0", 64, 0, {0, 30, 31, 32, 33}},
        {"99999999999", 8, -ERANGE, {}},
        {"0-99999999999999999999", 8, -ERANGE, {}},
        {"0", 0, -ERANGE, {}},
    };
    for (const auto &c : cases) {
        unsigned n = (unsigned)c.nbits;
        Map m(n);
        bitmap_fill(m.p(), n); // cleared first
        EXPECT_EQ(bitmap_parselist(c.text, m.p(), c.nbits), c.ret) << '"' << c.text << '"';
        if (c.ret == 0) {
            EXPECT_EQ(m.bits(), positions_to_bits(n, c.set)) << '"' << c.text << '"';
        }
    }
}

TEST(BitmapText, RoundTrips)
{
    for (unsigned n : kSizes) {
        for (int density : {0, 10, 50, 90, 100}) {
            Bits ref = random_bits(n, density);
            Map back(n);
            std::string h = hex(ref);
            ASSERT_EQ(bitmap_parse(h.c_str(), (unsigned)h.size(), back.p(), (int)n), 0) << h;
            ASSERT_EQ(back.bits(), ref) << h;
            std::string l = list(ref);
            ASSERT_EQ(bitmap_parselist(l.c_str(), back.p(), (int)n), 0) << l;
            ASSERT_EQ(back.bits(), ref) << l;
        }
    }
}

// User text parses as kernel text does; the whole buffer must lie below
// the address limit, and bytes are read only as far as the parser goes,
// so a fault past the end of the text is never seen.
TEST(BitmapText, UserTextIsReadAsFarAsTheParserGoes)
{
    DECLARE_BITMAP(m, 64);
    struct form {
        const char *name;
        int (*parse)(const char *, unsigned int, bitmap_word *, int);
        const char *text; // ends in a NUL inside the buffer
        std::vector<unsigned> bits;
    };
    const form forms[] = {
        {"hex", bitmap_parse_user, "1,0000000f", {0, 1, 2, 3, 32}},
        {"list", bitmap_parselist_user, "0-3,32", {0, 1, 2, 3, 32}},
    };
    for (const form &f : forms) {
        char buf[32] = {};
        size_t len = strlen(f.text);
        memcpy(buf, f.text, len);
        auto expect_bits = [&](const char *what) {
            std::vector<unsigned> got;
            for (unsigned b = 0; b < 64; b++)
                if (test_bit(b, m))
                    got.push_back(b);
            EXPECT_EQ(got, f.bits) << f.name << " " << what;
        };
        EXPECT_EQ(f.parse(buf, (unsigned)len, m, 64), 0) << f.name;
        expect_bits("exact length");
        {
            // The NUL ends the text: nothing after it is read.
            host_user_hole hole(buf + len + 1, sizeof(buf) - len - 1);
            EXPECT_EQ(f.parse(buf, sizeof(buf), m, 64), 0) << f.name;
            expect_bits("NUL before a fault");
        }
        {
            // A fault inside the text.
            host_user_hole hole(buf + len - 1, 1);
            EXPECT_EQ(f.parse(buf, (unsigned)len, m, 64), -EFAULT) << f.name;
            EXPECT_EQ(f.parse(buf, (unsigned)len - 1, m, 64), 0) << f.name;
        }
        {
            // A buffer reaching past the limit is refused whole, even when
            // the text ends below it: the map is left as it was.
            bitmap_fill(m, 64);
            host_user_limit limit(buf + len + 1);
            EXPECT_EQ(f.parse(buf, (unsigned)len + 2, m, 64), -EFAULT) << f.name;
            EXPECT_EQ(bitmap_weight(m, 64), 64) << f.name;
            EXPECT_EQ(f.parse(buf, (unsigned)len + 1, m, 64), 0) << f.name;
            expect_bits("up to the limit");
        }
    }
}

// -------------------------------------------------------------- CPU masks

class CpuMask : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = {__cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask};
        saved_ids_ = nr_cpu_ids;
    }
    void TearDown() override
    {
        __cpu_possible_mask = saved_[0];
        __cpu_present_mask = saved_[1];
        __cpu_online_mask = saved_[2];
        __cpu_active_mask = saved_[3];
        nr_cpu_ids = saved_ids_;
    }
    static cpumask mask(bitmap_word w) { return cpumask{{w}}; }
    std::vector<cpumask> saved_;
    unsigned saved_ids_ = 0;
};

TEST_F(CpuMask, SearchIsClampedToEightCpus)
{
    cpumask m = mask(0x200 | 0x24); // bit 9 lies beyond the mask size
    EXPECT_EQ(__first_cpu(&m), 2);
    EXPECT_EQ(__next_cpu(2, &m), 5);
    EXPECT_EQ(__next_cpu(5, &m), 8);
    EXPECT_EQ(__next_cpu(7, &m), 8);
    cpumask high = mask(0x300);
    EXPECT_EQ(__first_cpu(&high), 8);
}

TEST_F(CpuMask, PairwiseSearches)
{
    nr_cpu_ids = 8;
    cpumask a = mask(0b10110110), b = mask(0b11010011);
    EXPECT_EQ(cpumask_next_and(-1, &a, &b), 1u);
    EXPECT_EQ(cpumask_next_and(1, &a, &b), 4u);
    EXPECT_EQ(cpumask_next_and(4, &a, &b), 7u);
    EXPECT_GE(cpumask_next_and(7, &a, &b), nr_cpu_ids);
    EXPECT_EQ(cpumask_first_and(&a, &b), 1u);

    cpumask one = mask(0b100);
    EXPECT_EQ(cpumask_any_but(&a, 1), 2u);
    EXPECT_EQ(cpumask_any_but(&a, 2), 1u);
    EXPECT_GE(cpumask_any_but(&one, 2), nr_cpu_ids);
    cpumask none = mask(0);
    EXPECT_GE(cpumask_any_but(&none, 0), nr_cpu_ids);

    // nr_cpu_ids bounds every walk.
    nr_cpu_ids = 4;
    EXPECT_GE(cpumask_next_and(1, &a, &b), nr_cpu_ids);
    EXPECT_GE(cpumask_any_but(&one, 2), nr_cpu_ids);
    cpumask all = mask(0xff);
    std::vector<int> seen;
    int cpu;
    for_each_cpu(cpu, &all) seen.push_back(cpu);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    seen.clear();
    for_each_cpu_not(cpu, &one) seen.push_back(cpu);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 3}));
}

TEST_F(CpuMask, LocalFirstPicksAmongOnlineCpus)
{
    nr_cpu_ids = 8;
    __cpu_online_mask = mask(0b01001010); // CPUs 1, 3 and 6
    struct {
        int i;
        unsigned cpu;
    } const cases[] = {{0, 1}, {1, 3}, {2, 6}, {3, 1}, {7, 3}, {-1, 6}};
    for (auto c : cases) {
        cpumask dst = mask(0);
        EXPECT_EQ(cpumask_set_cpu_local_first(c.i, -1, &dst), 0);
        EXPECT_EQ(dst.bits[0], 1u << c.cpu) << "index " << c.i;
    }
    __cpu_online_mask = mask(0);
    cpumask dst = mask(0);
    EXPECT_EQ(cpumask_set_cpu_local_first(0, 0, &dst), -EAGAIN);
    EXPECT_EQ(dst.bits[0], 0u);
}

TEST_F(CpuMask, GlobalMasksAndTextForms)
{
    nr_cpu_ids = 8;
    __cpu_online_mask = mask(0);
    set_cpu_online(0, true);
    set_cpu_online(5, true);
    EXPECT_TRUE(cpu_online(5));
    EXPECT_FALSE(cpu_online(4));
    EXPECT_FALSE(cpu_online(100));
    EXPECT_EQ(num_online_cpus(), 2u);
    set_cpu_online(5, false);
    EXPECT_EQ(__cpu_online_mask.bits[0], 1u);

    cpumask m = mask(0xff);
    char buf[32];
    EXPECT_EQ(cpumask_scnprintf(buf, sizeof(buf), &m), 2);
    EXPECT_STREQ(buf, "ff");
    EXPECT_EQ(cpulist_scnprintf(buf, sizeof(buf), &m), 3);
    EXPECT_STREQ(buf, "0-7");
    EXPECT_EQ(cpumask_parse("a5\n", &m), 0);
    EXPECT_EQ(m.bits[0], 0xa5u);
    EXPECT_EQ(cpumask_parse("1a5", &m), -EOVERFLOW);
    EXPECT_EQ(cpulist_parse("0,2-3\n", &m), 0);
    EXPECT_EQ(m.bits[0], 0xdu);
    EXPECT_EQ(cpulist_parse("8", &m), -ERANGE);
    EXPECT_EQ(cpulist_parse("", &m), 0);
    EXPECT_TRUE(cpumask_empty(&m));
}

} // namespace
