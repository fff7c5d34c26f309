// System-call entry: the dispatch table's contents, the int 0x80 path as
// a caller sees it (its own kernel code can take the gate, whose privilege
// is 3), the SYSENTER registers, and the TLS descriptors a thread sets.
#include <tovix/errno.h>
#include <tovix/kallsyms.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/tls.h>
#include <uapi/tovix/ldt.h>

extern "C" {
typedef long (*sys_call_ptr_t)(void);
extern const sys_call_ptr_t sys_call_table[];
long sys_ni_syscall(void);
}

namespace {

constexpr unsigned int kNrSyscalls = 357;

// The handler every slot must hold, by number ("ni_syscall": none).
const char *const slot_names[kNrSyscalls] = {
    /*   0 */ "restart_syscall", "exit", "fork", "read", "write", "open",
    /*   6 */ "close", "waitpid", "creat", "link", "unlink", "execve",
    /*  12 */ "chdir", "time", "mknod", "chmod", "lchown16", "ni_syscall",
    /*  18 */ "stat", "lseek", "getpid", "mount", "oldumount", "setuid16",
    /*  24 */ "getuid16", "stime", "ptrace", "alarm", "fstat", "pause",
    /*  30 */ "utime", "ni_syscall", "ni_syscall", "access", "nice", "ni_syscall",
    /*  36 */ "sync", "kill", "rename", "mkdir", "rmdir", "dup",
    /*  42 */ "pipe", "times", "ni_syscall", "brk", "setgid16", "getgid16",
    /*  48 */ "signal", "geteuid16", "getegid16", "acct", "umount", "ni_syscall",
    /*  54 */ "ioctl", "fcntl", "ni_syscall", "setpgid", "ni_syscall", "olduname",
    /*  60 */ "umask", "chroot", "ustat", "dup2", "getppid", "getpgrp",
    /*  66 */ "setsid", "sigaction", "sgetmask", "ssetmask", "setreuid16", "setregid16",
    /*  72 */ "sigsuspend", "sigpending", "sethostname", "setrlimit", "old_getrlimit", "getrusage",
    /*  78 */ "gettimeofday", "settimeofday", "getgroups16", "setgroups16", "old_select", "symlink",
    /*  84 */ "lstat", "readlink", "uselib", "swapon", "reboot", "old_readdir",
    /*  90 */ "old_mmap", "munmap", "truncate", "ftruncate", "fchmod", "fchown16",
    /*  96 */ "getpriority", "setpriority", "ni_syscall", "statfs", "fstatfs", "ioperm",
    /* 102 */ "socketcall", "syslog", "setitimer", "getitimer", "newstat", "newlstat",
    /* 108 */ "newfstat", "uname", "iopl", "vhangup", "ni_syscall", "vm86old",
    /* 114 */ "wait4", "swapoff", "sysinfo", "ipc", "fsync", "sigreturn",
    /* 120 */ "clone", "setdomainname", "newuname", "modify_ldt", "adjtimex", "mprotect",
    /* 126 */ "sigprocmask", "ni_syscall", "init_module", "delete_module", "ni_syscall", "quotactl",
    /* 132 */ "getpgid", "fchdir", "bdflush", "sysfs", "personality", "ni_syscall",
    /* 138 */ "setfsuid16", "setfsgid16", "llseek", "getdents", "select", "flock",
    /* 144 */ "msync", "readv", "writev", "getsid", "fdatasync", "sysctl",
    /* 150 */ "mlock", "munlock", "mlockall", "munlockall", "sched_setparam", "sched_getparam",
    /* 156 */ "sched_setscheduler", "sched_getscheduler", "sched_yield", "sched_get_priority_max", "sched_get_priority_min", "sched_rr_get_interval",
    /* 162 */ "nanosleep", "mremap", "setresuid16", "getresuid16", "vm86", "ni_syscall",
    /* 168 */ "poll", "ni_syscall", "setresgid16", "getresgid16", "prctl", "rt_sigreturn",
    /* 174 */ "rt_sigaction", "rt_sigprocmask", "rt_sigpending", "rt_sigtimedwait", "rt_sigqueueinfo", "rt_sigsuspend",
    /* 180 */ "pread64", "pwrite64", "chown16", "getcwd", "capget", "capset",
    /* 186 */ "sigaltstack", "sendfile", "ni_syscall", "ni_syscall", "vfork", "getrlimit",
    /* 192 */ "mmap_pgoff", "truncate64", "ftruncate64", "stat64", "lstat64", "fstat64",
    /* 198 */ "lchown", "getuid", "getgid", "geteuid", "getegid", "setreuid",
    /* 204 */ "setregid", "getgroups", "setgroups", "fchown", "setresuid", "getresuid",
    /* 210 */ "setresgid", "getresgid", "chown", "setuid", "setgid", "setfsuid",
    /* 216 */ "setfsgid", "pivot_root", "mincore", "madvise", "getdents64", "fcntl64",
    /* 222 */ "ni_syscall", "ni_syscall", "gettid", "readahead", "setxattr", "lsetxattr",
    /* 228 */ "fsetxattr", "getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr",
    /* 234 */ "flistxattr", "removexattr", "lremovexattr", "fremovexattr", "tkill", "sendfile64",
    /* 240 */ "futex", "sched_setaffinity", "sched_getaffinity", "set_thread_area", "get_thread_area", "io_setup",
    /* 246 */ "io_destroy", "io_getevents", "io_submit", "io_cancel", "fadvise64", "ni_syscall",
    /* 252 */ "exit_group", "lookup_dcookie", "epoll_create", "epoll_ctl", "epoll_wait", "remap_file_pages",
    /* 258 */ "set_tid_address", "timer_create", "timer_settime", "timer_gettime", "timer_getoverrun", "timer_delete",
    /* 264 */ "clock_settime", "clock_gettime", "clock_getres", "clock_nanosleep", "statfs64", "fstatfs64",
    /* 270 */ "tgkill", "utimes", "fadvise64_64", "ni_syscall", "ni_syscall", "ni_syscall",
    /* 276 */ "ni_syscall", "mq_open", "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify",
    /* 282 */ "mq_getsetattr", "kexec_load", "waitid", "ni_syscall", "add_key", "request_key",
    /* 288 */ "keyctl", "ioprio_set", "ioprio_get", "inotify_init", "inotify_add_watch", "inotify_rm_watch",
    /* 294 */ "ni_syscall", "openat", "mkdirat", "mknodat", "fchownat", "futimesat",
    /* 300 */ "fstatat64", "unlinkat", "renameat", "linkat", "symlinkat", "readlinkat",
    /* 306 */ "fchmodat", "faccessat", "pselect6", "ppoll", "unshare", "set_robust_list",
    /* 312 */ "get_robust_list", "splice", "sync_file_range", "tee", "vmsplice", "ni_syscall",
    /* 318 */ "getcpu", "epoll_pwait", "utimensat", "signalfd", "timerfd_create", "eventfd",
    /* 324 */ "fallocate", "timerfd_settime", "timerfd_gettime", "signalfd4", "eventfd2", "epoll_create1",
    /* 330 */ "dup3", "pipe2", "inotify_init1", "preadv", "pwritev", "rt_tgsigqueueinfo",
    /* 336 */ "perf_event_open", "recvmmsg", "fanotify_init", "fanotify_mark", "prlimit64", "name_to_handle_at",
    /* 342 */ "open_by_handle_at", "clock_adjtime", "syncfs", "sendmmsg", "setns", "process_vm_readv",
    /* 348 */ "process_vm_writev", "kcmp", "finit_module", "sched_setattr", "sched_getattr", "renameat2",
    /* 354 */ "ni_syscall", "ni_syscall", "memfd_create",
};

void table_matches_slot_list(ktest *t)
{
    char name[64];
    for (unsigned int nr = 0; nr < kNrSyscalls; nr++) {
        strcpy(name, "sys_");
        strcat(name, slot_names[nr]);
        unsigned long want = kallsyms_lookup_name(name);
        if (!want || want != (unsigned long)sys_call_table[nr])
            ktest_fail(t, __FILE__, __LINE__, "slot %u: %ps, expected %s", nr, (void *)sys_call_table[nr],
                       name);
    }
}

// ---- int 0x80 from kernel code: the same gate, stub and exit a program
// uses; the frame just has no user stack words.

struct call_regs {
    unsigned long bx, cx, dx, si, di, bp;
};

// Makes the call with the six argument registers from *r and stores what
// the registers hold afterwards back into *r.
noinline long int80(unsigned long nr, call_regs *r)
{
    long ret;
    __asm__ __volatile__("pushl %%ebp\n\t"
                         "pushl %%esi\n\t"
                         "movl 0(%%esi), %%ebx\n\t"
                         "movl 4(%%esi), %%ecx\n\t"
                         "movl 8(%%esi), %%edx\n\t"
                         "movl 16(%%esi), %%edi\n\t"
                         "movl 20(%%esi), %%ebp\n\t"
                         "movl 12(%%esi), %%esi\n\t"
                         "int $0x80\n\t"
                         "xchgl %%esi, (%%esp)\n\t"
                         "movl %%ebx, 0(%%esi)\n\t"
                         "movl %%ecx, 4(%%esi)\n\t"
                         "movl %%edx, 8(%%esi)\n\t"
                         "movl %%edi, 16(%%esi)\n\t"
                         "movl %%ebp, 20(%%esi)\n\t"
                         "popl 12(%%esi)\n\t"
                         "popl %%ebp"
                         : "=a"(ret), "+S"(r)
                         : "0"(nr)
                         : "ebx", "ecx", "edx", "edi", "memory", "cc");
    return ret;
}

constexpr call_regs kPattern = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666};

bool same_regs(const call_regs &a, const call_regs &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// Numbers outside the table (unsigned, so negative ones too) and the
// table's empty slots answer -ENOSYS; a real call answers; no call changes
// a register but EAX.
void int80_results_and_registers(ktest *t)
{
    struct {
        unsigned long nr;
        long want;
    } const cases[] = {
        {kNrSyscalls, -ENOSYS},     {kNrSyscalls + 1000, -ENOSYS}, {0xffffffffUL, -ENOSYS},
        {0x80000000UL, -ENOSYS},    {17, -ENOSYS},                 {355, -ENOSYS},
        {20, (long)current->tgid},
    };
    for (const auto &c : cases) {
        call_regs r = kPattern;
        long ret = int80(c.nr, &r);
        if (ret != c.want)
            ktest_fail(t, __FILE__, __LINE__, "call %lu: %ld, expected %ld", c.nr, ret, c.want);
        if (!same_regs(r, kPattern))
            ktest_fail(t, __FILE__, __LINE__, "call %lu changed an argument register", c.nr);
    }
}

// ---- The co-kernel's view: a stand-in hook that takes number 1000 (its
// own service) and counts what it sees.  The compiler cannot see that the
// trap calls it: what it records is read as volatile.

struct {
    volatile int calls;
    volatile unsigned long last_nr;
} hook_seen;

int counting_hook(struct pt_regs *regs)
{
    hook_seen.calls = hook_seen.calls + 1;
    hook_seen.last_nr = regs->orig_ax;
    if (regs->orig_ax == 1000) {
        regs->ax = 42;
        return 1;
    }
    return 0;
}

// Restores the hook and the task's pipeline flags whatever a case did.
class hook_guard {
public:
    hook_guard() : saved_hook_(vesk_syscall_hook), saved_flags_(current_thread_info()->oflux_flags)
    {
        hook_seen.calls = 0;
        hook_seen.last_nr = 0;
        vesk_syscall_hook = counting_hook;
    }
    ~hook_guard()
    {
        vesk_syscall_hook = saved_hook_;
        current_thread_info()->oflux_flags = saved_flags_;
    }
    hook_guard(const hook_guard &) = delete;
    hook_guard &operator=(const hook_guard &) = delete;

private:
    int (*saved_hook_)(struct pt_regs *);
    u32 saved_flags_;
};

void out_of_table_numbers_visit_the_cokernel(ktest *t)
{
    hook_guard g;
    call_regs r = kPattern;
    // Taken by the co-kernel: its result, no table slot.
    KT_EXPECT_EQ(t, int80(1000, &r), 42);
    KT_EXPECT_EQ(t, hook_seen.calls, 1);
    // Declined: -ENOSYS after exactly one visit.
    KT_EXPECT_EQ(t, int80(kNrSyscalls, &r), -ENOSYS);
    KT_EXPECT_EQ(t, hook_seen.calls, 2);
    KT_EXPECT_EQ(t, hook_seen.last_nr, kNrSyscalls);
    // A table number without the notify bit never reaches the hook.
    KT_EXPECT_EQ(t, int80(20, &r), current->tgid);
    KT_EXPECT_EQ(t, hook_seen.calls, 2);
    KT_EXPECT(t, same_regs(r, kPattern));
}

void notify_bit_sends_every_call_to_the_cokernel(ktest *t)
{
    hook_guard g;
    current_thread_info()->oflux_flags |= 1u << TIP_NOTIFY;
    call_regs r = kPattern;
    // Declined by the hook: the call runs as usual.
    KT_EXPECT_EQ(t, int80(20, &r), current->tgid);
    KT_EXPECT_EQ(t, hook_seen.calls, 1);
    KT_EXPECT_EQ(t, hook_seen.last_nr, 20u);
    KT_EXPECT(t, same_regs(r, kPattern));
}

// ---- SYSENTER lands on this CPU's SYSENTER stack in ia32_sysenter_target.

void sysenter_msrs_programmed(ktest *t)
{
    if (!boot_cpu_has(X86_FEATURE_SEP))
        return;
    preempt_disable();
    struct tss_struct *tss = this_cpu_ptr(&init_tss);
    u64 cs = rdmsrl(MSR_IA32_SYSENTER_CS);
    u64 sp = rdmsrl(MSR_IA32_SYSENTER_ESP);
    u64 ip = rdmsrl(MSR_IA32_SYSENTER_EIP);
    unsigned long stack_end = (unsigned long)(tss->stack + SYSENTER_STACK_WORDS);
    unsigned long sp0 = tss->x86_tss.sp0;
    preempt_enable();
    KT_EXPECT_EQ(t, cs, __KERNEL_CS);
    KT_EXPECT_EQ(t, sp, stack_end);
    KT_EXPECT_EQ(t, ip, (unsigned long)ia32_sysenter_target);
    // The entry's first instruction reaches sp0 at a fixed distance.
    KT_EXPECT(t, sp0 != 0);
}

// ---- TLS descriptors.

user_desc make_desc(unsigned int entry, unsigned int base, unsigned int limit)
{
    user_desc d{};
    d.entry_number = entry;
    d.base_addr = base;
    d.limit = limit;
    d.seg_32bit = 1;
    d.contents = 0;
    d.read_exec_only = 0;
    d.limit_in_pages = 1;
    d.seg_not_present = 0;
    d.useable = 1;
    return d;
}

// Field by field: the bits behind the flags are padding, and a copy need
// not keep them.
bool same_desc(const user_desc &a, const user_desc &b)
{
    return a.entry_number == b.entry_number && a.base_addr == b.base_addr && a.limit == b.limit &&
           a.seg_32bit == b.seg_32bit && a.contents == b.contents && a.read_exec_only == b.read_exec_only &&
           a.limit_in_pages == b.limit_in_pages && a.seg_not_present == b.seg_not_present &&
           a.useable == b.useable;
}

user_desc empty_desc(unsigned int entry)
{
    user_desc d{};
    d.entry_number = entry;
    d.read_exec_only = 1;
    d.seg_not_present = 1;
    return d;
}

// The conversion both ways, against descriptors written out by hand.
void tls_descriptor_conversion(ktest *t)
{
    // A C library's thread pointer: 4 GiB data segment, 32-bit, pages.
    user_desc d = make_desc(6, 0x12345678, 0xfffff);
    desc_struct hw = fill_ldt(&d);
    KT_EXPECT_EQ(t, hw.a, 0x5678ffffu);
    KT_EXPECT_EQ(t, hw.b, 0x12dff234u);
    user_desc back = fill_user_desc(6, hw);
    KT_EXPECT(t, same_desc(back, d));

    // Expand-down, read-only, not present, byte granular, 16-bit.
    user_desc e{};
    e.entry_number = 8;
    e.base_addr = 0xc0000000;
    e.limit = 0x1234;
    e.contents = 1;
    e.read_exec_only = 1;
    e.seg_not_present = 1;
    hw = fill_ldt(&e);
    KT_EXPECT_EQ(t, hw.a, 0x00001234u);
    KT_EXPECT_EQ(t, hw.b, 0xc0007400u);
    back = fill_user_desc(8, hw);
    KT_EXPECT(t, same_desc(back, e));

    // The null descriptor reads back as the empty description.
    user_desc z = fill_user_desc(7, desc_struct{0, 0});
    KT_EXPECT(t, LDT_empty(&z));
    user_desc ez = empty_desc(7);
    KT_EXPECT(t, same_desc(z, ez));
}

// Keeps the running thread's descriptors and puts them back (and into this
// CPU's GDT) when a case ends.
class tls_guard {
public:
    tls_guard() { memcpy(saved_, current->thread.tls_array, sizeof(saved_)); }
    ~tls_guard()
    {
        preempt_disable();
        memcpy(current->thread.tls_array, saved_, sizeof(saved_));
        load_TLS(&current->thread);
        preempt_enable();
    }
    tls_guard(const tls_guard &) = delete;
    tls_guard &operator=(const tls_guard &) = delete;

private:
    desc_struct saved_[GDT_ENTRY_TLS_ENTRIES];
};

bool gdt_holds(int idx, const desc_struct &d)
{
    preempt_disable();
    desc_struct g = this_cpu_ptr(&gdt_page)->gdt[idx];
    preempt_enable();
    return g.a == d.a && g.b == d.b;
}

// Entry -1 takes the free slots in order, then there is none; each goes
// into this CPU's GDT at once and reads back as set.
void tls_allocation_and_read_back(ktest *t)
{
    tls_guard g;
    memset(current->thread.tls_array, 0, sizeof(current->thread.tls_array));
    for (int want = GDT_ENTRY_TLS_MIN; want <= GDT_ENTRY_TLS_MAX; want++) {
        user_desc d = make_desc(~0u, 0x1000u * (unsigned)want, 0xfffff);
        KT_EXPECT_EQ(t, do_set_thread_area(current, -1, &d, 1), 0);
        KT_EXPECT_EQ(t, d.entry_number, (unsigned)want);
        KT_EXPECT(t, gdt_holds(want, fill_ldt(&d)));

        user_desc out{};
        out.entry_number = (unsigned)want;
        KT_EXPECT_EQ(t, do_get_thread_area(current, -1, &out), 0);
        KT_EXPECT(t, same_desc(out, d));
    }
    user_desc d = make_desc(~0u, 0x9000, 0xfffff);
    KT_EXPECT_EQ(t, do_set_thread_area(current, -1, &d, 1), -ESRCH);
    KT_EXPECT_EQ(t, d.entry_number, ~0u);

    // The empty description frees a slot for the next search.
    user_desc e = empty_desc(7);
    KT_EXPECT_EQ(t, do_set_thread_area(current, -1, &e, 1), 0);
    KT_EXPECT(t, gdt_holds(7, desc_struct{0, 0}));
    d.entry_number = ~0u;
    KT_EXPECT_EQ(t, do_set_thread_area(current, -1, &d, 1), 0);
    KT_EXPECT_EQ(t, d.entry_number, 7u);
}

// Indexes outside 6-8, a search that may not allocate (clone's), and
// descriptions that cannot be read or written back.
void tls_argument_errors(ktest *t)
{
    tls_guard g;
    struct {
        int idx;
        unsigned int entry;
        int can_allocate;
        int want;
    } const cases[] = {
        {-1, 5, 1, -EINVAL}, {-1, 9, 1, -EINVAL}, {-1, 0, 1, -EINVAL}, {5, 6, 1, -EINVAL},
        {-1, ~0u, 0, -EINVAL}, {8, ~0u, 0, 0},    {-1, 6, 0, 0},
    };
    for (const auto &c : cases) {
        user_desc d = make_desc(c.entry, 0x4000, 0xfffff);
        int ret = do_set_thread_area(current, c.idx, &d, c.can_allocate);
        if (ret != c.want)
            ktest_fail(t, __FILE__, __LINE__, "set idx %d entry %u: %d, expected %d", c.idx, c.entry, ret,
                       c.want);
    }
    user_desc d{};
    d.entry_number = 9;
    KT_EXPECT_EQ(t, do_get_thread_area(current, -1, &d), -EINVAL);
    KT_EXPECT_EQ(t, do_get_thread_area(current, 5, &d), -EINVAL);

    // A bad address: nothing read, nothing set.
    auto *bad = reinterpret_cast<user_desc *>(0x10ul);
    KT_EXPECT_EQ(t, do_set_thread_area(current, -1, bad, 1), -EFAULT);
    KT_EXPECT_EQ(t, do_get_thread_area(current, -1, bad), -EFAULT);
    KT_EXPECT_EQ(t, do_get_thread_area(current, 6, bad), -EFAULT);
}

} // namespace

KTEST_SUITE(entry, KTEST_CASE(table_matches_slot_list), KTEST_CASE(int80_results_and_registers),
            KTEST_CASE(out_of_table_numbers_visit_the_cokernel),
            KTEST_CASE(notify_bit_sends_every_call_to_the_cokernel), KTEST_CASE(sysenter_msrs_programmed),
            KTEST_CASE(tls_descriptor_conversion), KTEST_CASE(tls_allocation_and_read_back),
            KTEST_CASE(tls_argument_errors));
