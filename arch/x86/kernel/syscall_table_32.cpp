// The system-call table: what int 0x80 and SYSENTER dispatch through,
// indexed by the number in EAX.  The entry code calls each handler with its
// six argument words copied onto the stack (cdecl), so a handler declared
// here without parameters is the same function as its real declaration
// elsewhere; this file deliberately includes none of those headers.
//
// A slot whose handler is not built yet goes through its own marker below:
// it logs once and answers like an unused slot.
#include <tovix/not_built.h>

extern "C" {

typedef long (*sys_call_ptr_t)(void);

long sys_ni_syscall(void);

long sys_exit(void);
long sys_fork(void);
long sys_read(void);
long sys_write(void);
long sys_open(void);
long sys_close(void);
long sys_waitpid(void);
long sys_creat(void);
long sys_link(void);
long sys_unlink(void);
long sys_execve(void);
long sys_chdir(void);
long sys_time(void);
long sys_mknod(void);
long sys_chmod(void);
long sys_stat(void);
long sys_lseek(void);
long sys_getpid(void);
long sys_mount(void);
long sys_oldumount(void);
long sys_setuid16(void);
long sys_getuid16(void);
long sys_stime(void);
long sys_fstat(void);
long sys_utime(void);
long sys_access(void);
long sys_rename(void);
long sys_mkdir(void);
long sys_rmdir(void);
long sys_dup(void);
long sys_brk(void);
long sys_setgid16(void);
long sys_getgid16(void);
long sys_geteuid16(void);
long sys_getegid16(void);
long sys_umount(void);
long sys_ioctl(void);
long sys_fcntl(void);
long sys_olduname(void);
long sys_chroot(void);
long sys_ustat(void);
long sys_dup2(void);
long sys_getppid(void);
long sys_setpgid(void);
long sys_getpgid(void);
long sys_getpgrp(void);
long sys_getsid(void);
long sys_setsid(void);
long sys_setreuid16(void);
long sys_setregid16(void);
long sys_getrusage(void);
long sys_gettimeofday(void);
long sys_settimeofday(void);
long sys_getgroups16(void);
long sys_setgroups16(void);
long sys_symlink(void);
long sys_lstat(void);
long sys_readlink(void);
long sys_uselib(void);
long sys_old_readdir(void);
long sys_old_mmap(void);
long sys_munmap(void);
long sys_truncate(void);
long sys_ftruncate(void);
long sys_fchmod(void);
long sys_statfs(void);
long sys_fstatfs(void);
long sys_newstat(void);
long sys_newlstat(void);
long sys_newfstat(void);
long sys_uname(void);
long sys_vhangup(void);
long sys_wait4(void);
long sys_clone(void);
long sys_newuname(void);
long sys_mprotect(void);
long sys_fchdir(void);
long sys_sysfs(void);
long sys_personality(void);
long sys_setfsuid16(void);
long sys_setfsgid16(void);
long sys_llseek(void);
long sys_getdents(void);
long sys_msync(void);
long sys_readv(void);
long sys_writev(void);
long sys_mlock(void);
long sys_munlock(void);
long sys_mlockall(void);
long sys_munlockall(void);
long sys_nanosleep(void);
long sys_mremap(void);
long sys_futex(void);
long sys_set_robust_list(void);
long sys_get_robust_list(void);
long sys_setresuid16(void);
long sys_getresuid16(void);
long sys_setresgid16(void);
long sys_getresgid16(void);
long sys_pread64(void);
long sys_pwrite64(void);
long sys_getcwd(void);
long sys_capget(void);
long sys_capset(void);
long sys_sendfile(void);
long sys_vfork(void);
long sys_mmap_pgoff(void);
long sys_truncate64(void);
long sys_ftruncate64(void);
long sys_stat64(void);
long sys_lstat64(void);
long sys_fstat64(void);
long sys_lchown(void);
long sys_getuid(void);
long sys_getgid(void);
long sys_geteuid(void);
long sys_getegid(void);
long sys_setreuid(void);
long sys_setregid(void);
long sys_getgroups(void);
long sys_setgroups(void);
long sys_fchown(void);
long sys_setresuid(void);
long sys_getresuid(void);
long sys_setresgid(void);
long sys_getresgid(void);
long sys_chown(void);
long sys_setuid(void);
long sys_setgid(void);
long sys_setfsuid(void);
long sys_setfsgid(void);
long sys_pivot_root(void);
long sys_unshare(void);
long sys_setns(void);
long sys_mincore(void);
long sys_madvise(void);
long sys_getdents64(void);
long sys_fcntl64(void);
long sys_gettid(void);
long sys_sendfile64(void);
long sys_exit_group(void);
long sys_remap_file_pages(void);
long sys_set_tid_address(void);
long sys_statfs64(void);
long sys_fstatfs64(void);
long sys_utimes(void);
long sys_waitid(void);
long sys_openat(void);
long sys_mkdirat(void);
long sys_mknodat(void);
long sys_fchownat(void);
long sys_futimesat(void);
long sys_fstatat64(void);
long sys_unlinkat(void);
long sys_renameat(void);
long sys_linkat(void);
long sys_symlinkat(void);
long sys_readlinkat(void);
long sys_fchmodat(void);
long sys_faccessat(void);
long sys_utimensat(void);
long sys_fallocate(void);
long sys_dup3(void);
long sys_preadv(void);
long sys_pwritev(void);
long sys_process_vm_readv(void);
long sys_process_vm_writev(void);
long sys_renameat2(void);
long sys_memfd_create(void);

// Whole-mount change listeners (fs/notify/fanotify/fanotify_user.cpp).
long sys_fanotify_init(void);
long sys_fanotify_mark(void);

// The interval timers (kernel/time/itimer.cpp).
long sys_alarm(void);
long sys_setitimer(void);
long sys_getitimer(void);

// The stand-in of a slot whose handler is not built yet.
#define NOT_BUILT_SYSCALL(name)                                                                    \
    long sys_##name(void)                                                                          \
    {                                                                                              \
        NOT_BUILT("system call " #name);                                                           \
        return sys_ni_syscall();                                                                   \
    }

// Signal calls and sigreturn (kernel/signal_calls.cpp, arch/x86/kernel/signal.cpp).
long sys_restart_syscall(void);
long sys_pause(void);
long sys_kill(void);
long sys_signal(void);
long sys_sigaction(void);
long sys_sgetmask(void);
long sys_ssetmask(void);
long sys_sigsuspend(void);
long sys_sigpending(void);
long sys_sigreturn(void);
long sys_sigprocmask(void);
long sys_rt_sigreturn(void);
long sys_rt_sigaction(void);
long sys_rt_sigprocmask(void);
long sys_rt_sigpending(void);
long sys_rt_sigtimedwait(void);
long sys_rt_sigqueueinfo(void);
long sys_rt_sigsuspend(void);
long sys_sigaltstack(void);
long sys_tkill(void);
long sys_tgkill(void);
long sys_rt_tgsigqueueinfo(void);

// TLS descriptors (tls.cpp).
long sys_set_thread_area(void);
// I/O ports and the LDT (arch/x86/kernel/ioport.cpp, ldt.cpp).
long sys_ioperm(void);
long sys_iopl(void);
long sys_modify_ldt(void);
long sys_get_thread_area(void);

// The kernel log's readers and the numeric sysctl call.
long sys_syslog(void);
long sys_sysctl(void);

// Select and poll, the sync calls, the clock calls (fs/select.cpp, fs/sync.cpp,
// kernel/time/posix-timers.cpp).
long sys_select(void);
long sys_old_select(void);
long sys_pselect6(void);
long sys_poll(void);
long sys_ppoll(void);
long sys_epoll_create(void);
long sys_epoll_ctl(void);
long sys_epoll_wait(void);
long sys_epoll_pwait(void);
long sys_epoll_create1(void);
long sys_sync(void);
long sys_syncfs(void);
long sys_fsync(void);
long sys_fdatasync(void);
long sys_sync_file_range(void);
long sys_clock_settime(void);
long sys_clock_gettime(void);
long sys_clock_getres(void);
long sys_clock_nanosleep(void);
long sys_clock_adjtime(void);

// Process and system calls, reboot (kernel/sys.cpp, kernel/reboot.cpp, kernel/sched/core.cpp).
long sys_nice(void);
// Scheduling policies, affinity and yielding (kernel/sched/core.cpp).
long sys_sched_setparam(void);
long sys_sched_getparam(void);
long sys_sched_setscheduler(void);
long sys_sched_getscheduler(void);
long sys_sched_yield(void);
long sys_sched_get_priority_max(void);
long sys_sched_get_priority_min(void);
long sys_sched_rr_get_interval(void);
long sys_sched_setaffinity(void);
long sys_sched_getaffinity(void);
long sys_sched_setattr(void);
long sys_sched_getattr(void);
long sys_times(void);
long sys_umask(void);
long sys_sethostname(void);
long sys_setrlimit(void);
long sys_old_getrlimit(void);
long sys_reboot(void);
long sys_getpriority(void);
long sys_setpriority(void);
long sys_sysinfo(void);
long sys_setdomainname(void);
long sys_getrlimit(void);
long sys_getcpu(void);
long sys_prlimit64(void);
long sys_prctl(void);

// Change notification (fs/notify/inotify/).
long sys_inotify_init(void);
long sys_inotify_add_watch(void);
long sys_inotify_rm_watch(void);
long sys_inotify_init1(void);

// Pipes and splicing (fs/pipe.cpp, fs/splice.cpp).
long sys_pipe(void);
long sys_pipe2(void);
long sys_splice(void);
long sys_tee(void);
long sys_vmsplice(void);

// Event counters, signal and timer descriptors (fs/eventfd.cpp, fs/signalfd.cpp, fs/timerfd.cpp).
long sys_eventfd(void);
long sys_eventfd2(void);
long sys_signalfd(void);
long sys_signalfd4(void);
long sys_timerfd_create(void);
long sys_timerfd_settime(void);
long sys_timerfd_gettime(void);

// Calls whose owners come later.
NOT_BUILT_SYSCALL(lchown16)
long sys_ptrace(void);
long sys_acct(void); // kernel/acct.cpp
long sys_swapon(void); // mm/swapfile.cpp
NOT_BUILT_SYSCALL(fchown16)
long sys_socketcall(void);
long sys_vm86old(void);
long sys_swapoff(void); // mm/swapfile.cpp
long sys_ipc(void); // ipc/syscall.cpp
long sys_adjtimex(void);
long sys_init_module(void); // kernel/module.cpp
long sys_delete_module(void);
long sys_quotactl(void); // fs/quota/quota.cpp
long sys_bdflush(void); // fs/buffer_dirty.cpp
long sys_flock(void);

// The key calls (security/keys/keyctl.cpp).
long sys_add_key(void);
long sys_request_key(void);
long sys_keyctl(void);
long sys_vm86(void);
NOT_BUILT_SYSCALL(chown16)
long sys_readahead(void);
// Extended attributes (fs/xattr_syscalls.cpp).
long sys_setxattr(void);
long sys_lsetxattr(void);
long sys_fsetxattr(void);
long sys_getxattr(void);
long sys_lgetxattr(void);
long sys_fgetxattr(void);
long sys_listxattr(void);
long sys_llistxattr(void);
long sys_flistxattr(void);
long sys_removexattr(void);
long sys_lremovexattr(void);
long sys_fremovexattr(void);
long sys_io_setup(void);
long sys_io_destroy(void);
long sys_io_getevents(void);
long sys_io_submit(void);
long sys_io_cancel(void);
long sys_fadvise64(void);
long sys_lookup_dcookie(void);
long sys_timer_create(void);
long sys_timer_settime(void);
long sys_timer_gettime(void);
long sys_timer_getoverrun(void);
long sys_timer_delete(void);
long sys_fadvise64_64(void);
// POSIX message queues (ipc/mqueue.cpp).
long sys_mq_open(void);
long sys_mq_unlink(void);
long sys_mq_timedsend(void);
long sys_mq_timedreceive(void);
long sys_mq_notify(void);
long sys_mq_getsetattr(void);
long sys_kexec_load(void); // kernel/kexec.cpp
long sys_ioprio_set(void); // block/ioprio.cpp
long sys_ioprio_get(void);
long sys_perf_event_open(void); // kernel/events/open.cpp
long sys_recvmmsg(void);
long sys_name_to_handle_at(void); // fs/fhandle.cpp
long sys_open_by_handle_at(void);
long sys_sendmmsg(void);
long sys_kcmp(void); // kernel/kcmp.cpp
long sys_finit_module(void); // kernel/module.cpp

// Read by the entry code: external, and kept however unreferenced it looks.
extern const sys_call_ptr_t sys_call_table[357];
const sys_call_ptr_t sys_call_table[357] = {
    sys_restart_syscall, // 0
    sys_exit, // 1
    sys_fork, // 2
    sys_read, // 3
    sys_write, // 4
    sys_open, // 5
    sys_close, // 6
    sys_waitpid, // 7
    sys_creat, // 8
    sys_link, // 9
    sys_unlink, // 10
    sys_execve, // 11
    sys_chdir, // 12
    sys_time, // 13
    sys_mknod, // 14
    sys_chmod, // 15
    sys_lchown16, // 16
    sys_ni_syscall, // 17
    sys_stat, // 18
    sys_lseek, // 19
    sys_getpid, // 20
    sys_mount, // 21
    sys_oldumount, // 22
    sys_setuid16, // 23
    sys_getuid16, // 24
    sys_stime, // 25
    sys_ptrace, // 26
    sys_alarm, // 27
    sys_fstat, // 28
    sys_pause, // 29
    sys_utime, // 30
    sys_ni_syscall, // 31
    sys_ni_syscall, // 32
    sys_access, // 33
    sys_nice, // 34
    sys_ni_syscall, // 35
    sys_sync, // 36
    sys_kill, // 37
    sys_rename, // 38
    sys_mkdir, // 39
    sys_rmdir, // 40
    sys_dup, // 41
    sys_pipe, // 42
    sys_times, // 43
    sys_ni_syscall, // 44
    sys_brk, // 45
    sys_setgid16, // 46
    sys_getgid16, // 47
    sys_signal, // 48
    sys_geteuid16, // 49
    sys_getegid16, // 50
    sys_acct, // 51
    sys_umount, // 52
    sys_ni_syscall, // 53
    sys_ioctl, // 54
    sys_fcntl, // 55
    sys_ni_syscall, // 56
    sys_setpgid, // 57
    sys_ni_syscall, // 58
    sys_olduname, // 59
    sys_umask, // 60
    sys_chroot, // 61
    sys_ustat, // 62
    sys_dup2, // 63
    sys_getppid, // 64
    sys_getpgrp, // 65
    sys_setsid, // 66
    sys_sigaction, // 67
    sys_sgetmask, // 68
    sys_ssetmask, // 69
    sys_setreuid16, // 70
    sys_setregid16, // 71
    sys_sigsuspend, // 72
    sys_sigpending, // 73
    sys_sethostname, // 74
    sys_setrlimit, // 75
    sys_old_getrlimit, // 76
    sys_getrusage, // 77
    sys_gettimeofday, // 78
    sys_settimeofday, // 79
    sys_getgroups16, // 80
    sys_setgroups16, // 81
    sys_old_select, // 82
    sys_symlink, // 83
    sys_lstat, // 84
    sys_readlink, // 85
    sys_uselib, // 86
    sys_swapon, // 87
    sys_reboot, // 88
    sys_old_readdir, // 89
    sys_old_mmap, // 90
    sys_munmap, // 91
    sys_truncate, // 92
    sys_ftruncate, // 93
    sys_fchmod, // 94
    sys_fchown16, // 95
    sys_getpriority, // 96
    sys_setpriority, // 97
    sys_ni_syscall, // 98
    sys_statfs, // 99
    sys_fstatfs, // 100
    sys_ioperm, // 101
    sys_socketcall, // 102
    sys_syslog, // 103
    sys_setitimer, // 104
    sys_getitimer, // 105
    sys_newstat, // 106
    sys_newlstat, // 107
    sys_newfstat, // 108
    sys_uname, // 109
    sys_iopl, // 110
    sys_vhangup, // 111
    sys_ni_syscall, // 112
    sys_vm86old, // 113
    sys_wait4, // 114
    sys_swapoff, // 115
    sys_sysinfo, // 116
    sys_ipc, // 117
    sys_fsync, // 118
    sys_sigreturn, // 119
    sys_clone, // 120
    sys_setdomainname, // 121
    sys_newuname, // 122
    sys_modify_ldt, // 123
    sys_adjtimex, // 124
    sys_mprotect, // 125
    sys_sigprocmask, // 126
    sys_ni_syscall, // 127
    sys_init_module, // 128
    sys_delete_module, // 129
    sys_ni_syscall, // 130
    sys_quotactl, // 131
    sys_getpgid, // 132
    sys_fchdir, // 133
    sys_bdflush, // 134
    sys_sysfs, // 135
    sys_personality, // 136
    sys_ni_syscall, // 137
    sys_setfsuid16, // 138
    sys_setfsgid16, // 139
    sys_llseek, // 140
    sys_getdents, // 141
    sys_select, // 142
    sys_flock, // 143
    sys_msync, // 144
    sys_readv, // 145
    sys_writev, // 146
    sys_getsid, // 147
    sys_fdatasync, // 148
    sys_sysctl, // 149
    sys_mlock, // 150
    sys_munlock, // 151
    sys_mlockall, // 152
    sys_munlockall, // 153
    sys_sched_setparam, // 154
    sys_sched_getparam, // 155
    sys_sched_setscheduler, // 156
    sys_sched_getscheduler, // 157
    sys_sched_yield, // 158
    sys_sched_get_priority_max, // 159
    sys_sched_get_priority_min, // 160
    sys_sched_rr_get_interval, // 161
    sys_nanosleep, // 162
    sys_mremap, // 163
    sys_setresuid16, // 164
    sys_getresuid16, // 165
    sys_vm86, // 166
    sys_ni_syscall, // 167
    sys_poll, // 168
    sys_ni_syscall, // 169
    sys_setresgid16, // 170
    sys_getresgid16, // 171
    sys_prctl, // 172
    sys_rt_sigreturn, // 173
    sys_rt_sigaction, // 174
    sys_rt_sigprocmask, // 175
    sys_rt_sigpending, // 176
    sys_rt_sigtimedwait, // 177
    sys_rt_sigqueueinfo, // 178
    sys_rt_sigsuspend, // 179
    sys_pread64, // 180
    sys_pwrite64, // 181
    sys_chown16, // 182
    sys_getcwd, // 183
    sys_capget, // 184
    sys_capset, // 185
    sys_sigaltstack, // 186
    sys_sendfile, // 187
    sys_ni_syscall, // 188
    sys_ni_syscall, // 189
    sys_vfork, // 190
    sys_getrlimit, // 191
    sys_mmap_pgoff, // 192
    sys_truncate64, // 193
    sys_ftruncate64, // 194
    sys_stat64, // 195
    sys_lstat64, // 196
    sys_fstat64, // 197
    sys_lchown, // 198
    sys_getuid, // 199
    sys_getgid, // 200
    sys_geteuid, // 201
    sys_getegid, // 202
    sys_setreuid, // 203
    sys_setregid, // 204
    sys_getgroups, // 205
    sys_setgroups, // 206
    sys_fchown, // 207
    sys_setresuid, // 208
    sys_getresuid, // 209
    sys_setresgid, // 210
    sys_getresgid, // 211
    sys_chown, // 212
    sys_setuid, // 213
    sys_setgid, // 214
    sys_setfsuid, // 215
    sys_setfsgid, // 216
    sys_pivot_root, // 217
    sys_mincore, // 218
    sys_madvise, // 219
    sys_getdents64, // 220
    sys_fcntl64, // 221
    sys_ni_syscall, // 222
    sys_ni_syscall, // 223
    sys_gettid, // 224
    sys_readahead, // 225
    sys_setxattr, // 226
    sys_lsetxattr, // 227
    sys_fsetxattr, // 228
    sys_getxattr, // 229
    sys_lgetxattr, // 230
    sys_fgetxattr, // 231
    sys_listxattr, // 232
    sys_llistxattr, // 233
    sys_flistxattr, // 234
    sys_removexattr, // 235
    sys_lremovexattr, // 236
    sys_fremovexattr, // 237
    sys_tkill, // 238
    sys_sendfile64, // 239
    sys_futex, // 240
    sys_sched_setaffinity, // 241
    sys_sched_getaffinity, // 242
    sys_set_thread_area, // 243
    sys_get_thread_area, // 244
    sys_io_setup, // 245
    sys_io_destroy, // 246
    sys_io_getevents, // 247
    sys_io_submit, // 248
    sys_io_cancel, // 249
    sys_fadvise64, // 250
    sys_ni_syscall, // 251
    sys_exit_group, // 252
    sys_lookup_dcookie, // 253
    sys_epoll_create, // 254
    sys_epoll_ctl, // 255
    sys_epoll_wait, // 256
    sys_remap_file_pages, // 257
    sys_set_tid_address, // 258
    sys_timer_create, // 259
    sys_timer_settime, // 260
    sys_timer_gettime, // 261
    sys_timer_getoverrun, // 262
    sys_timer_delete, // 263
    sys_clock_settime, // 264
    sys_clock_gettime, // 265
    sys_clock_getres, // 266
    sys_clock_nanosleep, // 267
    sys_statfs64, // 268
    sys_fstatfs64, // 269
    sys_tgkill, // 270
    sys_utimes, // 271
    sys_fadvise64_64, // 272
    sys_ni_syscall, // 273
    sys_ni_syscall, // 274
    sys_ni_syscall, // 275
    sys_ni_syscall, // 276
    sys_mq_open, // 277
    sys_mq_unlink, // 278
    sys_mq_timedsend, // 279
    sys_mq_timedreceive, // 280
    sys_mq_notify, // 281
    sys_mq_getsetattr, // 282
    sys_kexec_load, // 283
    sys_waitid, // 284
    sys_ni_syscall, // 285
    sys_add_key, // 286
    sys_request_key, // 287
    sys_keyctl, // 288
    sys_ioprio_set, // 289
    sys_ioprio_get, // 290
    sys_inotify_init, // 291
    sys_inotify_add_watch, // 292
    sys_inotify_rm_watch, // 293
    sys_ni_syscall, // 294
    sys_openat, // 295
    sys_mkdirat, // 296
    sys_mknodat, // 297
    sys_fchownat, // 298
    sys_futimesat, // 299
    sys_fstatat64, // 300
    sys_unlinkat, // 301
    sys_renameat, // 302
    sys_linkat, // 303
    sys_symlinkat, // 304
    sys_readlinkat, // 305
    sys_fchmodat, // 306
    sys_faccessat, // 307
    sys_pselect6, // 308
    sys_ppoll, // 309
    sys_unshare, // 310
    sys_set_robust_list, // 311
    sys_get_robust_list, // 312
    sys_splice, // 313
    sys_sync_file_range, // 314
    sys_tee, // 315
    sys_vmsplice, // 316
    sys_ni_syscall, // 317
    sys_getcpu, // 318
    sys_epoll_pwait, // 319
    sys_utimensat, // 320
    sys_signalfd, // 321
    sys_timerfd_create, // 322
    sys_eventfd, // 323
    sys_fallocate, // 324
    sys_timerfd_settime, // 325
    sys_timerfd_gettime, // 326
    sys_signalfd4, // 327
    sys_eventfd2, // 328
    sys_epoll_create1, // 329
    sys_dup3, // 330
    sys_pipe2, // 331
    sys_inotify_init1, // 332
    sys_preadv, // 333
    sys_pwritev, // 334
    sys_rt_tgsigqueueinfo, // 335
    sys_perf_event_open, // 336
    sys_recvmmsg, // 337
    sys_fanotify_init, // 338
    sys_fanotify_mark, // 339
    sys_prlimit64, // 340
    sys_name_to_handle_at, // 341
    sys_open_by_handle_at, // 342
    sys_clock_adjtime, // 343
    sys_syncfs, // 344
    sys_sendmmsg, // 345
    sys_setns, // 346
    sys_process_vm_readv, // 347
    sys_process_vm_writev, // 348
    sys_kcmp, // 349
    sys_finit_module, // 350
    sys_sched_setattr, // 351
    sys_sched_getattr, // 352
    sys_renameat2, // 353
    sys_ni_syscall, // 354
    sys_ni_syscall, // 355
    sys_memfd_create, // 356
};

} // extern "C"
