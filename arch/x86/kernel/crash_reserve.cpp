// Start-up: the memory "crashkernel=" sets aside for a capture kernel.
// Runs once memblock knows the RAM and before the page allocator takes it
// over; the region is then busy in the memory resource tree as "Crash
// kernel", and only a capture image is ever loaded into it.
#include <tovix/crash_core.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/memblock.h>
#include <tovix/printk.h>
#include <tovix/x86/bootparam.h>

namespace {

constexpr unsigned long long MiB = 1ull << 20;
// Where a region without a base may go, and its alignment: above the
// kernel and the low allocations, within reach of the direct mapping.
constexpr unsigned long long kCrashSearchStart = 16 * MiB;
constexpr unsigned long long kCrashSearchEnd = 512 * MiB;
constexpr unsigned long long kCrashAlign = 16 * MiB;
// An explicit base need only be this aligned.
constexpr unsigned long long kCrashBaseAlign = 1 * MiB;

} // namespace

void __init reserve_crashkernel(void)
{
    unsigned long long total_mem = memblock_phys_mem_size();
    unsigned long long crash_size, crash_base;

    int ret = parse_crashkernel(boot_command_line, total_mem, &crash_size, &crash_base);
    if (ret != 0 || crash_size == 0) {
        ret = parse_crashkernel_high(boot_command_line, total_mem, &crash_size, &crash_base);
        if (ret != 0 || crash_size == 0)
            return;
    }

    if (crash_base == 0) {
        crash_base = memblock_find_in_range(kCrashSearchStart, kCrashSearchEnd, crash_size, kCrashAlign);
        if (!crash_base) {
            pr_info("crashkernel reservation failed - No suitable area found.\n");
            return;
        }
    } else {
        unsigned long long start =
            memblock_find_in_range(crash_base, crash_base + crash_size, crash_size, kCrashBaseAlign);
        if (start != crash_base) {
            pr_info("crashkernel reservation failed - memory is in use.\n");
            return;
        }
    }
    memblock_reserve(crash_base, crash_size);

    pr_info("Reserving %ldMB of memory at %ldMB for crashkernel (System RAM: %ldMB)\n",
            static_cast<long>(crash_size >> 20), static_cast<long>(crash_base >> 20),
            static_cast<long>(total_mem >> 20));
    crashk_res.start = crash_base;
    crashk_res.end = crash_base + crash_size - 1;
    insert_resource(&iomem_resource, &crashk_res);
}
