// The DMA-engine core against the test engines of the module dma_test (a
// public controller of two memcpy channels, and the ACPI controller
// TVXD0001:00 with eight slave channels behind the CSRT's request lines
// 16-23) and against small controllers of the suite's own, for shapes the
// module does not have.  The module stays loaded (its channels are what
// the next suites of the boot may use); every case gives back the
// channels and client references it took.
#include <tovix/acpi_bus.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/dma-mapping.h>
#include <tovix/dma/acpi_dma.h>
#include <tovix/dma/cookie.h>
#include <tovix/dmaengine.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/module.h>
#include <tovix/percpu-alloc.h>
#include <tovix/platform_device.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/kstrtox.h>
#include <uapi/tovix/fcntl.h>

#include <initializer_list>

#include "../capture.h"
#include "../fs/path_ops.h"
#include "../../modules/dma_test.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long HUNG = 30 * HZ; // waits longer than this mean "hung"

// ---- The module and its devices

struct platform_device *find_pdev(const char *name)
{
    struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, name);
    return dev ? to_platform_device(dev) : nullptr;
}

// Loads dma_test; its memcpy controller's device, with a reference.
struct device *load_engines(ktest *t)
{
    request_module("dma_test");
    struct platform_device *p = find_pdev("dma_test_memcpy");
    KT_EXPECT(t, p != nullptr);
    return p ? &p->dev : nullptr;
}

// An export of the module, pinned for the case.
template <typename F> class module_fn {
public:
    explicit module_fn(const char *name) : name_(name), fn_(reinterpret_cast<F *>(__symbol_get(name))) {}
    ~module_fn()
    {
        if (fn_)
            __symbol_put(name_);
    }
    module_fn(const module_fn &) = delete;
    module_fn &operator=(const module_fn &) = delete;
    F *get() const { return fn_; }

private:
    const char *name_;
    F *fn_;
};

bool on_device(struct dma_chan *chan, void *param) { return chan->device->dev == param; }

struct chan_pick {
    struct device *dev;
    int chan_id;
};
bool on_channel(struct dma_chan *chan, void *param)
{
    auto *p = static_cast<chan_pick *>(param);
    return chan->device->dev == p->dev && chan->chan_id == p->chan_id;
}
bool never(struct dma_chan *, void *) { return false; }

dma_cap_mask_t mask_of(std::initializer_list<dma_transaction_type> types)
{
    dma_cap_mask_t m;
    dma_cap_zero(&m);
    for (auto ty : types)
        dma_cap_set(ty, &m);
    return m;
}

// ---- The suite's own controllers: channels that complete at once

int fixture_alloc(struct dma_chan *chan)
{
    dma_cookie_init(chan);
    return 0;
}
void fixture_free(struct dma_chan *) {}
enum dma_status fixture_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *st)
{
    return dma_cookie_status(chan, cookie, st);
}
void fixture_issue(struct dma_chan *) {}
struct dma_async_tx_descriptor *fixture_xor(struct dma_chan *, dma_addr_t, dma_addr_t *, unsigned int, size_t,
                                            unsigned long)
{
    return nullptr;
}
int memcpy_preps;
struct dma_async_tx_descriptor *fixture_memcpy(struct dma_chan *, dma_addr_t, dma_addr_t, size_t, unsigned long)
{
    memcpy_preps++;
    return nullptr;
}
int failed_allocs;
int fixture_alloc_fails(struct dma_chan *)
{
    failed_allocs++;
    return -ENOMEM;
}
struct dma_async_tx_descriptor *fixture_xor_val(struct dma_chan *, dma_addr_t *, unsigned int, size_t,
                                                enum sum_check_flags *, unsigned long)
{
    return nullptr;
}
struct dma_async_tx_descriptor *fixture_pq(struct dma_chan *, dma_addr_t *, dma_addr_t *, unsigned int,
                                           const unsigned char *, size_t, unsigned long)
{
    return nullptr;
}
struct dma_async_tx_descriptor *fixture_pq_val(struct dma_chan *, dma_addr_t *, dma_addr_t *, unsigned int,
                                               const unsigned char *, size_t, enum sum_check_flags *,
                                               unsigned long)
{
    return nullptr;
}
struct dma_async_tx_descriptor *fixture_interrupt(struct dma_chan *, unsigned long) { return nullptr; }

constexpr int FIXTURE_MAX = 4;

class fixture {
public:
    fixture(const char *name, std::initializer_list<dma_transaction_type> caps, int channels)
    {
        memset(&dd_, 0, sizeof(dd_));
        memset(chans_, 0, sizeof(chans_));
        pdev_ = platform_device_register_simple(name, PLATFORM_DEVID_AUTO, nullptr, 0);
        if (IS_ERR(pdev_))
            pdev_ = nullptr;
        INIT_LIST_HEAD(&dd_.channels);
        dd_.cap_mask = mask_of(caps);
        dd_.dev = pdev_ ? &pdev_->dev : nullptr;
        dd_.device_alloc_chan_resources = fixture_alloc;
        dd_.device_free_chan_resources = fixture_free;
        dd_.device_tx_status = fixture_status;
        dd_.device_issue_pending = fixture_issue;
        dd_.device_prep_dma_memcpy = fixture_memcpy;
        dd_.device_prep_dma_xor = fixture_xor;
        dd_.device_prep_dma_xor_val = fixture_xor_val;
        dd_.device_prep_dma_pq = fixture_pq;
        dd_.device_prep_dma_pq_val = fixture_pq_val;
        dd_.device_prep_dma_interrupt = fixture_interrupt;
        for (int i = 0; i < channels && i < FIXTURE_MAX; i++) {
            chans_[i].device = &dd_;
            list_add_tail(&chans_[i].device_node, &dd_.channels);
        }
    }
    ~fixture()
    {
        if (registered_)
            dma_async_device_unregister(&dd_);
        if (pdev_)
            platform_device_unregister(pdev_);
    }
    fixture(const fixture &) = delete;
    fixture &operator=(const fixture &) = delete;

    int do_register()
    {
        int err = dma_async_device_register(&dd_);
        registered_ = err == 0;
        return err;
    }
    void do_unregister()
    {
        if (registered_)
            dma_async_device_unregister(&dd_);
        registered_ = false;
    }
    struct dma_device *dd() { return &dd_; }
    struct dma_chan *chan(int i) { return &chans_[i]; }

private:
    struct platform_device *pdev_ = nullptr;
    struct dma_device dd_;
    struct dma_chan chans_[FIXTURE_MAX];
    bool registered_ = false;
};

// dma_find_channel() on each online CPU, run there.
struct cpu_lookup {
    enum dma_transaction_type type;
    struct dma_chan *found[NR_CPUS];
};

void lookup_here(void *info)
{
    auto *l = static_cast<cpu_lookup *>(info);
    l->found[raw_smp_processor_id()] = dma_find_channel(l->type);
}

void lookup_on_cpus(cpu_lookup *l)
{
    memset(l->found, 0, sizeof(l->found));
    unsigned int cpu;
    for_each_online_cpu(cpu) smp_call_function_single((int)cpu, lookup_here, l, 1);
}

// ---- A private view of sysfs

class sysfs_view {
public:
    sysfs_view()
    {
        path_ops::kernel_ds_scope ds;
        made_ = path_ops::do_mkdir(DIR) == 0;
        mounted_ = made_ && path_ops::do_mount("sysfs", DIR, "sysfs", 0) == 0;
    }
    ~sysfs_view()
    {
        path_ops::kernel_ds_scope ds;
        path_ops::settle();
        if (mounted_)
            path_ops::do_umount(DIR);
        if (made_)
            path_ops::do_rmdir(DIR);
    }
    sysfs_view(const sysfs_view &) = delete;
    sysfs_view &operator=(const sysfs_view &) = delete;
    bool ok() const { return mounted_; }

    long open_attr(struct dma_chan *chan, const char *attr)
    {
        char path[128];
        snprintf(path, sizeof(path), "%s/class/dma/%s/%s", DIR, dma_chan_name(chan), attr);
        path_ops::kernel_ds_scope ds;
        return sys_open(path, O_RDONLY, 0);
    }
    // The text of an open attribute from its start, or the read's error.
    long read_fd(long fd, char *buf, size_t size)
    {
        path_ops::kernel_ds_scope ds;
        sys_lseek((unsigned int)fd, 0, 0);
        long n = sys_read((unsigned int)fd, buf, size - 1);
        buf[n > 0 ? n : 0] = '\0';
        return n;
    }
    void close_fd(long fd)
    {
        path_ops::kernel_ds_scope ds;
        sys_close((unsigned int)fd);
    }
    // The attribute's text, "" when unreadable.
    const char *read(struct dma_chan *chan, const char *attr)
    {
        long fd = open_attr(chan, attr);
        text_[0] = '\0';
        if (fd >= 0) {
            read_fd(fd, text_, sizeof(text_));
            close_fd(fd);
        }
        return text_;
    }

private:
    static constexpr const char *DIR = "/ktest_dma_sys";
    bool made_ = false;
    bool mounted_ = false;
    char text_[32];
};

// A counter file's number; ~0UL when it is not one.
unsigned long number(const char *text)
{
    char buf[32];
    strlcpy(buf, text, sizeof(buf));
    size_t n = strlen(buf);
    if (n && buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    unsigned long v;
    return kstrtoul(buf, 10, &v) ? ~0UL : v;
}

// ---- Cases

// Controllers lacking an operation they declare are refused; one that
// declares every asynchronous type also offers the combined one; channels
// are numbered and named within their controller.
void registration(ktest *t)
{
    KT_EXPECT_EQ(t, dma_async_device_register(nullptr), -ENODEV);

    struct refusal {
        const char *what;
        void (*spoil)(struct dma_device *);
    };
    static const refusal refusals[] = {
        {"memcpy without its preparation", [](struct dma_device *d) { d->device_prep_dma_memcpy = nullptr; }},
        {"slave without device_control", [](struct dma_device *d) { dma_cap_set(DMA_SLAVE, &d->cap_mask); }},
        {"cyclic without its preparation", [](struct dma_device *d) { dma_cap_set(DMA_CYCLIC, &d->cap_mask); }},
        {"no status operation", [](struct dma_device *d) { d->device_tx_status = nullptr; }},
        {"no issue operation", [](struct dma_device *d) { d->device_issue_pending = nullptr; }},
        {"no resource allocation", [](struct dma_device *d) { d->device_alloc_chan_resources = nullptr; }},
        {"no device", [](struct dma_device *d) { d->dev = nullptr; }},
    };
    for (const auto &r : refusals) {
        fixture f("dma_fixture", {DMA_MEMCPY}, 1);
        r.spoil(f.dd());
        int err = f.do_register();
        if (err != -EINVAL)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not -EINVAL", r.what, err);
    }

    fixture all("dma_fixture", {DMA_INTERRUPT, DMA_MEMCPY, DMA_XOR, DMA_XOR_VAL, DMA_PQ, DMA_PQ_VAL}, 3);
    fixture some("dma_fixture", {DMA_INTERRUPT, DMA_MEMCPY, DMA_XOR}, 1);
    KT_EXPECT_EQ(t, all.do_register(), 0);
    KT_EXPECT_EQ(t, some.do_register(), 0);
    KT_EXPECT(t, dma_has_cap(DMA_ASYNC_TX, &all.dd()->cap_mask));
    KT_EXPECT(t, !dma_has_cap(DMA_ASYNC_TX, &some.dd()->cap_mask));
    KT_EXPECT_EQ(t, all.dd()->chancnt, 3);
    KT_EXPECT(t, all.dd()->dev_id != some.dd()->dev_id);
    for (int i = 0; i < 3; i++) {
        char want[24];
        snprintf(want, sizeof(want), "dma%dchan%d", all.dd()->dev_id, i);
        KT_EXPECT_EQ(t, all.chan(i)->chan_id, i);
        KT_EXPECT_STREQ(t, dma_chan_name(all.chan(i)), want);
        KT_EXPECT_EQ(t, all.chan(i)->client_count, 0);
    }
    // A released identifier is handed out again.
    int id = all.dd()->dev_id;
    all.do_unregister();
    fixture again("dma_fixture", {DMA_MEMCPY}, 1);
    KT_EXPECT_EQ(t, again.do_register(), 0);
    KT_EXPECT_EQ(t, again.dd()->dev_id, id);
}

// Two public memcpy channels spread over the CPUs in turn (0, 1, 0, 1 on
// four); each client counts once on every channel; the tables empty when
// the last client goes.
void public_channels_spread(ktest *t)
{
    struct device *mdev = load_engines(t);
    if (!mdev)
        return;
    // Every reference a channel holds pins its controller's module.
    struct module *owner = mdev->driver ? mdev->driver->owner : nullptr;
    KT_EXPECT(t, owner != nullptr);
    unsigned long pins = owner ? module_refcount(owner) : 0;
    dmaengine_get();
    if (owner)
        KT_EXPECT_EQ(t, module_refcount(owner), pins + 2);
    cpu_lookup l{DMA_MEMCPY, {}};
    lookup_on_cpus(&l);
    unsigned int cpu, n = 0;
    for_each_online_cpu(cpu) {
        struct dma_chan *c = l.found[cpu];
        KT_EXPECT(t, c != nullptr);
        if (!c)
            continue;
        if (c->device->dev != mdev || c->chan_id != (int)(n % 2))
            ktest_fail(t, __FILE__, __LINE__, "CPU %u: channel %d of %s", cpu, c->chan_id, dev_name(c->device->dev));
        n++;
    }
    struct dma_chan *c0 = l.found[cpumask_first(cpu_online_mask)];
    if (c0) {
        KT_EXPECT_EQ(t, c0->client_count, 1);
        KT_EXPECT_EQ(t, c0->table_count, (int)((n + 1) / 2));
        KT_EXPECT(t, net_dma_find_channel() == dma_find_channel(DMA_MEMCPY));
        KT_EXPECT(t, dma_find_channel(DMA_SLAVE) == nullptr); // slave channels are never public
        dmaengine_get();
        KT_EXPECT_EQ(t, c0->client_count, 2);
        dmaengine_put();
        KT_EXPECT_EQ(t, c0->client_count, 1);
    }
    dmaengine_put();
    if (c0)
        KT_EXPECT_EQ(t, c0->client_count, 0);
    if (owner)
        KT_EXPECT_EQ(t, module_refcount(owner), pins);
    lookup_on_cpus(&l);
    for_each_online_cpu(cpu) KT_EXPECT(t, l.found[cpu] == nullptr);
    put_device(mdev);
}

// A lone channel of a type serves every CPU; a controller registered while
// clients are interested takes their references at once and joins the
// tables.
void one_channel_shared(ktest *t)
{
    dmaengine_get();
    dmaengine_get();
    fixture f("dma_fixture", {DMA_XOR}, 1);
    KT_EXPECT_EQ(t, f.do_register(), 0);
    KT_EXPECT_EQ(t, f.chan(0)->client_count, 2);
    cpu_lookup l{DMA_XOR, {}};
    lookup_on_cpus(&l);
    unsigned int cpu;
    for_each_online_cpu(cpu) KT_EXPECT(t, l.found[cpu] == f.chan(0));
    KT_EXPECT_EQ(t, f.chan(0)->table_count, (int)num_online_cpus());
    dmaengine_put();
    dmaengine_put();
    KT_EXPECT_EQ(t, f.chan(0)->client_count, 0);
}

// Private requests: refused from a public multi-channel controller that
// serves clients, taken by mask and filter otherwise; the last release
// makes the controller public again.
void private_requests(ktest *t)
{
    struct device *mdev = load_engines(t);
    if (!mdev)
        return;
    dma_cap_mask_t memcpy_mask = mask_of({DMA_MEMCPY});

    dmaengine_get();
    KT_EXPECT(t, dma_request_channel(memcpy_mask, on_device, mdev) == nullptr);
    dmaengine_put();

    struct request_case {
        const char *what;
        dma_cap_mask_t mask;
        dma_filter_fn fn;
        bool granted;
    };
    const request_case cases[] = {
        {"capabilities the controller lacks", mask_of({DMA_MEMCPY, DMA_XOR}), on_device, false},
        {"filter refusing every channel", memcpy_mask, never, false},
        {"memcpy on the test controller", memcpy_mask, on_device, true},
    };
    for (const auto &c : cases) {
        struct dma_chan *chan = dma_request_channel(c.mask, c.fn, mdev);
        if ((chan != nullptr) != c.granted)
            ktest_fail(t, __FILE__, __LINE__, "%s: %s", c.what, chan ? "granted" : "refused");
        if (chan)
            dma_release_channel(chan);
    }

    chan_pick second{mdev, 1};
    struct dma_chan *a = dma_request_channel(memcpy_mask, on_channel, &second);
    struct dma_chan *b = dma_request_channel(memcpy_mask, on_device, mdev);
    KT_EXPECT(t, a && a->chan_id == 1);
    KT_EXPECT(t, b && b->chan_id == 0);
    // Both taken: a third request finds none.
    KT_EXPECT(t, dma_request_channel(memcpy_mask, on_device, mdev) == nullptr);
    if (a && b) {
        struct dma_device *dd = a->device;
        KT_EXPECT(t, dma_has_cap(DMA_PRIVATE, &dd->cap_mask));
        KT_EXPECT_EQ(t, dd->privatecnt, 2);
        KT_EXPECT_EQ(t, a->client_count, 1);
        // Public clients do not see a private controller.
        dmaengine_get();
        KT_EXPECT(t, dma_find_channel(DMA_MEMCPY) == nullptr);
        KT_EXPECT_EQ(t, a->client_count, 1);
        dmaengine_put();
        dma_release_channel(a);
        KT_EXPECT(t, dma_has_cap(DMA_PRIVATE, &dd->cap_mask));
        dma_release_channel(b);
        KT_EXPECT(t, !dma_has_cap(DMA_PRIVATE, &dd->cap_mask));
        KT_EXPECT_EQ(t, dd->privatecnt, 0);
        dmaengine_get();
        struct dma_chan *pub = dma_find_channel(DMA_MEMCPY);
        KT_EXPECT(t, pub && pub->device == dd);
        dmaengine_put();
    }
    put_device(mdev);
}

// Copies of assorted lengths and offsets on each public channel, issued
// by channel or all at once, compared byte for byte with the bytes
// around them untouched; the channels' sysfs counters count them.
void copies_compared(ktest *t)
{
    struct device *mdev = load_engines(t);
    if (!mdev)
        return;
    dmaengine_get();
    cpu_lookup l{DMA_MEMCPY, {}};
    lookup_on_cpus(&l);
    struct dma_chan *chans[2] = {};
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (l.found[cpu] && l.found[cpu]->device->dev == mdev)
            chans[l.found[cpu]->chan_id] = l.found[cpu];
    }
    // One CPU reaches only channel 0; the other is the same controller's.
    if (!chans[1] && chans[0])
        chans[1] = list_entry(chans[0]->device_node.next, struct dma_chan, device_node);
    KT_EXPECT(t, chans[0] && chans[1]);

    sysfs_view sys;
    KT_EXPECT(t, sys.ok());
    unsigned long count0[2], bytes0[2];
    for (int i = 0; i < 2 && chans[i]; i++) {
        count0[i] = number(sys.read(chans[i], "memcpy_count"));
        bytes0[i] = number(sys.read(chans[i], "bytes_transferred"));
        KT_EXPECT_STREQ(t, sys.read(chans[i], "in_use"), "1\n");
    }

    auto *src = static_cast<u8 *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL_CTX));
    auto *dst = static_cast<u8 *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL_CTX));
    KT_EXPECT(t, src && dst);
    struct copy_case {
        unsigned int src_off, dst_off, len;
    };
    static const copy_case copies[] = {{0, 0, 1}, {3, 1001, 100}, {0, 0, PAGE_SIZE}, {4000, 100, 300},
                                       {17, 4090, 2000}};
    unsigned long counted[2] = {}, moved[2] = {};
    for (int round = 0; round < 2 && src && dst && chans[0] && chans[1]; round++) {
        for (unsigned int k = 0; k < ARRAY_SIZE(copies); k++) {
            const copy_case &c = copies[k];
            int ch = (int)(k % 2);
            for (unsigned int i = 0; i < 2 * PAGE_SIZE; i++) {
                src[i] = (u8)(i * 7 + k + round);
                dst[i] = 0xA5;
            }
            // The last copy goes to a page and offset instead of an address.
            dma_cookie_t cookie =
                k + 1 < ARRAY_SIZE(copies)
                    ? dma_async_memcpy_buf_to_buf(chans[ch], dst + c.dst_off, src + c.src_off, c.len)
                    : dma_async_memcpy_buf_to_pg(chans[ch], virt_to_page(dst + c.dst_off),
                                                 (unsigned int)((unsigned long)(dst + c.dst_off) & ~PAGE_MASK),
                                                 src + c.src_off, c.len);
            KT_EXPECT(t, cookie > 0);
            // Nothing moves before the channel is started.
            KT_EXPECT_EQ(t, dma_async_is_tx_complete(chans[ch], cookie, nullptr, nullptr), DMA_IN_PROGRESS);
            enum dma_status st;
            if (round == 0) {
                st = dma_sync_wait(chans[ch], cookie);
            } else {
                dma_issue_pending_all();
                unsigned long end = jiffies + HUNG;
                while ((st = dma_async_is_tx_complete(chans[ch], cookie, nullptr, nullptr)) == DMA_IN_PROGRESS &&
                       time_before(jiffies, end))
                    msleep(1);
            }
            KT_EXPECT_EQ(t, st, DMA_COMPLETE);
            bool same = memcmp(dst + c.dst_off, src + c.src_off, c.len) == 0;
            bool around = true;
            for (unsigned int i = 0; i < 2 * PAGE_SIZE; i++) {
                if ((i < c.dst_off || i >= c.dst_off + c.len) && dst[i] != 0xA5)
                    around = false;
            }
            if (!same || !around)
                ktest_fail(t, __FILE__, __LINE__, "copy %u (round %d): %s", k, round,
                           !same ? "bytes differ" : "bytes around it changed");
            counted[ch]++;
            moved[ch] += c.len;
        }
    }
    for (int i = 0; i < 2 && chans[i]; i++) {
        KT_EXPECT_EQ(t, number(sys.read(chans[i], "memcpy_count")), count0[i] + counted[i]);
        KT_EXPECT_EQ(t, number(sys.read(chans[i], "bytes_transferred")), bytes0[i] + moved[i]);
    }
    kfree(src);
    kfree(dst);
    dmaengine_put();
    for (int i = 0; i < 2 && chans[i]; i++)
        KT_EXPECT_STREQ(t, sys.read(chans[i], "in_use"), "0\n");
    put_device(mdev);
}

// Every CPU copies through its own public channel at once; each copy
// arrives whole, and a channel's counters sum what every CPU submitted.
struct cpu_copy {
    struct dma_chan *chan;
    dma_cookie_t cookie;
    u8 *src, *dst;
};
struct cpu_copies {
    cpu_copy per_cpu[NR_CPUS];
};
constexpr size_t CPU_COPY_LEN = 1500;

void copy_here(void *info)
{
    cpu_copy *c = &static_cast<cpu_copies *>(info)->per_cpu[raw_smp_processor_id()];
    c->chan = dma_find_channel(DMA_MEMCPY);
    c->cookie = c->chan ? dma_async_memcpy_buf_to_buf(c->chan, c->dst, c->src, CPU_COPY_LEN) : -ENODEV;
}

void every_cpu_copies(ktest *t)
{
    struct device *mdev = load_engines(t);
    if (!mdev)
        return;
    dmaengine_get();
    static cpu_copies copies;
    memset(&copies, 0, sizeof(copies));
    unsigned int cpu;
    bool buffers = true;
    for_each_online_cpu(cpu) {
        cpu_copy &c = copies.per_cpu[cpu];
        c.src = static_cast<u8 *>(kmalloc(CPU_COPY_LEN, GFP_KERNEL_CTX));
        c.dst = static_cast<u8 *>(kzalloc(CPU_COPY_LEN, GFP_KERNEL_CTX));
        buffers = buffers && c.src && c.dst;
        for (size_t i = 0; c.src && i < CPU_COPY_LEN; i++)
            c.src[i] = (u8)(i + 31 * cpu + 1);
    }
    KT_EXPECT(t, buffers);
    struct dma_chan *chans[2] = {};
    unsigned long before[2] = {}, before_bytes[2] = {};
    if (buffers) {
        cpu_lookup l{DMA_MEMCPY, {}};
        lookup_on_cpus(&l);
        for_each_online_cpu(cpu) {
            struct dma_chan *c = l.found[cpu];
            if (c && c->chan_id < 2)
                chans[c->chan_id] = c;
        }
        for (int i = 0; i < 2; i++) {
            unsigned int k;
            for_each_possible_cpu(k) {
                if (chans[i]) {
                    before[i] += per_cpu_ptr(chans[i]->local, k)->memcpy_count;
                    before_bytes[i] += per_cpu_ptr(chans[i]->local, k)->bytes_transferred;
                }
            }
        }
        // Submitted from each CPU in turn, then all left to run together.
        for_each_online_cpu(cpu) smp_call_function_single((int)cpu, copy_here, &copies, 1);
        dma_issue_pending_all();
        unsigned long expect[2] = {};
        for_each_online_cpu(cpu) {
            cpu_copy &c = copies.per_cpu[cpu];
            KT_EXPECT(t, c.chan != nullptr && c.cookie > 0);
            if (!c.chan || c.cookie <= 0)
                continue;
            KT_EXPECT_EQ(t, dma_sync_wait(c.chan, c.cookie), DMA_COMPLETE);
            if (memcmp(c.dst, c.src, CPU_COPY_LEN) != 0)
                ktest_fail(t, __FILE__, __LINE__, "CPU %u: the copy differs", cpu);
            expect[c.chan->chan_id]++;
        }
        for (int i = 0; i < 2; i++) {
            if (!chans[i])
                continue;
            unsigned long count = 0, bytes = 0;
            unsigned int k;
            for_each_possible_cpu(k) {
                count += per_cpu_ptr(chans[i]->local, k)->memcpy_count;
                bytes += per_cpu_ptr(chans[i]->local, k)->bytes_transferred;
            }
            KT_EXPECT_EQ(t, count, before[i] + expect[i]);
            KT_EXPECT_EQ(t, bytes, before_bytes[i] + expect[i] * CPU_COPY_LEN);
        }
    }
    for_each_online_cpu(cpu) {
        kfree(copies.per_cpu[cpu].src);
        kfree(copies.per_cpu[cpu].dst);
    }
    dmaengine_put();
    put_device(mdev);
}

// A channel's files answer -ENODEV once the channel is gone, even to a
// reader that opened them before.
void sysfs_after_channel_gone(ktest *t)
{
    sysfs_view sys;
    KT_EXPECT(t, sys.ok());
    fixture f("dma_fixture", {DMA_XOR}, 2);
    KT_EXPECT_EQ(t, f.do_register(), 0);
    KT_EXPECT_STREQ(t, sys.read(f.chan(1), "in_use"), "0\n");
    KT_EXPECT_STREQ(t, sys.read(f.chan(1), "memcpy_count"), "0\n");
    long fds[3] = {sys.open_attr(f.chan(1), "in_use"), sys.open_attr(f.chan(1), "memcpy_count"),
                   sys.open_attr(f.chan(1), "bytes_transferred")};
    for (long fd : fds)
        KT_EXPECT(t, fd >= 0);
    f.do_unregister();
    char buf[32];
    for (long fd : fds) {
        if (fd < 0)
            continue;
        KT_EXPECT_EQ(t, sys.read_fd(fd, buf, sizeof(buf)), -ENODEV);
        sys.close_fd(fd);
    }
}

// Unmap records come from the smallest pool that holds their entries.
void unmap_records(ktest *t)
{
    struct device *mdev = load_engines(t);
    if (!mdev)
        return;
    struct pool_case {
        int nr;
        unsigned int pool_entries;
    };
    static const pool_case cases[] = {{1, 2},    {2, 2},     {3, 16},    {16, 16},
                                      {17, 128}, {128, 128}, {129, 256}, {256, 256}};
    for (const auto &c : cases) {
        struct dmaengine_unmap_data *u = dmaengine_get_unmap_data(mdev, c.nr, GFP_KERNEL_CTX);
        KT_EXPECT(t, u != nullptr);
        if (!u)
            continue;
        // At least the pool's entries, and less than the next pool's.
        size_t need = sizeof(*u) + sizeof(dma_addr_t) * c.pool_entries;
        unsigned int next_entries = c.pool_entries == 2 ? 16 : c.pool_entries == 16 ? 128 : 256;
        size_t next = c.pool_entries == 256 ? 0 : sizeof(*u) + sizeof(dma_addr_t) * next_entries;
        size_t got = ksize(u);
        if (got < need || (next && got >= next))
            ktest_fail(t, __FILE__, __LINE__, "%d entries: a record of %zu bytes", c.nr, got);
        KT_EXPECT_EQ(t, u->map_cnt, (u8)c.nr);
        KT_EXPECT(t, u->to_cnt == 0 && u->from_cnt == 0 && u->bidi_cnt == 0 && u->len == 0 && u->dev == mdev);
        // Every entry is usable, the last included.
        void *buf = kmalloc(64, GFP_KERNEL_CTX);
        u->len = 64;
        u->bidi_cnt = (u8)(c.nr > 255 ? 255 : c.nr);
        for (int i = 0; i < c.nr; i++)
            u->addr[i] = dma_map_single(mdev, buf, 64, DMA_BIDIRECTIONAL);
        dmaengine_unmap_put(u);
        kfree(buf);
    }
    KT_EXPECT(t, dmaengine_get_unmap_data(mdev, 257, GFP_KERNEL_CTX) == nullptr);
    KT_EXPECT(t, dmaengine_get_unmap_data(mdev, 0, GFP_KERNEL_CTX) == nullptr);
    put_device(mdev);
}

// Waiting: for nothing, for a descriptor, and for a transfer that never
// ends (the wait gives up with an error after its five seconds).
void waiting(ktest *t)
{
    struct device *mdev = load_engines(t);
    if (!mdev)
        return;
    KT_EXPECT_EQ(t, dma_wait_for_async_tx(nullptr), DMA_COMPLETE);

    dma_cap_mask_t m = mask_of({DMA_MEMCPY});
    struct dma_chan *chan = dma_request_channel(m, on_device, mdev);
    KT_EXPECT(t, chan != nullptr);
    if (chan) {
        static int called;
        called = 0;
        void *a = kzalloc(64, GFP_KERNEL_CTX), *b = kzalloc(64, GFP_KERNEL_CTX);
        memset(a, 0x5A, 64);
        dma_addr_t sa = dma_map_single(mdev, a, 64, DMA_TO_DEVICE), da = dma_map_single(mdev, b, 64, DMA_FROM_DEVICE);
        struct dma_async_tx_descriptor *tx = chan->device->device_prep_dma_memcpy(chan, da, sa, 64, DMA_PREP_INTERRUPT);
        KT_EXPECT(t, tx != nullptr);
        if (tx) {
            tx->callback = [](void *p) { __atomic_fetch_add(static_cast<int *>(p), 1, __ATOMIC_SEQ_CST); };
            tx->callback_param = &called;
            KT_EXPECT_EQ(t, tx->cookie, -EBUSY);
            dmaengine_submit(tx);
            KT_EXPECT_EQ(t, dma_wait_for_async_tx(tx), DMA_COMPLETE);
            KT_EXPECT_EQ(t, __atomic_load_n(&called, __ATOMIC_SEQ_CST), 1);
            KT_EXPECT(t, memcmp(a, b, 64) == 0);
        }
        kfree(a);
        kfree(b);
        dma_release_channel(chan);
    }

    struct platform_device *user = find_pdev("TVXD0002:00");
    KT_EXPECT(t, user != nullptr);
    if (!user) {
        put_device(mdev);
        return;
    }
    struct dma_chan *tx_chan = dma_request_slave_channel(&user->dev, "tx");
    KT_EXPECT(t, tx_chan != nullptr);
    if (tx_chan) {
        void *buf = kzalloc(16, GFP_KERNEL_CTX);
        dma_addr_t addr = dma_map_single(tx_chan->device->dev, buf, 16, DMA_TO_DEVICE);
        struct dma_async_tx_descriptor *d = dmaengine_prep_slave_single(tx_chan, addr, 16, DMA_MEM_TO_DEV, 0);
        KT_EXPECT(t, d != nullptr);
        if (d) {
            dma_cookie_t cookie = dmaengine_submit(d);
            ktest_util::capture cap;
            // Nobody moves the bytes: the wait runs out.
            KT_EXPECT_EQ(t, dma_sync_wait(tx_chan, cookie), DMA_ERROR);
            KT_EXPECT(t, strstr(cap.finish(), "dmaengine: dma_sync_wait: timeout!") != nullptr);
            dmaengine_terminate_all(tx_chan);
        }
        kfree(buf);
        dma_release_channel(tx_chan);
    }
    put_device(&user->dev);
    put_device(mdev);
}

// FixedDMA "tx" and "rx" through the controller's CSRT range (lines
// 16-23: the consumer's 18 and 19 reach its channels 2 and 3 as lines 2
// and 3); other names, lines outside every range and missing resources.
void acpi_request_lines(ktest *t)
{
    struct device *mdev = load_engines(t);
    struct platform_device *user = find_pdev("TVXD0002:00");
    struct platform_device *ctl = find_pdev("TVXD0001:00");
    KT_EXPECT(t, user && ctl && mdev);
    module_fn<int(struct dma_chan *)> line("dma_test_slave_request_line");
    KT_EXPECT(t, line.get() != nullptr);
    if (!user || !ctl || !mdev || !line.get())
        goto out;
    {
        struct dma_device *slave_dd = nullptr;
        struct name_case {
            const char *name;
            int err; // 0: a channel
            int chan_id, line;
        };
        static const name_case names[] = {{"tx", 0, 2, 2}, {"rx", 0, 3, 3}, {"ctl", -ENODEV, 0, 0},
                                          {"", -ENODEV, 0, 0}};
        struct dma_chan *held[2] = {};
        for (const auto &n : names) {
            struct dma_chan *c = dma_request_slave_channel_reason(&user->dev, n.name);
            if (n.err) {
                if (!IS_ERR(c) || PTR_ERR(c) != n.err)
                    ktest_fail(t, __FILE__, __LINE__, "\"%s\": %ld, not %d", n.name, IS_ERR(c) ? PTR_ERR(c) : 0L,
                               n.err);
                continue;
            }
            KT_EXPECT(t, !IS_ERR_OR_NULL(c));
            if (IS_ERR_OR_NULL(c))
                continue;
            KT_EXPECT(t, c->device->dev == &ctl->dev);
            KT_EXPECT_EQ(t, c->chan_id, n.chan_id);
            KT_EXPECT_EQ(t, line.get()(c), n.line);
            held[n.chan_id - 2] = c;
            slave_dd = c->device;
        }
        // Held channels are not handed out twice: the consumer must wait.
        struct dma_chan *again = acpi_dma_request_slave_chan_by_index(&user->dev, 0);
        KT_EXPECT(t, IS_ERR(again) && PTR_ERR(again) == -EPROBE_DEFER);
        KT_EXPECT(t, dma_request_slave_channel(&user->dev, "tx") == nullptr);
        for (auto *c : held) {
            if (c)
                dma_release_channel(c);
        }
        // The controller registered as private stays private once its
        // channels are back.
        if (slave_dd) {
            KT_EXPECT(t, dma_has_cap(DMA_PRIVATE, &slave_dd->cap_mask));
            KT_EXPECT_EQ(t, slave_dd->privatecnt, 1);
        }
        // Taken without a mask, one channel at a time, and given back: the
        // controller's private mark outlives those owners too.
        if (slave_dd) {
            struct dma_chan *any = dma_get_any_slave_channel(slave_dd);
            KT_EXPECT(t, any && any->chan_id == 0);
            if (any)
                KT_EXPECT(t, dma_get_slave_channel(any) == nullptr); // held already
            struct dma_chan *fifth = nullptr, *c;
            list_for_each_entry(c, &slave_dd->channels, device_node) {
                if (c->chan_id == 5)
                    fifth = c;
            }
            KT_EXPECT(t, fifth && dma_get_slave_channel(fifth) == fifth);
            if (fifth && fifth->client_count)
                dma_release_channel(fifth);
            if (any)
                dma_release_channel(any);
            KT_EXPECT(t, dma_has_cap(DMA_PRIVATE, &slave_dd->cap_mask));
            KT_EXPECT_EQ(t, slave_dd->privatecnt, 1);
            dmaengine_get();
            KT_EXPECT_EQ(t, fifth ? fifth->client_count : -1, 0);
            dmaengine_put();
        }
        struct dma_chan *tx = acpi_dma_request_slave_chan_by_index(&user->dev, 0);
        KT_EXPECT(t, !IS_ERR_OR_NULL(tx) && tx->chan_id == 2);
        if (!IS_ERR_OR_NULL(tx))
            dma_release_channel(tx);

        struct index_case {
            struct device *dev;
            size_t index;
            int err;
        };
        const index_case errors[] = {
            {&user->dev, 2, -EPROBE_DEFER}, // line 64: no controller's range holds it
            {&user->dev, 3, -ENODEV},       // no fourth FixedDMA
            {mdev, 0, -ENODEV},             // no ACPI companion
            {nullptr, 0, -ENODEV},
        };
        for (const auto &e : errors) {
            struct dma_chan *c = acpi_dma_request_slave_chan_by_index(e.dev, e.index);
            if (!IS_ERR(c) || PTR_ERR(c) != e.err)
                ktest_fail(t, __FILE__, __LINE__, "index %zu: %ld, not %d", e.index, IS_ERR(c) ? PTR_ERR(c) : 0L,
                           e.err);
        }
        KT_EXPECT(t, PTR_ERR(dma_request_slave_channel_reason(mdev, "tx")) == -ENODEV);

        struct dma_chan *(*xlate)(struct acpi_dma_spec *, struct acpi_dma *) = acpi_dma_simple_xlate;
        KT_EXPECT_EQ(t, acpi_dma_controller_register(nullptr, xlate, nullptr), -EINVAL);
        KT_EXPECT_EQ(t, acpi_dma_controller_register(&ctl->dev, nullptr, nullptr), -EINVAL);
        KT_EXPECT_EQ(t, acpi_dma_controller_register(mdev, xlate, nullptr), -EINVAL);
        KT_EXPECT_EQ(t, acpi_dma_controller_free(nullptr), -EINVAL);
        KT_EXPECT_EQ(t, acpi_dma_controller_free(mdev), -ENODEV);
        // A controller without a request-line range is asked for the
        // lines no range holds, with the consumer's own numbers.
        static struct acpi_dma_spec asked;
        static int asks;
        asks = 0;
        auto record = [](struct acpi_dma_spec *spec, struct acpi_dma *) -> struct dma_chan * {
            asked = *spec;
            asks++;
            return nullptr;
        };
        KT_EXPECT_EQ(t, acpi_dma_controller_register(&user->dev, record, nullptr), 0);
        struct dma_chan *rx = dma_request_slave_channel(&user->dev, "rx");
        KT_EXPECT(t, rx && rx->chan_id == 3);
        KT_EXPECT_EQ(t, asks, 0); // the ranged controller answered first
        if (rx)
            dma_release_channel(rx);
        struct dma_chan *far = acpi_dma_request_slave_chan_by_index(&user->dev, 2);
        KT_EXPECT(t, IS_ERR(far) && PTR_ERR(far) == -EPROBE_DEFER);
        KT_EXPECT_EQ(t, asks, 1);
        KT_EXPECT(t, asked.slave_id == 64 && asked.chan_id == 5 && asked.dev == &user->dev);
        KT_EXPECT_EQ(t, acpi_dma_controller_free(&user->dev), 0);
        KT_EXPECT_EQ(t, acpi_dma_controller_free(&user->dev), -ENODEV);
    }
out:
    if (user)
        put_device(&user->dev);
    if (ctl)
        put_device(&ctl->dev);
    if (mdev)
        put_device(mdev);
}

// ---- The slave channels' device end

struct end_log {
    int configs, starts, pauses, resumes, terminates, completions;
    struct dma_slave_config cfg;
    void *buf;
    size_t len;
    enum dma_transfer_direction dir;
};

const struct dma_test_slave_end test_end = {
    .config = [](struct dma_chan *, const struct dma_slave_config *cfg, void *data) {
        auto *l = static_cast<end_log *>(data);
        l->configs++;
        l->cfg = *cfg;
        return 0;
    },
    .start = [](struct dma_chan *, enum dma_transfer_direction dir, void *buf, size_t len, void *data) {
        auto *l = static_cast<end_log *>(data);
        l->starts++;
        l->buf = buf;
        l->len = len;
        l->dir = dir;
    },
    .pause = [](struct dma_chan *, void *data) { static_cast<end_log *>(data)->pauses++; },
    .resume = [](struct dma_chan *, void *data) { static_cast<end_log *>(data)->resumes++; },
    .terminate = [](struct dma_chan *, void *data) { static_cast<end_log *>(data)->terminates++; },
    .residue = nullptr,
};

u32 residue_of(struct dma_chan *chan, dma_cookie_t cookie, enum dma_status *st)
{
    struct dma_tx_state state = {};
    *st = dmaengine_tx_status(chan, cookie, &state);
    return state.residue;
}

// Configuration, transfers the end moves piecewise, pause and resume,
// queued transfers started in turn, terminate, the residue all along.
void slave_device_end(ktest *t)
{
    struct device *mdev = load_engines(t);
    if (mdev)
        put_device(mdev);
    module_fn<int(const struct dma_test_slave_end *, void *)> reg("dma_test_slave_end_register");
    module_fn<void(const struct dma_test_slave_end *)> unreg("dma_test_slave_end_unregister");
    module_fn<int(struct dma_chan *, size_t)> advance("dma_test_slave_advance");
    struct platform_device *user = find_pdev("TVXD0002:00");
    KT_EXPECT(t, reg.get() && unreg.get() && advance.get() && user);
    if (!reg.get() || !unreg.get() || !advance.get() || !user) {
        if (user)
            put_device(&user->dev);
        return;
    }
    static end_log log;
    memset(&log, 0, sizeof(log));
    KT_EXPECT_EQ(t, reg.get()(&test_end, &log), 0);
    KT_EXPECT_EQ(t, reg.get()(&test_end, &log), -EBUSY);

    struct dma_chan *chan = dma_request_slave_channel(&user->dev, "rx");
    KT_EXPECT(t, chan != nullptr);
    if (chan) {
        struct dma_slave_caps caps = {};
        KT_EXPECT_EQ(t, dma_get_slave_caps(chan, &caps), 0);
        KT_EXPECT(t, caps.cmd_pause && caps.cmd_terminate);
        KT_EXPECT(t, caps.directions & (1u << DMA_DEV_TO_MEM));

        struct dma_slave_config cfg = {};
        cfg.direction = DMA_DEV_TO_MEM;
        cfg.src_addr = 0x0E180000;
        cfg.src_addr_width = DMA_SLAVE_BUSWIDTH_1_BYTE;
        cfg.src_maxburst = 16;
        cfg.slave_id = 3;
        KT_EXPECT_EQ(t, dmaengine_slave_config(chan, &cfg), 0);
        KT_EXPECT_EQ(t, log.configs, 1);
        KT_EXPECT(t, log.cfg.src_addr == 0x0E180000 && log.cfg.src_maxburst == 16 && log.cfg.slave_id == 3);
        cfg.direction = DMA_MEM_TO_MEM;
        KT_EXPECT_EQ(t, dmaengine_slave_config(chan, &cfg), -EINVAL);
        KT_EXPECT_EQ(t, log.configs, 1);

        auto *buf = static_cast<u8 *>(kzalloc(256, GFP_KERNEL_CTX));
        struct device *cdev = chan->device->dev;
        dma_addr_t addr = dma_map_single(cdev, buf, 256, DMA_FROM_DEVICE);
        static int done;
        done = 0;
        auto complete = [](void *p) { (*static_cast<int *>(p))++; };

        struct dma_async_tx_descriptor *d1 = dmaengine_prep_slave_single(chan, addr, 100, DMA_DEV_TO_MEM,
                                                                         DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
        struct dma_async_tx_descriptor *d2 = dmaengine_prep_slave_single(chan, addr + 100, 156, DMA_DEV_TO_MEM,
                                                                         DMA_PREP_INTERRUPT | DMA_CTRL_ACK);
        KT_EXPECT(t, d1 && d2);
        if (d1 && d2) {
            d1->callback = complete;
            d1->callback_param = &done;
            d2->callback = complete;
            d2->callback_param = &done;
            dma_cookie_t c1 = dmaengine_submit(d1), c2 = dmaengine_submit(d2);
            KT_EXPECT(t, c1 > 0 && c2 == c1 + 1);
            enum dma_status st;
            KT_EXPECT_EQ(t, residue_of(chan, c1, &st), 100);
            KT_EXPECT_EQ(t, st, DMA_IN_PROGRESS);
            KT_EXPECT_EQ(t, log.starts, 0); // not before it is issued
            dma_async_issue_pending(chan);
            KT_EXPECT_EQ(t, log.starts, 1);
            KT_EXPECT(t, log.buf == buf && log.len == 100 && log.dir == DMA_DEV_TO_MEM);

            memset(buf, 'x', 40);
            KT_EXPECT_EQ(t, advance.get()(chan, 40), 0);
            KT_EXPECT_EQ(t, residue_of(chan, c1, &st), 60);
            KT_EXPECT_EQ(t, residue_of(chan, c2, &st), 156);
            KT_EXPECT_EQ(t, dmaengine_pause(chan), 0);
            KT_EXPECT_EQ(t, log.pauses, 1);
            KT_EXPECT_EQ(t, residue_of(chan, c1, &st), 60);
            KT_EXPECT_EQ(t, st, DMA_PAUSED);
            KT_EXPECT_EQ(t, advance.get()(chan, 10), -EAGAIN);
            KT_EXPECT_EQ(t, dmaengine_resume(chan), 0);
            KT_EXPECT_EQ(t, log.resumes, 1);
            KT_EXPECT_EQ(t, advance.get()(chan, 60), 0);
            KT_EXPECT_EQ(t, done, 1);
            KT_EXPECT_EQ(t, residue_of(chan, c1, &st), 0);
            KT_EXPECT_EQ(t, st, DMA_COMPLETE);
            // The queued transfer starts when the first one ends.
            KT_EXPECT_EQ(t, log.starts, 2);
            KT_EXPECT(t, log.buf == buf + 100 && log.len == 156);
            KT_EXPECT_EQ(t, advance.get()(chan, 6), 0);
            KT_EXPECT_EQ(t, residue_of(chan, c2, &st), 150);
            KT_EXPECT_EQ(t, st, DMA_IN_PROGRESS);
            KT_EXPECT_EQ(t, dmaengine_terminate_all(chan), 0);
            KT_EXPECT_EQ(t, log.terminates, 1);
            KT_EXPECT_EQ(t, residue_of(chan, c2, &st), 0);
            KT_EXPECT_EQ(t, st, DMA_COMPLETE);
            KT_EXPECT_EQ(t, done, 1); // a terminated transfer's callback never runs
            KT_EXPECT_EQ(t, advance.get()(chan, 1), -ENOENT);
        }
        // One buffer per transfer, moved one way: anything else is refused.
        struct scatterlist sg[2];
        sg_init_table(sg, 2);
        KT_EXPECT(t, dmaengine_prep_slave_sg(chan, sg, 2, DMA_DEV_TO_MEM, 0) == nullptr);
        KT_EXPECT(t, dmaengine_prep_slave_single(chan, addr, 16, DMA_MEM_TO_MEM, 0) == nullptr);
        dma_unmap_single(cdev, addr, 256, DMA_FROM_DEVICE);
        kfree(buf);
        dma_release_channel(chan);
    }
    unreg.get()(&test_end);
    // With the end gone another one may register.
    KT_EXPECT_EQ(t, reg.get()(&test_end, &log), 0);
    unreg.get()(&test_end);
    put_device(&user->dev);
}

// A channel whose resources cannot be had takes no reference, joins no
// table and leaves its controller public; a copy the controller cannot
// reach is refused before the controller is asked, and is not counted.
void failures_leave_nothing_behind(ktest *t)
{
    fixture f("dma_fixture", {DMA_MEMCPY}, 2);
    f.dd()->device_alloc_chan_resources = fixture_alloc_fails;
    KT_EXPECT_EQ(t, f.do_register(), 0);
    failed_allocs = 0;
    dmaengine_get();
    KT_EXPECT_EQ(t, failed_allocs, 2);
    KT_EXPECT(t, f.chan(0)->client_count == 0 && f.chan(1)->client_count == 0);
    cpu_lookup l{DMA_MEMCPY, {}};
    lookup_on_cpus(&l);
    unsigned int cpu;
    for_each_online_cpu(cpu) KT_EXPECT(t, l.found[cpu] != f.chan(0) && l.found[cpu] != f.chan(1));
    dmaengine_put();

    dma_cap_mask_t m = mask_of({DMA_MEMCPY});
    KT_EXPECT(t, dma_request_channel(m, on_device, f.dd()->dev) == nullptr);
    KT_EXPECT_EQ(t, f.dd()->privatecnt, 0);
    KT_EXPECT(t, !dma_has_cap(DMA_PRIVATE, &f.dd()->cap_mask));

    f.dd()->device_alloc_chan_resources = fixture_alloc;
    struct dma_chan *chan = dma_request_channel(m, on_device, f.dd()->dev);
    KT_EXPECT(t, chan == f.chan(0));
    if (chan) {
        // The fixture's device has no DMA mask: no buffer maps for it.
        KT_EXPECT(t, chan->device->dev->dma_mask == nullptr);
        char a[16] = "abc", b[16];
        memcpy_preps = 0;
        KT_EXPECT_EQ(t, dma_async_memcpy_buf_to_buf(chan, b, a, sizeof(a)), -ENOMEM);
        KT_EXPECT_EQ(t, memcpy_preps, 0);
        unsigned long counted = 0;
        for_each_possible_cpu(cpu) counted += per_cpu_ptr(chan->local, cpu)->memcpy_count;
        KT_EXPECT_EQ(t, counted, 0);
        dma_release_channel(chan);
    }
}

// A controller whose module is going away gives no references: the core
// drops it from the list (public clients and private requests alike), and
// its later unregistration still goes cleanly.
void module_going_away(ktest *t)
{
    static struct module going;
    memset(&going, 0, sizeof(going));
    going.state = MODULE_STATE_GOING;
    static struct device_driver going_driver;
    memset(&going_driver, 0, sizeof(going_driver));
    going_driver.name = "dma_going";
    going_driver.owner = &going;

    fixture pub("dma_fixture", {DMA_XOR}, 2);
    fixture priv("dma_fixture", {DMA_XOR}, 1);
    KT_EXPECT_EQ(t, pub.do_register(), 0);
    KT_EXPECT_EQ(t, priv.do_register(), 0);
    // Only the owner lookup reads the driver; it is taken away again below.
    pub.dd()->dev->driver = &going_driver;
    dmaengine_get();
    KT_EXPECT(t, pub.chan(0)->client_count == 0 && pub.chan(1)->client_count == 0);
    // The other controller serves the clients alone.
    KT_EXPECT_EQ(t, priv.chan(0)->client_count, 1);
    KT_EXPECT(t, dma_find_channel(DMA_XOR) == priv.chan(0));
    dmaengine_put();

    priv.dd()->dev->driver = &going_driver;
    dma_cap_mask_t m = mask_of({DMA_XOR});
    KT_EXPECT(t, dma_request_channel(m, on_device, priv.dd()->dev) == nullptr);
    KT_EXPECT_EQ(t, priv.dd()->privatecnt, 0);
    KT_EXPECT(t, !dma_has_cap(DMA_PRIVATE, &priv.dd()->cap_mask));
    // Both are off the list now: nothing finds them.
    priv.dd()->dev->driver = nullptr;
    pub.dd()->dev->driver = nullptr;
    KT_EXPECT(t, dma_request_channel(m, on_device, priv.dd()->dev) == nullptr);
    dmaengine_get();
    KT_EXPECT(t, dma_find_channel(DMA_XOR) == nullptr);
    dmaengine_put();
    pub.do_unregister();
    priv.do_unregister();
}

// A put without a get is refused: the references clients hold stay.
void unbalanced_put(ktest *t)
{
    fixture f("dma_fixture", {DMA_XOR}, 1);
    KT_EXPECT_EQ(t, f.do_register(), 0);
    {
        ktest_util::capture cap;
        dmaengine_put();
        KT_EXPECT(t, strstr(cap.finish(), "dmaengine: dmaengine_put without a client") != nullptr);
    }
    dmaengine_get();
    KT_EXPECT_EQ(t, f.chan(0)->client_count, 1);
    KT_EXPECT(t, dma_find_channel(DMA_XOR) == f.chan(0));
    dmaengine_put();
    KT_EXPECT_EQ(t, f.chan(0)->client_count, 0);
    KT_EXPECT(t, dma_find_channel(DMA_XOR) == nullptr);
}

} // namespace

KTEST_SUITE(plat_dma, KTEST_CASE(registration), KTEST_CASE(public_channels_spread), KTEST_CASE(one_channel_shared),
            KTEST_CASE(private_requests), KTEST_CASE(copies_compared), KTEST_CASE(every_cpu_copies),
            KTEST_CASE(sysfs_after_channel_gone),
            KTEST_CASE(unmap_records), KTEST_CASE(waiting), KTEST_CASE(acpi_request_lines),
            KTEST_CASE(slave_device_end), KTEST_CASE(failures_leave_nothing_behind),
            KTEST_CASE(module_going_away),
            KTEST_CASE(unbalanced_put));
