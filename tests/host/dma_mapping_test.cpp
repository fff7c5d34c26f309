// DMA mapping without an I/O MMU: which masks a device may set, the words
// of the "iommu" option, and streaming mappings of pages the device does or
// does not reach (the error value, never an address it cannot use).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host_support.h"

#include <tovix/dma-mapping.h>
#include <tovix/errno.h>

namespace dma_mapping_testing {

namespace {

void reset_iommu_words()
{
    no_iommu = force_iommu = iommu_merge = panic_on_overflow = 0;
    iommu_sac_force = forbid_dac = iommu_pass_through = 0;
}

struct fake_device {
    struct device dev {};
    u64 mask = 0;
    explicit fake_device(u64 m, bool has_mask = true)
    {
        dev.init_name = "dmatest";
        mask = m;
        dev.dma_mask = has_mask ? &mask : nullptr;
        dev.coherent_dma_mask = m;
    }
};

struct mask_case {
    const char *what;
    int forbid_dac, sac_force;
    u64 mask;
    int ret;
    const char *log; // a line the refusal logs, or null
};

TEST(DmaMask, EdgeCases)
{
    const mask_case cases[] = {
        {"32 bits", 0, 0, 0xffffffffULL, 0, nullptr},
        {"20 bits", 0, 0, 0xfffffULL, -EIO, nullptr},
        {"just under 24 bits", 0, 0, 0xfffffeULL, -EIO, nullptr},
        {"24 bits", 0, 0, 0xffffffULL, 0, nullptr},
        {"28 bits", 0, 0, DMA_BIT_MASK(28), 0, nullptr},
        {"64 bits", 0, 0, DMA_BIT_MASK(64), 0, nullptr},
        {"64 bits, no DAC", 1, 0, DMA_BIT_MASK(64), -EIO, "dmatest: PCI: Disallowing DAC for device"},
        {"33 bits, no DAC", 1, 0, DMA_BIT_MASK(33), -EIO, "Disallowing DAC"},
        {"32 bits, no DAC", 1, 0, DMA_BIT_MASK(32), 0, nullptr},
        {"64 bits, DAC allowed", -1, 0, DMA_BIT_MASK(64), 0, nullptr},
        {"40 bits, forced SAC", 0, 1, DMA_BIT_MASK(40), -EIO, "Force SAC with mask ffffffffff"},
        {"64 bits, forced SAC", 0, 1, DMA_BIT_MASK(64), -EIO, "Force SAC with mask"},
        {"39 bits, forced SAC", 0, 1, DMA_BIT_MASK(39), 0, nullptr},
        {"20 bits, forced SAC", 0, 1, 0xfffffULL, -EIO, nullptr},
    };
    for (const auto &c : cases) {
        reset_iommu_words();
        forbid_dac = c.forbid_dac;
        iommu_sac_force = c.sac_force;
        host_printk_log().clear();
        fake_device d(0x1234567);
        EXPECT_EQ(dma_set_mask(&d.dev, c.mask), c.ret) << c.what;
        EXPECT_EQ(d.mask, c.ret ? 0x1234567ULL : c.mask) << c.what << ": mask kept only on success";
        EXPECT_EQ(dma_supported(&d.dev, c.mask), c.ret ? 0 : 1) << c.what;
        if (c.log)
            EXPECT_TRUE(host_printk_logged(c.log)) << c.what << "\n" << host_printk_text();
        else
            EXPECT_EQ(host_printk_text(), "") << c.what;

        // The coherent mask follows the same rule.
        fake_device e(0x1234567);
        EXPECT_EQ(dma_set_coherent_mask(&e.dev, c.mask), c.ret) << c.what;
        EXPECT_EQ(e.dev.coherent_dma_mask, c.ret ? 0x1234567ULL : c.mask) << c.what;
    }
    reset_iommu_words();
    fake_device none(0, false);
    EXPECT_EQ(dma_set_mask(&none.dev, DMA_BIT_MASK(32)), -EIO);
}

struct words_case {
    const char *option;
    int no, force, merge, panic, sac, dac, pt;
    int ret;
};

TEST(DmaIommuOption, WordsMatchByPrefixAndUsedacStops)
{
    const words_case cases[] = {
        {"", 0, 0, 1, 0, 0, 0, 0, 0},
        {"off", 1, 0, 1, 0, 0, 0, 0, 0},
        {"force", 0, 1, 1, 0, 0, 0, 0, 0},
        {"noforce", 0, 0, 0, 0, 0, 0, 0, 0},
        {"force,noforce", 0, 0, 0, 0, 0, 0, 0, 0},
        {"biomerge", 0, 1, 1, 0, 0, 0, 0, 0},
        {"panic", 0, 0, 1, 1, 0, 0, 0, 0},
        {"panic,nopanic", 0, 0, 1, 0, 0, 0, 0, 0},
        {"nomerge", 0, 0, 0, 0, 0, 0, 0, 0},
        {"nomerge,merge", 0, 1, 1, 0, 0, 0, 0, 0},
        {"forcesac", 0, 1, 1, 0, 1, 0, 0, 0}, // also "force"
        {"nodac", 0, 0, 1, 0, 0, 1, 0, 0},
        {"nodac,allowdac", 0, 0, 1, 0, 0, 0, 0, 0},
        {"usedac", 0, 0, 1, 0, 0, -1, 0, 1},
        {"usedac,off,nodac", 0, 0, 1, 0, 0, -1, 0, 1},
        {"nodac,usedac", 0, 0, 1, 0, 0, -1, 0, 1},
        {"pt", 0, 0, 1, 0, 0, 0, 1, 0},
        {"ptx,offbeat", 1, 0, 1, 0, 0, 0, 1, 0}, // prefixes of the given word
        {"of,fo,unknown", 0, 0, 1, 0, 0, 0, 0, 0},
        {",,off,", 1, 0, 1, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        reset_iommu_words();
        std::string s = c.option;
        EXPECT_EQ(iommu_setup(s.data()), c.ret) << c.option;
        EXPECT_EQ(no_iommu, c.no) << c.option;
        EXPECT_EQ(force_iommu, c.force) << c.option;
        EXPECT_EQ(iommu_merge, c.merge) << c.option;
        EXPECT_EQ(panic_on_overflow, c.panic) << c.option;
        EXPECT_EQ(iommu_sac_force, c.sac) << c.option;
        EXPECT_EQ(forbid_dac, c.dac) << c.option;
        EXPECT_EQ(iommu_pass_through, c.pt) << c.option;
    }
    reset_iommu_words();
    EXPECT_EQ(iommu_setup(nullptr), -EINVAL);
    reset_iommu_words();
}

// Frames from `base` on, placed so that frame numbers stand for real
// physical addresses (a few pages of a large machine).
class DmaMapTest : public ::testing::Test {
protected:
    static constexpr unsigned long FRAMES = 8;
    void SetUp() override
    {
        saved_ = mem_map;
        pages_ = static_cast<struct page *>(std::calloc(FRAMES, sizeof(struct page)));
        host_printk_log().clear();
    }
    void TearDown() override
    {
        mem_map = saved_;
        std::free(pages_);
    }
    // The page of frame `pfn`: the array is slid under it.
    struct page *frame(unsigned long pfn, unsigned long base)
    {
        mem_map = pages_ - base;
        return pages_ + (pfn - base);
    }
    struct page *pages_ = nullptr;
    struct page *saved_ = nullptr;
};

struct map_case {
    const char *what;
    u64 mask;
    bool has_mask;
    unsigned long pfn;
    unsigned long offset;
    size_t size;
    bool ok;
    bool logs;
};

TEST_F(DmaMapTest, StreamingMapReturnsTheAddressOrTheError)
{
    const map_case cases[] = {
        {"below 256 MiB, 28 bits", DMA_BIT_MASK(28), true, 0x0ffff, 0, 4096, true, false},
        {"ends at 256 MiB exactly", DMA_BIT_MASK(28), true, 0x0ffff, 0x100, 4096 - 0x100, true, false},
        {"crosses 256 MiB", DMA_BIT_MASK(28), true, 0x0ffff, 0x100, 4096, false, false},
        {"above 256 MiB, 28 bits", DMA_BIT_MASK(28), true, 0x10000, 0, 4096, false, false},
        {"above 256 MiB, 32 bits", DMA_BIT_MASK(32), true, 0x10000, 8, 100, true, false},
        {"above 4 GiB, 32 bits", DMA_BIT_MASK(32), true, 0x100001, 0, 4096, false, true},
        {"above 4 GiB, 36 bits", DMA_BIT_MASK(36), true, 0x100001, 0, 4096, true, false},
        {"above 16 MiB, 24 bits", DMA_BIT_MASK(24), true, 0x01000, 0, 512, false, false},
        {"no DMA mask", DMA_BIT_MASK(32), false, 0x00010, 0, 4096, false, false},
    };
    for (const auto &c : cases) {
        host_printk_log().clear();
        fake_device d(c.mask, c.has_mask);
        struct page *page = frame(c.pfn, c.pfn - 1);
        dma_addr_t bus = dma_map_page(&d.dev, page, c.offset, c.size, DMA_TO_DEVICE);
        if (c.ok) {
            EXPECT_EQ(bus, (static_cast<dma_addr_t>(c.pfn) << 12) + c.offset) << c.what;
            EXPECT_FALSE(dma_mapping_error(&d.dev, bus)) << c.what;
        } else {
            EXPECT_EQ(bus, DMA_ERROR_CODE) << c.what;
            EXPECT_TRUE(dma_mapping_error(&d.dev, bus)) << c.what;
        }
        EXPECT_EQ(host_printk_logged("nommu_map_single: overflow"), c.logs) << c.what << host_printk_text();
    }
    // The overflow line names the address, size and mask.
    host_printk_log().clear();
    fake_device d(DMA_BIT_MASK(32));
    EXPECT_EQ(dma_map_page(&d.dev, frame(0x100001, 0x100000), 16, 32, DMA_FROM_DEVICE), DMA_ERROR_CODE);
    EXPECT_TRUE(host_printk_logged("nommu_map_single: overflow 100001010+32 of device mask ffffffff"))
        << host_printk_text();
    // Without a device there is nothing to check.
    EXPECT_EQ(dma_map_page(nullptr, frame(0x100001, 0x100000), 0, 4096, DMA_TO_DEVICE), 0x100001000ULL);
}

TEST_F(DmaMapTest, MapSgFillsEveryEntryOrFails)
{
    struct scatterlist sg[3];
    mem_map = pages_ - 0xfffd;
    auto at = [&](unsigned long pfn) { return pages_ + (pfn - 0xfffd); };
    auto build = [&](unsigned long third) {
        sg_init_table(sg, 3);
        sg_set_page(&sg[0], at(0xfffd), 100, 20);
        sg_set_page(&sg[1], at(0xffff), 4096, 0);
        sg_set_page(&sg[2], at(third), 10, 4000);
    };
    fake_device d(DMA_BIT_MASK(28));
    build(0xfffe);
    EXPECT_EQ(dma_map_sg(&d.dev, sg, 3, DMA_BIDIRECTIONAL), 3);
    EXPECT_EQ(sg_dma_address(&sg[0]), 0xfffd014ULL);
    EXPECT_EQ(sg_dma_len(&sg[0]), 100u);
    EXPECT_EQ(sg_dma_address(&sg[1]), 0xffff000ULL);
    EXPECT_EQ(sg_dma_len(&sg[1]), 4096u);
    EXPECT_EQ(sg_dma_address(&sg[2]), 0xfffefa0ULL);
    EXPECT_EQ(sg_dma_len(&sg[2]), 10u);

    // One entry beyond the mask fails the whole list.
    build(0x10002);
    EXPECT_EQ(dma_map_sg(&d.dev, sg, 3, DMA_BIDIRECTIONAL), 0);
    EXPECT_FALSE(host_printk_logged("WARNING"));
    // Only the entries asked for are mapped.
    EXPECT_EQ(dma_map_sg(&d.dev, sg, 2, DMA_BIDIRECTIONAL), 2);
    EXPECT_FALSE(host_printk_logged("nommu_map_sg"));

    // A 32-bit device logs the overflow.
    fake_device e(DMA_BIT_MASK(32));
    mem_map = pages_ - 0x100000;
    sg_init_table(sg, 1);
    sg_set_page(&sg[0], pages_ + 1, 64, 0);
    EXPECT_EQ(dma_map_sg(&e.dev, sg, 1, DMA_TO_DEVICE), 0);
    EXPECT_TRUE(host_printk_logged("nommu_map_sg: overflow 100001000+64 of device mask ffffffff"));
}

} // namespace

} // namespace dma_mapping_testing
