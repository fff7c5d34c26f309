// The vendor core-PMU inits and the Intel helpers the generic x86 code
// calls, for a host program built without the Intel and AMD drivers: each
// does what the test chose (pmu_fake_vendor_init), else refuses.
#include "pmu_fake.h"

#include "arch/x86/events/perf_event.h"
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>

namespace {
int (*intel_init)(void);
int (*amd_init)(void);
} // namespace

void pmu_fake_vendor_init(int (*intel)(void), int (*amd)(void))
{
    intel_init = intel;
    amd_init = amd;
}

extern "C" {

int intel_pmu_init(void) { return intel_init ? intel_init() : -ENODEV; }
int amd_pmu_init(void) { return amd_init ? amd_init() : -ENODEV; }

// No Intel driver in such a program: a zeroed block stands for the
// shared-register record, and there is no debug store.
struct intel_shared_regs *allocate_shared_regs(int)
{
    return static_cast<struct intel_shared_regs *>(kzalloc(512, GFP_KERNEL_CTX));
}
void reserve_ds_buffers(void) {}
void release_ds_buffers(void) {}

ssize_t intel_event_sysfs_show(char *page, u64 config)
{
    return x86_event_sysfs_show(page, config, config & ARCH_PERFMON_EVENTSEL_EVENT);
}

} // extern "C"
