// The runtime's functions: entry, strings, the case runner.
#include "ulib.h"

#include <uapi/tovix/auxvec.h>
#include <uapi/tovix/sched.h>

user_start start_info;

extern "C" [[noreturn]] void __user_start(unsigned long *sp)
{
    start_info.sp = sp;
    start_info.argc = (int)sp[0];
    start_info.argv = (char **)(sp + 1);
    start_info.envp = start_info.argv + start_info.argc + 1;
    char **e = start_info.envp;
    while (*e)
        e++;
    start_info.auxv = (unsigned long *)(e + 1);
    sys_exit(main(start_info.argc, start_info.argv, start_info.envp));
}

// The compiler may call these for copies and clears of its own.
extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    auto *d = (unsigned char *)dst;
    auto *s = (const unsigned char *)src;
    while (n--)
        *d++ = *s++;
    return dst;
}

extern "C" void *memset(void *dst, int c, size_t n)
{
    auto *d = (unsigned char *)dst;
    while (n--)
        *d++ = (unsigned char)c;
    return dst;
}

extern "C" int memcmp(const void *a, const void *b, size_t n)
{
    auto *x = (const unsigned char *)a;
    auto *y = (const unsigned char *)b;
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

extern "C" size_t strlen(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

void insert_sorted_name(char *names, size_t name_max, int count, const char *name)
{
    int i = count;
    memcpy(names + i * name_max, name, strlen(name) + 1);
    for (; i > 0; i--) {
        char *prev = names + (i - 1) * name_max, *cur = names + i * name_max;
        const char *a = prev, *b = cur;
        while (*a && *a == *b)
            a++, b++;
        if ((unsigned char)*a <= (unsigned char)*b)
            break;
        for (size_t k = 0; k < name_max; k++) {
            char t = cur[k];
            cur[k] = prev[k];
            prev[k] = t;
        }
    }
}

bool streq(const char *a, const char *b)
{
    if (!a || !b)
        return a == b;
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

bool wait_task_sleeping(long pid)
{
    char path[40] = "/proc/", buf[256];
    utoa((unsigned long)pid, path + 6);
    memcpy(path + strlen(path), "/stat", 6);
    for (int i = 0; i < 20000; i++) {
        long n = read_file(path, buf, sizeof(buf));
        // "pid (comm) S ...": the comm may hold spaces and parentheses.
        for (long at = n - 1; at > 0; at--)
            if (buf[at] == ')') {
                if (at + 2 < n && buf[at + 2] == 'S')
                    return true;
                break;
            }
        sleep_ms(1);
    }
    return false;
}

int allowed_cpu_count()
{
    u32 mask = 0;
    if (sys(__NR_sched_getaffinity, 0, 4, L(&mask)) < 0)
        return -1;
    int n = 0;
    for (; mask; mask &= mask - 1)
        n++;
    return n;
}

long clear_kernel_log() { return sys(__NR_syslog, 5, 0, 0); }

bool kernel_log_warned()
{
    static char log[65536];
    long n = sys(__NR_syslog, 3, L(log), sizeof(log) - 1);
    if (n < 0)
        return true;
    log[n] = 0;
    for (const char *p = log; *p; p++)
        if (starts_with(p, "WARNING:") || starts_with(p, "BUG:")) {
            print(log);
            return true;
        }
    return false;
}

bool starts_with(const char *s, const char *prefix)
{
    while (*prefix)
        if (*s++ != *prefix++)
            return false;
    return true;
}

// Compares no byte past the end of hay.
bool contains(const char *hay, const char *needle)
{
    size_t n = strlen(hay), m = strlen(needle);
    for (size_t i = 0; i + m <= n; i++)
        if (memcmp(hay + i, needle, m) == 0)
            return true;
    return false;
}

char *utoa(unsigned long v, char *buf, int base)
{
    char tmp[33];
    int n = 0;
    do {
        unsigned long d = v % base;
        tmp[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v);
    for (int i = 0; i < n; i++)
        buf[i] = tmp[n - 1 - i];
    buf[n] = '\0';
    return buf;
}

const char *getenv(const char *name)
{
    size_t len = strlen(name);
    for (char **e = start_info.envp; *e; e++)
        if (!memcmp(*e, name, len) && (*e)[len] == '=')
            return *e + len + 1;
    return nullptr;
}

unsigned long getauxval(unsigned long type)
{
    for (unsigned long *a = start_info.auxv; a[0] != AT_NULL; a += 2)
        if (a[0] == type)
            return a[1];
    return 0;
}

void print(const char *s) { sys_write(1, s, strlen(s)); }

void print_num(const char *what, long v)
{
    char buf[16];
    print(what);
    if (v < 0) {
        print("-");
        v = -v;
    }
    print(utoa((unsigned long)v, buf));
    print("\n");
}

long set_handler(int sig, void *handler, unsigned long flags, const sigset_t *mask)
{
    k_sigaction_user act = {};
    act.handler = handler;
    act.flags = flags | SA_RESTORER;
    act.restorer = (flags & SA_SIGINFO) ? __restore_rt : __restore;
    if (mask)
        act.mask = *mask;
    return sys_rt_sigaction(sig, &act, nullptr);
}

long set_handler_no_restorer(int sig, void *handler, unsigned long flags)
{
    k_sigaction_user act = {};
    act.handler = handler;
    act.flags = flags & ~SA_RESTORER;
    return sys_rt_sigaction(sig, &act, nullptr);
}

int in_child(int (*fn)(void *), void *arg)
{
    long pid = sys_fork();
    if (pid < 0)
        return (int)pid;
    if (pid == 0)
        sys_exit(fn(arg));
    int status = 0;
    long r = sys_wait4((int)pid, &status, 0);
    return r < 0 ? (int)r : status;
}

long spawn_thread(int (*fn)(void *), void *arg, void *stack, size_t size, long extra_flags, volatile u32 *ctid)
{
    constexpr long thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    // The child starts on the new stack with only its registers: it pops
    // fn and calls it with arg as its one stacked argument.
    unsigned long *sp = (unsigned long *)((char *)stack + size);
    *--sp = (unsigned long)arg;
    *--sp = (unsigned long)fn;
    long ret;
    __asm__ __volatile__("int $0x80\n\t"
                         "testl %%eax, %%eax\n\t"
                         "jnz 1f\n\t"
                         "popl %%eax\n\t"
                         "call *%%eax\n\t"
                         "movl %%eax, %%ebx\n\t"
                         "movl %[nr_exit], %%eax\n\t"
                         "int $0x80\n\t"
                         "hlt\n"
                         "1:"
                         : "=a"(ret)
                         : "0"((long)__NR_clone), "b"(thread_flags | extra_flags), "c"(sp), "d"(0), "S"(0),
                           "D"(ctid), [nr_exit] "i"(__NR_exit)
                         : "memory");
    return ret;
}

bool proc_ready()
{
    long fd = sys_open("/proc/self/stat", O_RDONLY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    sys_mkdir("/proc", 0555);
    return sys(__NR_mount, L("proc"), L("/proc"), L("proc"), 0, 0) == 0;
}

bool sysfs_ready()
{
    long fd = sys_open("/tmp/sys/class", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    sys_mkdir("/tmp/sys", 0755);
    return sys(__NR_mount, L("sysfs"), L("/tmp/sys"), L("sysfs"), 0, 0) == 0;
}

long file_number(const char *path, const char *key)
{
    static char text[16384];
    if (read_file(path, text, sizeof text) <= 0)
        return -1;
    size_t n = strlen(key);
    for (const char *p = text; *p; p++) {
        if ((p != text && p[-1] != '\n') || memcmp(p, key, n) != 0)
            continue;
        const char *q = p + n;
        if (*q != ' ' && *q != '\t' && *q != ':' && key[n - 1] != ':')
            continue;
        while (*q == ' ' || *q == '\t' || *q == ':')
            q++;
        long v = 0;
        while (*q >= '0' && *q <= '9')
            v = v * 10 + (*q++ - '0');
        return v;
    }
    return -1;
}

long make_block_node(const char *name, const char *node)
{
    char path[64] = "/tmp/sys/class/block/", text[32];
    size_t at = strlen(path), n = strlen(name);
    if (at + n + 5 > sizeof path)
        return -EINVAL;
    memcpy(path + at, name, n);
    memcpy(path + at + n, "/dev", 5);
    if (!sysfs_ready() || read_file(path, text, sizeof text) <= 0)
        return -ENOENT;
    long major = 0, minor = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (*p++ - '0');
    if (*p++ != ':')
        return -EINVAL;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (*p++ - '0');
    long devt = (minor & 0xff) | (major << 8) | ((minor & ~0xffl) << 12);
    sys_unlink(node);
    return sys(__NR_mknod, L(node), 060600, devt);
}

long write_swap_header(const char *path, long last_page, bool signature)
{
    alignas(4096) static unsigned char page[4096];
    long fd = sys_open(path, O_RDWR);
    if (fd < 0)
        return fd;
    if (last_page < 0) {
        long size = sys(__NR_lseek, fd, 0, 2);
        last_page = size / 4096 - 1;
    }
    memset(page, 0, sizeof page);
    unsigned *w = (unsigned *)(page + 1024);
    w[0] = 1;
    w[1] = (unsigned)last_page;
    if (signature)
        memcpy(page + 4086, "SWAPSPACE2", 10);
    long r = last_page > 0 ? sys(__NR_pwrite64, fd, L(page), (long)sizeof page, 0, 0) : -EINVAL;
    sys(__NR_fsync, fd);
    sys_close((int)fd);
    if (r < 0)
        return r;
    return r == (long)sizeof page ? 0 : -EIO;
}

long read_file(const char *path, char *buf, size_t size)
{
    if (memcmp(path, "/proc/", 6) == 0 && !proc_ready())
        return -ENOENT;
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = 0, got;
    while ((size_t)n < size - 1 && (got = sys_read((int)fd, buf + n, size - 1 - (size_t)n)) > 0)
        n += got;
    sys_close((int)fd);
    buf[n] = '\0';
    return n;
}

long write_text_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return r;
}

long write_number_file(const char *path, long long v)
{
    char buf[24];
    char *p = buf + sizeof(buf) - 1;
    *p = 0;
    bool neg = v < 0;
    unsigned long long u = neg ? (unsigned long long)-v : (unsigned long long)v;
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (neg)
        *--p = '-';
    return write_text_file(path, p);
}

long long read_number_file(const char *path)
{
    char buf[64];
    if (read_file(path, buf, sizeof(buf)) <= 0)
        return -999999;
    const char *p = buf;
    bool neg = *p == '-';
    if (neg)
        p++;
    long long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return neg ? -v : v;
}

int run_program(const char *path, const char *const *argv, const char *const *envp)
{
    long pid = sys_fork();
    if (pid < 0)
        return (int)pid;
    if (pid == 0) {
        long r = sys_execve(path, argv, envp);
        // 200 + the error: the parent can tell a refused exec from the
        // program's own verdict.
        sys_exit(r < 0 && r > -50 ? 200 + (int)-r : 255);
    }
    int status = 0;
    long r = sys_wait4((int)pid, &status, 0);
    return r < 0 ? (int)r : status;
}

void check_failed(const char *file, int line, const char *what)
{
    char buf[16];
    print("FAIL ");
    print(file);
    print(":");
    print(utoa(line, buf));
    print(": ");
    print(what);
    print("\n");
}

void run_cases(const char *program, const user_case *cases, int count, int argc, char **argv)
{
    if (argc > 1) {
        for (int i = 0; i < count; i++)
            if (streq(argv[1], cases[i].name))
                sys_exit(cases[i].fn());
        sys_exit(250);
    }
    int first_failed = 0;
    for (int i = 0; i < count; i++) {
        long pid = sys_fork();
        if (pid == 0) {
            // A case that hangs dies of the alarm and fails.  The longest
            // take some 10 s of an idle host's time (two 3-s CPU-time
            // limits run out).  A busy host can give a vCPU of a four-CPU
            // boot a few per cent of a core, so those seconds of CPU time
            // have taken over 240 s of the guest's clock, which follows
            // the host's.  The alarm only catches a case that never ends;
            // the runner, whose limit follows the host's delays, ends a
            // boot that hangs before it fires.
            sys_alarm(kCaseAlarmSeconds);
            sys_exit(cases[i].fn());
        }
        int status = -1;
        if (pid > 0 && sys_wait4((int)pid, &status, 0) != pid)
            status = -1;
        bool ok = pid > 0 && status == 0;
        char buf[16];
        print(ok ? "ok " : "FAIL ");
        print(program);
        print(" ");
        print(cases[i].name);
        if (!ok) {
            print(" status 0x");
            print(utoa((unsigned)status, buf, 16));
        }
        print("\n");
        if (!ok && !first_failed)
            first_failed = i + 1;
    }
    sys_exit(first_failed);
}
