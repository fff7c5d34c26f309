// The extended error log ("eMCA"): firmware keeps a fuller description of
// each bank's last machine-check error in an area of its own, announced by
// a _DSM of \_SB.  This file finds the area at boot and hangs a decoder on
// the machine-check decoder chain that prints the matching block and
// consumes the record.  The directory lookup and its bounds live in
// acpi_extlog_lookup.cpp.
#include "acpi_extlog.h"

#include <tovix/acpi.h>
#include <tovix/acpi/cper.h>
#include <tovix/acpi/kit.h>
#include <tovix/acpi_bus.h>
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/edac.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/jiffies.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/mce.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/processor.h>

namespace {

constexpr u64 MCG_ELOG_P = 1ull << 26;
constexpr u32 EXTLOG_DSM_REV = 0;
constexpr int EXTLOG_FN_ADDR = 1;
constexpr u32 FLAG_OS_OPTIN = 1u << 0;

// 663E35AF-CC10-41A4-88EA-5470AF055295 in the byte order _DSM compares.
constexpr u8 extlog_dsm_uuid[16] = {0xaf, 0x35, 0x3e, 0x66, 0x10, 0xcc, 0xa4, 0x41,
                                    0x88, 0xea, 0x54, 0x70, 0xaf, 0x05, 0x52, 0x95};

u64 l1_dirbase;
u32 l1_size;
u64 elog_base;
u32 elog_size;
u32 l1_percpu_entry;
void *extlog_l1_addr;
void *elog_addr;
u8 *elog_buf;
int old_edac_report_status;
atomic_t seqno = ATOMIC_INIT(0);
extlog_area area;

// Two processors may decode at once and there is one copy buffer.  The
// decoder may also run inside a machine check that interrupted a poll on
// the same CPU, so it never waits: a busy buffer leaves the record, and the
// firmware's block, to the normal log.
DEFINE_RAW_SPINLOCK(elog_buf_lock);

DEFINE_RATELIMIT_STATE(ratelimit_corrected, 5 * HZ, 2);
DEFINE_RATELIMIT_STATE(ratelimit_uncorrected, 5 * HZ, 2);

#ifdef CONFIG_KTEST
// Test builds only: the emulator never reports enhanced logging, so this
// option stands in for MCG_CAP bit 26 and nothing else.
bool extlog_test_elog_p;
int extlog_test_elog_setup(char *)
{
    extlog_test_elog_p = true;
    return 0;
}
early_param("ktest_extlog_elog_p", extlog_test_elog_setup);
#endif

bool extlog_get_l1addr(void)
{
    acpi_handle handle;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB", &handle)))
        return false;
    if (!acpi_check_dsm(handle, extlog_dsm_uuid, EXTLOG_DSM_REV, 1ull << EXTLOG_FN_ADDR))
        return false;
    union acpi_object *obj = acpi_evaluate_dsm(handle, extlog_dsm_uuid, EXTLOG_DSM_REV, EXTLOG_FN_ADDR, nullptr);
    if (!obj)
        return false;
    if (obj->type != ACPI_TYPE_INTEGER) {
        ACPI_FREE(obj);
        return false;
    }
    l1_dirbase = obj->integer.value;
    ACPI_FREE(obj);
    if (l1_dirbase & ((1ull << 12) - 1)) {
        pr_warn("[Firmware Bug]: L1 Directory is invalid at physical %llx\n", l1_dirbase);
        return false;
    }
    return true;
}

void warn_region(u64 start, u64 end)
{
    pr_warn("[Firmware Bug]: Can not request iomem region <0x%016llx-0x%016llx> - eMCA disabled\n", start, end);
}

} // namespace

extern "C" {

int extlog_print(struct notifier_block *nb, unsigned long val, void *data)
{
    (void)nb;
    (void)val;
    auto *m = static_cast<struct mce *>(data);
    const int cpu = (int)m->extcpu;
    // No entry can be looked up for a CPU that does not exist.
    if (WARN_ON(cpu < 0) || cpu >= NR_CPUS)
        return 0;

    unsigned long flags;
    local_irq_save(flags);
    if (!raw_spin_trylock(&elog_buf_lock)) {
        local_irq_restore(flags);
        return 0;
    }
    u32 len = 0;
    volatile acpi_generic_status *blk = extlog_find_block(&area, (u32)x86_cpu_to_apicid[cpu], m->bank, &len);
    if (!blk) {
        raw_spin_unlock(&elog_buf_lock);
        local_irq_restore(flags);
        return 0;
    }
    extlog_take_block(blk, len, elog_buf);
    auto *estatus = reinterpret_cast<acpi_generic_status *>(elog_buf);
    const u32 sev = estatus->error_severity;
    const bool corrected = sev == CPER_SEV_CORRECTED || sev == CPER_SEV_INFORMATIONAL;
    if (__ratelimit(corrected ? &ratelimit_corrected : &ratelimit_uncorrected)) {
        char pfx[64];
        snprintf(pfx, sizeof(pfx), "%s{%u}", corrected ? KERN_INFO : KERN_ERR, (unsigned)atomic_add_return(1, &seqno));
        printk("%sHardware error detected on CPU%d\n", pfx, cpu);
        cper_estatus_print(pfx, estatus);
    }
    raw_spin_unlock(&elog_buf_lock);
    local_irq_restore(flags);
    return MCE_NOTIFY_STOP;
}

} // extern "C"

namespace {

struct notifier_block extlog_mce_dec = {
    .notifier_call = extlog_print,
    .next = nullptr,
    .priority = 0,
};

void release_all(bool elog)
{
    if (elog) {
        acpi_os_unmap_iomem(elog_addr, elog_size);
        release_mem_region(elog_base, elog_size);
    }
    acpi_os_unmap_iomem(extlog_l1_addr, l1_size);
    release_mem_region(l1_dirbase, l1_size);
}

} // namespace

extern "C" {

int extlog_init(void)
{
    if (get_edac_report_status() == EDAC_REPORTING_FORCE) {
        pr_warn("Not loading eMCA, error reporting force-enabled through EDAC.\n");
        return -EPERM;
    }
    u64 cap = rdmsrl(MSR_IA32_MCG_CAP);
#ifdef CONFIG_KTEST
    if (extlog_test_elog_p)
        cap |= MCG_ELOG_P;
#endif
    if (!(cap & MCG_ELOG_P))
        return -ENODEV;
    if (!extlog_get_l1addr())
        return -ENODEV;

    int rc = -EINVAL;
    if (!request_mem_region(l1_dirbase, EXTLOG_L1_HEAD_SIZE, "L1 DIR HDR")) {
        warn_region(l1_dirbase, l1_dirbase + EXTLOG_L1_HEAD_SIZE);
        goto err;
    }
    {
        auto *head = static_cast<volatile extlog_l1_head *>(acpi_os_map_iomem(l1_dirbase, EXTLOG_L1_HEAD_SIZE));
        if (!head) {
            release_mem_region(l1_dirbase, EXTLOG_L1_HEAD_SIZE);
            goto err;
        }
        l1_size = (u32)head->total_len;
        elog_base = head->elog_base;
        elog_size = (u32)head->elog_len;
        l1_percpu_entry = head->entries;
        acpi_os_unmap_iomem((void *)head, EXTLOG_L1_HEAD_SIZE);
        release_mem_region(l1_dirbase, EXTLOG_L1_HEAD_SIZE);
    }
    // A directory too short for its own header has nowhere to keep the flag.
    if (l1_size < EXTLOG_L1_HEAD_SIZE)
        goto err;

    if (!request_mem_region(l1_dirbase, l1_size, "L1 Table")) {
        warn_region(l1_dirbase, l1_dirbase + l1_size);
        goto err;
    }
    extlog_l1_addr = acpi_os_map_iomem(l1_dirbase, l1_size);
    if (!extlog_l1_addr) {
        release_mem_region(l1_dirbase, l1_size);
        goto err;
    }
    if (!request_mem_region(elog_base, elog_size, "Elog Table")) {
        warn_region(elog_base, elog_base + elog_size);
        release_all(false);
        goto err;
    }
    elog_addr = acpi_os_map_iomem(elog_base, elog_size);
    if (!elog_addr) {
        release_mem_region(elog_base, elog_size);
        release_all(false);
        goto err;
    }
    elog_buf = static_cast<u8 *>(kmalloc(EXTLOG_BUF_SIZE, GFP_KERNEL_CTX));
    if (!elog_buf) {
        rc = -ENOMEM;
        release_all(true);
        goto err;
    }

    area = extlog_area{
        .l1_entry_base = reinterpret_cast<const volatile u64 *>(static_cast<u8 *>(extlog_l1_addr) +
                                                                 EXTLOG_L1_HEAD_SIZE),
        .l1_size = l1_size,
        .l1_percpu_entry = l1_percpu_entry,
        .elog_base = elog_base,
        .elog_size = elog_size,
        .elog_addr = static_cast<volatile u8 *>(elog_addr),
    };
    old_edac_report_status = get_edac_report_status();
    set_edac_report_status(EDAC_REPORTING_DISABLED);
    mce_register_decode_chain(&extlog_mce_dec);
    {
        auto *dir = static_cast<volatile extlog_l1_head *>(extlog_l1_addr);
        dir->flags = dir->flags | FLAG_OS_OPTIN;
    }
    return 0;

err:
    pr_warn("[Firmware Bug]: Extended error log disabled because of problems parsing f/w tables\n");
    return rc;
}

void extlog_exit(void)
{
    set_edac_report_status(old_edac_report_status);
    mce_unregister_decode_chain(&extlog_mce_dec);
    auto *dir = static_cast<volatile extlog_l1_head *>(extlog_l1_addr);
    dir->flags = dir->flags & ~FLAG_OS_OPTIN;
    area = extlog_area{};
    release_all(true);
    kfree(elog_buf);
    elog_buf = nullptr;
}

} // extern "C"

// After ERST and GHES, which start at the plain device level.
device_initcall_sync(extlog_init);
