// Per-device coherent memory over a real window: the boot's ivshmem
// device (1 MiB of plain memory behind BAR 2) is declared as its own
// coherent window, mappable and exclusive (flags 1|8), and every case
// declares it afresh and releases it, so the device is left as found.
#include <tovix/anon_inodes.h>
#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/dma-coherent.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pci.h>
#include <tovix/platform_device.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>

#include "../mm/vm_fixture.h"

namespace {

constexpr unsigned IVSHMEM_VENDOR = 0x1af4, IVSHMEM_DEVICE = 0x1110;
constexpr unsigned WINDOW_BAR = 2;

// The ivshmem device with its window declared for the scope.
class window {
public:
    window(ktest *t, int flags)
    {
        pdev_ = pci_get_device(IVSHMEM_VENDOR, IVSHMEM_DEVICE, nullptr);
        if (!pdev_) {
            KT_EXPECT(t, !"no ivshmem device in the machine");
            return;
        }
        KT_EXPECT_EQ(t, pci_enable_device(pdev_), 0);
        base_ = pci_resource_start(pdev_, WINDOW_BAR);
        size_ = pci_resource_len(pdev_, WINDOW_BAR);
        KT_EXPECT_EQ(t, size_, 1u << 20);
        declared_ = dma_declare_coherent_memory(&pdev_->dev, base_, base_, size_, flags);
        KT_EXPECT_EQ(t, declared_, DMA_MEMORY_MAP);
    }
    ~window()
    {
        if (declared_)
            dma_release_declared_memory(&pdev_->dev);
        if (pdev_)
            pci_dev_put(pdev_);
    }
    window(const window &) = delete;
    window &operator=(const window &) = delete;

    bool ok() const { return declared_ == DMA_MEMORY_MAP; }
    struct device *dev() { return &pdev_->dev; }
    phys_addr_t base() const { return base_; }
    size_t size() const { return size_; }
    bool inside(dma_addr_t h, size_t n) const { return h >= base_ && h - base_ < size_ && n <= size_ - (h - base_); }

private:
    struct pci_dev *pdev_ = nullptr;
    phys_addr_t base_ = 0;
    size_t size_ = 0;
    int declared_ = 0;
};

bool all_bytes(const void *p, size_t n, u8 v)
{
    for (size_t i = 0; i < n; i++)
        if (static_cast<const u8 *>(p)[i] != v)
            return false;
    return true;
}

void a_window_is_declared_once(ktest *t)
{
    window w(t, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE);
    if (!w.ok())
        return;
    // A second window for the same device, or one without a kind, is refused.
    KT_EXPECT_EQ(t, dma_declare_coherent_memory(w.dev(), w.base(), w.base(), w.size(), DMA_MEMORY_MAP), 0);
    KT_EXPECT_EQ(t, dma_declare_coherent_memory(w.dev(), w.base(), w.base(), w.size(), DMA_MEMORY_EXCLUSIVE), 0);
    KT_EXPECT_EQ(t, w.dev()->dma_mem->size, 256);
}

void three_pages_take_an_aligned_four(ktest *t)
{
    window w(t, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE);
    if (!w.ok())
        return;
    dma_addr_t a, b, c;
    void *va = dma_alloc_coherent(w.dev(), 3 * PAGE_SIZE, &a, GFP_KERNEL_CTX);
    void *vb = dma_alloc_coherent(w.dev(), PAGE_SIZE, &b, GFP_KERNEL_CTX);
    KT_EXPECT(t, va && vb);
    if (!va || !vb)
        return;
    KT_EXPECT(t, w.inside(a, 3 * PAGE_SIZE));
    KT_EXPECT_EQ(t, (a - w.base()) % (4 * PAGE_SIZE), 0);
    // The fourth page of the block is taken too: the next page goes after it.
    KT_EXPECT_EQ(t, b - a, 4 * PAGE_SIZE);
    KT_EXPECT(t, all_bytes(va, 3 * PAGE_SIZE, 0));
    memset(va, 0x5A, 3 * PAGE_SIZE);
    // Freeing the three pages gives back all four: a 4-page block fits there again.
    dma_free_coherent(w.dev(), 3 * PAGE_SIZE, va, a);
    void *vc = dma_alloc_coherent(w.dev(), 4 * PAGE_SIZE, &c, GFP_KERNEL_CTX);
    KT_EXPECT(t, vc == va);
    KT_EXPECT_EQ(t, c, a);
    if (vc)
        KT_EXPECT(t, all_bytes(vc, 4 * PAGE_SIZE, 0)); // zeroed for its new owner
    dma_free_coherent(w.dev(), 4 * PAGE_SIZE, vc, c);
    dma_free_coherent(w.dev(), PAGE_SIZE, vb, b);
    // A block marked occupied is skipped by allocations.
    void *m = dma_mark_declared_memory_occupied(w.dev(), w.base() + 0x100, PAGE_SIZE);
    KT_EXPECT(t, !IS_ERR(m));
    void *vd = dma_alloc_coherent(w.dev(), PAGE_SIZE, &b, GFP_KERNEL_CTX);
    KT_EXPECT(t, vd && b != w.base());
    // Pages that are taken, or lie outside the window, cannot be marked.
    KT_EXPECT_EQ(t, PTR_ERR(dma_mark_declared_memory_occupied(w.dev(), w.base(), PAGE_SIZE)), -EBUSY);
    KT_EXPECT_EQ(t, PTR_ERR(dma_mark_declared_memory_occupied(w.dev(), w.base() + w.size(), PAGE_SIZE)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(dma_mark_declared_memory_occupied(w.dev(), w.base() - PAGE_SIZE, PAGE_SIZE)), -EINVAL);
    if (vd)
        dma_free_coherent(w.dev(), PAGE_SIZE, vd, b);
}

void an_exhausted_exclusive_window_does_not_fall_back(ktest *t)
{
    dma_addr_t whole, h;
    {
        window w(t, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE);
        if (!w.ok())
            return;
        void *all = dma_alloc_coherent(w.dev(), w.size(), &whole, GFP_KERNEL_CTX);
        KT_EXPECT(t, all != nullptr);
        KT_EXPECT_EQ(t, whole, w.base());
        KT_EXPECT(t, dma_alloc_coherent(w.dev(), PAGE_SIZE, &h, GFP_KERNEL_CTX) == nullptr);
        dma_free_coherent(w.dev(), w.size(), all, whole);
        // Larger than the window: no block, and no other memory either.
        KT_EXPECT(t, dma_alloc_coherent(w.dev(), w.size() + PAGE_SIZE, &h, GFP_KERNEL_CTX) == nullptr);
    }
    // Without the exclusive flag, the allocator takes over when the window is full.
    window w(t, DMA_MEMORY_MAP);
    if (!w.ok())
        return;
    void *all = dma_alloc_coherent(w.dev(), w.size(), &whole, GFP_KERNEL_CTX);
    void *other = dma_alloc_coherent(w.dev(), PAGE_SIZE, &h, GFP_KERNEL_CTX);
    KT_EXPECT(t, all && other);
    KT_EXPECT(t, !w.inside(h, PAGE_SIZE));
    if (other)
        dma_free_coherent(w.dev(), PAGE_SIZE, other, h);
    if (all)
        dma_free_coherent(w.dev(), w.size(), all, whole);
}

// A file whose mapping is a buffer of the window.
struct mapped_buffer {
    struct device *dev;
    void *vaddr;
    size_t size;
};

int window_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    auto *b = static_cast<mapped_buffer *>(file->private_data);
    int ret = 0;
    if (!dma_mmap_from_coherent(b->dev, vma, b->vaddr, b->size, &ret))
        return -EFAULT; // not the window: the suite would be wrong
    return ret;
}

int window_file_release(struct inode *, struct file *) { return 0; }

constinit const struct file_operations window_file_fops = [] {
    struct file_operations f{};
    f.mmap = window_file_mmap;
    f.release = window_file_release;
    return f;
}();

void mmap_from_coherent_maps_the_window(ktest *t)
{
    window w(t, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE);
    if (!w.ok())
        return;
    dma_addr_t h;
    dma_addr_t skip_h;
    // A page first, so the buffer does not start at the window's first page.
    void *skip = dma_alloc_coherent(w.dev(), PAGE_SIZE, &skip_h, GFP_KERNEL_CTX);
    void *v = dma_alloc_coherent(w.dev(), 2 * PAGE_SIZE, &h, GFP_KERNEL_CTX);
    KT_EXPECT(t, skip && v);
    if (!skip || !v)
        return;
    memset(v, 0x11, PAGE_SIZE);
    memset(static_cast<u8 *>(v) + PAGE_SIZE, 0x22, PAGE_SIZE);

    // Outside the window there is nothing to map here.
    int ret = 0;
    static u8 elsewhere[16];
    KT_EXPECT_EQ(t, dma_mmap_from_coherent(w.dev(), nullptr, elsewhere, sizeof(elsewhere), &ret), 0);

    mapped_buffer mb{w.dev(), v, 2 * PAGE_SIZE};
    struct file *f = anon_inode_getfile("coherent-window", &window_file_fops, &mb, O_RDWR);
    KT_EXPECT(t, !IS_ERR(f));
    struct vm_test_space s{};
    if (IS_ERR(f) || vm_space_begin_case(t, &s)) {
        dma_free_coherent(w.dev(), 2 * PAGE_SIZE, v, h);
        dma_free_coherent(w.dev(), PAGE_SIZE, skip, skip_h);
        return;
    }
    unsigned long a = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    if (!IS_ERR_VALUE(a)) {
        KT_EXPECT_EQ(t, vm_read_user_byte(a), 0x11);
        KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE + 7), 0x22);
        KT_EXPECT(t, vm_write_user_byte(a + 5, 0x33));
        KT_EXPECT_EQ(t, static_cast<u8 *>(v)[5], 0x33); // the same memory, both ways
    }
    // From the second page: the user sees that page first.
    unsigned long a2 = vm_mmap(f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, PAGE_SIZE);
    KT_EXPECT(t, !IS_ERR_VALUE(a2));
    if (!IS_ERR_VALUE(a2))
        KT_EXPECT_EQ(t, vm_read_user_byte(a2), 0x22);
    // Pages past the buffer: -ENXIO, whether by offset or by length.
    KT_EXPECT_EQ(t, (long)vm_mmap(f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 2 * PAGE_SIZE), -ENXIO);
    KT_EXPECT_EQ(t, (long)vm_mmap(f, 0, 3 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0), -ENXIO);
    KT_EXPECT_EQ(t, (long)vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, PAGE_SIZE), -ENXIO);
    vm_space_end(&s);
    fput(f);
    dma_free_coherent(w.dev(), 2 * PAGE_SIZE, v, h);
    dma_free_coherent(w.dev(), PAGE_SIZE, skip, skip_h);
}

// Managed memory and a managed window go with the device's resources; a
// managed free of what was never managed warns, of what was does not.
void managed_memory_goes_with_the_device(ktest *t)
{
    struct pci_dev *pdev = pci_get_device(IVSHMEM_VENDOR, IVSHMEM_DEVICE, nullptr);
    if (!pdev) {
        KT_EXPECT(t, !"no ivshmem device in the machine");
        return;
    }
    phys_addr_t base = pci_resource_start(pdev, WINDOW_BAR);
    size_t size = pci_resource_len(pdev, WINDOW_BAR);
    pci_dev_put(pdev);
    // A device of the suite's own borrows the window's memory.
    struct platform_device *pd = platform_device_register_simple("plat-coherent", -1, nullptr, 0);
    KT_EXPECT(t, !IS_ERR(pd));
    if (IS_ERR(pd))
        return;
    struct device *dev = &pd->dev;
    KT_EXPECT_EQ(t, dmam_declare_coherent_memory(dev, base, base, size, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE),
                 DMA_MEMORY_MAP);
    dma_addr_t h1, h2, h3;
    void *m1 = dmam_alloc_coherent(dev, PAGE_SIZE, &h1, GFP_KERNEL_CTX);
    void *m2 = dmam_alloc_noncoherent(dev, 2 * PAGE_SIZE, &h2, GFP_KERNEL_CTX);
    void *u = dma_alloc_coherent(dev, PAGE_SIZE, &h3, GFP_KERNEL_CTX);
    KT_EXPECT(t, m1 && m2 && u);
    KT_EXPECT(t, h1 >= base && h1 < base + size && h2 >= base && h2 < base + size);
    ktest_capture_begin();
    dmam_free_coherent(dev, PAGE_SIZE, m1, h1);
    const char *quiet = ktest_capture_end();
    KT_EXPECT(t, !strstr(quiet, "WARNING"));
    ktest_capture_begin();
    dmam_free_coherent(dev, PAGE_SIZE, u, h3); // freed, but it was never managed
    const char *warned = ktest_capture_end();
    KT_EXPECT(t, strstr(warned, "WARNING") != nullptr);
    // m2 and the window go with the device's resources.
    KT_EXPECT(t, dev->dma_mem != nullptr);
    devres_release_all(dev);
    KT_EXPECT(t, dev->dma_mem == nullptr);
    platform_device_unregister(pd);
    // The window's memory is whole again for its own device.
    window w(t, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE);
    if (!w.ok())
        return;
    dma_addr_t h;
    void *all = dma_alloc_coherent(w.dev(), w.size(), &h, GFP_KERNEL_CTX);
    KT_EXPECT(t, all != nullptr);
    if (all)
        dma_free_coherent(w.dev(), w.size(), all, h);
}

// ---- four CPUs allocating from one window at once

constexpr unsigned WORKERS = 4, ROUNDS = 2000, KEPT = 48;

struct race {
    window *w;
    atomic_t ready;
    atomic_t clashes;   // a block found holding another worker's stamp
    atomic_t failures;  // allocations that found no block
    struct completion done[WORKERS];
    dma_addr_t kept[WORKERS][KEPT];
    void *kept_va[WORKERS][KEPT];
};

struct worker_arg {
    race *r;
    unsigned id;
};

int allocating_worker(void *data)
{
    auto *wa = static_cast<worker_arg *>(data);
    race *r = wa->r;
    const u8 stamp = static_cast<u8>(0xC0 + wa->id);
    // Start together: each waits until all four are running.
    atomic_inc(&r->ready);
    while (atomic_read(&r->ready) < static_cast<int>(WORKERS))
        cpu_relax();
    for (unsigned i = 0; i < ROUNDS; i++) {
        dma_addr_t h;
        auto *p = static_cast<u8 *>(dma_alloc_coherent(r->w->dev(), PAGE_SIZE, &h, GFP_KERNEL_CTX));
        if (!p) {
            atomic_inc(&r->failures);
            continue;
        }
        memset(p, stamp, PAGE_SIZE);
        // Another owner of the same block would have stamped over ours by
        // the time we look again after one more allocation.
        bool keep = i >= ROUNDS - KEPT;
        if (!all_bytes(p, PAGE_SIZE, stamp))
            atomic_inc(&r->clashes);
        if (keep) {
            r->kept[wa->id][i - (ROUNDS - KEPT)] = h;
            r->kept_va[wa->id][i - (ROUNDS - KEPT)] = p;
        } else {
            dma_free_coherent(r->w->dev(), PAGE_SIZE, p, h);
        }
    }
    complete(&r->done[wa->id]);
    return 0;
}

void four_cpus_never_share_a_block(ktest *t)
{
    window w(t, DMA_MEMORY_MAP | DMA_MEMORY_EXCLUSIVE);
    if (!w.ok())
        return;
    static race r;
    memset(&r, 0, sizeof(r));
    r.w = &w;
    static worker_arg args[WORKERS];
    for (unsigned i = 0; i < WORKERS; i++) {
        init_completion(&r.done[i]);
        args[i] = {&r, i};
        struct task_struct *k = kthread_create_on_node(allocating_worker, &args[i], -1, "coherent/%u", i);
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k)) {
            // The others wait for all four: count this one as started.
            atomic_inc(&r.ready);
            complete(&r.done[i]);
            continue;
        }
        // Each on its own CPU where there are four; together on one otherwise.
        kthread_bind(k, cpu_online(i) ? i : 0);
        wake_up_process(k);
    }
    for (unsigned i = 0; i < WORKERS; i++)
        wait_for_completion(&r.done[i]);
    KT_EXPECT_EQ(t, atomic_read(&r.failures), 0);
    KT_EXPECT_EQ(t, atomic_read(&r.clashes), 0);
    // The kept blocks: all different, each still holding its owner's stamp.
    for (unsigned a = 0; a < WORKERS; a++)
        for (unsigned i = 0; i < KEPT; i++) {
            if (!r.kept_va[a][i])
                continue;
            KT_EXPECT(t, w.inside(r.kept[a][i], PAGE_SIZE));
            KT_EXPECT(t, all_bytes(r.kept_va[a][i], PAGE_SIZE, static_cast<u8>(0xC0 + a)));
            for (unsigned b = 0; b < WORKERS; b++)
                for (unsigned j = 0; j < KEPT; j++)
                    if ((a != b || i != j) && r.kept_va[b][j])
                        KT_EXPECT(t, r.kept[a][i] != r.kept[b][j]);
        }
    for (unsigned a = 0; a < WORKERS; a++)
        for (unsigned i = 0; i < KEPT; i++)
            if (r.kept_va[a][i])
                dma_free_coherent(w.dev(), PAGE_SIZE, r.kept_va[a][i], r.kept[a][i]);
    // Everything went back: the whole window is free again.
    dma_addr_t h;
    void *all = dma_alloc_coherent(w.dev(), w.size(), &h, GFP_KERNEL_CTX);
    KT_EXPECT(t, all != nullptr);
    if (all)
        dma_free_coherent(w.dev(), w.size(), all, h);
}

} // namespace

KTEST_SUITE(plat_coherent, KTEST_CASE(a_window_is_declared_once), KTEST_CASE(three_pages_take_an_aligned_four),
            KTEST_CASE(an_exhausted_exclusive_window_does_not_fall_back),
            KTEST_CASE(mmap_from_coherent_maps_the_window), KTEST_CASE(managed_memory_goes_with_the_device),
            KTEST_CASE(four_cpus_never_share_a_block));
