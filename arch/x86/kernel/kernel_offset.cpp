// A panic report names where the kernel runs relative to where it was
// linked, so that addresses in the log can be mapped back to the image.
// This kernel is never relocated: the offset is 0 and the link address is
// the image's own start (a capture kernel linked elsewhere reports its own).
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/x86/page.h>

extern "C" char _text[];

namespace {

// What follows the direct mapping before the module area begins.
constexpr unsigned long kModuleGap = 8ul << 20;

int dump_kernel_offset(struct notifier_block *, unsigned long, void *)
{
    printk(KERN_EMERG "Kernel Offset: 0x%lx from 0x%lx (relocation range: 0x%lx-0x%lx)\n", 0ul,
           (unsigned long)_text, PAGE_OFFSET, (unsigned long)high_memory + kModuleGap - 1);
    return 0;
}

// Ahead of the ordinary notifiers: one of them may end the machine.
struct notifier_block kernel_offset_notifier = {
    .notifier_call = dump_kernel_offset,
    .next = nullptr,
    .priority = 1,
};

int __init register_kernel_offset_dumper(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &kernel_offset_notifier);
    return 0;
}

} // namespace

device_initcall(register_kernel_offset_dumper);
