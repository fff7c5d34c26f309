// DMA on the real machine: coherent buffers below a device's mask, the
// mapping error for pages above it, map_sg of scattered pages and copies
// through them, pools of a platform device with their "pools" file, page
// sized scatterlist arrays, FIFOs described for DMA, and the VIA bridge
// fix-up.  Cases that need memory above 256 MiB say so when the machine
// has none (the suite's own boot gives it 512 MiB).
#include <tovix/bootmem.h>
#include <tovix/dma-mapping.h>
#include <tovix/dmapool.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/io.h>
#include <tovix/kernfs.h>
#include <tovix/kfifo.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pci-dma-compat.h>
#include <tovix/pci.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "../capture.h"

namespace {

constexpr u64 MASK_28 = DMA_BIT_MASK(28);

// A device that does DMA, outside the device model.
struct dma_dev {
    struct device dev {};
    u64 mask;
    dma_dev(const char *name, u64 m) : mask(m)
    {
        dev.init_name = name;
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = m;
        INIT_LIST_HEAD(&dev.dma_pools);
    }
};

bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// Coherent buffers lie wholly below the coherent mask, are zeroed, and
// their bus address is their physical address.  Enough of them that the
// allocator hands out memory above the mask at least once on a machine
// that has such memory.
void coherent_below_mask(ktest *t)
{
    struct {
        u64 mask;
        size_t size;
    } const cases[] = {
        {MASK_28, 4096}, {MASK_28, 3 * 4096 + 5}, {DMA_BIT_MASK(24), 4096}, {DMA_BIT_MASK(24), 20000},
        {DMA_BIT_MASK(32), 8192},
    };
    constexpr int N = 24;
    for (const auto &c : cases) {
        dma_dev d("dmatest", c.mask);
        void *buf[N];
        dma_addr_t handle[N];
        // Every round frees a block above the mask first, so every round
        // retries; the ISA zone, which the test image's size leaves small,
        // is asked for fewer.
        const int rounds = c.mask <= DMA_BIT_MASK(24) ? 8 : N;
        for (int i = 0; i < N; i++)
            buf[i] = nullptr;
        for (int i = 0; i < rounds; i++) {
            // A block just freed is the allocator's next answer: when it
            // lies above the mask, the buffer must come from a retry.
            unsigned int order = c.size > 8192 ? 3 : c.size > 4096 ? 1 : 0;
            struct page *hint = alloc_pages(GFP_KERNEL_CTX, order);
            if (hint) {
                memset(lowmem_page_address(hint), 0x77, PAGE_SIZE << order);
                __free_pages(hint, order);
            }
            buf[i] = dma_alloc_coherent(&d.dev, c.size, &handle[i], GFP_KERNEL_CTX);
            KT_EXPECT(t, buf[i] != nullptr);
            if (!buf[i])
                continue;
            KT_EXPECT(t, handle[i] + c.size - 1 <= c.mask);
            KT_EXPECT_EQ(t, handle[i], __pa(buf[i]));
            KT_EXPECT(t, all_zero(buf[i], c.size));
            memset(buf[i], 0x5a, c.size);
        }
        for (int i = 0; i < rounds; i++)
            if (buf[i])
                dma_free_coherent(&d.dev, c.size, buf[i], handle[i]);
    }
    // No device: the fallback device's ISA reach.
    dma_addr_t h;
    void *p = dma_alloc_coherent(nullptr, 4096, &h, GFP_KERNEL_CTX);
    KT_EXPECT(t, p != nullptr);
    KT_EXPECT(t, h + 4095 <= DMA_BIT_MASK(24));
    dma_free_coherent(nullptr, 4096, p, h);
    // A device that does no DMA gets nothing.
    dma_dev none("nodma", MASK_28);
    none.dev.dma_mask = nullptr;
    KT_EXPECT(t, dma_alloc_coherent(&none.dev, 4096, &h, GFP_KERNEL_CTX) == nullptr);
}

// A page the device cannot reach maps to the error value, which
// dma_mapping_error recognises; it is never an address near the page.
void streaming_above_mask(ktest *t)
{
    struct {
        u64 mask;
    } const cases[] = {{DMA_BIT_MASK(24)}, {MASK_28}};
    for (const auto &c : cases) {
        unsigned long top = max_low_pfn - 1;
        if ((static_cast<u64>(top) << PAGE_SHIFT) <= c.mask) {
            printk(KERN_INFO "dma: no low memory above mask %llx, case left out\n",
                   static_cast<unsigned long long>(c.mask));
            continue;
        }
        dma_dev d("dmatest", c.mask);
        struct page *high = pfn_to_page(top);
        ktest_util::capture log;
        dma_addr_t bus = dma_map_page(&d.dev, high, 16, 512, DMA_TO_DEVICE);
        KT_EXPECT_EQ(t, bus, DMA_ERROR_CODE);
        KT_EXPECT(t, dma_mapping_error(&d.dev, bus));
        // Through the kernel address too.
        bus = dma_map_single(&d.dev, lowmem_page_address(high), 64, DMA_FROM_DEVICE);
        KT_EXPECT(t, dma_mapping_error(&d.dev, bus));
        // A page below the mask maps to its physical address.
        struct page *low = pfn_to_page(static_cast<unsigned long>(c.mask >> PAGE_SHIFT) - 1);
        bus = dma_map_page(&d.dev, low, 100, 200, DMA_BIDIRECTIONAL);
        KT_EXPECT(t, !dma_mapping_error(&d.dev, bus));
        KT_EXPECT_EQ(t, bus, page_to_phys(low) + 100);
        dma_unmap_page(&d.dev, bus, 200, DMA_BIDIRECTIONAL);
        // Masks below 32 bits miss quietly.
        KT_EXPECT(t, strstr(log.finish(), "overflow") == nullptr);
    }
}

// Three pages from separate allocations, each with its own offset and
// length: every entry gets its page's physical address, copies in and
// out go where the entries say, and a list with a page above the mask
// fails as a whole.
void map_sg_three_pages(ktest *t)
{
    struct page *pages[5] = {};
    for (auto &p : pages)
        p = alloc_page(GFP_KERNEL_CTX);
    for (auto *p : pages)
        KT_EXPECT(t, p != nullptr);
    if (!pages[0] || !pages[1] || !pages[2] || !pages[3] || !pages[4])
        goto out;
    {
        // Pages 0, 2 and 4 of five, so no two are neighbours by allocation.
        struct page *used[3] = {pages[4], pages[0], pages[2]};
        const unsigned int offs[3] = {0, 1000, 4000}, lens[3] = {4096, 2000, 96};
        struct scatterlist sg[3];
        sg_init_table(sg, 3);
        for (int i = 0; i < 3; i++) {
            memset(lowmem_page_address(used[i]), 0xee, PAGE_SIZE);
            sg_set_page(&sg[i], used[i], lens[i], offs[i]);
        }
        dma_dev d("dmatest", DMA_BIT_MASK(32));
        KT_EXPECT_EQ(t, dma_map_sg(&d.dev, sg, 3, DMA_BIDIRECTIONAL), 3);
        for (int i = 0; i < 3; i++) {
            KT_EXPECT_EQ(t, sg_dma_address(&sg[i]), page_to_phys(used[i]) + offs[i]);
            KT_EXPECT_EQ(t, sg_dma_len(&sg[i]), lens[i]);
        }
        dma_sync_sg_for_device(&d.dev, sg, 3, DMA_BIDIRECTIONAL);
        dma_sync_sg_for_cpu(&d.dev, sg, 3, DMA_BIDIRECTIONAL);
        dma_unmap_sg(&d.dev, sg, 3, DMA_BIDIRECTIONAL);

        constexpr size_t total = 4096 + 2000 + 96;
        static unsigned char in[total], out[total + 16];
        for (size_t i = 0; i < total; i++)
            in[i] = static_cast<unsigned char>(i * 7 + 3);
        KT_EXPECT_EQ(t, sg_copy_from_buffer(sg, 3, in, total), total);
        const unsigned char *p1 = static_cast<unsigned char *>(lowmem_page_address(used[1]));
        KT_EXPECT_EQ(t, p1[999], 0xee);
        KT_EXPECT_EQ(t, memcmp(p1 + 1000, in + 4096, 2000), 0);
        KT_EXPECT_EQ(t, p1[3000], 0xee);
        memset(out, 0, sizeof(out));
        KT_EXPECT_EQ(t, sg_copy_to_buffer(sg, 3, out, sizeof(out)), total);
        KT_EXPECT_EQ(t, memcmp(in, out, total), 0);
        KT_EXPECT_EQ(t, sg_pcopy_to_buffer(sg, 3, out, 10, total + 1), 0u);

        // With 512 MiB the last page of low memory lies above 28 bits.
        unsigned long top = max_low_pfn - 1;
        if ((static_cast<u64>(top) << PAGE_SHIFT) > MASK_28) {
            dma_dev small("dmatest28", MASK_28);
            sg_set_page(&sg[1], pfn_to_page(top), 100, 0);
            KT_EXPECT_EQ(t, dma_map_sg(&small.dev, sg, 3, DMA_TO_DEVICE), 0);
        } else {
            printk(KERN_INFO "dma: no low memory above 256 MiB, map_sg refusal left out\n");
        }
    }
out:
    for (auto *p : pages)
        if (p)
            __free_page(p);
}

const char *read_attr(struct device *dev, const char *name, char *buf)
{
    struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);
    if (!kn)
        return nullptr;
    auto *attr = container_of(static_cast<struct attribute *>(kn->priv), struct device_attribute, attr);
    ssize_t n = attr->show(dev, attr, buf);
    kernfs_put(kn);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

// Pools of a platform device: blocks keep to size, alignment and
// boundary in bus addresses, and the device lists its pools.
void pool_blocks(ktest *t)
{
    struct platform_device_info info = {};
    info.name = "dmapooltest";
    info.id = -1;
    info.dma_mask = DMA_BIT_MASK(32);
    struct platform_device *pdev = platform_device_register_full(&info);
    KT_EXPECT(t, !IS_ERR_OR_NULL(pdev));
    if (IS_ERR_OR_NULL(pdev))
        return;
    struct device *dev = &pdev->dev;

    struct {
        const char *name;
        size_t size, align, boundary, block;
    } const cases[] = {
        {"p64", 64, 0, 256, 64}, {"p100", 100, 64, 512, 128}, {"p3", 3, 0, 0, 4},
        {"p5000", 5000, 0, 0, 5000}, {"p96", 96, 32, 256, 96},
    };
    constexpr int NB = 150;
    struct dma_pool *pools[5] = {};
    static void *vaddr[5][NB];
    static dma_addr_t dma[5][NB];
    for (int k = 0; k < 5; k++) {
        const auto &c = cases[k];
        pools[k] = dma_pool_create(c.name, dev, c.size, c.align, c.boundary);
        KT_EXPECT(t, pools[k] != nullptr);
        if (!pools[k])
            continue;
        size_t align = c.align ? c.align : 1;
        for (int i = 0; i < NB; i++) {
            vaddr[k][i] = dma_pool_alloc(pools[k], GFP_KERNEL_CTX, &dma[k][i]);
            KT_EXPECT(t, vaddr[k][i] != nullptr);
            if (!vaddr[k][i])
                continue;
            dma_addr_t d = dma[k][i];
            KT_EXPECT_EQ(t, d, __pa(vaddr[k][i]));
            KT_EXPECT_EQ(t, d % align, 0);
            if (c.boundary)
                KT_EXPECT_EQ(t, d / c.boundary, (d + c.block - 1) / c.boundary);
            memset(vaddr[k][i], k + 1, c.block);
        }
    }
    // No block was overwritten by another.
    for (int k = 0; k < 5; k++)
        for (int i = 0; i < NB; i++)
            if (vaddr[k][i]) {
                const unsigned char *b = static_cast<unsigned char *>(vaddr[k][i]);
                KT_EXPECT(t, b[0] == k + 1 && b[cases[k].block - 1] == k + 1);
            }

    static char text[PAGE_SIZE + 1];
    const char *s = read_attr(dev, "pools", text);
    KT_EXPECT(t, s != nullptr);
    if (s) {
        KT_EXPECT(t, strncmp(s, "poolinfo - 0.1\n", 15) == 0);
        // 150 blocks of 64 bytes: three 64-block units.
        KT_EXPECT(t, strstr(s, "p64               150  192   64  3\n") != nullptr);
        KT_EXPECT(t, strstr(s, "p5000             150  150 5000 150\n") != nullptr);
    }
    for (int k = 0; k < 5; k++) {
        if (!pools[k])
            continue;
        for (int i = 0; i < NB; i++)
            if (vaddr[k][i])
                dma_pool_free(pools[k], vaddr[k][i], dma[k][i]);
        dma_pool_destroy(pools[k]);
    }
    KT_EXPECT(t, list_empty(&dev->dma_pools));
    KT_EXPECT(t, read_attr(dev, "pools", text) == nullptr);

    // A managed pool goes with the device.
    KT_EXPECT(t, dmam_pool_create("managed", dev, 32, 0, 0) != nullptr);
    KT_EXPECT(t, read_attr(dev, "pools", text) != nullptr);
    platform_device_unregister(pdev);
}

// Every CPU takes and returns blocks of one pool at once, from interrupt
// context; each block is stamped by its holder and must keep the stamp
// until it is given back, so no block is ever handed out twice.
struct pool_race {
    struct dma_pool *pool;
    int errors;
};
constexpr int RACE_BLOCKS = 40;

void pool_race_fn(void *info)
{
    auto *r = static_cast<pool_race *>(info);
    u32 cpu = static_cast<u32>(raw_smp_processor_id());
    void *v[RACE_BLOCKS];
    dma_addr_t d[RACE_BLOCKS];
    for (int round = 0; round < 8; round++) {
        for (int i = 0; i < RACE_BLOCKS; i++) {
            v[i] = dma_pool_alloc(r->pool, GFP_ATOMIC_CTX, &d[i]);
            if (!v[i] || d[i] != __pa(v[i])) {
                __atomic_add_fetch(&r->errors, 1, __ATOMIC_RELAXED);
                v[i] = nullptr;
                continue;
            }
            u32 *w = static_cast<u32 *>(v[i]);
            for (int k = 0; k < 16; k++)
                w[k] = cpu << 24 | static_cast<u32>(round) << 16 | static_cast<u32>(i) << 8 | static_cast<u32>(k);
        }
        for (int i = 0; i < RACE_BLOCKS; i++) {
            if (!v[i])
                continue;
            const u32 *w = static_cast<const u32 *>(v[i]);
            for (int k = 0; k < 16; k++)
                if (w[k] != (cpu << 24 | static_cast<u32>(round) << 16 | static_cast<u32>(i) << 8 | static_cast<u32>(k)))
                    __atomic_add_fetch(&r->errors, 1, __ATOMIC_RELAXED);
            dma_pool_free(r->pool, v[i], d[i]);
        }
    }
}

void pool_on_all_cpus(ktest *t)
{
    pool_race r{dma_pool_create("race", nullptr, 64, 64, 256), 0};
    KT_EXPECT(t, r.pool != nullptr);
    if (!r.pool)
        return;
    for (int i = 0; i < 10; i++)
        on_each_cpu(pool_race_fn, &r, 1);
    KT_EXPECT_EQ(t, r.errors, 0);
    ktest_util::capture log;
    dma_pool_destroy(r.pool);
    KT_EXPECT(t, strstr(log.finish(), "busy") == nullptr);
}

// The edu function (its own boot adds one) as a driver would use it: a
// 28-bit mask, coherent buffers and pool blocks below 256 MiB, and the
// function's "pools" file while a pool lives.
// The first edu function on a root bus, with a reference.
struct pci_dev *find_edu()
{
    for (struct pci_bus *bus = pci_find_next_bus(nullptr); bus; bus = pci_find_next_bus(bus)) {
        for (unsigned int devfn = 0; devfn < 256; devfn++) {
            struct pci_dev *d = pci_get_slot(bus, devfn);
            if (!d)
                continue;
            if (d->vendor == 0x1234 && d->device == 0x11e8)
                return d;
            put_device(&d->dev);
        }
    }
    return nullptr;
}

void pci_function(ktest *t)
{
    struct pci_dev *edu = find_edu();
    if (!edu) {
        printk(KERN_INFO "dma: no edu function, case left out\n");
        return;
    }
    struct device *dev = &edu->dev;
    KT_EXPECT(t, dev->dma_mask == &edu->dma_mask);
    KT_EXPECT_EQ(t, pci_set_dma_mask(edu, MASK_28), 0);
    KT_EXPECT_EQ(t, pci_set_consistent_dma_mask(edu, MASK_28), 0);

    void *buf[8];
    dma_addr_t h[8];
    for (int i = 0; i < 8; i++) {
        buf[i] = dma_alloc_coherent(dev, 4096, &h[i], GFP_KERNEL_CTX);
        KT_EXPECT(t, buf[i] && h[i] + 4095 <= MASK_28);
    }
    struct dma_pool *pool = dma_pool_create("edu-dma", dev, 4096, 4096, 4096);
    KT_EXPECT(t, pool != nullptr);
    if (pool) {
        void *b[6];
        dma_addr_t bh[6];
        for (int i = 0; i < 6; i++) {
            b[i] = dma_pool_alloc(pool, GFP_KERNEL_CTX, &bh[i]);
            KT_EXPECT(t, b[i] && bh[i] + 4095 <= MASK_28 && bh[i] % 4096 == 0);
        }
        static char text[PAGE_SIZE + 1];
        const char *s = read_attr(dev, "pools", text);
        KT_EXPECT(t, s && strstr(s, "edu-dma") != nullptr);
        for (int i = 0; i < 6; i++)
            if (b[i])
                dma_pool_free(pool, b[i], bh[i]);
        dma_pool_destroy(pool);
    }
    for (int i = 0; i < 8; i++)
        if (buf[i])
            dma_free_coherent(dev, 4096, buf[i], h[i]);
    KT_EXPECT_EQ(t, pci_set_dma_mask(edu, DMA_BIT_MASK(32)), 0);
    KT_EXPECT_EQ(t, pci_set_consistent_dma_mask(edu, DMA_BIT_MASK(32)), 0);
    put_device(dev);
}

// The edu function moving data itself: nearly 4 KiB from a pool block into
// its own buffer, then back out to three scattered pieces of pages mapped
// as one list, one transfer per piece; the bytes must survive both ways.
// (The device refuses a transfer that reaches the last byte of its 4 KiB
// buffer, so the round trip moves 4000 bytes.)
constexpr unsigned int EDU_DMA_SRC = 0x80, EDU_DMA_DST = 0x88, EDU_DMA_COUNT = 0x90, EDU_DMA_CMD = 0x98;
constexpr u32 EDU_DMA_RUN = 1, EDU_DMA_TO_RAM = 2;
constexpr u32 EDU_BUFFER = 0x40000; // its buffer in its own DMA space
constexpr u32 EDU_MOVED = 4000;

// One transfer; false when it never finished (the device runs it from a
// timer of its own, a busy host may hold that back for a while).
bool edu_transfer(void __iomem *regs, u32 src, u32 dst, u32 count, u32 dir)
{
    writel(src, static_cast<char __iomem *>(regs) + EDU_DMA_SRC);
    writel(dst, static_cast<char __iomem *>(regs) + EDU_DMA_DST);
    writel(count, static_cast<char __iomem *>(regs) + EDU_DMA_COUNT);
    writel(EDU_DMA_RUN | dir, static_cast<char __iomem *>(regs) + EDU_DMA_CMD);
    for (int i = 0; i < 3000; i++) {
        if (!(readl(static_cast<char __iomem *>(regs) + EDU_DMA_CMD) & EDU_DMA_RUN))
            return true;
        msleep(10);
    }
    return false;
}

void edu_dma_round_trip(ktest *t)
{
    struct pci_dev *edu = find_edu();
    if (!edu) {
        printk(KERN_INFO "dma: no edu function, case left out\n");
        return;
    }
    struct device *dev = &edu->dev;
    KT_EXPECT_EQ(t, pci_enable_device(edu), 0);
    KT_EXPECT_EQ(t, pci_request_region(edu, 0, "dma-test"), 0);
    pci_set_master(edu);
    KT_EXPECT_EQ(t, pci_set_dma_mask(edu, MASK_28), 0);
    KT_EXPECT_EQ(t, pci_set_consistent_dma_mask(edu, MASK_28), 0);
    void __iomem *regs = ioremap_nocache(pci_resource_start(edu, 0), pci_resource_len(edu, 0));
    struct dma_pool *pool = dma_pool_create("edu-dma", dev, 4096, 4096, 0);
    // Pages a 28-bit device can reach: from the DMA zone, as such a
    // driver takes them (any page above 256 MiB would fail its mapping).
    struct page *pages[5] = {};
    for (auto &p : pages)
        p = alloc_page(GFP_KERNEL_CTX | GFP_ZONE_DMA);
    bool have_pages = pages[0] && pages[1] && pages[2] && pages[3] && pages[4];
    KT_EXPECT(t, regs && pool && have_pages);
    if (regs && pool && have_pages) {
        static unsigned char pattern[EDU_MOVED];
        for (size_t i = 0; i < sizeof(pattern); i++)
            pattern[i] = static_cast<unsigned char>(i * 13 + i / 256 + 5);
        dma_addr_t block_bus;
        void *block = dma_pool_alloc(pool, GFP_KERNEL_CTX, &block_bus);
        KT_EXPECT(t, block && block_bus + 4095 <= MASK_28);
        if (block) {
            memcpy(block, pattern, sizeof(pattern));
            KT_EXPECT(t, edu_transfer(regs, (u32)block_bus, EDU_BUFFER, EDU_MOVED, 0));
            memset(block, 0, 4096);
            dma_pool_free(pool, block, block_bus);
        }

        // Pages 0, 2 and 4 of five: no two neighbours by allocation.
        struct page *used[3] = {pages[4], pages[0], pages[2]};
        const unsigned int offs[3] = {512, 0, 3072}, lens[3] = {1024, 2048, EDU_MOVED - 3072};
        struct scatterlist sg[3];
        sg_init_table(sg, 3);
        for (int i = 0; i < 3; i++) {
            memset(lowmem_page_address(used[i]), 0xee, PAGE_SIZE);
            sg_set_page(&sg[i], used[i], lens[i], offs[i]);
        }
        int n = dma_map_sg(dev, sg, 3, DMA_FROM_DEVICE);
        KT_EXPECT_EQ(t, n, 3);
        u32 from = EDU_BUFFER;
        for (int i = 0; i < n; i++) {
            KT_EXPECT(t, sg_dma_address(&sg[i]) + sg_dma_len(&sg[i]) - 1 <= MASK_28);
            KT_EXPECT(t, edu_transfer(regs, from, (u32)sg_dma_address(&sg[i]), sg_dma_len(&sg[i]), EDU_DMA_TO_RAM));
            from += sg_dma_len(&sg[i]);
        }
        if (n > 0)
            dma_unmap_sg(dev, sg, 3, DMA_FROM_DEVICE);
        size_t at = 0;
        for (int i = 0; i < 3; i++) {
            const unsigned char *p = static_cast<unsigned char *>(lowmem_page_address(used[i]));
            KT_EXPECT_EQ(t, memcmp(p + offs[i], pattern + at, lens[i]), 0);
            // Nothing written outside the piece.
            if (offs[i])
                KT_EXPECT_EQ(t, p[offs[i] - 1], 0xee);
            if (offs[i] + lens[i] < PAGE_SIZE)
                KT_EXPECT_EQ(t, p[offs[i] + lens[i]], 0xee);
            at += lens[i];
        }
    }
    for (auto *p : pages)
        if (p)
            __free_page(p);
    if (pool)
        dma_pool_destroy(pool);
    if (regs)
        iounmap(regs);
    pci_clear_master(edu);
    pci_release_region(edu, 0);
    pci_disable_device(edu);
    KT_EXPECT_EQ(t, pci_set_dma_mask(edu, DMA_BIT_MASK(32)), 0);
    KT_EXPECT_EQ(t, pci_set_consistent_dma_mask(edu, DMA_BIT_MASK(32)), 0);
    put_device(dev);
}

// A full table takes a page-sized array; one more entry chains a second.
void table_arrays(ktest *t)
{
    struct sg_table tab;
    KT_EXPECT_EQ(t, sg_alloc_table(&tab, 170, GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(tab.sgl) & ~PAGE_MASK, 0);
    KT_EXPECT(t, sg_is_last(&tab.sgl[169]));
    KT_EXPECT_EQ(t, sg_nents(tab.sgl), 170);
    sg_free_table(&tab);
    KT_EXPECT(t, tab.sgl == nullptr);

    KT_EXPECT_EQ(t, sg_alloc_table(&tab, 171, GFP_KERNEL_CTX), 0);
    KT_EXPECT(t, sg_is_chain(&tab.sgl[169]));
    struct scatterlist *second = sg_chain_ptr(&tab.sgl[169]);
    KT_EXPECT(t, sg_next(&tab.sgl[168]) == second);
    KT_EXPECT(t, sg_is_last(&second[1]));
    KT_EXPECT_EQ(t, sg_nents(tab.sgl), 171);
    KT_EXPECT_EQ(t, tab.orig_nents, 171);
    sg_free_table(&tab);

    // A kernel buffer as a one-entry list.
    static char buf[3 * PAGE_SIZE];
    struct scatterlist one;
    sg_init_one(&one, buf + PAGE_SIZE + 100, 200);
    KT_EXPECT(t, sg_page(&one) == virt_to_page(buf + PAGE_SIZE + 100));
    KT_EXPECT_EQ(t, one.offset, (reinterpret_cast<unsigned long>(buf) + PAGE_SIZE + 100) & ~PAGE_MASK);
    KT_EXPECT_EQ(t, one.length, 200);
    KT_EXPECT(t, sg_is_last(&one) && sg_next(&one) == nullptr);
    KT_EXPECT_EQ(t, sg_phys(&one), __pa(buf + PAGE_SIZE + 100));
}

// FIFO areas for DMA: one entry for a contiguous area, two when it wraps
// around the buffer's end, the second at the buffer's start.
void kfifo_dma(ktest *t)
{
    struct __kfifo f;
    KT_EXPECT_EQ(t, __kfifo_alloc(&f, 8192, 1, GFP_KERNEL_CTX), 0);
    if (!f.data)
        return;
    struct scatterlist sg[4];
    char *base = static_cast<char *>(f.data);

    sg_init_table(sg, 4);
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 4, 6000), 1);
    KT_EXPECT_EQ(t, sg_phys(&sg[0]), __pa(base));
    KT_EXPECT_EQ(t, sg[0].length, 6000);

    f.in = f.out = 0xffffe000u + 8000; // 192 bytes before the end, near the counters' wrap
    sg_init_table(sg, 4);
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 4, 1000), 2);
    KT_EXPECT_EQ(t, sg_phys(&sg[0]), __pa(base + 8000));
    KT_EXPECT_EQ(t, sg[0].length, 192);
    KT_EXPECT_EQ(t, sg_phys(&sg[1]), __pa(base));
    KT_EXPECT_EQ(t, sg[1].length, 808);
    // One entry allowed: only the part up to the end.
    sg_init_table(sg, 4);
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 1, 1000), 1);
    KT_EXPECT_EQ(t, sg[0].length, 192);
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 0, 1000), 0);

    // Out: only what is stored.
    f.in += 100;
    sg_init_table(sg, 4);
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare(&f, sg, 4, 1000), 1);
    KT_EXPECT_EQ(t, sg[0].length, 100);
    f.out = f.in;

    // A record: the area starts after the two-byte header, and finishing
    // it writes the header.
    sg_init_table(sg, 4);
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&f, sg, 4, 300, 2), 2);
    KT_EXPECT_EQ(t, sg_phys(&sg[0]), __pa(base + 8100 + 2));
    KT_EXPECT_EQ(t, sg[0].length, 90);
    KT_EXPECT_EQ(t, sg[1].length, 210);
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 4, 300, 2), 0);
    __kfifo_dma_in_finish_r(&f, 300, 2);
    KT_EXPECT_EQ(t, __kfifo_len_r(&f, 2), 300);
    sg_init_table(sg, 4);
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 4, 300, 2), 2);
    __kfifo_dma_out_finish_r(&f, 2);
    KT_EXPECT_EQ(t, f.in, f.out);
    // More than is free: nothing.
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&f, sg, 4, 8191, 2), 0);
    __kfifo_free(&f);
}

// A VIA PCI-to-PCI bridge refuses DAC masks from then on, unless
// "iommu=usedac" said otherwise.
void via_bridge(ktest *t)
{
    int saved = forbid_dac, saved_sac = iommu_sac_force;
    iommu_sac_force = 0; // "iommu=forcesac" would refuse the wide masks too
    static struct pci_dev bridge;
    bridge.dev.init_name = "0000:00:0f.0";
    dma_dev d("dmatest", DMA_BIT_MASK(32));

    forbid_dac = 0;
    KT_EXPECT_EQ(t, dma_set_mask(&d.dev, DMA_BIT_MASK(64)), 0);
    {
        ktest_util::capture log;
        via_no_dac(&bridge);
        KT_EXPECT(t, strstr(log.finish(), "0000:00:0f.0: disabling DAC on VIA PCI bridge") != nullptr);
    }
    KT_EXPECT_EQ(t, forbid_dac, 1);
    {
        ktest_util::capture log;
        KT_EXPECT_EQ(t, dma_set_mask(&d.dev, DMA_BIT_MASK(64)), -EIO);
        KT_EXPECT(t, strstr(log.finish(), "dmatest: PCI: Disallowing DAC for device") != nullptr);
    }
    KT_EXPECT_EQ(t, dma_set_mask(&d.dev, DMA_BIT_MASK(32)), 0);

    forbid_dac = -1; // "usedac"
    via_no_dac(&bridge);
    KT_EXPECT_EQ(t, forbid_dac, -1);
    KT_EXPECT_EQ(t, dma_set_mask(&d.dev, DMA_BIT_MASK(64)), 0);
    forbid_dac = saved;
    iommu_sac_force = saved_sac;

    // A PCI function's masks through its driver's calls.
    static struct pci_dev fn;
    fn.dev.init_name = "0000:00:04.0";
    fn.dev.dma_mask = &fn.dma_mask;
    fn.dma_mask = DMA_BIT_MASK(32);
    KT_EXPECT_EQ(t, pci_set_dma_mask(&fn, MASK_28), 0);
    KT_EXPECT_EQ(t, fn.dma_mask, MASK_28);
    KT_EXPECT_EQ(t, pci_set_consistent_dma_mask(&fn, MASK_28), 0);
    KT_EXPECT_EQ(t, fn.dev.coherent_dma_mask, MASK_28);
    KT_EXPECT_EQ(t, pci_set_dma_mask(&fn, 0xfffff), -EIO);
    KT_EXPECT_EQ(t, pci_set_consistent_dma_mask(&fn, 0xfffff), -EIO);
    KT_EXPECT_EQ(t, fn.dma_mask, MASK_28);
}

// The "iommu" option reaches the settings at start-up: its own boot
// passes "iommu=forcesac,pt"; without the option everything stays 0.
void iommu_option(ktest *t)
{
    dma_dev d("dmatest", DMA_BIT_MASK(32));
    if (!ktest_cmdline_has("iommu")) {
        KT_EXPECT_EQ(t, iommu_merge, 0);
        KT_EXPECT_EQ(t, force_iommu, 0);
        KT_EXPECT_EQ(t, iommu_sac_force, 0);
        KT_EXPECT_EQ(t, iommu_pass_through, 0);
        KT_EXPECT_EQ(t, dma_set_mask(&d.dev, DMA_BIT_MASK(40)), 0);
        return;
    }
    KT_EXPECT_EQ(t, iommu_merge, 1);
    KT_EXPECT_EQ(t, force_iommu, 1); // "forcesac" also says "force"
    KT_EXPECT_EQ(t, iommu_sac_force, 1);
    KT_EXPECT_EQ(t, iommu_pass_through, 1);
    KT_EXPECT_EQ(t, no_iommu, 0);
    ktest_util::capture log;
    KT_EXPECT_EQ(t, dma_set_mask(&d.dev, DMA_BIT_MASK(40)), -EIO);
    KT_EXPECT_EQ(t, dma_set_mask(&d.dev, DMA_BIT_MASK(39)), 0);
    KT_EXPECT(t, strstr(log.finish(), "dmatest: Force SAC with mask ffffffffff") != nullptr);
}

} // namespace

KTEST_SUITE(dma, KTEST_CASE(coherent_below_mask), KTEST_CASE(streaming_above_mask), KTEST_CASE(map_sg_three_pages),
            KTEST_CASE(pool_blocks), KTEST_CASE(pool_on_all_cpus), KTEST_CASE(pci_function), KTEST_CASE(edu_dma_round_trip), KTEST_CASE(table_arrays), KTEST_CASE(kfifo_dma), KTEST_CASE(via_bridge),
            KTEST_CASE(iommu_option));
