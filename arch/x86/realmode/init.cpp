// Placing the real-mode blob: an area in the first megabyte, reserved
// while the boot allocator is in use, filled and relocated once the
// kernel page tables map it, then given its page permissions.
#include <tovix/init.h>
#include <tovix/memblock.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/page.h>
#include <tovix/x86/realmode.h>

extern "C" {
struct real_mode_header *real_mode_header;
// The flat boot GDT of head_32.S: 0x10 code, 0x18 data.
extern const u64 boot_gdt[];
}

namespace {

constexpr unsigned long kLowMemEnd = 0x100000;
constexpr u32 kBootGdtLimit = 0x1F;

size_t blob_size() { return (size_t)(real_mode_blob_end - real_mode_blob); }
size_t blob_pages_size() { return (blob_size() + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1); }

} // namespace

u32 *real_mode_trampoline_status()
{
    return static_cast<u32 *>(__va(real_mode_header->trampoline_status));
}

extern "C" {

void __init reserve_real_mode(void)
{
    size_t size = blob_pages_size();
    phys_addr_t mem = memblock_find_in_range(0, kLowMemEnd, size, PAGE_SIZE);
    // A machine without free base memory still runs on its boot CPU; only
    // the others cannot be started.
    if (!mem) {
        pr_err("Cannot allocate trampoline\n");
        return;
    }
    memblock_reserve(mem, size);
    real_mode_header = static_cast<struct real_mode_header *>(__va(mem));
    printk(KERN_DEBUG "Base memory trampoline at [%p] %llx size %zu\n", (void *)real_mode_header,
           (unsigned long long)mem, size);
}

size_t real_mode_size(void) { return blob_pages_size(); }

void real_mode_relocate(unsigned char *base, u32 phys)
{
    memcpy(base, real_mode_blob, blob_size());
    memset(base + blob_size(), 0, blob_pages_size() - blob_size());

    // Segment words: the copy's real-mode segment.
    const u32 *rel = real_mode_relocs;
    u32 count = *rel++;
    for (u32 i = 0; i < count; i++) {
        u16 seg = (u16)(phys >> 4);
        memcpy(base + rel[i], &seg, sizeof(seg));
    }
    rel += count;
    // Offsets that become physical addresses.
    count = *rel++;
    for (u32 i = 0; i < count; i++) {
        u32 v;
        memcpy(&v, base + rel[i], sizeof(v));
        v += phys;
        memcpy(base + rel[i], &v, sizeof(v));
    }
}

void __init setup_real_mode(void)
{
    if (!real_mode_header)
        return;
    auto *base = reinterpret_cast<unsigned char *>(real_mode_header);
    real_mode_relocate(base, (u32)__pa(base));

    auto *th = static_cast<struct trampoline_header *>(__va(real_mode_header->trampoline_header));
    th->start = (u32)__pa((unsigned long)startup_32_smp);
    th->gdt_limit = kBootGdtLimit;
    th->gdt_base = (u32)__pa((unsigned long)boot_gdt);
}

} // extern "C"

namespace {

// Header page and data read-only where they are not written at run time,
// only the trampoline's text executable.
int __init set_real_mode_permissions(void)
{
    if (!real_mode_header)
        return 0;
    unsigned long base = (unsigned long)real_mode_header;
    unsigned long size = blob_pages_size();
    unsigned long ro_size = ((unsigned long)__va(real_mode_header->ro_end) - base + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    unsigned long text_start = (unsigned long)__va(real_mode_header->text_start);
    unsigned long text_size = base + ro_size - text_start;

    set_memory_nx(base, (int)(size >> PAGE_SHIFT));
    set_memory_ro(base, (int)(ro_size >> PAGE_SHIFT));
    set_memory_x(text_start, (int)(text_size >> PAGE_SHIFT));
    return 0;
}

} // namespace
early_initcall(set_real_mode_permissions);
