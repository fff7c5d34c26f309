// Writing back and invalidating the caches of one CPU or of all, for
// callers that change how memory is cached (memory types, the AGP
// aperture) and must not leave stale lines on any CPU.
#include <tovix/export.h>
#include <tovix/smp.h>
#include <tovix/x86/msr.h>

namespace {

void __wbinvd(void *) { __asm__ __volatile__("wbinvd" ::: "memory"); }

} // namespace

extern "C" {

void wbinvd_on_cpu(int cpu) { smp_call_function_single(cpu, __wbinvd, nullptr, 1); }
EXPORT_SYMBOL(wbinvd_on_cpu);

int wbinvd_on_all_cpus(void) { return on_each_cpu(__wbinvd, nullptr, 1); }
EXPORT_SYMBOL(wbinvd_on_all_cpus);

} // extern "C"
