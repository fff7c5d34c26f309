// Where a new address space places its mappings: top-down below the
// stack's reserve (the default) or bottom-up from a third of user space
// (the legacy layout, for old programs and unlimited stacks).
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/resource.h>

namespace {

constexpr unsigned long kMinGap = 128ul << 20;
constexpr unsigned long kMaxGap = TASK_SIZE / 6 * 5;
// The most the exec code lowers a randomised stack top.
constexpr unsigned long kStackRandomBytes = 0x7FF000;

bool mmap_is_legacy(void)
{
    if (current->personality & ADDR_COMPAT_LAYOUT)
        return true;
    if (rlimit(RLIMIT_STACK) == RLIM_INFINITY)
        return true;
    return sysctl_legacy_va_layout != 0;
}

bool randomised(void) { return (current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE); }

unsigned long mmap_base(unsigned long rnd)
{
    unsigned long gap = rlimit(RLIMIT_STACK);
    // The stack's reserve includes the room of its own randomisation.
    unsigned long min_gap = kMinGap + (randomised() ? kStackRandomBytes : 0);
    if (gap < min_gap)
        gap = min_gap;
    else if (gap > kMaxGap)
        gap = kMaxGap;
    return PAGE_ALIGN(TASK_SIZE - gap - rnd);
}

} // namespace

extern "C" void arch_pick_mmap_layout(struct mm_struct *mm)
{
    // 8 bits of pages.
    unsigned long rnd = randomised() ? (get_random_int() & 0xFFul) << PAGE_SHIFT : 0;
    mm->mmap_legacy_base = LEGACY_MMAP_BASE;
    if (mmap_is_legacy()) {
        mm->mmap_base = mm->mmap_legacy_base;
        mm->get_unmapped_area = arch_get_unmapped_area;
    } else {
        mm->mmap_base = mmap_base(rnd);
        mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    }
}
