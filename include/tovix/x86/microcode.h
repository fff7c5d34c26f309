// The processor microcode loader: the vendor-neutral core (per-CPU state,
// the vendor operations, /dev/cpu/microcode, the sysfs files, hot-plug and
// resume) and the early hook the boot entry code calls before paging.
// The Intel and AMD halves fill the operations tables declared here.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/earlycpio.h>
#include <tovix/types.h>
#include <tovix/x86/bootparam.h>

struct device;
struct mutex;
struct platform_device;

#ifndef __user
#define __user
#endif

// The early archive path each vendor half looks up in the initial archive.
#define UCODE_EARLY_INTEL_PATH "kernel/x86/microcode/GenuineIntel.bin"
#define UCODE_EARLY_AMD_PATH "kernel/x86/microcode/AuthenticAMD.bin"

// Entries of the per-CPU table (one per possible processor).
constexpr int UCODE_MAX_CPUS = 8;

extern "C" {

struct cpu_signature {
    unsigned int sig;  // CPUID leaf 1 EAX
    unsigned int pf;   // platform flags mask (Intel only)
    unsigned int rev;  // current microcode revision or AMD patch level
};

struct ucode_cpu_info {
    struct cpu_signature cpu_sig;
    int valid;  // 1 once the signature was collected on that CPU
    void *mc;   // the update chosen for that CPU, owned by the vendor half
};

extern struct ucode_cpu_info ucode_cpu_info[UCODE_MAX_CPUS];

enum ucode_state {
    UCODE_ERROR = 0,
    UCODE_OK = 1,      // an update to apply was found
    UCODE_NFOUND = 2,  // nothing to do
};

// Vendor operations, in this slot order.  apply_microcode runs on `cpu`
// itself (the core calls it through a synchronous cross-CPU call), as does
// collect_cpu_info.
struct microcode_ops {
    enum ucode_state (*request_microcode_user)(int cpu, const void __user *buf, size_t size);
    enum ucode_state (*request_microcode_fw)(int cpu, struct device *device, bool refresh_fw);
    void (*microcode_fini_cpu)(int cpu);
    int (*apply_microcode)(int cpu);
    int (*collect_cpu_info)(int cpu, struct cpu_signature *csig);
};

// The vendor halves' tables; the core picks one at start-up.
extern const struct microcode_ops microcode_intel_ops;
extern const struct microcode_ops microcode_amd_ops;

// Serialises every request and apply of the write, reload and start-up
// paths (always taken together with the hot-plug read lock).
extern struct mutex microcode_mutex;
// The requesting device for firmware files ("microcode", id -1).
extern struct platform_device *microcode_pdev;
// Loader disabled ("dis_ucode_ldr" or "microcode.dis_ucode_ldr").
extern bool dis_ucode_ldr;

// Runs the chosen table's apply_microcode on `cpu` by a synchronous
// cross-CPU call: the call's error, else the operation's result.
int apply_microcode_on_target(int cpu);

// Boot entry hooks.  load_ucode_bsp runs on the boot CPU before paging:
// it and everything it calls may only use physical addresses (see
// ucode_early_pa below).
void load_ucode_bsp(void);
void load_ucode_ap(void);
// Called before the initial archive's memory is freed; always 0.
int save_microcode_in_initrd(void);

// The vendor halves' early entries the core dispatches to.
void load_ucode_intel_bsp(void);
void load_ucode_amd_bsp(void);
int save_microcode_in_initrd_intel(void);
int save_microcode_in_initrd_amd(void);
void show_ucode_info_early(void);

} // extern "C"

// Before paging, a kernel object is reached at its physical address: the
// link address minus the kernel's offset.  Code running from load_ucode_bsp
// turns every pointer to a global (strings included) through this.
template <typename T>
inline T *ucode_early_pa(T *p)
{
    return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(p) - 0xC0000000UL);
}

// The file at path (a link-time address) in the initial archive, looked up
// before paging; *start is the archive's physical start.  No archive, or
// no such file, gives an empty record.
inline struct cpio_data ucode_early_find(const char *path, unsigned long *start)
{
    struct boot_params *bp = ucode_early_pa(&boot_params);
    *start = bp->hdr.ramdisk_image;
    size_t size = bp->hdr.ramdisk_size;
    if (!*start || !size)
        return {};
    long off = 0;
    return find_cpio_data(ucode_early_pa(path), reinterpret_cast<void *>(*start), size, &off);
}
