// Suspend to RAM on this machine: filling the wake-up header of the
// real-mode copy and entering S3 through the low-level entry
// (wakeup_32.S), the notifier that keeps sleep away while CPU 0 is
// offline, and the "acpi_sleep=" option.
#include <tovix/acpi/kit_hw.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/realmode.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/suspend.h>

extern "C" {
unsigned long acpi_realmode_flags;
int (*acpi_suspend_lowlevel)(void) = x86_acpi_suspend_lowlevel;
// The boot page table (head_32.S): it maps low memory one to one, which
// the wake-up code runs through while it turns paging on.
extern char initial_page_table[];
// The loaded image's bounds (the linker script).
extern char _text[], _end[];
}

namespace {

constexpr u32 kMsrEfer = 0xc0000080;
constexpr u32 kMsrMiscEnable = 0x1a0;

// The room for the image copy: chunks as large as the allocator gives,
// none inside the image itself (the emulator rewrites those pages).
struct image_chunk {
    unsigned long addr;
    unsigned int order;
};
image_chunk chunks[WAKEUP_RESTORE_MAX];
unsigned int nr_chunks;

unsigned long chunk_bytes(unsigned int order) { return (unsigned long)PAGE_SIZE << order; }
unsigned long image_start() { return __pa(_text) & PAGE_MASK; }
unsigned long image_end() { return (__pa(_end) + PAGE_SIZE - 1) & PAGE_MASK; }

bool inside_image(unsigned long addr, unsigned int order)
{
    unsigned long pa = __pa(addr);
    return pa < image_end() && pa + chunk_bytes(order) > image_start();
}

struct wakeup_restore *restore_list()
{
    auto *h = reinterpret_cast<unsigned char *>(x86_wakeup_header());
    return h ? reinterpret_cast<struct wakeup_restore *>(h + WAKEUP_RESTORE_OFFSET) : nullptr;
}

} // namespace

extern "C" {

int x86_s3_image_prepare(void)
{
    if (nr_chunks)
        return 0;
    unsigned long need = image_end() - image_start();
    unsigned long have = 0;
    image_chunk refused[8];
    unsigned int nr_refused = 0;
    unsigned int order = 8;
    while (have < need) {
        if (nr_chunks == WAKEUP_RESTORE_MAX)
            break;
        while (order && chunk_bytes(order - 1) >= need - have)
            order--;
        unsigned long addr = __get_free_pages(GFP_KERNEL_CTX, order);
        if (addr && inside_image(addr, order) && nr_refused < 8) {
            refused[nr_refused++] = {addr, order};
            continue;
        }
        if (!addr || inside_image(addr, order)) {
            if (addr)
                free_pages(addr, order);
            if (!order)
                break;
            order--;
            continue;
        }
        chunks[nr_chunks++] = {addr, order};
        have += chunk_bytes(order);
    }
    for (unsigned int i = 0; i < nr_refused; i++)
        free_pages(refused[i].addr, refused[i].order);
    if (have < need) {
        x86_s3_image_release();
        return -ENOMEM;
    }
    return 0;
}

void x86_s3_image_release(void)
{
    struct wakeup_restore *r = restore_list();
    if (r)
        r->count = 0;
    for (unsigned int i = 0; i < nr_chunks; i++)
        free_pages(chunks[i].addr, chunks[i].order);
    nr_chunks = 0;
}

void x86_s3_save_image(void)
{
    struct wakeup_restore *r = restore_list();
    unsigned long at = image_start(), end = image_end();
    unsigned int n = 0;
    for (unsigned int i = 0; i < nr_chunks && at < end; i++) {
        unsigned long bytes = chunk_bytes(chunks[i].order);
        if (bytes > end - at)
            bytes = end - at;
        memcpy(reinterpret_cast<void *>(chunks[i].addr), __va(at), bytes);
        r->entry[n++] = {(u32)at, (u32)__pa(chunks[i].addr), (u32)bytes};
        at += bytes;
    }
    r->count = n;
}

struct wakeup_header *x86_wakeup_header(void)
{
    if (!real_mode_header || !real_mode_header->wakeup_header)
        return nullptr;
    return static_cast<struct wakeup_header *>(__va(real_mode_header->wakeup_header));
}

unsigned long acpi_get_wakeup_address(void)
{
    return real_mode_header ? real_mode_header->wakeup_start : 0;
}

int x86_acpi_enter_sleep_state(u8 state)
{
    return (int)acpi_enter_sleep_state(state);
}

int x86_acpi_suspend_lowlevel(void)
{
    struct wakeup_header *header = x86_wakeup_header();
    if (!header || header->signature != WAKEUP_HEADER_SIGNATURE) {
        pr_err("wakeup header does not match\n");
        return -EINVAL;
    }
    if (!nr_chunks) {
        pr_err("PM: no room to keep the kernel image across S3\n");
        return -ENOMEM;
    }

    header->video_mode = boot_params.screen_info.orig_video_mode;
    header->pmode_behavior = 0;
    header->pmode_cs = __KERNEL_CS;
    struct desc_ptr gdt;
    store_gdt(&gdt);
    u64 gdt_word = (u64)gdt.size | (u64)gdt.address << 16;
    header->pmode_gdt = gdt_word;

    u64 efer;
    if (!rdmsrl_safe(kMsrEfer, &efer)) {
        header->pmode_efer_low = (u32)efer;
        header->pmode_efer_high = (u32)(efer >> 32);
        if (!wrmsrl_safe(kMsrEfer, efer))
            header->pmode_behavior |= 1u << WAKEUP_BEHAVIOR_RESTORE_EFER;
    }

    header->pmode_cr0 = (u32)read_cr0();
    if (boot_cpu_data.cpuid_level >= 0) {
        header->pmode_cr4 = (u32)read_cr4();
        header->pmode_behavior |= 1u << WAKEUP_BEHAVIOR_RESTORE_CR4;
    }

    u64 misc;
    if (!rdmsrl_safe(kMsrMiscEnable, &misc)) {
        header->pmode_misc_en_low = (u32)misc;
        header->pmode_misc_en_high = (u32)(misc >> 32);
        if (!wrmsrl_safe(kMsrMiscEnable, misc))
            header->pmode_behavior |= 1u << WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE;
    }

    header->realmode_flags = (u32)acpi_realmode_flags;
    header->real_magic = WAKEUP_REAL_MAGIC;
    header->pmode_entry = (u32)(unsigned long)wakeup_pmode_return;
    header->pmode_cr3 = (u32)__pa(initial_page_table);
    saved_magic = WAKEUP_REAL_MAGIC;

    // The caller stalled the root stage only; nothing at all may run
    // between saving the state and the sleep.
    unsigned long flags = hard_local_irq_save();
    do_suspend_lowlevel();
    // A later wake-up nobody prepared must not copy a stale image.
    restore_list()->count = 0;
    hard_local_irq_restore(flags);
    return 0;
}

// Words separated by commas (blanks and tabs after a comma skipped), each
// matched by its prefix, so "nonvs_s3" is also "nonvs".
int acpi_sleep_setup(char *str)
{
    while (str && *str) {
        if (!strncmp(str, "s3_bios", 7))
            acpi_realmode_flags |= 1u << WAKEUP_FLAG_VIDEO_BIOS;
        if (!strncmp(str, "s3_mode", 7))
            acpi_realmode_flags |= 1u << WAKEUP_FLAG_VIDEO_MODE;
        if (!strncmp(str, "s3_beep", 7))
            acpi_realmode_flags |= 1u << WAKEUP_FLAG_BEEP;
        if (!strncmp(str, "s4_nohwsig", 10))
            acpi_no_s4_hw_signature();
        if (!strncmp(str, "nonvs", 5))
            acpi_nvs_nosave();
        if (!strncmp(str, "nonvs_s3", 8))
            acpi_nvs_nosave_s3();
        if (!strncmp(str, "old_ordering", 12))
            acpi_old_suspend_ordering();
        str = strchr(str, ',');
        if (str)
            str += strspn(str, ", \t");
    }
    return 1;
}

} // extern "C"

__setup("acpi_sleep=", acpi_sleep_setup);

namespace {

// Sleep is entered and left on CPU 0 only: refuse it while that CPU is
// offline, at the first notification, before anything was frozen.
int bsp_pm_callback(notifier_block *, unsigned long action, void *)
{
    switch (action) {
    case PM_SUSPEND_PREPARE:
    case PM_HIBERNATION_PREPARE:
        if (cpumask_first(cpu_online_mask) != 0) {
            pr_warn("CPU0 is offline.\n");
            return notifier_from_errno(-ENODEV);
        }
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

notifier_block bsp_pm_callback_nb = {
    .notifier_call = bsp_pm_callback,
    .next = nullptr,
    .priority = -2147483647,
};

int __init bsp_pm_check_init(void)
{
    register_pm_notifier(&bsp_pm_callback_nb);
    return 0;
}

} // namespace
core_initcall(bsp_pm_check_init);
