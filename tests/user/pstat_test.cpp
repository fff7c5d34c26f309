// The per-process files of /proc as a program reads them: "stat" parsed
// into its 52 fields after a command name with ") (" in it, checked
// against the process's own IDs and address-space bounds; "status" and
// "statm" against each other; the program's own "maps"; "cmdline",
// "environ" and "auxv" byte for byte; "limits"; the command name's
// truncation and who may set it; "mem"; a zombie's state; the view of a
// process the reader may not trace; a kernel thread's empty address space.
//
// The program mounts proc on /proc itself when nothing is mounted there.
#include "runtime/ulib.h"

#include <uapi/tovix/sched.h>

namespace {

// The 64-bit seek: the error, or 0 with the new position in *pos.
long llseek(int fd, u64 off, int whence, u64 *pos)
{
    long long result = 0;
    long r = sys(__NR_llseek, fd, (long)(off >> 32), (long)(u32)off, L(&result), whence);
    *pos = (u64)result;
    return r;
}

// The whole file into buf (NUL-terminated): its length or the error.
long read_file(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    size_t len = 0;
    for (;;) {
        // Small reads: the text must come out the same in any chunk size.
        size_t want = size - 1 - len < 100 ? size - 1 - len : 100;
        if (!want)
            break;
        long n = sys_read((int)fd, buf + len, want);
        if (n < 0) {
            sys_close((int)fd);
            return n;
        }
        if (n == 0)
            break;
        len += (size_t)n;
    }
    buf[len] = '\0';
    sys_close((int)fd);
    return (long)len;
}

long write_file(const char *path, const char *text, size_t len)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, text, len);
    sys_close((int)fd);
    return r;
}

// "/proc/<pid>/<name>" into buf.
const char *pid_path(char *buf, long pid, const char *name)
{
    char num[16];
    utoa((unsigned long)pid, num);
    char *p = buf;
    for (const char *s = "/proc/"; *s;)
        *p++ = *s++;
    for (const char *s = num; *s;)
        *p++ = *s++;
    *p++ = '/';
    for (const char *s = name; *s;)
        *p++ = *s++;
    *p = '\0';
    return buf;
}

// A parsed "stat" line: f[1] the ID, f[3] the state letter, f[4..52] the
// numbers (f[0] and f[2] unused); comm holds the name.
struct stat_line {
    long long f[53];
    char comm[32];
    int fields; // how many fields the line had
};

bool parse_number(const char *&p, long long &out)
{
    bool neg = *p == '-';
    if (neg)
        p++;
    if (*p < '0' || *p > '9')
        return false;
    unsigned long long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (unsigned)(*p++ - '0');
    out = neg ? -(long long)v : (long long)v;
    return true;
}

bool parse_stat(const char *text, stat_line &s)
{
    memset(&s, 0, sizeof(s));
    const char *p = text;
    if (!parse_number(p, s.f[1]) || p[0] != ' ' || p[1] != '(')
        return false;
    p += 2;
    // The name may hold ") (": it ends at the last ')' of the line.
    const char *close = nullptr;
    for (const char *q = p; *q && *q != '\n'; q++)
        if (*q == ')')
            close = q;
    if (!close || close - p >= (long)sizeof(s.comm))
        return false;
    memcpy(s.comm, p, (size_t)(close - p));
    p = close + 1;
    if (p[0] != ' ' || !p[1] || p[2] != ' ')
        return false;
    s.f[3] = p[1];
    p += 2;
    s.fields = 3;
    while (*p == ' ' && s.fields < 52) {
        p++;
        if (!parse_number(p, s.f[s.fields + 1]))
            return false;
        s.fields++;
    }
    return *p == '\n' && p[1] == '\0';
}

// The text after "label" at the start of a line, or null.
const char *field(const char *text, const char *label)
{
    size_t n = strlen(label);
    for (const char *p = text; *p;) {
        if (memcmp(p, label, n) == 0)
            return p + n;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return nullptr;
}

// The number after a label and white space, -1 when absent.
long long number_field(const char *text, const char *label)
{
    const char *p = field(text, label);
    if (!p)
        return -1;
    while (*p == ' ' || *p == '\t')
        p++;
    long long v;
    return parse_number(p, v) ? v : -1;
}

// The line starting at p, up to and without its newline, into out.
void copy_line(const char *p, char *out, size_t size)
{
    size_t i = 0;
    while (p[i] && p[i] != '\n' && i + 1 < size) {
        out[i] = p[i];
        i++;
    }
    out[i] = '\0';
}

char text[16384];
char text2[16384];
char path[64];

long getpgrp() { return sys(__NR_getpgrp); }
long getsid() { return sys(__NR_getsid, 0); }

int test_stat_fields()
{
    CHECK(proc_ready());
    const char name[] = "a) (b) c";
    CHECK(write_file("/proc/self/comm", name, sizeof(name) - 1) == (long)sizeof(name) - 1);
    CHECK(read_file("/proc/self/stat", text, sizeof(text)) > 0);
    stat_line s;
    CHECK(parse_stat(text, s));
    CHECK(s.fields == 52);
    CHECK(streq(s.comm, name));
    CHECK(s.f[1] == sys_getpid());
    CHECK(s.f[3] == 'R');
    CHECK(s.f[4] == sys_getppid());
    CHECK(s.f[5] == getpgrp());
    CHECK(s.f[6] == getsid());
    CHECK(s.f[19] == 0);  // nice
    CHECK(s.f[20] == 1);  // threads
    CHECK(s.f[21] == 0 && s.f[36] == 0 && s.f[37] == 0);
    CHECK(s.f[38] == SIGCHLD); // the case runs in a forked child
    CHECK(s.f[23] > 0 && s.f[24] > 0);
    // Our own bounds: the code holds this function, the argument and
    // environment areas hold the strings the program was given.
    auto code = (unsigned long)&test_stat_fields;
    CHECK((unsigned long long)s.f[26] <= code && code < (unsigned long long)s.f[27]);
    int local = 0;
    CHECK((unsigned long long)s.f[28] > (unsigned long)&local);
    CHECK((unsigned long long)s.f[48] == (unsigned long)start_info.argv[0]);
    CHECK((unsigned long long)s.f[49] > (unsigned long)start_info.argv[start_info.argc - 1]);
    CHECK((unsigned long long)s.f[50] == (unsigned long)start_info.envp[0]);
    CHECK((unsigned long long)s.f[45] < (unsigned long long)s.f[46]); // data
    CHECK((unsigned long long)s.f[47] >= (unsigned long long)s.f[46]); // heap start above data
    CHECK(s.f[52] == 0);
    // "status" shows the same name, and the same IDs.
    CHECK(read_file("/proc/self/status", text, sizeof(text)) > 0);
    char line[64];
    copy_line(field(text, "Name:\t"), line, sizeof(line));
    CHECK(streq(line, name));
    CHECK(number_field(text, "Pid:") == sys_getpid());
    CHECK(number_field(text, "Tgid:") == sys_getpid());
    CHECK(number_field(text, "PPid:") == sys_getppid());
    CHECK(number_field(text, "Threads:") == 1);
    return 0;
}

// ---- a second thread: the process form counts it and hides the wait
// channel; the thread form shows the thread itself.
char thread_stack[8192] __attribute__((aligned(16)));

extern "C" [[noreturn]] void pstat_thread()
{
    for (;;)
        sys_pause();
}

int test_stat_threads()
{
    CHECK(proc_ready());
    long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
    long tid;
    __asm__ __volatile__("int $0x80\n\t"
                         "testl %%eax, %%eax\n\t"
                         "jnz 1f\n\t"
                         "call *%%edi\n"
                         "1:"
                         : "=a"(tid)
                         : "0"((long)__NR_clone), "b"(flags), "c"(thread_stack + sizeof(thread_stack)), "d"(0),
                           "S"(0), "D"(pstat_thread)
                         : "memory");
    CHECK(tid > 0);
    CHECK(read_file("/proc/self/stat", text, sizeof(text)) > 0);
    stat_line s;
    CHECK(parse_stat(text, s));
    CHECK(s.f[20] == 2);
    CHECK((unsigned long long)s.f[35] == 4294967295ull);
    char tpath[64];
    pid_path(tpath, sys_getpid(), "task/");
    utoa((unsigned long)tid, tpath + strlen(tpath));
    size_t n = strlen(tpath);
    memcpy(tpath + n, "/stat", 6);
    // The thread may not have reached its pause yet.
    for (int tries = 0; tries < 200; tries++) {
        CHECK(read_file(tpath, text, sizeof(text)) > 0);
        CHECK(parse_stat(text, s));
        if (s.f[3] == 'S')
            break;
        sys_nanosleep(0, 10000000);
    }
    CHECK(s.f[1] == tid);
    CHECK(s.f[3] == 'S');
    CHECK(s.f[20] == 2);
    CHECK((unsigned long long)s.f[35] != 4294967295ull);
    return 0;
}

int test_status_escapes_and_signals()
{
    CHECK(proc_ready());
    const char name[] = "a\\b\nc";
    CHECK(write_file("/proc/self/comm", name, sizeof(name) - 1) == (long)sizeof(name) - 1);
    sigset_t set = sigset_of(1);
    set.sig[1] |= 1u << 31; // signal 64
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &set, nullptr) == 0);
    CHECK(read_file("/proc/self/status", text, sizeof(text)) > 0);
    char line[64];
    copy_line(field(text, "Name:\t"), line, sizeof(line));
    CHECK(streq(line, "a\\\\b\\nc"));
    copy_line(field(text, "SigBlk:\t"), line, sizeof(line));
    CHECK(streq(line, "8000000000000001"));
    copy_line(field(text, "State:\t"), line, sizeof(line));
    CHECK(streq(line, "R (running)"));
    copy_line(field(text, "Uid:\t"), line, sizeof(line));
    CHECK(streq(line, "0\t0\t0\t0"));
    // "stat" keeps the name raw, newline and all, inside the brackets.
    CHECK(read_file("/proc/self/stat", text, sizeof(text)) > 0);
    const char raw[] = " (a\\b\nc) R ";
    bool found = false;
    for (const char *p = text; *p && !found; p++)
        found = memcmp(p, raw, sizeof(raw) - 1) == 0;
    CHECK(found);
    return 0;
}

int test_statm_and_status()
{
    CHECK(proc_ready());
    // Touch the buffers first: reading must not change the counts.
    memset(text, 0, sizeof(text));
    memset(text2, 0, sizeof(text2));
    CHECK(read_file("/proc/self/statm", text2, sizeof(text2)) > 0);
    CHECK(read_file("/proc/self/statm", text2, sizeof(text2)) > 0);
    CHECK(read_file("/proc/self/status", text, sizeof(text)) > 0);
    long long v[7];
    const char *p = text2;
    for (int i = 0; i < 7; i++) {
        CHECK(parse_number(p, v[i]));
        CHECK(*p == (i == 6 ? '\n' : ' '));
        p++;
    }
    CHECK(*p == '\0');
    CHECK(v[4] == 0 && v[6] == 0);
    CHECK(number_field(text, "VmSize:") == v[0] * 4);
    CHECK(number_field(text, "VmRSS:") == v[1] * 4);
    CHECK(number_field(text, "VmExe:") == v[3] * 4);
    // statm's data is all but the shared areas, status splits off the stack.
    CHECK(number_field(text, "VmData:") + number_field(text, "VmStk:") == v[5] * 4);
    CHECK(number_field(text, "VmPeak:") >= number_field(text, "VmSize:"));
    CHECK(number_field(text, "VmHWM:") >= number_field(text, "VmRSS:"));
    CHECK(v[1] > 0 && v[1] <= v[0]);
    CHECK(number_field(text, "VmLib:") <= number_field(text, "VmSize:"));
    return 0;
}

// The line of maps that covers addr, or null.
const char *maps_line(const char *maps, unsigned long addr, char *line, size_t size)
{
    for (const char *p = maps; *p;) {
        unsigned long lo = 0, hi = 0;
        const char *q = p;
        while (*q != '-')
            lo = lo * 16 + (unsigned long)(*q <= '9' ? *q - '0' : *q - 'a' + 10), q++;
        q++;
        while (*q != ' ')
            hi = hi * 16 + (unsigned long)(*q <= '9' ? *q - '0' : *q - 'a' + 10), q++;
        if (lo <= addr && addr < hi) {
            copy_line(p, line, size);
            return line;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return nullptr;
}

void hex8(unsigned long v, char *out)
{
    for (int i = 7; i >= 0; i--, v >>= 4)
        out[i] = "0123456789abcdef"[v & 15];
}

int test_maps_own()
{
    CHECK(proc_ready());
    auto *area = (char *)sys_mmap((void *)0x50000000, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)area < 0xfffff000ul);
    CHECK(read_file("/proc/self/maps", text, sizeof(text)) > 0);
    char line[160];
    // The code: read and execute, private, from the program's file, the
    // path starting in column 49.
    CHECK(maps_line(text, (unsigned long)&test_maps_own, line, sizeof(line)));
    CHECK(memcmp(line + 17, " r-xp ", 6) == 0);
    CHECK(strlen(line) > 49 && streq(line + 49, "/bin/t_pstat") && line[48] == ' ');
    // The fresh area, exactly: no name, the line ends after the inode's space.
    char want[64];
    hex8((unsigned long)area, want);
    want[8] = '-';
    hex8((unsigned long)area + 3 * 4096, want + 9);
    memcpy(want + 17, " r--p 00000000 00:00 0 ", 24);
    CHECK(maps_line(text, (unsigned long)area, line, sizeof(line)));
    CHECK(streq(line, want));
    // The stack.
    int local = 0;
    CHECK(maps_line(text, (unsigned long)&local, line, sizeof(line)));
    size_t n = strlen(line);
    CHECK(n > 7 && streq(line + n - 7, "[stack]"));
    CHECK(memcmp(line + 17, " rw-p ", 6) == 0);
    // Unmapped, it is gone.
    CHECK(sys_munmap(area, 3 * 4096) == 0);
    CHECK(read_file("/proc/self/maps", text, sizeof(text)) > 0);
    CHECK(!maps_line(text, (unsigned long)area, line, sizeof(line)));
    return 0;
}

// The strings of a NULL-terminated vector, each with its NUL, into out.
size_t joined(char *const *v, char *out)
{
    size_t n = 0;
    for (; *v; v++) {
        size_t len = strlen(*v) + 1;
        memcpy(out + n, *v, len);
        n += len;
    }
    return n;
}

int test_cmdline_environ_auxv()
{
    CHECK(proc_ready());
    size_t n = joined(start_info.argv, text2);
    CHECK(read_file("/proc/self/cmdline", text, sizeof(text)) == (long)n);
    CHECK(memcmp(text, text2, n) == 0);
    n = joined(start_info.envp, text2);
    CHECK(read_file("/proc/self/environ", text, sizeof(text)) == (long)n);
    CHECK(memcmp(text, text2, n) == 0);
    size_t words = 0;
    while (start_info.auxv[words])
        words += 2;
    words += 2;
    CHECK(read_file("/proc/self/auxv", text, sizeof(text)) == (long)(words * 4));
    CHECK(memcmp(text, start_info.auxv, words * 4) == 0);
    return 0;
}

int test_limits()
{
    CHECK(proc_ready());
    CHECK(read_file("/proc/self/limits", text, sizeof(text)) > 0);
    char line[100];
    copy_line(text, line, sizeof(line));
    CHECK(streq(line, "Limit                     Soft Limit           Hard Limit           Units     "));
    copy_line(field(text, "Max cpu time"), line, sizeof(line));
    CHECK(streq(line, "              unlimited            unlimited            seconds   "));
    // The rows without a unit end right after the hard limit's column.
    copy_line(field(text, "Max nice priority"), line, sizeof(line));
    CHECK(streq(line, "         0                    0                    "));
    int lines = 0;
    for (const char *p = text; *p; p++)
        lines += *p == '\n';
    CHECK(lines == 17);
    return 0;
}

int test_comm_write()
{
    CHECK(proc_ready());
    const char name[] = "abcdefghijklmnopqrst";
    CHECK(write_file("/proc/self/comm", name, 20) == 20);
    CHECK(read_file("/proc/self/comm", text, sizeof(text)) == 16);
    CHECK(streq(text, "abcdefghijklmno\n"));
    // Another process's name is not ours to set.
    pid_path(path, sys_getppid(), "comm");
    CHECK(read_file(path, text2, sizeof(text2)) > 0);
    CHECK(write_file(path, "other", 5) == -EINVAL);
    CHECK(read_file(path, text, sizeof(text)) > 0);
    CHECK(streq(text, text2));
    return 0;
}

char known[16] = "the known bytes";

int test_mem_self()
{
    CHECK(proc_ready());
    long fd = sys_open("/proc/self/mem", O_RDWR);
    CHECK(fd >= 0);
    u64 pos;
    CHECK(llseek((int)fd, (unsigned long)known, SEEK_SET, &pos) == 0 && pos == (unsigned long)known);
    char got[16] = {};
    CHECK(sys_read((int)fd, got, sizeof(got)) == 16);
    CHECK(memcmp(got, known, 16) == 0);
    // Writing goes to our own memory, at the position the read left.
    CHECK(llseek((int)fd, (unsigned long)known + 4, SEEK_SET, &pos) == 0);
    CHECK(sys_write((int)fd, "KNOWN", 5) == 5);
    CHECK(memcmp(known, "the KNOWN bytes", 16) == 0);
    CHECK(llseek((int)fd, 5, SEEK_CUR, &pos) == 0 && pos == (unsigned long)known + 14);
    // Nothing is mapped at 4096: nothing transferred is an I/O error.
    CHECK(llseek((int)fd, 4096, SEEK_SET, &pos) == 0);
    CHECK(sys_read((int)fd, got, sizeof(got)) == -EIO);
    CHECK(llseek((int)fd, 0, SEEK_END, &pos) == -EINVAL);
    sys_close((int)fd);
    return 0;
}

int test_zombie()
{
    CHECK(proc_ready());
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0)
        sys_exit(0);
    pid_path(path, pid, "stat");
    stat_line s = {};
    for (int tries = 0; tries < 500; tries++) {
        CHECK(read_file(path, text, sizeof(text)) > 0);
        CHECK(parse_stat(text, s));
        if (s.f[3] == 'Z')
            break;
        sys_nanosleep(0, 10000000);
    }
    CHECK(s.f[3] == 'Z');
    CHECK(s.f[4] == sys_getpid());
    pid_path(path, pid, "status");
    CHECK(read_file(path, text, sizeof(text)) > 0);
    char line[40];
    copy_line(field(text, "State:\t"), line, sizeof(line));
    CHECK(streq(line, "Z (zombie)"));
    // The address space is gone: no memory lines.
    CHECK(!field(text, "VmSize:"));
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid);
    return 0;
}

int test_coredump_filter()
{
    CHECK(proc_ready());
    CHECK(write_file("/proc/self/coredump_filter", "0x33\n", 5) == 5);
    CHECK(read_file("/proc/self/coredump_filter", text, sizeof(text)) == 9);
    CHECK(streq(text, "00000033\n"));
    // Bits above the seven filter bits are ignored; the count is what was parsed.
    CHECK(write_file("/proc/self/coredump_filter", "0x1ff", 5) == 5);
    CHECK(read_file("/proc/self/coredump_filter", text, sizeof(text)) == 9);
    CHECK(streq(text, "0000007f\n"));
    CHECK(write_file("/proc/self/coredump_filter", "zz", 2) == -EINVAL);
    return 0;
}

// Reading PID 1 as an unprivileged user: what needs tracing rights is
// hidden or refused.
int test_other_user()
{
    CHECK(proc_ready());
    CHECK(sys(__NR_setuid, 1000) == 0);
    CHECK(read_file("/proc/1/stat", text, sizeof(text)) > 0);
    stat_line s;
    CHECK(parse_stat(text, s));
    CHECK(s.f[1] == 1);
    CHECK(s.f[26] == 1 && s.f[27] == 1);
    CHECK(s.f[28] == 0 && s.f[29] == 0 && s.f[30] == 0);
    CHECK((unsigned long long)s.f[35] == 4294967295ull);
    for (int i = 45; i <= 52; i++)
        CHECK(s.f[i] == 0);
    // "maps" opens but its read is refused; "environ" refuses the open.
    long fd = sys_open("/proc/1/maps", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys_read((int)fd, text, 100) == -EACCES);
    sys_close((int)fd);
    CHECK(sys_open("/proc/1/environ", O_RDONLY) == -EACCES);
    return 0;
}

// PID 2 is the kernel-thread daemon: no address space at all.
int test_kernel_thread()
{
    CHECK(proc_ready());
    CHECK(read_file("/proc/2/stat", text, sizeof(text)) > 0);
    stat_line s;
    CHECK(parse_stat(text, s));
    CHECK(s.f[1] == 2);
    CHECK(s.f[23] == 0 && s.f[24] == 0);
    CHECK(s.f[26] == 0 && s.f[27] == 0 && s.f[28] == 0);
    for (int i = 45; i <= 51; i++)
        CHECK(s.f[i] == 0);
    CHECK(read_file("/proc/2/statm", text, sizeof(text)) > 0);
    CHECK(streq(text, "0 0 0 0 0 0 0\n"));
    CHECK(read_file("/proc/2/status", text, sizeof(text)) > 0);
    CHECK(!field(text, "VmSize:"));
    CHECK(field(text, "Threads:"));
    CHECK(read_file("/proc/2/maps", text, sizeof(text)) == 0);
    return 0;
}

// A thread's "children": each child's ID and a space, no newline; a child
// that is reaped leaves the list.
int test_children()
{
    CHECK(proc_ready());
    long kids[2];
    for (long &k : kids) {
        k = sys_fork();
        CHECK(k >= 0);
        if (k == 0)
            for (;;)
                sys_pause();
    }
    char cpath[64];
    pid_path(cpath, sys_getpid(), "task/");
    utoa((unsigned long)sys_getpid(), cpath + strlen(cpath));
    memcpy(cpath + strlen(cpath), "/children", 10);
    char a[16], b[16];
    utoa((unsigned long)kids[0], a);
    utoa((unsigned long)kids[1], b);
    size_t la = strlen(a), lb = strlen(b);
    a[la] = ' ', a[la + 1] = '\0';
    b[lb] = ' ', b[lb + 1] = '\0';
    CHECK(read_file(cpath, text, sizeof(text)) == (long)(la + lb + 2));
    CHECK(starts_with(text, a) ? streq(text + la + 1, b) : starts_with(text, b) && streq(text + lb + 1, a));
    int status;
    CHECK(sys_kill((int)kids[0], SIGKILL) == 0);
    CHECK(sys_wait4((int)kids[0], &status, 0) == kids[0]);
    CHECK(read_file(cpath, text, sizeof(text)) == (long)(lb + 1));
    CHECK(streq(text, b));
    CHECK(sys_kill((int)kids[1], SIGKILL) == 0);
    CHECK(sys_wait4((int)kids[1], &status, 0) == kids[1]);
    CHECK(read_file(cpath, text, sizeof(text)) == 0);
    return 0;
}

} // namespace

CASES({"stat_fields", test_stat_fields}, {"stat_threads", test_stat_threads},
      {"status_escapes_and_signals", test_status_escapes_and_signals}, {"statm_and_status", test_statm_and_status},
      {"maps_own", test_maps_own}, {"cmdline_environ_auxv", test_cmdline_environ_auxv}, {"limits", test_limits},
      {"comm_write", test_comm_write}, {"mem_self", test_mem_self}, {"zombie", test_zombie},
      {"coredump_filter", test_coredump_filter}, {"other_user", test_other_user},
      {"kernel_thread", test_kernel_thread}, {"children", test_children})
