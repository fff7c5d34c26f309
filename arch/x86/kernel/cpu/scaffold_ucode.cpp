// Temporary stand-ins for the vendor halves until they are merged.
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/x86/microcode.h>
#include <tovix/x86/microcode_intel.h>
#include <tovix/x86/processor.h>

namespace {
enum ucode_state scaffold_user(int, const void __user *, size_t) { return UCODE_ERROR; } // SCAFFOLD
enum ucode_state scaffold_fw(int, struct device *, bool) { return UCODE_NFOUND; } // SCAFFOLD
void scaffold_fini(int cpu) { ucode_cpu_info[cpu].mc = nullptr; } // SCAFFOLD
int scaffold_apply(int) { return 0; } // SCAFFOLD
int scaffold_collect(int cpu, struct cpu_signature *csig) // SCAFFOLD
{ // SCAFFOLD
    csig->sig = cpuid_eax(1); // SCAFFOLD
    csig->rev = per_cpu(cpu_info, cpu).microcode; // SCAFFOLD
    return 0; // SCAFFOLD
} // SCAFFOLD
} // namespace

extern "C" {
const struct microcode_ops microcode_intel_ops = {scaffold_user, scaffold_fw, scaffold_fini, scaffold_apply, scaffold_collect}; // SCAFFOLD
const struct microcode_ops microcode_amd_ops = {scaffold_user, scaffold_fw, scaffold_fini, scaffold_apply, scaffold_collect}; // SCAFFOLD
void load_ucode_intel_bsp(void) {} // SCAFFOLD
void load_ucode_amd_bsp(void) {} // SCAFFOLD
int save_microcode_in_initrd_intel(void) { return 0; } // SCAFFOLD
int save_microcode_in_initrd_amd(void) { return -22; } // SCAFFOLD
void show_ucode_info_early(void) {} // SCAFFOLD
struct mc_saved_data mc_saved_data; // SCAFFOLD
int microcode_sanity_check(void *, int) { return -22; } // SCAFFOLD
}
