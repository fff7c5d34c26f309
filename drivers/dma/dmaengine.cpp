// The DMA-engine registry: controllers and their channels, the "dma" class
// devices with their usage counters, the per-CPU tables of public channels,
// private channel requests, unmap records and memory copies.
//
// One mutex (`dma_list_mutex`) serialises the device list, every channel's
// client count, the private marks, the rebalancing of the per-CPU tables
// and each class device's link to its channel; every entry point but
// dma_find_channel(), net_dma_find_channel(), dma_issue_pending_all() and
// the copy and wait functions takes it, so those may sleep.  The device
// list is also walked under RCU by dma_issue_pending_all(), which is why
// unregistration waits for a grace period before the channels go.
#include <tovix/acpi_bus.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/dma-mapping.h>
#include <tovix/dmaengine.h>
#include <tovix/dma/acpi_dma.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/mempool.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>

#include "dmaengine_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

DEFINE_MUTEX(dma_list_mutex);
DEFINE_IDR(dma_idr);
LIST_HEAD(dma_device_list);
long dmaengine_ref_count;
// The operation types that have per-CPU channel slots.
dma_cap_mask_t dma_cap_mask_all;
// Set once the class and the tables exist; registration waits for it.
bool dmaengine_ready;

struct dma_chan_tbl_ent {
    struct dma_chan *chan;
};

// Per type, a per-CPU slot: the CPU's preferred public channel.
struct dma_chan_tbl_ent *channel_table[DMA_TX_TYPE_END];

constexpr unsigned long DMA_WAIT_MS = 5000;

inline unsigned int page_offset_of(const void *p) { return (unsigned int)(reinterpret_cast<unsigned long>(p) & ~PAGE_MASK); }

inline bool dev_is_private(const struct dma_device *device) { return dma_has_cap(DMA_PRIVATE, &device->cap_mask); }

// ---- The class devices

inline struct dma_chan_dev *to_chan_dev(struct device *dev) { return container_of(dev, struct dma_chan_dev, device); }

// The channel behind a class device, or null once it is gone (caller holds
// the mutex).
struct dma_chan *dev_to_dma_chan(struct device *dev) { return to_chan_dev(dev)->chan; }

template <unsigned long dma_chan_percpu::*field>
ssize_t counter_show(struct device *dev, struct device_attribute *, char *buf)
{
    mutex_guard g(dma_list_mutex);
    struct dma_chan *chan = dev_to_dma_chan(dev);
    if (!chan)
        return -ENODEV;
    unsigned long count = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu) count += per_cpu_ptr(chan->local, cpu)->*field;
    return sprintf(buf, "%lu\n", count);
}

ssize_t in_use_show(struct device *dev, struct device_attribute *, char *buf)
{
    mutex_guard g(dma_list_mutex);
    struct dma_chan *chan = dev_to_dma_chan(dev);
    if (!chan)
        return -ENODEV;
    return sprintf(buf, "%d\n", chan->client_count);
}

struct device_attribute dev_attr_memcpy_count = {{"memcpy_count", 0444},
                                                 counter_show<&dma_chan_percpu::memcpy_count>, nullptr};
struct device_attribute dev_attr_bytes_transferred = {{"bytes_transferred", 0444},
                                                      counter_show<&dma_chan_percpu::bytes_transferred>, nullptr};
struct device_attribute dev_attr_in_use = {{"in_use", 0444}, in_use_show, nullptr};

struct attribute *dma_dev_attrs[] = {&dev_attr_memcpy_count.attr, &dev_attr_bytes_transferred.attr,
                                     &dev_attr_in_use.attr, nullptr};
const struct attribute_group dma_dev_group = {.name = nullptr, .is_visible = nullptr, .attrs = dma_dev_attrs};
const struct attribute_group *dma_dev_groups[] = {&dma_dev_group, nullptr};

// The last channel device of a controller gives its identifier back.
void chan_dev_release(struct device *dev)
{
    struct dma_chan_dev *chan_dev = to_chan_dev(dev);
    if (chan_dev->idr_ref && atomic_dec_and_test(chan_dev->idr_ref)) {
        mutex_lock(&dma_list_mutex);
        idr_remove(&dma_idr, chan_dev->dev_id);
        mutex_unlock(&dma_list_mutex);
        kfree(chan_dev->idr_ref);
    }
    kfree(chan_dev);
}

struct class_ dma_devclass = {
    .name = "dma",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = dma_dev_groups,
    .dev_kobj = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = chan_dev_release,
};

// ---- Channel references (all under dma_list_mutex)

struct module *dma_chan_to_owner(struct dma_chan *chan)
{
    struct device *dev = chan->device->dev;
    return dev && dev->driver ? dev->driver->owner : nullptr;
}

// A public channel holds one reference (and one module pin) per
// interested client.
void balance_ref_count(struct dma_chan *chan)
{
    struct module *owner = dma_chan_to_owner(chan);
    while (chan->client_count < dmaengine_ref_count) {
        __module_get(owner);
        chan->client_count++;
    }
}

int dma_chan_get(struct dma_chan *chan)
{
    struct module *owner = dma_chan_to_owner(chan);
    if (chan->client_count)
        __module_get(owner);
    else if (!try_module_get(owner))
        return -ENODEV;

    chan->client_count++;
    if (chan->client_count == 1) {
        int ret = chan->device->device_alloc_chan_resources(chan);
        if (ret < 0) {
            chan->client_count = 0;
            module_put(owner);
            return ret;
        }
        if (!dev_is_private(chan->device))
            balance_ref_count(chan);
    }
    return 0;
}

void dma_chan_put(struct dma_chan *chan)
{
    if (!chan->client_count)
        return;
    chan->client_count--;
    module_put(dma_chan_to_owner(chan));
    if (chan->client_count == 0)
        chan->device->device_free_chan_resources(chan);
}

// ---- The per-CPU tables

// The least used channel with clients of a public device able to do `cap`.
struct dma_chan *min_chan(enum dma_transaction_type cap)
{
    struct dma_chan *min = nullptr;
    struct dma_device *device;
    list_for_each_entry(device, &dma_device_list, global_node) {
        if (!dma_has_cap(cap, &device->cap_mask) || dev_is_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node) {
            if (!chan->client_count)
                continue;
            if (!min || chan->table_count < min->table_count)
                min = chan;
        }
    }
    if (min)
        min->table_count++;
    return min;
}

void dma_channel_rebalance(void)
{
    for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
        if (!dma_cap_ismember(static_cast<dma_transaction_type>(cap), &dma_cap_mask_all))
            continue;
        unsigned int cpu;
        for_each_possible_cpu(cpu) per_cpu_ptr(channel_table[cap], cpu)->chan = nullptr;
    }

    struct dma_device *device;
    list_for_each_entry(device, &dma_device_list, global_node) {
        if (dev_is_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node) chan->table_count = 0;
    }

    if (!dmaengine_ref_count)
        return;

    for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
        auto type = static_cast<dma_transaction_type>(cap);
        if (!dma_cap_ismember(type, &dma_cap_mask_all))
            continue;
        unsigned int cpu;
        for_each_online_cpu(cpu) per_cpu_ptr(channel_table[cap], cpu)->chan = min_chan(type);
    }
}

// ---- Private channels

bool device_satisfies_mask(const struct dma_device *device, const dma_cap_mask_t *want)
{
    if (!want)
        return true;
    for (unsigned int i = 0; i < BITS_TO_LONGS(DMA_TX_TYPE_END); i++) {
        if ((want->bits[i] & device->cap_mask.bits[i]) != want->bits[i])
            return false;
    }
    return true;
}

struct dma_chan *private_candidate(const dma_cap_mask_t *mask, struct dma_device *dev, dma_filter_fn fn,
                                   void *fn_param)
{
    if (!device_satisfies_mask(dev, mask)) {
        pr_debug("dmaengine: %s: wrong capabilities\n", __func__);
        return nullptr;
    }
    struct dma_chan *chan;
    // A public device serving clients is not split: its channels are
    // spread over every CPU's table.
    if (dev->chancnt > 1 && !dev_is_private(dev)) {
        list_for_each_entry(chan, &dev->channels, device_node) {
            if (chan->client_count)
                return nullptr;
        }
    }
    list_for_each_entry(chan, &dev->channels, device_node) {
        if (chan->client_count) {
            pr_debug("dmaengine: %s: %s busy\n", __func__, dma_chan_name(chan));
            continue;
        }
        if (fn && !fn(chan, fn_param)) {
            pr_debug("dmaengine: %s: %s filter said false\n", __func__, dma_chan_name(chan));
            continue;
        }
        return chan;
    }
    return nullptr;
}

// Takes `chan` for one owner and marks its device private; none on
// failure (the device is left as it was).
struct dma_chan *take_private(struct dma_chan *chan)
{
    struct dma_device *device = chan->device;
    dma_cap_set(DMA_PRIVATE, &device->cap_mask);
    device->privatecnt++;
    int err = dma_chan_get(chan);
    if (!err)
        return chan;
    if (err == -ENODEV) {
        pr_debug("dmaengine: %s: %s module removed\n", __func__, dma_chan_name(chan));
        list_del_rcu(&device->global_node);
    } else {
        pr_debug("dmaengine: %s: failed to get %s: (%d)\n", __func__, dma_chan_name(chan), err);
    }
    if (--device->privatecnt == 0)
        dma_cap_clear(DMA_PRIVATE, &device->cap_mask);
    return nullptr;
}

// ---- Unmap records

struct dmaengine_unmap_pool unmap_pool[] = {
    {nullptr, "dmaengine-unmap-2", nullptr, 2},
    {nullptr, "dmaengine-unmap-16", nullptr, 16},
    {nullptr, "dmaengine-unmap-128", nullptr, 128},
    {nullptr, "dmaengine-unmap-256", nullptr, 256},
};

// A record's `map_cnt` is 8 bits wide: 256 entries read back as 0.
inline unsigned int min_entries(unsigned int a, unsigned int b) { return a < b ? a : b; }

unsigned int unmap_entries(const struct dmaengine_unmap_data *unmap)
{
    return unmap->map_cnt ? unmap->map_cnt : DMAENGINE_UNMAP_MAX;
}

void dmaengine_unmap(struct kref *kref)
{
    struct dmaengine_unmap_data *unmap = container_of(kref, struct dmaengine_unmap_data, kref);
    struct device *dev = unmap->dev;
    unsigned int entries = unmap_entries(unmap);
    unsigned int i = 0, cnt;

    // Counts beyond the record's entries would unmap addresses it never held.
    cnt = min_entries(unmap->to_cnt, entries);
    for (; i < cnt; i++)
        dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_TO_DEVICE);
    cnt = min_entries(cnt + unmap->from_cnt, entries);
    for (; i < cnt; i++)
        dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_FROM_DEVICE);
    cnt = min_entries(cnt + unmap->bidi_cnt, entries);
    for (; i < cnt; i++) {
        if (unmap->addr[i] == 0)
            continue;
        dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_BIDIRECTIONAL);
    }
    mempool_free(unmap, unmap_pool[dmaengine_unmap_pool_index(entries)].pool);
}

void dmaengine_destroy_unmap_pool(void)
{
    for (auto &p : unmap_pool) {
        if (p.pool)
            mempool_destroy(p.pool);
        p.pool = nullptr;
        if (p.cache)
            kmem_cache_destroy(p.cache);
        p.cache = nullptr;
    }
}

int dmaengine_init_unmap_pool(void)
{
    for (auto &p : unmap_pool) {
        size_t size = sizeof(struct dmaengine_unmap_data) + sizeof(dma_addr_t) * p.size;
        p.cache = kmem_cache_create(p.name, size, 0, SLAB_ALIGN_CACHELINE, nullptr);
        if (!p.cache)
            break;
        p.pool = mempool_create_slab_pool(1, p.cache);
        if (!p.pool)
            break;
    }
    if (unmap_pool[ARRAY_SIZE(unmap_pool) - 1].pool)
        return 0;
    dmaengine_destroy_unmap_pool();
    return -ENOMEM;
}

int dma_bus_init(void)
{
    int err = dmaengine_init_unmap_pool();
    if (err)
        return err;

    dma_cap_zero(&dma_cap_mask_all);
    for (int cap = 0; cap < DMA_TX_TYPE_END; cap++)
        dma_cap_set(static_cast<dma_transaction_type>(cap), &dma_cap_mask_all);
    dma_cap_clear(DMA_INTERRUPT, &dma_cap_mask_all);
    dma_cap_clear(DMA_PRIVATE, &dma_cap_mask_all);
    dma_cap_clear(DMA_SLAVE, &dma_cap_mask_all);

    for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
        if (!dma_cap_ismember(static_cast<dma_transaction_type>(cap), &dma_cap_mask_all))
            continue;
        channel_table[cap] = alloc_percpu(struct dma_chan_tbl_ent);
        if (!channel_table[cap]) {
            pr_err("dmaengine: initialization failure\n");
            for (auto &t : channel_table) {
                if (t)
                    free_percpu(t);
                t = nullptr;
            }
            dmaengine_destroy_unmap_pool();
            return -ENOMEM;
        }
    }

    err = class_register(&dma_devclass);
    if (err) {
        for (auto &t : channel_table) {
            if (t)
                free_percpu(t);
            t = nullptr;
        }
        dmaengine_destroy_unmap_pool();
        return err;
    }
    dmaengine_ready = true;
    return 0;
}

// The controller must do what it declares.
bool device_has_required_ops(const struct dma_device *d)
{
    const dma_cap_mask_t *m = &d->cap_mask;
    if (dma_has_cap(DMA_MEMCPY, m) && !d->device_prep_dma_memcpy)
        return false;
    if (dma_has_cap(DMA_XOR, m) && !d->device_prep_dma_xor)
        return false;
    if (dma_has_cap(DMA_XOR_VAL, m) && !d->device_prep_dma_xor_val)
        return false;
    if (dma_has_cap(DMA_PQ, m) && !d->device_prep_dma_pq)
        return false;
    if (dma_has_cap(DMA_PQ_VAL, m) && !d->device_prep_dma_pq_val)
        return false;
    if (dma_has_cap(DMA_INTERRUPT, m) && !d->device_prep_dma_interrupt)
        return false;
    if (dma_has_cap(DMA_SG, m) && !d->device_prep_dma_sg)
        return false;
    if (dma_has_cap(DMA_CYCLIC, m) && !d->device_prep_dma_cyclic)
        return false;
    if (dma_has_cap(DMA_SLAVE, m) && !d->device_control)
        return false;
    if (dma_has_cap(DMA_INTERLEAVE, m) && !d->device_prep_interleaved_dma)
        return false;
    return d->device_alloc_chan_resources && d->device_free_chan_resources && d->device_tx_status &&
           d->device_issue_pending && d->dev;
}

bool device_has_all_tx_types(const struct dma_device *d)
{
    static constexpr dma_transaction_type types[] = {DMA_INTERRUPT, DMA_MEMCPY, DMA_XOR,
                                                     DMA_XOR_VAL,   DMA_PQ,     DMA_PQ_VAL};
    for (auto t : types) {
        if (!dma_has_cap(t, &d->cap_mask))
            return false;
    }
    return true;
}

} // namespace

arch_initcall(dma_bus_init);

// Shared with the host tests: the pool of a record of `nr` entries.
unsigned int dmaengine_unmap_pool_index(unsigned int nr)
{
    if (nr <= 2)
        return 0;
    if (nr <= 16)
        return 1;
    if (nr <= 128)
        return 2;
    return 3;
}

extern "C" {

// ---- Controllers

int dma_async_device_register(struct dma_device *device)
{
    if (!device)
        return -ENODEV;
    if (!dmaengine_ready)
        return -ENODEV;
    // A controller lacking an operation it declares is refused outright:
    // the first client would call through a null pointer.
    if (!device_has_required_ops(device))
        return -EINVAL;

    if (device_has_all_tx_types(device))
        dma_cap_set(DMA_ASYNC_TX, &device->cap_mask);

    atomic_t *idr_ref = static_cast<atomic_t *>(kmalloc(sizeof(*idr_ref), GFP_KERNEL_CTX));
    if (!idr_ref)
        return -ENOMEM;
    atomic_set(idr_ref, 0);

    mutex_lock(&dma_list_mutex);
    int rc = idr_alloc(&dma_idr, nullptr, 0, 0, GFP_KERNEL_CTX);
    mutex_unlock(&dma_list_mutex);
    if (rc < 0) {
        kfree(idr_ref);
        return rc;
    }
    device->dev_id = rc;

    unsigned int chancnt = 0;
    unsigned int registered = 0; // channel devices made, each holding idr_ref
    struct dma_chan *chan;
    list_for_each_entry(chan, &device->channels, device_node) {
        rc = -ENOMEM;
        chan->local = alloc_percpu(struct dma_chan_percpu);
        if (!chan->local)
            goto err_out;
        chan->dev = static_cast<struct dma_chan_dev *>(kzalloc(sizeof(*chan->dev), GFP_KERNEL_CTX));
        if (!chan->dev) {
            free_percpu(chan->local);
            chan->local = nullptr;
            goto err_out;
        }

        chan->chan_id = (int)chancnt++;
        chan->dev->device.class_ = &dma_devclass;
        chan->dev->device.parent = device->dev;
        chan->dev->chan = chan;
        chan->dev->dev_id = device->dev_id;
        dev_set_name(&chan->dev->device, "dma%dchan%d", device->dev_id, chan->chan_id);

        rc = device_register(&chan->dev->device);
        if (rc) {
            // Not yet holding the identifier: the release only frees it.
            free_percpu(chan->local);
            chan->local = nullptr;
            put_device(&chan->dev->device);
            chan->dev = nullptr;
            goto err_out;
        }
        chan->dev->idr_ref = idr_ref;
        atomic_inc(idr_ref);
        registered++;
        chan->client_count = 0;
    }
    device->chancnt = chancnt;

    mutex_lock(&dma_list_mutex);
    if (dmaengine_ref_count && !dev_is_private(device)) {
        list_for_each_entry(chan, &device->channels, device_node) {
            if (dma_chan_get(chan) == -ENODEV) {
                // Give back what the channels before this one took.
                struct dma_chan *c;
                list_for_each_entry(c, &device->channels, device_node) {
                    if (c == chan)
                        break;
                    while (c->client_count)
                        dma_chan_put(c);
                }
                mutex_unlock(&dma_list_mutex);
                rc = -ENODEV;
                goto err_out;
            }
        }
    }
    list_add_tail_rcu(&device->global_node, &dma_device_list);
    if (dev_is_private(device))
        device->privatecnt++;
    dma_channel_rebalance();
    mutex_unlock(&dma_list_mutex);
    return 0;

err_out:
    if (!registered) {
        mutex_lock(&dma_list_mutex);
        idr_remove(&dma_idr, device->dev_id);
        mutex_unlock(&dma_list_mutex);
        kfree(idr_ref);
        return rc;
    }
    {
        unsigned int n = 0;
        list_for_each_entry(chan, &device->channels, device_node) {
            if (n++ == registered)
                break;
            mutex_lock(&dma_list_mutex);
            chan->dev->chan = nullptr;
            mutex_unlock(&dma_list_mutex);
            device_unregister(&chan->dev->device);
            chan->dev = nullptr;
            free_percpu(chan->local);
            chan->local = nullptr;
        }
    }
    return rc;
}
EXPORT_SYMBOL(dma_async_device_register);

void dma_async_device_unregister(struct dma_device *device)
{
    mutex_lock(&dma_list_mutex);
    // A controller whose module was found going has left the list already;
    // unlinking it twice would follow poisoned pointers.
    struct dma_device *d;
    bool listed = false;
    list_for_each_entry(d, &dma_device_list, global_node) {
        if (d == device)
            listed = true;
    }
    if (listed)
        list_del_rcu(&device->global_node);
    dma_channel_rebalance();
    mutex_unlock(&dma_list_mutex);
    // dma_issue_pending_all() may still be looking at the channels.
    synchronize_rcu();

    struct dma_chan *chan;
    list_for_each_entry(chan, &device->channels, device_node) {
        WARN_ONCE(chan->client_count, "%s called while %d clients hold a reference\n", __func__,
                  chan->client_count);
        mutex_lock(&dma_list_mutex);
        chan->dev->chan = nullptr;
        mutex_unlock(&dma_list_mutex);
        device_unregister(&chan->dev->device);
        chan->dev = nullptr;
        free_percpu(chan->local);
        chan->local = nullptr;
    }
}
EXPORT_SYMBOL(dma_async_device_unregister);

// ---- Public channels

void dmaengine_get(void)
{
    bool dropped = false;
    mutex_lock(&dma_list_mutex);
    dmaengine_ref_count++;
    struct dma_device *device, *next;
    list_for_each_entry_safe(device, next, &dma_device_list, global_node) {
        if (dev_is_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node) {
            int err = dma_chan_get(chan);
            if (err == -ENODEV) {
                // The controller's module is going away.
                list_del_rcu(&device->global_node);
                dropped = true;
                break;
            } else if (err) {
                pr_debug("dmaengine: %s: failed to get %s: (%d)\n", __func__, dma_chan_name(chan), err);
            }
        }
    }
    // A controller that left the list may still sit in the tables.
    if (dmaengine_ref_count == 1 || dropped)
        dma_channel_rebalance();
    mutex_unlock(&dma_list_mutex);
}
EXPORT_SYMBOL(dmaengine_get);

void dmaengine_put(void)
{
    mutex_lock(&dma_list_mutex);
    // More puts than gets: the extra one is refused, nothing is dropped
    // (the references belong to the clients that did call dmaengine_get).
    if (dmaengine_ref_count <= 0) {
        mutex_unlock(&dma_list_mutex);
        pr_err("dmaengine: %s without a client\n", __func__);
        return;
    }
    dmaengine_ref_count--;
    struct dma_device *device;
    list_for_each_entry(device, &dma_device_list, global_node) {
        if (dev_is_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node) dma_chan_put(chan);
    }
    // With no client left the tables must not hand out channels that
    // hold no reference.
    if (dmaengine_ref_count == 0)
        dma_channel_rebalance();
    mutex_unlock(&dma_list_mutex);
}
EXPORT_SYMBOL(dmaengine_put);

struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type)
{
    if ((unsigned int)tx_type >= DMA_TX_TYPE_END || !channel_table[tx_type])
        return nullptr;
    return READ_ONCE(per_cpu_ptr(channel_table[tx_type], (unsigned int)raw_smp_processor_id())->chan);
}
EXPORT_SYMBOL(dma_find_channel);

struct dma_chan *net_dma_find_channel(void)
{
    struct dma_chan *chan = dma_find_channel(DMA_MEMCPY);
    if (chan && !is_dma_copy_aligned(chan->device, 1, 1, 1))
        return nullptr;
    return chan;
}
EXPORT_SYMBOL(net_dma_find_channel);

void dma_issue_pending_all(void)
{
    rcu_read_lock();
    struct dma_device *device;
    list_for_each_entry_rcu(device, &dma_device_list, global_node) {
        if (dev_is_private(device))
            continue;
        struct dma_chan *chan;
        list_for_each_entry(chan, &device->channels, device_node) {
            if (chan->client_count)
                device->device_issue_pending(chan);
        }
    }
    rcu_read_unlock();
}
EXPORT_SYMBOL(dma_issue_pending_all);

// ---- Private channels

struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
    struct dma_chan *chan = nullptr;
    mutex_lock(&dma_list_mutex);
    struct dma_device *device, *next;
    list_for_each_entry_safe(device, next, &dma_device_list, global_node) {
        struct dma_chan *candidate = private_candidate(mask, device, fn, fn_param);
        if (candidate) {
            chan = take_private(candidate);
            if (chan)
                break;
        }
    }
    mutex_unlock(&dma_list_mutex);
    pr_debug("dmaengine: %s: %s (%s)\n", __func__, chan ? "success" : "fail", chan ? dma_chan_name(chan) : "");
    return chan;
}
EXPORT_SYMBOL(__dma_request_channel);

// Marks the device private and counts the owner, as a request by mask
// does: dma_release_channel() gives the count back, and a controller that
// registered as private must stay private after its channels come home.
struct dma_chan *dma_get_slave_channel(struct dma_chan *chan)
{
    mutex_lock(&dma_list_mutex);
    struct dma_chan *got = nullptr;
    if (!chan->client_count)
        got = take_private(chan);
    mutex_unlock(&dma_list_mutex);
    return got;
}
EXPORT_SYMBOL(dma_get_slave_channel);

struct dma_chan *dma_get_any_slave_channel(struct dma_device *device)
{
    dma_cap_mask_t mask;
    dma_cap_zero(&mask);
    dma_cap_set(DMA_SLAVE, &mask);
    mutex_lock(&dma_list_mutex);
    struct dma_chan *chan = private_candidate(&mask, device, nullptr, nullptr);
    if (chan)
        chan = take_private(chan);
    mutex_unlock(&dma_list_mutex);
    return chan;
}
EXPORT_SYMBOL(dma_get_any_slave_channel);

struct dma_chan *dma_request_slave_channel_reason(struct device *dev, const char *name)
{
    if (dev && ACPI_COMPANION(dev))
        return acpi_dma_request_slave_chan_by_name(dev, name);
    return static_cast<struct dma_chan *>(ERR_PTR(-ENODEV));
}
EXPORT_SYMBOL(dma_request_slave_channel_reason);

struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name)
{
    struct dma_chan *ch = dma_request_slave_channel_reason(dev, name);
    return IS_ERR(ch) ? nullptr : ch;
}
EXPORT_SYMBOL(dma_request_slave_channel);

void dma_release_channel(struct dma_chan *chan)
{
    mutex_lock(&dma_list_mutex);
    WARN_ONCE(chan->client_count != 1, "chan reference count %d != 1\n", chan->client_count);
    dma_chan_put(chan);
    struct dma_device *device = chan->device;
    if (device->privatecnt && --device->privatecnt == 0)
        dma_cap_clear(DMA_PRIVATE, &device->cap_mask);
    mutex_unlock(&dma_list_mutex);
}
EXPORT_SYMBOL(dma_release_channel);

// ---- Descriptors and waiting

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan) { tx->chan = chan; }
EXPORT_SYMBOL(dma_async_tx_descriptor_init);

void dma_run_dependencies(struct dma_async_tx_descriptor *) {}
EXPORT_SYMBOL(dma_run_dependencies);

enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie)
{
    unsigned long timeout = jiffies + msecs_to_jiffies(DMA_WAIT_MS);
    dma_async_issue_pending(chan);
    for (;;) {
        enum dma_status status = dma_async_is_tx_complete(chan, cookie, nullptr, nullptr);
        if (status != DMA_IN_PROGRESS)
            return status;
        if (time_after_eq(jiffies, timeout)) {
            pr_err("dmaengine: %s: timeout!\n", __func__);
            return DMA_ERROR;
        }
        arch_cpu_relax();
    }
}
EXPORT_SYMBOL(dma_sync_wait);

enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx)
{
    if (!tx)
        return DMA_COMPLETE;
    unsigned long timeout = jiffies + msecs_to_jiffies(DMA_WAIT_MS);
    while (READ_ONCE(tx->cookie) == -EBUSY) {
        if (time_after_eq(jiffies, timeout)) {
            pr_err("dmaengine: %s timeout waiting for descriptor submission\n", __func__);
            return DMA_ERROR;
        }
        arch_cpu_relax();
    }
    return dma_sync_wait(tx->chan, tx->cookie);
}
EXPORT_SYMBOL(dma_wait_for_async_tx);

// ---- Unmap records

struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags)
{
    // More entries than the largest pool holds is the caller's error: no
    // record, rather than one too small for the addresses it is given.
    if (nr <= 0 || nr > (int)DMAENGINE_UNMAP_MAX)
        return nullptr;
    struct dmaengine_unmap_pool *p = &unmap_pool[dmaengine_unmap_pool_index((unsigned int)nr)];
    if (!p->pool)
        return nullptr;
    auto *unmap = static_cast<struct dmaengine_unmap_data *>(mempool_alloc(p->pool, flags));
    if (!unmap)
        return nullptr;
    memset(unmap, 0, sizeof(*unmap));
    kref_init(&unmap->kref);
    unmap->dev = dev;
    unmap->map_cnt = (u8)nr; // 256 is kept as 0
    return unmap;
}
EXPORT_SYMBOL(dmaengine_get_unmap_data);

void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap)
{
    if (unmap)
        kref_put(&unmap->kref, dmaengine_unmap);
}
EXPORT_SYMBOL(dmaengine_unmap_put);

// ---- Copies

dma_cookie_t dma_async_memcpy_pg_to_pg(struct dma_chan *chan, struct page *dest_pg, unsigned int dest_off,
                                       struct page *src_pg, unsigned int src_off, size_t len)
{
    struct dma_device *dev = chan->device;
    struct dmaengine_unmap_data *unmap = dmaengine_get_unmap_data(dev->dev, 2, GFP_NOWAIT_CTX);
    if (!unmap)
        return -ENOMEM;

    unmap->len = len;
    unmap->addr[0] = dma_map_page(dev->dev, src_pg, src_off, len, DMA_TO_DEVICE);
    unmap->to_cnt = 1;
    unmap->addr[1] = dma_map_page(dev->dev, dest_pg, dest_off, len, DMA_FROM_DEVICE);
    unmap->from_cnt = 1;
    // A buffer the controller cannot reach must never be handed to it.
    if (dma_mapping_error(dev->dev, unmap->addr[0]) || dma_mapping_error(dev->dev, unmap->addr[1])) {
        dmaengine_unmap_put(unmap);
        return -ENOMEM;
    }

    struct dma_async_tx_descriptor *tx =
        dev->device_prep_dma_memcpy(chan, unmap->addr[1], unmap->addr[0], len, DMA_CTRL_ACK);
    if (!tx) {
        dmaengine_unmap_put(unmap);
        return -ENOMEM;
    }
    dma_set_unmap(tx, unmap);
    dma_cookie_t cookie = tx->tx_submit(tx);
    dmaengine_unmap_put(unmap);

    preempt_disable();
    struct dma_chan_percpu *local = per_cpu_ptr(chan->local, (unsigned int)raw_smp_processor_id());
    local->bytes_transferred += len;
    local->memcpy_count++;
    preempt_enable();
    return cookie;
}
EXPORT_SYMBOL(dma_async_memcpy_pg_to_pg);

dma_cookie_t dma_async_memcpy_buf_to_buf(struct dma_chan *chan, void *dest, void *src, size_t len)
{
    return dma_async_memcpy_pg_to_pg(chan, virt_to_page(dest), page_offset_of(dest),
                                     virt_to_page(src), page_offset_of(src), len);
}
EXPORT_SYMBOL(dma_async_memcpy_buf_to_buf);

dma_cookie_t dma_async_memcpy_buf_to_pg(struct dma_chan *chan, struct page *page, unsigned int offset,
                                        void *kdata, size_t len)
{
    return dma_async_memcpy_pg_to_pg(chan, page, offset, virt_to_page(kdata),
                                     page_offset_of(kdata), len);
}
EXPORT_SYMBOL(dma_async_memcpy_buf_to_pg);

} // extern "C"
