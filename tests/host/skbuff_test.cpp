// Walks over a socket buffer's bytes: copying out and in, summing, summing
// while copying and the sequential reader, over a table of layouts
// (linear; a linear part and two odd fragments; a chain of buffers, one of
// them wholly paged) and every range, against the same bytes laid out flat.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_support.h"
#include "mm_host.h"

#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/skbuff.h>

namespace skbuff_testing {

namespace {

constexpr unsigned long FRAMES = 8;

// One buffer of a layout: a linear length, then fragment lengths with their
// page offsets.
struct frag_spec {
    int len;
    int page_offset;
};
struct buf_spec {
    int linear;
    std::vector<frag_spec> frags;
};
struct layout {
    const char *what;
    std::vector<buf_spec> bufs; // the head, then the chained buffers
};

// Builds buffers by hand over host memory and fake page frames, filled
// with one flat byte sequence.
class SkbWalkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = mem_map;
        pages_ = static_cast<struct page *>(std::calloc(FRAMES, sizeof(struct page)));
        mem_map = pages_;
    }
    void TearDown() override
    {
        for (void *p : areas_)
            std::free(p);
        for (sk_buff *s : skbs_)
            delete s;
        mem_map = saved_;
        std::free(pages_);
    }

    sk_buff *make_one(const buf_spec &b, size_t &pos)
    {
        auto *skb = new sk_buff{};
        skbs_.push_back(skb);
        size_t area = SKB_DATA_ALIGN(64 + b.linear + 16);
        auto *head = static_cast<unsigned char *>(std::calloc(1, area + sizeof(skb_shared_info)));
        areas_.push_back(head);
        skb->head = head;
        skb->data = head + 64;
        skb->tail = skb->data + b.linear;
        skb->end = head + area;
        memcpy(skb->data, flat_.data() + pos, b.linear);
        pos += b.linear;
        skb->len = b.linear;
        auto *sh = skb_shinfo(skb);
        memset(sh, 0, sizeof(*sh));
        for (size_t i = 0; i < b.frags.size(); i++) {
            struct page *pg = &pages_[next_frame_++];
            unsigned char *frame = host_frame(page_to_pfn(pg));
            memcpy(frame + b.frags[i].page_offset, flat_.data() + pos, b.frags[i].len);
            pos += b.frags[i].len;
            sh->frags[i].page.p = pg;
            sh->frags[i].page_offset = (u16)b.frags[i].page_offset;
            sh->frags[i].size = (u16)b.frags[i].len;
            skb->len += b.frags[i].len;
            skb->data_len += b.frags[i].len;
        }
        sh->nr_frags = (u8)b.frags.size();
        return skb;
    }

    sk_buff *make(const layout &l)
    {
        size_t total = 0;
        for (const auto &b : l.bufs) {
            total += b.linear;
            for (const auto &f : b.frags)
                total += f.len;
        }
        flat_.resize(total);
        for (size_t i = 0; i < total; i++)
            flat_[i] = (unsigned char)(i * 131 + 7 + (i >> 3));
        size_t pos = 0;
        next_frame_ = 0;
        sk_buff *head = make_one(l.bufs[0], pos);
        sk_buff **link = &skb_shinfo(head)->frag_list;
        for (size_t i = 1; i < l.bufs.size(); i++) {
            sk_buff *c = make_one(l.bufs[i], pos);
            *link = c;
            link = &c->next;
            head->len += c->len;
            head->data_len += c->len;
        }
        return head;
    }

    static u16 flat_sum(const unsigned char *p, int len, __wsum init)
    {
        // An aligned copy: the partial sum of the primitive depends on alignment.
        std::vector<unsigned char> tmp(p, p + len);
        return csum_fold(csum_partial(tmp.data(), len, init));
    }

    std::vector<unsigned char> flat_;
    struct page *pages_ = nullptr;
    struct page *saved_ = nullptr;
    std::vector<void *> areas_;
    std::vector<sk_buff *> skbs_;
    unsigned long next_frame_ = 0;
};

const layout kLayouts[] = {
    {"linear", {{100, {}}}},
    {"linear and two odd fragments", {{37, {{51, 3}, {77, 101}}}}},
    {"a chain", {{20, {{33, 5}}}, {15, {{41, 4000 - 41}}}, {0, {{29, 9}}}, {11, {}}}},
    {"all in the chain", {{0, {}}, {0, {{13, 0}}}, {7, {}}}},
};

TEST_F(SkbWalkTest, CopyBitsEveryRangeMatchesFlat)
{
    for (const layout &l : kLayouts) {
        SCOPED_TRACE(l.what);
        sk_buff *skb = make(l);
        const int total = (int)skb->len;
        std::vector<unsigned char> out(total + 1);
        for (int off = 0; off <= total; off++) {
            for (int len = 0; off + len <= total; len++) {
                ASSERT_EQ(skb_copy_bits(skb, off, out.data(), len), 0) << off << "+" << len;
                ASSERT_EQ(memcmp(out.data(), flat_.data() + off, len), 0) << off << "+" << len;
            }
            // One byte past the end fails.
            ASSERT_EQ(skb_copy_bits(skb, off, out.data(), total - off + 1), -EFAULT);
        }
        EXPECT_EQ(host_kmap_depth(), 0);
    }
}

TEST_F(SkbWalkTest, ChecksumEveryRangeMatchesFlat)
{
    for (const layout &l : kLayouts) {
        SCOPED_TRACE(l.what);
        sk_buff *skb = make(l);
        const int total = (int)skb->len;
        for (int off = 0; off <= total; off++) {
            for (int len = 0; off + len <= total; len++) {
                __wsum init = (off & 1) ? 0x1234abcd : 0;
                ASSERT_EQ(csum_fold(skb_checksum(skb, off, len, init)), flat_sum(flat_.data() + off, len, init))
                    << off << "+" << len;
            }
        }
        EXPECT_EQ(host_kmap_depth(), 0);
    }
}

TEST_F(SkbWalkTest, CopyAndSumIsCopyPlusSum)
{
    for (const layout &l : kLayouts) {
        SCOPED_TRACE(l.what);
        sk_buff *skb = make(l);
        const int total = (int)skb->len;
        std::vector<unsigned char> out(total);
        for (int off = 0; off <= total; off += 3) {
            for (int len = 0; off + len <= total; len += 5) {
                memset(out.data(), 0, total);
                __wsum s = skb_copy_and_csum_bits(skb, off, out.data(), len, 0);
                ASSERT_EQ(memcmp(out.data(), flat_.data() + off, len), 0);
                ASSERT_EQ(csum_fold(s), flat_sum(flat_.data() + off, len, 0)) << off << "+" << len;
            }
        }
    }
}

TEST_F(SkbWalkTest, StoreBitsWritesEveryLayer)
{
    for (const layout &l : kLayouts) {
        SCOPED_TRACE(l.what);
        sk_buff *skb = make(l);
        const int total = (int)skb->len;
        std::vector<unsigned char> src(total), back(total);
        for (int i = 0; i < total; i++)
            src[i] = (unsigned char)(255 - i);
        // Write a middle range, then read the whole packet back.
        int off = total / 3, len = total - 2 * (total / 3);
        ASSERT_EQ(skb_store_bits(skb, off, src.data(), len), 0);
        memcpy(flat_.data() + off, src.data(), len);
        ASSERT_EQ(skb_copy_bits(skb, 0, back.data(), total), 0);
        EXPECT_EQ(memcmp(back.data(), flat_.data(), total), 0);
        EXPECT_EQ(skb_store_bits(skb, 1, src.data(), total), -EFAULT);
    }
}

TEST_F(SkbWalkTest, SequentialReaderYieldsEveryByteInOrder)
{
    for (const layout &l : kLayouts) {
        SCOPED_TRACE(l.what);
        sk_buff *skb = make(l);
        const unsigned int total = skb->len;
        for (unsigned int from : {0u, 1u, total / 2}) {
            skb_seq_state st;
            skb_prepare_seq_read(skb, from, total, &st);
            std::vector<unsigned char> got;
            const u8 *data;
            unsigned int n;
            while ((n = skb_seq_read((unsigned int)got.size(), &data, &st)) != 0)
                got.insert(got.end(), data, data + n);
            skb_abort_seq_read(&st);
            ASSERT_EQ(got.size(), total - from);
            EXPECT_EQ(memcmp(got.data(), flat_.data() + from, got.size()), 0);
            EXPECT_EQ(host_kmap_depth(), 0);
        }
    }
}

// A complete partial checksum in the copy a device without checksum offload gets.
TEST_F(SkbWalkTest, CopyAndCsumDevCompletesPartialSum)
{
    sk_buff *skb = make(kLayouts[1]);
    const int total = (int)skb->len;
    const int start = 20, field = 6;
    skb->ip_summed = SKB_CSUM_PARTIAL;
    skb->csum_start = (u16)(skb_headroom(skb) + start);
    skb->csum_offset = field;
    // The field starts zeroed, as a sender leaves it.
    u16 zero = 0;
    ASSERT_EQ(skb_store_bits(skb, start + field, &zero, 2), 0);
    memcpy(flat_.data() + start + field, &zero, 2);

    std::vector<unsigned char> out(total);
    skb_copy_and_csum_dev(skb, out.data());
    u16 stored;
    memcpy(&stored, out.data() + start + field, 2);
    EXPECT_EQ(stored, flat_sum(flat_.data() + start, total - start, 0));
    // With the stored value in place the range sums to zero (all ones folded).
    EXPECT_EQ(flat_sum(out.data() + start, total - start, 0), 0);
}

} // namespace

} // namespace skbuff_testing
