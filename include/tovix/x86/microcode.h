// Placeholder of the microcode loader core's header, written from the core's
// own names until its owner's copy replaces it.
#pragma once

#include <tovix/types.h>

struct device;

#ifndef __user
#define __user
#endif

constexpr unsigned int NR_UCODE_CPUS = 8;

struct cpu_signature {
    unsigned int sig;
    unsigned int pf;
    unsigned int rev;
};

struct ucode_cpu_info {
    struct cpu_signature cpu_sig;
    int valid;
    void *mc;
};

enum ucode_state {
    UCODE_ERROR = 0,
    UCODE_OK = 1,
    UCODE_NFOUND = 2,
};

struct microcode_ops {
    enum ucode_state (*request_microcode_user)(int cpu, const void __user *buf, size_t size);
    enum ucode_state (*request_microcode_fw)(int cpu, struct device *device, bool refresh_fw);
    void (*microcode_fini_cpu)(int cpu);
    int (*apply_microcode)(int cpu);
    int (*collect_cpu_info)(int cpu, struct cpu_signature *csig);
};

extern "C" {
extern struct ucode_cpu_info ucode_cpu_info[NR_UCODE_CPUS];
extern bool dis_ucode_ldr;
void load_ucode_bsp(void);
void load_ucode_ap(void);
int save_microcode_in_initrd(void);
}
