// Start-up: boot-option handlers and the command line.
#pragma once

#include <tovix/compiler.h>
#include <tovix/x86/bootparam.h>

// A boot option handled by a set-up function.  Early ones run from
// parse_early_param during the architecture set-up; the others when the
// full command line is parsed.
struct obs_kernel_param {
    const char *str;
    int (*setup_func)(char *);
    int early;
};

#define __setup_param(str, unique_id, fn, early)                                      \
    static const char __setup_str_##unique_id[] __initconst __aligned(1) = str;      \
    static const obs_kernel_param __setup_##unique_id __used __section(".init.setup") \
        __aligned(sizeof(long)) = {__setup_str_##unique_id, fn, early}

// A handler for "str" (which usually ends in '='); it returns 1 when it
// consumed the option.
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
// An option needed before the memory allocators exist; the handler gets the
// value (or NULL) and returns 0 on success.
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

// Initcalls: functions start-up runs once, level by level, each level in
// link order.  Early ones run before the secondary CPUs start; then levels
// 0 (pure) to 7 (late), each after its level's boot parameters are
// applied.  An initcall returns 0 or a negative error; it must leave
// preemption and the root stage as it found them (they are repaired and
// warned about otherwise).
typedef int (*initcall_t)(void);

#define __define_initcall(fn, id)                                              \
    static const initcall_t __initcall_##fn##id __used __aligned(sizeof(long)) \
        __section(".initcall" #id ".init") = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
// After level 5, before level 6.
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define __initcall(fn) device_initcall(fn)

// The security modules' initialisers: a list of its own, run by
// security_init (in link order) once the default hook table is active.
#define security_initcall(fn)                                                                \
    static const initcall_t __security_initcall_##fn __used __aligned(sizeof(long))         \
        __section(".security_initcall.init") = fn

// The console drivers that must print before the initcalls run: a list of
// their own, run by console_init in link order.
#define console_initcall(fn)                                                                 \
    static const initcall_t __con_initcall_##fn __used __aligned(sizeof(long))              \
        __section(".con_initcall.init") = fn

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern "C" {
extern const obs_kernel_param __setup_start[], __setup_end[];
extern char *saved_command_line;
extern const char *argv_init[];
extern const char *envp_init[];
extern const char *execute_command;
extern const char *ramdisk_execute_command;
extern const char *panic_later;
extern const char *panic_param;
extern bool early_boot_irqs_disabled;
extern bool initcall_debug;
extern int reset_devices;
// The time-stamp counter at the kernel's first instruction (startup_32)
// and where the first program's execution succeeded; the second is 0
// until then.
extern u64 boot_tsc_stamps[2];

// What the boot options asked of the root mount: "root=" (at most 63
// characters), "rootwait", "rootdelay=" (seconds), "rootfstype=" (a comma
// list), "rootflags=", and "ro"/"rw" for the read-only bit of the flags.
extern char saved_root_name[64];
extern int root_wait;
extern int root_delay;
extern char *root_fs_names;
extern char *root_mount_data;
extern int root_mountflags;

extern const initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
    __initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[], __initcall7_start[],
    __initcall_end[];
extern const initcall_t __security_initcall_start[], __security_initcall_end[];
extern const initcall_t __con_initcall_start[], __con_initcall_end[];
// The hook the platform's time set-up leaves for after the allocators.
extern void (*late_time_init)(void);

// Runs one initcall with the checks above; its result, or -1 when it is
// blacklisted ("initcall_blacklist=").
int do_one_initcall(initcall_t fn);
void start_kernel(void);
void parse_early_param(void);
void parse_early_options(char *cmdline);
// Start-up's pass over the whole command line (written into).
void parse_boot_options(char *cmdline);
int do_early_param(char *param, char *val, const char *unused);
void setup_arch(char **cmdline_p);
}
