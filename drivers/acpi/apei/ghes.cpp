// Generic hardware error sources: with firmware-first error handling,
// firmware writes an error status block to memory and names its address
// in a register; this driver polls, takes the interrupt, the SCI or the
// NMI, reads and checks the block, prints it (rate-limited, duplicates
// within 10 s dropped), hands memory and PCI Express errors on, and clears
// the block so that firmware can report the next one.
//
// Status blocks are reached page by page through this CPU's atomic
// mapping slots, so reading and clearing never sleep and never share a
// slot between CPUs; an NMI that lands on a CPU half-way through a copy
// takes the next slot of its stack.  The de-duplication cache is read
// under RCU and its slots change by compare-and-swap; an entry replaced is
// freed after a grace period.
//
// In NMI context nothing may sleep, lock what ordinary code holds or use
// the general allocators: the NMI handler only reads, copies into nodes
// of the pre-grown block pool (whose allocation is lock-free), clears, and
// leaves acting on and printing the copies to an IRQ work item.  A fatal
// block seen there is printed at once and stops the system.
#define MODULE_PARAM_PREFIX "ghes."

#include <tovix/acpi.h>
#include <tovix/acpi/ghes.h>
#include <tovix/acpi_bus.h>
#include <tovix/aer.h>
#include <tovix/bootmem.h>
#include <tovix/genalloc.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irq_work.h>
#include <tovix/jiffies.h>
#include <tovix/llist.h>
#include <tovix/memory-failure.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/x86/mce.h>
#include <tovix/ratelimit.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/stacktrace.h>

extern "C" {
bool ghes_disable;
}

namespace {

constexpr u32 GHES_ESTATUS_MAX_SIZE = 65536;
constexpr unsigned long GHES_CLEAR_PENDING = 0x0001;
constexpr unsigned long GHES_REMOVING = 0x0002;

// The cache: 4 slots, at most 6 entries alive (slots plus those waiting
// for their grace period), each current for 10 s.
constexpr int GHES_ESTATUS_CACHES_SIZE = 4;
constexpr int GHES_ESTATUS_CACHE_ALLOCED_MAX = 6;
constexpr u64 GHES_ESTATUS_IN_CACHE_MAX_NSEC = 10000000000ULL;
// The pool: 8-byte granules; room for the cache's entries at the size most
// blocks have, plus each NMI source's share.
constexpr int GHES_ESTATUS_POOL_MIN_ALLOC_ORDER = 3;
constexpr unsigned long GHES_ESTATUS_CACHE_AVG_SIZE = 512;
constexpr unsigned long GHES_ESOURCE_PREALLOC_MAX_SIZE = 65536;
// Seconds before a fatal error found in NMI context reboots, when no
// panic timeout was set.
constexpr int ghes_panic_timeout = 30;

struct ghes {
    acpi_hest_generic *generic;
    acpi_generic_status *estatus;
    u32 estatus_size; // of the buffer: the block length, at most 64 KiB
    u64 buffer_paddr;
    unsigned long flags;
    timer_list timer; // polled sources
    unsigned int irq; // external-interrupt sources
    list_head list;   // SCI sources on ghes_sci, NMI sources on ghes_nmi
};

// A block copied in NMI context, waiting for the IRQ work; the copy follows.
struct ghes_estatus_node {
    llist_node llnode;
    acpi_hest_generic *generic;
    struct ghes *ghes;
    acpi_generic_status *estatus() { return reinterpret_cast<acpi_generic_status *>(this + 1); }
};
static_assert(sizeof(ghes_estatus_node) == 3 * sizeof(void *));

struct ghes_estatus_cache {
    u32 estatus_len;
    int count; // hits, atomically
    acpi_hest_generic *generic;
    u64 time_in;
    rcu_head rcu;
    // a copy of the block follows
    acpi_generic_status *estatus() { return reinterpret_cast<acpi_generic_status *>(this + 1); }
};

ghes_estatus_cache *ghes_estatus_caches[GHES_ESTATUS_CACHES_SIZE];
int ghes_estatus_cache_alloced;

DEFINE_RATELIMIT_STATE(ratelimit_corrected, 5 * HZ, 2);
DEFINE_RATELIMIT_STATE(ratelimit_uncorrected, 5 * HZ, 2);
DEFINE_RATELIMIT_STATE(ratelimit_invalid_address, 5 * HZ, 10);
DEFINE_RATELIMIT_STATE(ratelimit_read_failed, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

bool ghes_driver_registered;

// SCI and NMI sources: read under RCU by the notifier and the NMI handler
// (an NMI handler is a read-side section of every flavour: no tick or
// switch passes on its CPU while it runs), changed under the mutex.
LIST_HEAD(ghes_sci);
LIST_HEAD(ghes_nmi);
DEFINE_MUTEX(ghes_list_mutex);
// One NMI handler at a time reads and clears the NMI sources.
DEFINE_RAW_SPINLOCK(ghes_nmi_lock);

// Cache entries and the NMI handler's copies.  It only grows: the size it
// should have goes down when an NMI source goes, its pages stay.
struct gen_pool *ghes_estatus_pool;
unsigned long ghes_estatus_pool_size_request;

LLIST_HEAD(ghes_estatus_llist);
struct irq_work ghes_proc_irq_work;

u32 cper_estatus_len(const acpi_generic_status *estatus)
{
    if (estatus->raw_data_length)
        return estatus->raw_data_offset + estatus->raw_data_length;
    return sizeof(*estatus) + estatus->data_length;
}

// Copies len bytes between buffer and physical memory, a page at a time
// through this CPU's atomic slot: no sleeping, any context.
void ghes_copy_tofrom_phys(void *buffer, u64 paddr, u32 len, bool from_phys)
{
    u8 *buf = static_cast<u8 *>(buffer);
    while (len) {
        const unsigned long pfn = (unsigned long)(paddr >> PAGE_SHIFT);
        const u32 offset = (u32)(paddr & (PAGE_SIZE - 1));
        u32 trunk = PAGE_SIZE - offset;
        if (trunk > len)
            trunk = len;
        u8 *vaddr = static_cast<u8 *>(kmap_atomic_prot_pfn(pfn, PAGE_KERNEL));
        if (from_phys)
            memcpy(buf, vaddr + offset, trunk);
        else
            memcpy(vaddr + offset, buf, trunk);
        iounmap_atomic(vaddr);
        len -= trunk;
        paddr += trunk;
        buf += trunk;
    }
}

void read_failed_warn(const char *fmt, int source_id)
{
    if (__ratelimit(&ratelimit_read_failed))
        printk(fmt, source_id);
}

int ghes_read_estatus(ghes *g, bool silent)
{
    acpi_hest_generic *generic = g->generic;
    u64 buf_paddr = 0;
    int rc = apei_read(&buf_paddr, &generic->error_status_address);
    if (rc) {
        if (!silent)
            read_failed_warn(KERN_WARNING "[Firmware Warn]: GHES: Failed to read error status block address for "
                                          "hardware error source: %d.\n",
                             generic->header.source_id);
        return -EIO;
    }
    if (!buf_paddr)
        return -ENOENT;

    ghes_copy_tofrom_phys(g->estatus, buf_paddr, sizeof(*g->estatus), true);
    if (!g->estatus->block_status)
        return -ENOENT;

    g->buffer_paddr = buf_paddr;
    g->flags |= GHES_CLEAR_PENDING;

    rc = -EIO;
    const u32 len = cper_estatus_len(g->estatus);
    // The buffer, not the firmware's figure, bounds the copy: a block
    // length above 64 KiB was clamped when the buffer was made.
    if (len < sizeof(*g->estatus) || len > generic->error_block_length || len > g->estatus_size)
        goto err_read_block;
    if (cper_estatus_check_header(g->estatus))
        goto err_read_block;
    ghes_copy_tofrom_phys(g->estatus + 1, buf_paddr + sizeof(*g->estatus), len - sizeof(*g->estatus), true);
    if (cper_estatus_check(g->estatus))
        goto err_read_block;
    rc = 0;

err_read_block:
    if (rc && !silent && __ratelimit(&ratelimit_read_failed))
        pr_warn("[Firmware Warn]: GHES: Failed to read error status block!\n");
    return rc;
}

void ghes_clear_estatus(ghes *g)
{
    g->estatus->block_status = 0;
    if (!(g->flags & GHES_CLEAR_PENDING))
        return;
    ghes_copy_tofrom_phys(g->estatus, g->buffer_paddr, sizeof(g->estatus->block_status), false);
    g->flags &= ~GHES_CLEAR_PENDING;
}

void ghes_handle_memory_failure(const acpi_generic_data *gdata, int sev)
{
    const int sec_sev = ghes_severity(gdata->error_severity);
    const auto *mem_err = reinterpret_cast<const cper_sec_mem_err *>(gdata + 1);
    if (!(mem_err->validation_bits & CPER_MEM_VALID_PA))
        return;
    const u64 pfn = mem_err->physical_addr >> PAGE_SHIFT;
    if (pfn >= max_pfn) {
        if (__ratelimit(&ratelimit_invalid_address))
            pr_warn("[Firmware Warn]: GHES: Invalid address in generic error data: %#llx\n",
                    (unsigned long long)mem_err->physical_addr);
        return;
    }
    // Error threshold exceeded (entry flag bit 3): soft off-line a page
    // that keeps correcting; recover a page with a recoverable error.
    if (sec_sev == GHES_SEV_CORRECTED && (gdata->flags & 0x08))
        memory_failure_queue((unsigned long)pfn, 0, MF_SOFT_OFFLINE);
    else if (sev == GHES_SEV_RECOVERABLE && sec_sev == GHES_SEV_RECOVERABLE)
        memory_failure_queue((unsigned long)pfn, 0, 0);
}

void ghes_do_proc(const acpi_generic_status *estatus)
{
    const int sev = ghes_severity(estatus->error_severity);
    const u8 *base = reinterpret_cast<const u8 *>(estatus + 1);
    u32 offset = 0;
    while (offset < estatus->data_length) {
        const auto *gdata = reinterpret_cast<const acpi_generic_data *>(base + offset);
        const int sec_sev = ghes_severity(gdata->error_severity);
        // A body shorter than its kind is printed as too short and not
        // acted on: its fields would be read past the entry.
        if (guid_le_equal(gdata->section_type, CPER_SEC_PLATFORM_MEM) &&
            gdata->error_data_length >= sizeof(cper_sec_mem_err)) {
            apei_mce_report_mem_error(sev, const_cast<cper_sec_mem_err *>(
                                                   reinterpret_cast<const cper_sec_mem_err *>(gdata + 1)));
            ghes_handle_memory_failure(gdata, sev);
        } else if (guid_le_equal(gdata->section_type, CPER_SEC_PCIE) &&
                   gdata->error_data_length >= sizeof(cper_sec_pcie)) {
            const auto *pcie_err = reinterpret_cast<const cper_sec_pcie *>(gdata + 1);
            if (sev == GHES_SEV_RECOVERABLE && sec_sev == GHES_SEV_RECOVERABLE &&
                (pcie_err->validation_bits & CPER_PCIE_VALID_DEVICE_ID) &&
                (pcie_err->validation_bits & CPER_PCIE_VALID_AER_INFO)) {
                int aer_severity = cper_severity_to_aer(gdata->error_severity);
                // Entry flag bit 2: firmware reset the component.
                if (gdata->flags & 0x04)
                    aer_severity = AER_FATAL;
                const unsigned int devfn = (pcie_err->device_id.device << 3) | pcie_err->device_id.function;
                aer_recover_queue(pcie_err->device_id.segment, pcie_err->device_id.bus, devfn, aer_severity,
                                  reinterpret_cast<aer_capability_regs *>(
                                      const_cast<u8 *>(pcie_err->aer_info)));
            }
        }
        offset += sizeof(*gdata) + gdata->error_data_length;
    }
}

void __ghes_print_estatus(const char *pfx, const acpi_hest_generic *generic, const acpi_generic_status *estatus)
{
    static unsigned int seqno;
    if (!pfx)
        pfx = ghes_severity(estatus->error_severity) <= GHES_SEV_CORRECTED ? KERN_WARNING : KERN_ERR;
    const unsigned int curr_seqno = __atomic_add_fetch(&seqno, 1, __ATOMIC_RELAXED);
    char pfx_seq[64];
    snprintf(pfx_seq, sizeof(pfx_seq), "%s{%u}[Hardware Error]: ", pfx, curr_seqno);
    printk("%sHardware error from APEI Generic Hardware Error Source: %d\n", pfx_seq,
           generic->header.source_id);
    cper_estatus_print(pfx_seq, estatus);
}

int ghes_print_estatus(const char *pfx, const acpi_hest_generic *generic, const acpi_generic_status *estatus)
{
    ratelimit_state *rs = ghes_severity(estatus->error_severity) <= GHES_SEV_CORRECTED ? &ratelimit_corrected
                                                                                         : &ratelimit_uncorrected;
    if (!__ratelimit(rs))
        return 0;
    __ghes_print_estatus(pfx, generic, estatus);
    return 1;
}

bool ghes_estatus_cached(const acpi_generic_status *estatus)
{
    const u32 len = cper_estatus_len(estatus);
    bool cached = false;
    rcu_read_lock();
    for (int i = 0; i < GHES_ESTATUS_CACHES_SIZE; i++) {
        ghes_estatus_cache *cache = rcu_dereference(ghes_estatus_caches[i]);
        if (!cache || len != cache->estatus_len)
            continue;
        if (memcmp(estatus, cache->estatus(), len))
            continue;
        __atomic_add_fetch(&cache->count, 1, __ATOMIC_RELAXED);
        if (sched_clock() - cache->time_in < GHES_ESTATUS_IN_CACHE_MAX_NSEC)
            cached = true;
        break;
    }
    rcu_read_unlock();
    return cached;
}

unsigned long ghes_estatus_cache_len(u32 estatus_len) { return sizeof(ghes_estatus_cache) + estatus_len; }

void ghes_estatus_cache_free(ghes_estatus_cache *cache)
{
    gen_pool_free(ghes_estatus_pool, (unsigned long)cache, ghes_estatus_cache_len(cache->estatus_len));
    __atomic_sub_fetch(&ghes_estatus_cache_alloced, 1, __ATOMIC_SEQ_CST);
}

void ghes_estatus_cache_rcu_free(rcu_head *head) { ghes_estatus_cache_free(container_of(head, ghes_estatus_cache, rcu)); }

void ghes_estatus_cache_add(acpi_hest_generic *generic, const acpi_generic_status *estatus)
{
    if (__atomic_add_fetch(&ghes_estatus_cache_alloced, 1, __ATOMIC_SEQ_CST) > GHES_ESTATUS_CACHE_ALLOCED_MAX) {
        __atomic_sub_fetch(&ghes_estatus_cache_alloced, 1, __ATOMIC_SEQ_CST);
        return;
    }
    const u32 len = cper_estatus_len(estatus);
    auto *new_cache = reinterpret_cast<ghes_estatus_cache *>(gen_pool_alloc(ghes_estatus_pool, ghes_estatus_cache_len(len)));
    if (!new_cache) {
        __atomic_sub_fetch(&ghes_estatus_cache_alloced, 1, __ATOMIC_SEQ_CST);
        return;
    }
    memcpy(new_cache->estatus(), estatus, len);
    new_cache->estatus_len = len;
    new_cache->count = 0;
    new_cache->generic = generic;
    new_cache->time_in = sched_clock();

    const u64 now = sched_clock();
    int slot = -1;
    u64 max_period = 0;
    rcu_read_lock();
    for (int i = 0; i < GHES_ESTATUS_CACHES_SIZE; i++) {
        ghes_estatus_cache *cache = rcu_dereference(ghes_estatus_caches[i]);
        if (!cache) {
            slot = i;
            break;
        }
        const u64 duration = now - cache->time_in;
        if (duration >= GHES_ESTATUS_IN_CACHE_MAX_NSEC) {
            slot = i;
            break;
        }
        const u64 period = duration / (u64)(__atomic_load_n(&cache->count, __ATOMIC_RELAXED) + 1);
        if (slot < 0 || period > max_period) {
            max_period = period;
            slot = i;
        }
    }
    ghes_estatus_cache *slot_cache = ghes_estatus_caches[slot];
    rcu_read_unlock();
    if (__atomic_compare_exchange_n(&ghes_estatus_caches[slot], &slot_cache, new_cache, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
        if (slot_cache)
            call_rcu(&slot_cache->rcu, ghes_estatus_cache_rcu_free);
    } else {
        ghes_estatus_cache_free(new_cache);
    }
}

int ghes_proc(ghes *g)
{
    int rc = ghes_read_estatus(g, false);
    if (!rc) {
        if (!ghes_estatus_cached(g->estatus)) {
            if (ghes_print_estatus(nullptr, g->generic, g->estatus))
                ghes_estatus_cache_add(g->generic, g->estatus);
        }
        ghes_do_proc(g->estatus);
    }
    ghes_clear_estatus(g);
    return 0;
}

void ghes_add_timer(ghes *g)
{
    const acpi_hest_generic *generic = g->generic;
    if (!generic->notify.poll_interval) {
        pr_warn("[Firmware Warn]: GHES: Poll interval is 0 for generic hardware error source: %d, disabled.\n",
                generic->header.source_id);
        return;
    }
    // The interval is rounded as a delay, then made a deadline.
    mod_timer(&g->timer, jiffies + round_jiffies_relative(msecs_to_jiffies(generic->notify.poll_interval)));
}

void ghes_poll_func(unsigned long data)
{
    ghes *g = reinterpret_cast<ghes *>(data);
    ghes_proc(g);
    if (!(__atomic_load_n(&g->flags, __ATOMIC_ACQUIRE) & GHES_REMOVING))
        ghes_add_timer(g);
}

irqreturn_t ghes_irq_func(int, void *data)
{
    ghes *g = static_cast<ghes *>(data);
    int rc = ghes_proc(g);
    return rc ? IRQ_NONE : IRQ_HANDLED;
}

int ghes_notify_sci(notifier_block *, unsigned long, void *)
{
    int ret = NOTIFY_DONE;
    rcu_read_lock();
    ghes *g;
    list_for_each_entry_rcu(g, &ghes_sci, list)
    {
        if (!ghes_proc(g))
            ret = NOTIFY_OK;
    }
    rcu_read_unlock();
    return ret;
}

notifier_block ghes_notifier_sci = {ghes_notify_sci, nullptr, 0};

// ---- NMI sources

unsigned long ghes_estatus_node_len(u32 estatus_len) { return sizeof(ghes_estatus_node) + estatus_len; }

// Acts on and prints the blocks the NMI handler copied, in the order they
// came, and gives their nodes back.
void ghes_proc_in_irq(struct irq_work *)
{
    llist_node *llnode = llist_reverse_order(llist_del_all(&ghes_estatus_llist));
    while (llnode) {
        llist_node *next = llnode->next;
        auto *node = container_of(llnode, ghes_estatus_node, llnode);
        acpi_generic_status *estatus = node->estatus();
        const u32 len = cper_estatus_len(estatus);
        ghes_do_proc(estatus);
        if (!ghes_estatus_cached(estatus)) {
            if (ghes_print_estatus(nullptr, node->generic, estatus))
                ghes_estatus_cache_add(node->generic, estatus);
        }
        gen_pool_free(ghes_estatus_pool, (unsigned long)node, ghes_estatus_node_len(len));
        llnode = next;
    }
}

// Before a fatal error stops the system: what the IRQ work did not get to.
void ghes_print_queued_estatus()
{
    llist_node *llnode = llist_reverse_order(llist_del_all(&ghes_estatus_llist));
    for (; llnode; llnode = llnode->next) {
        auto *node = container_of(llnode, ghes_estatus_node, llnode);
        ghes_print_estatus(nullptr, node->generic, node->estatus());
    }
}

int ghes_notify_nmi(unsigned int, struct pt_regs *)
{
    struct ghes *g, *ghes_global = nullptr;
    int sev_global = -1;
    int ret = NMI_DONE;

    raw_spin_lock(&ghes_nmi_lock);
    list_for_each_entry_rcu(g, &ghes_nmi, list)
    {
        if (ghes_read_estatus(g, true)) {
            ghes_clear_estatus(g);
            continue;
        }
        const int sev = ghes_severity(g->estatus->error_severity);
        if (sev > sev_global) {
            sev_global = sev;
            ghes_global = g;
        }
        ret = NMI_HANDLED;
    }
    if (ret == NMI_DONE)
        goto out;

    if (sev_global >= GHES_SEV_PANIC) {
        oops_begin();
        ghes_print_queued_estatus();
        __ghes_print_estatus(KERN_EMERG, ghes_global->generic, ghes_global->estatus);
        if (!panic_timeout)
            panic_timeout = ghes_panic_timeout;
        panic("Fatal hardware error!");
    }

    list_for_each_entry_rcu(g, &ghes_nmi, list)
    {
        if (!(g->flags & GHES_CLEAR_PENDING))
            continue;
        if (!ghes_estatus_cached(g->estatus)) {
            const u32 len = cper_estatus_len(g->estatus);
            // No node left: the copy is lost, the block still cleared.
            auto *node = reinterpret_cast<ghes_estatus_node *>(
                gen_pool_alloc(ghes_estatus_pool, ghes_estatus_node_len(len)));
            if (node) {
                node->ghes = g;
                node->generic = g->generic;
                memcpy(node->estatus(), g->estatus, len);
                llist_add(&node->llnode, &ghes_estatus_llist);
            }
        }
        ghes_clear_estatus(g);
    }
    irq_work_queue(&ghes_proc_irq_work);
out:
    raw_spin_unlock(&ghes_nmi_lock);
    return ret;
}

// What an NMI source may need from the pool at once.
unsigned long ghes_esource_prealloc_size(const acpi_hest_generic *generic)
{
    const u64 block_length = generic->error_block_length < GHES_ESTATUS_MAX_SIZE ? generic->error_block_length
                                                                                  : GHES_ESTATUS_MAX_SIZE;
    const u64 records = generic->records_to_preallocate ? generic->records_to_preallocate : 1;
    const u64 size = block_length * records;
    return (unsigned long)(size < GHES_ESOURCE_PREALLOC_MAX_SIZE ? size : GHES_ESOURCE_PREALLOC_MAX_SIZE);
}

// Raises the size the pool should have by len (in whole pages) and adds
// zeroed pages until it has it.
int ghes_estatus_pool_expand(unsigned long len)
{
    ghes_estatus_pool_size_request += PAGE_ALIGN(len);
    while (gen_pool_size(ghes_estatus_pool) < ghes_estatus_pool_size_request) {
        const unsigned long addr = get_zeroed_page(GFP_KERNEL_CTX);
        if (!addr)
            return -ENOMEM;
        const int rc = gen_pool_add_virt(ghes_estatus_pool, addr, __pa(addr), PAGE_SIZE, -1);
        if (rc) {
            free_page(addr);
            return rc;
        }
    }
    return 0;
}

void ghes_estatus_pool_free_chunk_page(struct gen_pool *, struct gen_pool_chunk *chunk, void *)
{
    free_page(chunk->start_addr);
}

void ghes_estatus_pool_exit()
{
    gen_pool_for_each_chunk(ghes_estatus_pool, ghes_estatus_pool_free_chunk_page, nullptr);
    gen_pool_destroy(ghes_estatus_pool);
    ghes_estatus_pool = nullptr;
    ghes_estatus_pool_size_request = 0;
}

ghes *ghes_new(acpi_hest_generic *generic)
{
    ghes *g = static_cast<ghes *>(kzalloc(sizeof(*g), GFP_KERNEL_CTX));
    if (!g)
        return static_cast<ghes *>(ERR_PTR(-ENOMEM));
    g->generic = generic;
    int rc = apei_map_generic_address(&generic->error_status_address);
    if (rc)
        goto err_free;
    {
        u32 error_block_length = generic->error_block_length;
        if (error_block_length > GHES_ESTATUS_MAX_SIZE) {
            pr_warn("[Firmware Warn]: GHES: Error status block length is too long: %u for generic hardware error "
                    "source: %d.\n",
                    error_block_length, generic->header.source_id);
            error_block_length = GHES_ESTATUS_MAX_SIZE;
        }
        g->estatus = static_cast<acpi_generic_status *>(kmalloc(error_block_length, GFP_KERNEL_CTX));
        g->estatus_size = error_block_length;
    }
    if (!g->estatus) {
        rc = -ENOMEM;
        goto err_unmap;
    }
    return g;

err_unmap:
    apei_unmap_generic_address(&generic->error_status_address);
err_free:
    kfree(g);
    return static_cast<ghes *>(ERR_PTR(rc));
}

void ghes_fini(ghes *g)
{
    kfree(g->estatus);
    apei_unmap_generic_address(&g->generic->error_status_address);
}

int ghes_probe(platform_device *ghes_dev)
{
    auto *generic = *static_cast<acpi_hest_generic **>(ghes_dev->dev.platform_data);
    if (!generic->enabled)
        return -ENODEV;

    switch (generic->notify.type) {
    case ACPI_HEST_NOTIFY_POLLED:
    case ACPI_HEST_NOTIFY_EXTERNAL:
    case ACPI_HEST_NOTIFY_SCI:
    case ACPI_HEST_NOTIFY_NMI:
        break;
    case ACPI_HEST_NOTIFY_LOCAL:
        pr_warn("GHES: Generic hardware error source: %d notified via local interrupt is not supported!\n",
                generic->header.source_id);
        return -EINVAL;
    default:
        pr_warn("[Firmware Warn]: GHES: Unknown notification type: %u for generic hardware error source: %d\n",
                generic->notify.type, generic->header.source_id);
        return -EINVAL;
    }

    if (generic->error_block_length < sizeof(acpi_generic_status)) {
        pr_warn("[Firmware Bug]: GHES: Invalid error block length: %u for generic hardware error source: %d\n",
                generic->error_block_length, generic->header.source_id);
        return -EIO;
    }
    ghes *g = ghes_new(generic);
    if (IS_ERR(g))
        return (int)PTR_ERR(g);

    switch (generic->notify.type) {
    case ACPI_HEST_NOTIFY_POLLED:
        setup_deferrable_timer(&g->timer, ghes_poll_func, (unsigned long)g);
        ghes_add_timer(g);
        break;
    case ACPI_HEST_NOTIFY_EXTERNAL: {
        unsigned int irq;
        int rc = acpi_gsi_to_irq(generic->notify.vector, &irq);
        if (rc) {
            pr_err("GHES: Failed to map GSI to IRQ for generic hardware error source: %d\n",
                   generic->header.source_id);
            ghes_fini(g);
            kfree(g);
            return rc;
        }
        rc = request_irq(irq, ghes_irq_func, 0, "GHES IRQ", g);
        if (rc) {
            pr_err("GHES: Failed to register IRQ for generic hardware error source: %d\n",
                   generic->header.source_id);
            ghes_fini(g);
            kfree(g);
            return rc;
        }
        g->irq = irq;
        break;
    }
    case ACPI_HEST_NOTIFY_SCI:
        mutex_lock(&ghes_list_mutex);
        if (list_empty(&ghes_sci))
            register_acpi_hed_notifier(&ghes_notifier_sci);
        list_add_rcu(&g->list, &ghes_sci);
        mutex_unlock(&ghes_list_mutex);
        break;
    case ACPI_HEST_NOTIFY_NMI:
        // A pool that cannot grow only loses copies in NMI context.
        ghes_estatus_pool_expand(ghes_esource_prealloc_size(generic));
        mutex_lock(&ghes_list_mutex);
        if (list_empty(&ghes_nmi))
            register_nmi_handler(NMI_LOCAL, ghes_notify_nmi, 0, "ghes");
        list_add_rcu(&g->list, &ghes_nmi);
        mutex_unlock(&ghes_list_mutex);
        break;
    default:
        break;
    }
    platform_set_drvdata(ghes_dev, g);
    return 0;
}

int ghes_remove(platform_device *ghes_dev)
{
    ghes *g = static_cast<ghes *>(platform_get_drvdata(ghes_dev));
    acpi_hest_generic *generic = g->generic;
    __atomic_or_fetch(&g->flags, GHES_REMOVING, __ATOMIC_RELEASE);
    switch (generic->notify.type) {
    case ACPI_HEST_NOTIFY_POLLED:
        del_timer_sync(&g->timer);
        break;
    case ACPI_HEST_NOTIFY_EXTERNAL:
        free_irq(g->irq, g);
        break;
    case ACPI_HEST_NOTIFY_SCI:
        mutex_lock(&ghes_list_mutex);
        list_del_rcu(&g->list);
        if (list_empty(&ghes_sci))
            unregister_acpi_hed_notifier(&ghes_notifier_sci);
        mutex_unlock(&ghes_list_mutex);
        synchronize_rcu();
        break;
    case ACPI_HEST_NOTIFY_NMI:
        mutex_lock(&ghes_list_mutex);
        list_del_rcu(&g->list);
        if (list_empty(&ghes_nmi))
            unregister_nmi_handler(NMI_LOCAL, "ghes");
        mutex_unlock(&ghes_list_mutex);
        // No NMI handler still looks at the source; its share of the pool
        // is no longer asked for (the pages stay).
        synchronize_rcu();
        ghes_estatus_pool_size_request -= PAGE_ALIGN(ghes_esource_prealloc_size(generic));
        break;
    default:
        break;
    }
    ghes_fini(g);
    kfree(g);
    platform_set_drvdata(ghes_dev, nullptr);
    return 0;
}

// Filled by ghes_init: a constant initialiser would spell out every field
// of the embedded driver record.
platform_driver ghes_platform_driver;

} // namespace

extern "C" {

int ghes_severity(int severity)
{
    switch (severity) {
    case CPER_SEV_INFORMATIONAL: return GHES_SEV_NO;
    case CPER_SEV_CORRECTED: return GHES_SEV_CORRECTED;
    case CPER_SEV_RECOVERABLE: return GHES_SEV_RECOVERABLE;
    case CPER_SEV_FATAL: return GHES_SEV_PANIC;
    default: return GHES_SEV_PANIC;
    }
}

int __init ghes_init(void)
{
    if (ghes_driver_registered)
        return 0;
    if (acpi_disabled)
        return -ENODEV;
    // Not loaded counts as not enabled: the PCI root set-up loads it.
    if (hest_disable || !apei_hest_loaded()) {
        pr_info("GHES: HEST is not enabled!\n");
        return -EINVAL;
    }
    if (ghes_disable) {
        pr_info("GHES: GHES is not enabled!\n");
        return -EINVAL;
    }
    init_irq_work(&ghes_proc_irq_work, ghes_proc_in_irq);
    ghes_estatus_pool = gen_pool_create(GHES_ESTATUS_POOL_MIN_ALLOC_ORDER, -1);
    if (!ghes_estatus_pool)
        return -ENOMEM;
    int rc = ghes_estatus_pool_expand(GHES_ESTATUS_CACHE_AVG_SIZE * GHES_ESTATUS_CACHE_ALLOCED_MAX);
    if (!rc) {
        ghes_platform_driver.probe = ghes_probe;
        ghes_platform_driver.remove = ghes_remove;
        ghes_platform_driver.driver.name = "GHES";
        rc = platform_driver_register(&ghes_platform_driver);
    }
    if (rc) {
        ghes_estatus_pool_exit();
        return rc;
    }
    ghes_driver_registered = true;

    rc = apei_osc_setup();
    const bool acked = osc_sb_apei_support_acked;
    if (rc == 0 && acked)
        pr_info("GHES: APEI firmware first mode is enabled by APEI bit and WHEA _OSC.\n");
    else if (rc == 0 && !acked)
        pr_info("GHES: APEI firmware first mode is enabled by WHEA _OSC.\n");
    else if (rc && acked)
        pr_info("GHES: APEI firmware first mode is enabled by APEI bit.\n");
    else
        pr_info("GHES: Failed to enable APEI firmware first mode.\n");
    return 0;
}

} // extern "C"

module_param_named(disable, ghes_disable, bool, 0);

device_initcall(ghes_init);
