// The user test runtime: raw system calls through int $0x80, a few string
// helpers, and the case runner every test program reports through.
//
// Nothing here touches the FPU or SSE registers (the programs are built
// with general registers only), so the FPU tests see the state the kernel
// gives them.  A system call returns the kernel's value as is: a negative
// error number, never errno.
#pragma once

// Position-independent programs are linked static with nothing to relocate
// them: every symbol binds locally, so no access goes through the GOT.
#ifdef __PIE__
#pragma GCC visibility push(hidden)
#endif

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/time.h>
#include <uapi/tovix/unistd.h>
#include <uapi/tovix/wait.h>

typedef unsigned int u32;
typedef unsigned long long u64;
typedef __SIZE_TYPE__ size_t;

extern "C" {
long __syscall6(long nr, long a1, long a2, long a3, long a4, long a5, long a6);
void __restore_rt(void);
void __restore(void);
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t strlen(const char *s);
}

// What the kernel handed the program at entry.
struct user_start {
    unsigned long *sp; // the stack pointer at _start
    int argc;
    char **argv;
    char **envp;
    unsigned long *auxv; // (type, value) pairs up to AT_NULL
};
extern user_start start_info;

int main(int argc, char **argv, char **envp);

// ---- system calls
inline long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    return __syscall6(nr, a, b, c, d, e, f);
}
template <typename T> inline long L(T v) { return (long)v; }

[[noreturn]] inline void sys_exit(int code)
{
    for (;;)
        sys(__NR_exit_group, code);
}
[[noreturn]] inline void thread_exit(int code)
{
    for (;;)
        sys(__NR_exit, code);
}
inline long sys_write(int fd, const void *buf, size_t n) { return sys(__NR_write, fd, L(buf), n); }
inline long sys_read(int fd, void *buf, size_t n) { return sys(__NR_read, fd, L(buf), n); }
inline long sys_open(const char *path, int flags, int mode = 0) { return sys(__NR_open, L(path), flags, mode); }
inline long sys_close(int fd) { return sys(__NR_close, fd); }
inline long sys_getpid() { return sys(__NR_getpid); }
inline long sys_getppid() { return sys(__NR_getppid); }
inline long sys_gettid() { return sys(__NR_gettid); }
inline long sys_fork() { return sys(__NR_fork); }
inline long sys_kill(int pid, int sig) { return sys(__NR_kill, pid, sig); }
inline long sys_tkill(int tid, int sig) { return sys(__NR_tkill, tid, sig); }
inline long sys_wait4(int pid, int *status, int options)
{
    return sys(__NR_wait4, pid, L(status), options, 0);
}
inline long sys_execve(const char *path, const char *const *argv, const char *const *envp)
{
    return sys(__NR_execve, L(path), L(argv), L(envp));
}
inline long sys_yield() { return sys(__NR_sched_yield); }
inline long sys_pause() { return sys(__NR_pause); }
inline long sys_nanosleep(long sec, long nsec, timespec *rem = nullptr)
{
    timespec ts = {sec, nsec};
    return sys(__NR_nanosleep, L(&ts), L(rem));
}
inline long sys_unlink(const char *path) { return sys(__NR_unlink, L(path)); }
inline long sys_chmod(const char *path, int mode) { return sys(__NR_chmod, L(path), mode); }
inline long sys_mkdir(const char *path, int mode) { return sys(__NR_mkdir, L(path), mode); }
inline long sys_personality(unsigned long p) { return sys(__NR_personality, (long)p); }
inline long sys_alarm(unsigned int s) { return sys(__NR_alarm, s); }
inline void *sys_mmap(void *addr, size_t len, int prot, int flags, int fd = -1, long pgoff = 0)
{
    return (void *)sys(__NR_mmap_pgoff, L(addr), (long)len, prot, flags, fd, pgoff);
}
inline long sys_munmap(void *addr, size_t len) { return sys(__NR_munmap, L(addr), (long)len); }

// The kernel's own sigaction record (rt_sigaction): handler, flags,
// restorer, then the 8-byte mask.
struct k_sigaction_user {
    void *handler;
    unsigned long flags;
    void (*restorer)(void);
    sigset_t mask;
};
static_assert(sizeof(k_sigaction_user) == 20);

inline long sys_rt_sigaction(int sig, const k_sigaction_user *act, k_sigaction_user *old, size_t size = 8)
{
    return sys(__NR_rt_sigaction, sig, L(act), L(old), (long)size);
}
inline long sys_rt_sigprocmask(int how, const sigset_t *set, sigset_t *old, size_t size = 8)
{
    return sys(__NR_rt_sigprocmask, how, L(set), L(old), (long)size);
}
inline long sys_rt_sigsuspend(const sigset_t *mask, size_t size = 8)
{
    return sys(__NR_rt_sigsuspend, L(mask), (long)size);
}

inline sigset_t sigset_of(int sig)
{
    sigset_t s = {};
    if (sig > 0)
        s.sig[(sig - 1) / 32] = 1u << ((sig - 1) % 32);
    return s;
}
inline bool sigset_has(const sigset_t &s, int sig) { return s.sig[(sig - 1) / 32] >> ((sig - 1) % 32) & 1; }

// Installs a handler through rt_sigaction with our own restorer (as a C
// library does).  flags gets SA_RESTORER added.
long set_handler(int sig, void *handler, unsigned long flags, const sigset_t *mask = nullptr);
// The same without a restorer: the return goes through the frame's own
// return code.
long set_handler_no_restorer(int sig, void *handler, unsigned long flags);

// ---- strings
bool streq(const char *a, const char *b);
bool starts_with(const char *s, const char *prefix);
bool contains(const char *hay, const char *needle);
// a, b, c ... one after the other into out (cut at size - 1); out.
inline char *join_into(char *out, size_t size, const char *a, const char *b = "", const char *c = "",
                       const char *d = "", const char *e = "")
{
    const char *parts[] = {a, b, c, d, e};
    size_t n = 0;
    for (const char *part : parts)
        for (const char *p = part; *p && n + 1 < size; p++)
            out[n++] = *p;
    out[n] = '\0';
    return out;
}
// Puts name into slot count of a table of count names, name_max bytes a
// slot, kept in byte order (an insertion sort: the tables are short).
void insert_sorted_name(char *names, size_t name_max, int count, const char *name);
char *utoa(unsigned long v, char *buf, int base = 10); // returns buf
const char *getenv(const char *name);
unsigned long getauxval(unsigned long type); // 0 when absent

// Prints to standard output (the console, once it has a driver).
void print(const char *s);
void print_num(const char *what, long v);

// ---- wait-status decoding
inline bool exited(int st) { return (st & 0x7f) == 0; }
inline int exit_code(int st) { return (st >> 8) & 0xff; }

// ---- helper processes of a case

inline void sleep_ms(long ms) { sys_nanosleep(ms / 1000, (ms % 1000) * 1000000); }
// The guest's monotonic clock in milliseconds: deadlines that bound a
// wait for a condition.
inline long clock_ms()
{
    timespec ts = {};
    sys(__NR_clock_gettime, 1, L(&ts));
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A helper process running fn(arg) and exiting with its result, with an
// alarm of its own so that one that hangs cannot outlive the case (whose
// own alarm is twice as long).
inline long spawn(int (*fn)(long), long arg = 0)
{
    long pid = sys_fork();
    if (pid == 0) {
        sys_alarm(120);
        sys_exit(fn(arg));
    }
    return pid;
}

// The helper's wait status, or -1.
inline int reap(long pid)
{
    int status = -1;
    if (pid <= 0 || sys_wait4((int)pid, &status, 0) != pid)
        return -1;
    return status;
}

inline bool exited_with(int status, int code) { return status >= 0 && exited(status) && exit_code(status) == code; }
inline bool killed_by(int st, int sig) { return (st & 0x7f) == sig && ((st & 0xff) != 0x7f); }
inline bool stopped_by(int st, int sig) { return (st & 0xff) == 0x7f && ((st >> 8) & 0xff) == sig; }

// ---- threads
// Starts a thread of this process (a raw clone sharing memory, files,
// handlers and the thread group, plus extra_flags) on the stack
// [stack, stack + size): it runs fn(arg) and exits, the thread alone, with
// fn's result.  ctid gets the CLONE_CHILD_SETTID/CLEARTID treatment when
// extra_flags ask for it.  Returns the new thread's id or a negative error.
long spawn_thread(int (*fn)(void *), void *arg, void *stack, size_t size, long extra_flags,
                  volatile u32 *ctid = nullptr);

// True once /proc is there: mounted here unless a proc is already
// mounted on it.
bool proc_ready();
// The CPUs the caller may run on (the bits of its affinity), or -1.
int allowed_cpu_count();

// True once sysfs is on /tmp/sys: mounted there the first time (the mount
// outlives the case's child that made it).
bool sysfs_ready();
// The whole of a file into buf, NUL-terminated (at most size - 1 bytes,
// read until end of file: a seq_file hands out a record per read); its
// length, or the error of open.  A /proc path mounts proc first if needed.
long read_file(const char *path, char *buf, size_t size);
// Writes text to a file (a sysctl, say): the write's result, or the
// open's error.
long write_text_file(const char *path, const char *text);
// The number on the line of a file (a /proc report) that starts with key,
// after the spaces, tabs or colon that follow it; -1 when no line has it.
long file_number(const char *path, const char *key);
// A block-device node at `node` for the disk or partition `name` of
// /sys/class/block (sysfs on /tmp/sys): 0, or the error.
long make_block_node(const char *name, const char *node);
// What mkswap writes over page 0 of a device or file: version 1, the last
// page (the last page the file or device holds when last_page < 0), no
// bad pages, and the "SWAPSPACE2" signature unless told to leave it out
// (an unformatted area).  0, or an error.
long write_swap_header(const char *path, long last_page = -1, bool signature = true);
// A number written as decimal text, and the first integer of a file read
// back (-999999, which no sysctl holds, when the file cannot be read).
long write_number_file(const char *path, long long v);
long long read_number_file(const char *path);

// Returns true once task pid sleeps interruptibly (state S in
// /proc/PID/stat), false after a bound of 20 s or more: a helper that acts
// on a sleeper waits for that condition, not a guess of how long the
// other side takes to get there.
bool wait_task_sleeping(long pid);

// The kernel log: forget what it holds so far (for the next read-all),
// and whether it has since taken a warning or a BUG report (it is printed
// then, so the failing run shows it): the reports that start "WARNING:"
// or "BUG:".
long clear_kernel_log();
bool kernel_log_warned();

// Runs a function in a child and returns its wait status (or a negative
// error from fork or wait4).
int in_child(int (*fn)(void *), void *arg = nullptr);
// Forks and execs path with argv and envp; returns the wait status.
int run_program(const char *path, const char *const *argv, const char *const *envp);

// ---- the case runner
// A case returns 0 when it passes, else a nonzero code (the CHECK line).
struct user_case {
    const char *name;
    int (*fn)();
};

// Every case runs in a child of its own, so a crash or a signal left
// behind cannot spoil the next one.  With an argument naming a case, only
// that case runs (in the program itself, for a helper's exec).  The
// program exits with 0 when every case passed, else with the index (from
// 1) of the first that failed.
// Seconds a case may take before its alarm ends it as hung.
constexpr unsigned int kCaseAlarmSeconds = 900;
[[noreturn]] void run_cases(const char *program, const user_case *cases, int count, int argc, char **argv);

void check_failed(const char *file, int line, const char *what);

#define CHECK(cond)                                                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            check_failed(__FILE__, __LINE__, #cond);                                                         \
            return 1 + __LINE__ % 250;                                                                       \
        }                                                                                                    \
    } while (0)

#define CASES(...)                                                                                           \
    const user_case cases[] = {__VA_ARGS__};                                                                 \
    int main(int argc, char **argv, char **)                                                                 \
    {                                                                                                        \
        run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);                            \
    }
