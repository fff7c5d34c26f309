// Core dumps: a process killed by a dumping signal leaves an ELF core file
// (or none under a zero size limit) and its parent sees the core bit; the
// file is read back here the way a debugger would read it.
#include "runtime/ulib.h"

#include <uapi/tovix/auxvec.h>
#include <uapi/tovix/elf.h>
#include <uapi/tovix/elfcore.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/ldt.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/termbits.h>

namespace {

constexpr const char *kDir = "/core_t";
constexpr int kCoreBit = 0x80;

struct rlimit_user {
    unsigned long cur, max;
};

long setrlimit(int res, unsigned long cur, unsigned long max)
{
    rlimit_user r = {cur, max};
    return sys(__NR_setrlimit, res, L(&r));
}
long chdir(const char *path) { return sys(__NR_chdir, L(path)); }
long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }

bool write_sysctl(const char *path, const char *value)
{
    if (!proc_ready())
        return false;
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = sys_write(fd, value, strlen(value)) == (long)strlen(value);
    sys_close(fd);
    return ok;
}

// Restores the naming defaults however a case ends.
struct pattern_guard {
    explicit pattern_guard(const char *pattern, const char *uses_pid = "0")
    {
        ok = write_sysctl("/proc/sys/kernel/core_pattern", pattern) &&
             write_sysctl("/proc/sys/kernel/core_uses_pid", uses_pid);
    }
    ~pattern_guard()
    {
        write_sysctl("/proc/sys/kernel/core_pattern", "core");
        write_sysctl("/proc/sys/kernel/core_uses_pid", "0");
    }
    bool ok;
};

char *cat(char *buf, const char *a, const char *b = "", const char *c = "")
{
    const char *parts[] = {a, b, c};
    size_t n = 0;
    for (const char *s : parts) {
        size_t l = strlen(s);
        for (size_t i = 0; i < l; i++) // a may be buf itself
            buf[n + i] = s[i];
        n += l;
    }
    buf[n] = '\0';
    return buf;
}

// ---- the crashing child

struct crash_plan {
    int sig;
    unsigned long limit;
    const char *comm; // a command name to take first, or null
    bool trailing_area; // map an area above all others, touched on its first page only
    void (*setup)() = nullptr; // run in the child just before it dies
    unsigned long fault_at = 0; // SIGSEGV: the address the child jumps to
    const char *const *exec_args = nullptr; // exec /bin/t_core with these, which then dies of SIGQUIT
};

// ---- copies for the host
//
// With "core_stream=DEVICE" in the environment (a serial line the host
// keeps in a file) every core read back here also goes out on that line,
// raw, beside the crashed child's own /proc/self/maps taken just before
// the crash and what this program knows about the child ("facts"), so
// that a reader on the host can check the file with an ELF reader of its
// own.  Each blob is framed as
//     "@@blob PID KIND LENGTH\n" bytes "@@crc CRC32\n"
// with KIND facts, maps or core: a byte lost or changed on the way shows
// as a checksum or framing fault instead of a misread file.

bool g_copies;        // copies wanted: the children save their maps
long g_stream = -1;   // the line, open in the case runner and inherited
long g_facts_pid;     // the child the facts below describe
char g_facts[2048];
size_t g_facts_len;

void maps_path(char *buf, long pid)
{
    char num[16];
    cat(buf, "/core_t/maps.", utoa(pid, num));
}

void fact(const char *key, const char *value)
{
    const char *parts[] = {key, " ", value, "\n"};
    for (const char *s : parts)
        for (size_t i = 0; s[i] && g_facts_len < sizeof(g_facts) - 1; i++)
            g_facts[g_facts_len++] = s[i];
    g_facts[g_facts_len] = '\0';
}

void fact_num(const char *key, unsigned long v, int base = 10)
{
    char buf[24] = "0x";
    utoa(v, base == 16 ? buf + 2 : buf, base);
    fact(key, buf);
}

void fact_u64(const char *key, u64 v)
{
    char buf[24] = "0x";
    for (int i = 0; i < 16; i++)
        buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
    buf[18] = '\0';
    fact(key, buf);
}

u32 crc32(u32 crc, const void *data, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    crc = ~crc;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

bool put(const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n) {
        long w = sys_write((int)g_stream, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= w;
    }
    return true;
}

bool put_str(const char *s) { return put(s, strlen(s)); }

bool frame_head(long pid, const char *kind, unsigned long len)
{
    char num[16];
    return put_str("@@blob ") && put_str(utoa(pid, num)) && put_str(" ") && put_str(kind) && put_str(" ") &&
           put_str(utoa(len, num)) && put_str("\n");
}

bool frame_tail(u32 crc)
{
    char hex[16];
    utoa(crc, hex, 16);
    size_t n = strlen(hex);
    return put_str("@@crc ") && put("00000000", 8 - n) && put(hex, n) && put_str("\n");
}

bool send_bytes(long pid, const char *kind, const void *data, size_t n)
{
    return frame_head(pid, kind, n) && put(data, n) && frame_tail(crc32(0, data, n));
}

// The whole file, read in pieces: a core may be larger than any buffer
// here.
bool send_file(long pid, const char *kind, const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    long size = lseek((int)fd, 0, SEEK_END);
    lseek((int)fd, 0, SEEK_SET);
    bool ok = size >= 0 && frame_head(pid, kind, size);
    static char buf[4096];
    u32 crc = 0;
    long left = size;
    while (ok && left > 0) {
        long r = sys_read((int)fd, buf, left < (long)sizeof(buf) ? left : sizeof(buf));
        ok = r > 0 && put(buf, r);
        if (ok) {
            crc = crc32(crc, buf, r);
            left -= r;
        }
    }
    sys_close(fd);
    return ok && frame_tail(crc);
}

termios raw_line()
{
    termios t = {};
    t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    return t;
}

// Opens the line in raw mode: no output processing (a newline would gain
// a carriage return), eight data bits.
bool open_stream(const char *dev)
{
    g_stream = sys_open(dev, O_WRONLY | O_NOCTTY);
    if (g_stream < 0)
        return false;
    termios t = raw_line();
    return sys(__NR_ioctl, g_stream, TTY_SET_SETTINGS, L(&t)) == 0;
}

// Sends the facts, the maps and the core of the child the facts describe,
// then waits for the line to drain: the run ends when the first program
// exits, and bytes still queued would be lost.
bool send_core(const char *path)
{
    char maps[64];
    maps_path(maps, g_facts_pid);
    bool ok = send_bytes(g_facts_pid, "facts", g_facts, g_facts_len) && send_file(g_facts_pid, "maps", maps) &&
              send_file(g_facts_pid, "core", path);
    termios t = raw_line();
    ok = ok && sys(__NR_ioctl, g_stream, TTY_SET_SETTINGS_DRAIN, L(&t)) == 0;
    sys_unlink(maps);
    // Sending takes time the case's own alarm does not allow for: the
    // case runner's whole alarm again, from here.  (A fixed 60 s here cut
    // a core off mid-send on a busy host, where one core's 479 KB take
    // longer than that on the emulated line.)
    sys_alarm(kCaseAlarmSeconds);
    return ok;
}

// Pages of the child's own memory with a text the host finds in the dump.
alignas(4096) char g_marks[3 * 4096];

unsigned long hex(const char *&s)
{
    unsigned long v = 0;
    for (;; s++) {
        int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0)
            return v;
        v = v * 16 + d;
    }
}

// The end of the highest area, from /proc/self/maps.
unsigned long highest_end()
{
    static char maps[8192];
    if (read_file("/proc/self/maps", maps, sizeof(maps)) <= 0)
        return ~0ul;
    unsigned long top = 0;
    for (const char *s = maps; *s;) {
        hex(s);
        if (*s == '-') {
            s++;
            unsigned long end = hex(s);
            if (end > top)
                top = end;
        }
        while (*s && *s != '\n')
            s++;
        if (*s)
            s++;
    }
    return top;
}

[[noreturn]] void crash(const crash_plan &plan)
{
    setrlimit(RLIMIT_CORE, plan.limit, plan.limit);
    if (chdir(kDir) != 0)
        sys_exit(90);
    if (plan.comm)
        sys(__NR_prctl, PR_SET_NAME, L(plan.comm));
    if (plan.trailing_area) {
        constexpr unsigned long kLen = 4 * 4096, kUserTop = 0xC0000000;
        unsigned long top = highest_end();
        if (top + kLen > kUserTop)
            sys_exit(92); // no room above the stack in this layout
        auto *p = static_cast<volatile char *>(
            sys_mmap((void *)top, kLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED));
        if ((unsigned long)p != top)
            sys_exit(93);
        p[0] = 1; // the other pages stay holes in the dump
    }
    if (g_copies) {
        char num[16];
        for (int i = 0; i < 3; i++) {
            char *m = g_marks + i * 4096;
            cat(m, "mark ", utoa(i, num), " of ");
            cat(m, m, utoa(sys_getpid(), num));
        }
        // The areas as they are at the crash: the setups below map and
        // unmap nothing.
        static char text[16384];
        char path[64];
        maps_path(path, sys_getpid());
        long n = read_file("/proc/self/maps", text, sizeof(text));
        long fd = sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (n <= 0 || fd < 0 || sys_write((int)fd, text, n) != n)
            sys_exit(95);
        sys_close((int)fd);
    }
    if (plan.setup)
        plan.setup();
    if (plan.sig == SIGSEGV) {
        // A call through a null pointer (the saved instruction pointer is
        // 0) or to the plan's address.
        void (*volatile fn)() = reinterpret_cast<void (*)()>(plan.fault_at);
        fn();
    }
    sys_kill(sys_getpid(), plan.sig);
    sys_exit(91);
}

// The child's pid and wait status.
struct crash_result {
    long pid;
    int status;
};

void record_facts(long pid, const crash_plan &plan);

crash_result crash_child(const crash_plan &plan)
{
    sys_mkdir(kDir, 0755);
    long pid = sys_fork();
    if (pid == 0) {
        if (plan.exec_args) {
            sys_execve("/bin/t_core", plan.exec_args, start_info.envp);
            sys_exit(97);
        }
        crash(plan);
    }
    int status = reap(pid);
    record_facts(pid, plan);
    return {pid, status};
}

// ---- reading a core back

alignas(8) unsigned char core_buf[128 * 1024];

struct core_file {
    long size;   // bytes in the file
    long loaded; // bytes of it in core_buf
    const Elf32_Ehdr *eh() const { return reinterpret_cast<const Elf32_Ehdr *>(core_buf); }
    const Elf32_Phdr *ph(int i) const
    {
        return reinterpret_cast<const Elf32_Phdr *>(core_buf + eh()->e_phoff + i * sizeof(Elf32_Phdr));
    }
};

long load_core(const char *path, core_file *cf)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    cf->size = lseek((int)fd, 0, SEEK_END);
    lseek((int)fd, 0, SEEK_SET);
    long n = 0, r;
    while (n < (long)sizeof(core_buf) && (r = sys_read((int)fd, core_buf + n, sizeof(core_buf) - n)) > 0)
        n += r;
    cf->loaded = n;
    sys_close(fd);
    if (g_stream >= 0 && !send_core(path)) {
        print("core copy to the host failed\n");
        return -EIO;
    }
    return 0;
}

// A note of the file: header, owner, descriptor.
struct note_ref {
    const Elf32_Nhdr *h;
    const char *name;
    const unsigned char *desc;
};

// The notes in file order into out; their count, or -1 for a malformed run.
int read_notes(const core_file &cf, note_ref *out, int max)
{
    const Elf32_Phdr *np = cf.ph(0);
    unsigned long pos = np->p_offset, end = np->p_offset + np->p_filesz;
    if (end > (unsigned long)cf.loaded)
        return -1;
    int n = 0;
    while (pos < end && n < max) {
        const auto *h = reinterpret_cast<const Elf32_Nhdr *>(core_buf + pos);
        unsigned long name = pos + sizeof(*h);
        unsigned long desc = name + ((h->n_namesz + 3) & ~3u);
        pos = desc + ((h->n_descsz + 3) & ~3u);
        if (pos > end)
            return -1;
        out[n++] = {h, reinterpret_cast<const char *>(core_buf + name), core_buf + desc};
    }
    return n;
}

// The file's header, its program headers (one note, then loads in address
// order laid out back to back from a page boundary after the notes) and
// that the file reaches the end its headers describe.
int check_layout(const core_file &cf)
{
    const Elf32_Ehdr *eh = cf.eh();
    CHECK(cf.loaded >= (long)sizeof(Elf32_Ehdr));
    CHECK(memcmp(eh->e_ident, "\177ELF", 4) == 0);
    CHECK(eh->e_ident[EI_CLASS] == 1 && eh->e_ident[EI_DATA] == 1 && eh->e_ident[EI_VERSION] == 1);
    CHECK(eh->e_type == ET_CORE && eh->e_machine == EM_386 && eh->e_version == 1);
    CHECK(eh->e_phoff == 52 && eh->e_ehsize == 52 && eh->e_phentsize == 32 && eh->e_shoff == 0);
    CHECK(eh->e_phnum >= 2);
    CHECK((long)(52 + 32 * eh->e_phnum) <= cf.loaded);
    const Elf32_Phdr *note = cf.ph(0);
    CHECK(note->p_type == PT_NOTE && note->p_offset == 52u + 32u * eh->e_phnum && note->p_filesz > 0);
    unsigned long off = (note->p_offset + note->p_filesz + 4095) & ~4095ul;
    unsigned long prev_end = 0;
    for (int i = 1; i < eh->e_phnum; i++) {
        const Elf32_Phdr *p = cf.ph(i);
        CHECK(p->p_type == PT_LOAD && p->p_align == 4096);
        CHECK(p->p_vaddr >= prev_end && p->p_memsz > 0 && p->p_filesz <= p->p_memsz);
        CHECK(p->p_offset == off);
        off += p->p_filesz;
        prev_end = p->p_vaddr + p->p_memsz;
    }
    // Readers call a core truncated when it ends before its last area.
    CHECK(cf.size >= (long)off);
    return 0;
}

int check_prstatus(const core_file &cf, long pid, int sig, unsigned long fault_at = 0)
{
    note_ref notes[16];
    int n = read_notes(cf, notes, 16);
    CHECK(n >= 5);
    CHECK(notes[0].h->n_type == NT_PRSTATUS && notes[0].h->n_namesz == 5 && streq(notes[0].name, "CORE"));
    CHECK(notes[0].h->n_descsz == sizeof(elf_prstatus));
    elf_prstatus st;
    memcpy(&st, notes[0].desc, sizeof(st));
    CHECK(st.pr_pid == pid && st.pr_cursig == sig && st.pr_info.si_signo == sig);
    CHECK(st.pr_ppid == sys_getpid());
    if (sig == SIGSEGV)
        CHECK(st.pr_reg[12] == fault_at); // the instruction pointer at the fault
    else
        CHECK(st.pr_reg[12] != 0);
    // The process-wide notes follow the dumping thread's status.
    static const unsigned kOrder[] = {NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE};
    for (int i = 0; i < 4; i++)
        CHECK(notes[1 + i].h->n_type == kOrder[i] && streq(notes[1 + i].name, "CORE"));
    CHECK(notes[1].h->n_descsz == sizeof(elf_prpsinfo));
    elf_prpsinfo ps;
    memcpy(&ps, notes[1].desc, sizeof(ps));
    CHECK(ps.pr_pid == pid && streq(ps.pr_fname, "t_core"));
    CHECK(notes[2].h->n_descsz == 128 && *reinterpret_cast<const int *>(notes[2].desc) == sig);
    // The auxiliary vector ends with its zero pair.
    const unsigned *av = reinterpret_cast<const unsigned *>(notes[3].desc);
    unsigned words = notes[3].h->n_descsz / 4;
    CHECK(words >= 2 && words % 2 == 0 && av[words - 2] == 0);
    return 0;
}

void clear_dir(const char *name)
{
    char path[96];
    sys_unlink(cat(path, kDir, "/", name));
}

// ---- cases

int test_signals_and_limits()
{
    struct row {
        int sig;
        unsigned long limit;
    };
    static const row rows[] = {
        {SIGSEGV, 0}, {SIGSEGV, RLIM_INFINITY}, {SIGQUIT, 0},
        {SIGQUIT, RLIM_INFINITY}, {SIGABRT, 0}, {SIGABRT, RLIM_INFINITY},
        // Below a page no file is worth writing.
        {SIGQUIT, 4095},
    };
    for (const row &r : rows) {
        clear_dir("core");
        crash_result c = crash_child({r.sig, r.limit, nullptr, false});
        bool want = r.limit >= 4096;
        if (!killed_by(c.status, r.sig) || ((c.status & kCoreBit) != 0) != want) {
            print_num("signal ", r.sig);
            print_num("status ", c.status);
            CHECK(false);
        }
        core_file cf;
        char path[64];
        long err = load_core(cat(path, kDir, "/core"), &cf);
        CHECK(want ? err == 0 : err == -ENOENT);
        if (!want)
            continue;
        int bad = check_layout(cf);
        if (!bad)
            bad = check_prstatus(cf, c.pid, r.sig);
        if (bad) {
            print_num("signal ", r.sig);
            return bad;
        }
    }
    clear_dir("core");
    return 0;
}

// The name template: each specifier, the pid appended only when the
// template has none, and a "/" in the command name that cannot add a
// directory.
int test_pattern()
{
    struct row {
        const char *pattern, *uses_pid, *comm;
        const char *expect_prefix; // before the pid, or the whole name
        bool pid_suffix;
    };
    static const row rows[] = {
        {"core", "1", nullptr, "core.", true},
        {"c.%p", "1", nullptr, "c.", true},
        {"c-%s-%e-%%-%u", "0", nullptr, "c-3-t_core-%-0", false},
        {"c-%e", "0", "a/b", "c-a!b", false},
        {"c-%q%", "0", nullptr, "c-", false},
    };
    for (const row &r : rows) {
        pattern_guard g(r.pattern, r.uses_pid);
        CHECK(g.ok);
        crash_result c = crash_child({SIGQUIT, RLIM_INFINITY, r.comm, false});
        CHECK(killed_by(c.status, SIGQUIT) && (c.status & kCoreBit));
        char pid[16], name[96], path[128];
        utoa(c.pid, pid);
        cat(name, r.expect_prefix, r.pid_suffix ? pid : "");
        core_file cf;
        long err = load_core(cat(path, kDir, "/", name), &cf);
        if (err) {
            print(name);
            print(": no such core\n");
            CHECK(false);
        }
        clear_dir(name);
        CHECK(check_layout(cf) == 0);
    }
    return 0;
}

// %h, %t: the names are the host's and the clock's; only their shape is
// known here.
int test_host_and_time()
{
    pattern_guard g("c.%h.%t");
    CHECK(g.ok);
    char host[80];
    CHECK(read_file("/proc/sys/kernel/hostname", host, sizeof(host)) > 0);
    host[strlen(host) - 1] = '\0';
    timespec before;
    sys(__NR_clock_gettime, 0, L(&before));
    crash_result c = crash_child({SIGQUIT, RLIM_INFINITY, nullptr, false});
    CHECK(c.status & kCoreBit);
    // The dump took place after the clock was read, well within 30 s on
    // the busiest host.  %t is the coarse clock, updated at the tick: it
    // may still show the second before the one the fine clock read.
    for (long t = before.tv_sec - 1; t <= before.tv_sec + 30; t++) {
        char secs[16], name[128], path[160];
        cat(name, "c.", host, ".");
        cat(name, name, utoa(t, secs));
        core_file cf;
        if (load_core(cat(path, kDir, "/", name), &cf) == 0) {
            clear_dir(name);
            return check_layout(cf);
        }
    }
    CHECK(false);
}

// A file already at the target that is not the dumper's own plain file
// is left as it was, and nothing is dumped.
int test_foreign_targets()
{
    char path[64], other[64];
    cat(path, kDir, "/core");
    cat(other, kDir, "/other");
    struct row {
        const char *what;
        int kind; // 0 hard link, 1 symbolic link, 2 another owner
    };
    static const row rows[] = {{"hard link", 0}, {"symlink", 1}, {"owner", 2}};
    for (const row &r : rows) {
        sys_unlink(path);
        sys_unlink(other);
        long fd = sys_open(other, O_CREAT | O_WRONLY, 0600);
        CHECK(fd >= 0 && sys_write((int)fd, "keep", 4) == 4);
        sys_close((int)fd);
        if (r.kind == 0)
            CHECK(sys(__NR_link, L(other), L(path)) == 0);
        else if (r.kind == 1)
            CHECK(sys(__NR_symlink, L(other), L(path)) == 0);
        else
            CHECK(sys(__NR_rename, L(other), L(path)) == 0 && sys(__NR_chown, L(path), 1000, 1000) == 0);
        crash_result c = crash_child({SIGQUIT, RLIM_INFINITY, nullptr, false});
        if (!killed_by(c.status, SIGQUIT) || (c.status & kCoreBit)) {
            print(r.what);
            print(": dumped\n");
            CHECK(false);
        }
        char buf[16];
        CHECK(read_file(r.kind == 2 ? path : other, buf, sizeof(buf)) == 4 && memcmp(buf, "keep", 4) == 0);
    }
    sys_unlink(path);
    sys_unlink(other);
    return 0;
}

// An anonymous area above every other, touched only on its first page:
// the file must still reach the end its last load header describes.
int test_trailing_holes()
{
    clear_dir("core");
    crash_result c = crash_child({SIGQUIT, RLIM_INFINITY, nullptr, true});
    if (exited_with(c.status, 92)) {
        print("no room above the stack: trailing holes not shown\n");
        return 0;
    }
    CHECK(killed_by(c.status, SIGQUIT) && (c.status & kCoreBit));
    core_file cf;
    char path[64];
    CHECK(load_core(cat(path, kDir, "/core"), &cf) == 0);
    clear_dir("core");
    const Elf32_Phdr *last = cf.ph(cf.eh()->e_phnum - 1);
    CHECK(last->p_memsz == 4 * 4096 && last->p_filesz == 4 * 4096);
    return check_layout(cf);
}

// ---- pipe targets

// The helper's side: started by the kernel with the dump on its standard
// input; it keeps the dump and its own command line, then marks the end.
int pipe_sink()
{
    sys_mkdir(kDir, 0755);
    static char args[256];
    long n = read_file("/proc/self/cmdline", args, sizeof(args));
    long fd = sys_open("/core_t/piped.args", O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || n <= 0 || sys_write((int)fd, args, n) != n)
        return 1;
    sys_close((int)fd);
    fd = sys_open("/core_t/piped", O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return 2;
    static char buf[4096];
    long r;
    while ((r = sys_read(0, buf, sizeof(buf))) > 0)
        if (sys_write((int)fd, buf, r) != r)
            return 3;
    sys_close((int)fd);
    fd = sys_open("/core_t/piped.done", O_CREAT | O_WRONLY, 0600);
    sys_close((int)fd);
    return 0;
}

// The helper crashes with the dump unread: its own dump must not start
// another helper (its core limit is 1), and the first dumper goes on.
int pipe_crash()
{
    long fd = sys_open("/core_t/crashed", O_CREAT | O_WRONLY, 0600);
    sys_close((int)fd);
    void (*volatile fn)() = nullptr;
    fn();
    return 0;
}

bool wait_for(const char *path)
{
    // Generous: the helper runs at the scheduler's pleasure on a busy host.
    for (int i = 0; i < 1500; i++) {
        long fd = sys_open(path, O_RDONLY);
        if (fd >= 0) {
            sys_close((int)fd);
            return true;
        }
        sleep_ms(10);
    }
    return false;
}

// A pipe target gets the dump whatever the core limit, and the words
// after the program carry the expanded pid and command name.
int test_pipe()
{
    static const unsigned long limits[] = {0, RLIM_INFINITY};
    for (unsigned long limit : limits) {
        sys_unlink("/core_t/piped");
        sys_unlink("/core_t/piped.args");
        sys_unlink("/core_t/piped.done");
        pattern_guard g("|/bin/t_core pipe_sink %p %e");
        CHECK(g.ok);
        crash_result c = crash_child({SIGABRT, limit, "p/q", false});
        fact("target", "pipe"); // the limit does not apply
        CHECK(killed_by(c.status, SIGABRT) && (c.status & kCoreBit));
        CHECK(wait_for("/core_t/piped.done"));
        // The command line: program, case, pid, command name with "/" escaped.
        char args[256], pid[16];
        long n = read_file("/core_t/piped.args", args, sizeof(args));
        utoa(c.pid, pid);
        const char *words[] = {"/bin/t_core", "pipe_sink", pid, "p!q"};
        long at = 0;
        for (const char *w : words) {
            CHECK(at < n && streq(args + at, w));
            at += strlen(w) + 1;
        }
        CHECK(at == n);
        core_file cf;
        CHECK(load_core("/core_t/piped", &cf) == 0);
        CHECK(check_layout(cf) == 0);
        note_ref notes[4];
        CHECK(read_notes(cf, notes, 4) >= 1);
        elf_prstatus st;
        memcpy(&st, notes[0].desc, sizeof(st));
        CHECK(st.pr_pid == c.pid && st.pr_cursig == SIGABRT);
    }
    return 0;
}

int test_pipe_helper_crashes()
{
    sys_unlink("/core_t/crashed");
    pattern_guard g("|/bin/t_core pipe_crash");
    CHECK(g.ok);
    crash_result c = crash_child({SIGQUIT, RLIM_INFINITY, nullptr, false});
    CHECK(killed_by(c.status, SIGQUIT));
    CHECK(wait_for("/core_t/crashed"));
    return 0;
}

// ---- threads

volatile u32 thread_tids[2];

int parked_thread(void *)
{
    for (;;)
        sys_pause();
}

// Every thread has a status note: the dumping thread's first, then the
// others, each with its own id.
int test_threads()
{
    clear_dir("core");
    long pid = sys_fork();
    if (pid == 0) {
        static char stacks[2][16384];
        for (int i = 0; i < 2; i++)
            if (spawn_thread(parked_thread, nullptr, stacks[i], sizeof(stacks[i]), CLONE_CHILD_SETTID,
                             &thread_tids[i]) < 0)
                sys_exit(94);
        // The threads' ids for the parent, in a file it reads afterwards.
        long fd = sys_open("/core_t/tids", O_CREAT | O_WRONLY | O_TRUNC, 0600);
        while (!thread_tids[0] || !thread_tids[1])
            sys_yield();
        u32 tids[2] = {thread_tids[0], thread_tids[1]};
        sys_write((int)fd, tids, sizeof(tids));
        sys_close((int)fd);
        crash({SIGQUIT, RLIM_INFINITY, nullptr, false});
    }
    int status = reap(pid);
    CHECK(killed_by(status, SIGQUIT) && (status & kCoreBit));
    u32 tids[2] = {};
    long fd = sys_open("/core_t/tids", O_RDONLY);
    CHECK(fd >= 0 && sys_read((int)fd, tids, sizeof(tids)) == (long)sizeof(tids));
    sys_close((int)fd);
    record_facts(pid, {SIGQUIT, RLIM_INFINITY, nullptr, false});
    char tid[16];
    fact("thread", utoa(tids[0], tid));
    fact("thread", utoa(tids[1], tid));
    core_file cf;
    char path[64];
    CHECK(load_core(cat(path, kDir, "/core"), &cf) == 0);
    clear_dir("core");
    CHECK(check_layout(cf) == 0);
    note_ref notes[32];
    int n = read_notes(cf, notes, 32);
    long seen[3];
    int statuses = 0;
    for (int i = 0; i < n; i++) {
        if (notes[i].h->n_type != NT_PRSTATUS)
            continue;
        CHECK(statuses < 3);
        elf_prstatus st;
        memcpy(&st, notes[i].desc, sizeof(st));
        CHECK(st.pr_cursig == SIGQUIT);
        seen[statuses++] = st.pr_pid;
    }
    CHECK(statuses == 3 && notes[0].h->n_type == NT_PRSTATUS && seen[0] == pid);
    CHECK((seen[1] == (long)tids[0] && seen[2] == (long)tids[1]) ||
          (seen[1] == (long)tids[1] && seen[2] == (long)tids[0]));
    return 0;
}

// ---- register sets, process summary, dump filter, dump modes

void use_fpu()
{
    // 1.0 in st0; nothing else in this program touches the FPU.
    __asm__ volatile("fld1" ::: "memory");
}

const note_ref *find_note(const note_ref *notes, int n, unsigned type)
{
    for (int i = 0; i < n; i++)
        if (notes[i].h->n_type == type)
            return &notes[i];
    return nullptr;
}

// The FPU notes appear only for a task that used the FPU, with its
// registers as it left them.
int test_fpu_notes()
{
    static const bool uses[] = {false, true};
    for (bool used : uses) {
        clear_dir("core");
        crash_plan plan{SIGQUIT, RLIM_INFINITY, nullptr, false};
        plan.setup = used ? use_fpu : nullptr;
        crash_result c = crash_child(plan);
        CHECK(killed_by(c.status, SIGQUIT) && (c.status & kCoreBit));
        core_file cf;
        char path[64];
        CHECK(load_core(cat(path, kDir, "/core"), &cf) == 0);
        clear_dir("core");
        note_ref notes[16];
        int n = read_notes(cf, notes, 16);
        CHECK(n >= 5);
        elf_prstatus st;
        memcpy(&st, notes[0].desc, sizeof(st));
        const note_ref *fp = find_note(notes, n, NT_PRFPREG);
        if (!used) {
            CHECK(st.pr_fpvalid == 0 && !fp && !find_note(notes, n, NT_PRXFPREG));
            continue;
        }
        CHECK(st.pr_fpvalid == 1 && fp && streq(fp->name, "CORE") && fp->h->n_descsz == 108);
        // The FPU notes follow the process-wide ones.
        CHECK(fp == &notes[5]);
        static const unsigned char one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xff, 0x3f};
        CHECK(memcmp(fp->desc + 28, one, 10) == 0); // st0 after the 28-byte environment
        const note_ref *fx = find_note(notes, n, NT_PRXFPREG);
        CHECK(fx && streq(fx->name, "TOVIX") && fx->h->n_descsz == 512);
        CHECK(memcmp(fx->desc + 32, one, 10) == 0);
    }
    return 0;
}

// The process summary: name, state of a running leader, and the argument
// strings with their separating zeros turned into spaces.
int test_psinfo()
{
    clear_dir("core");
    crash_result c = crash_child({SIGQUIT, RLIM_INFINITY, nullptr, false});
    CHECK(c.status & kCoreBit);
    core_file cf;
    char path[64];
    CHECK(load_core(cat(path, kDir, "/core"), &cf) == 0);
    clear_dir("core");
    note_ref notes[16];
    CHECK(read_notes(cf, notes, 16) >= 2 && notes[1].h->n_type == NT_PRPSINFO);
    elf_prpsinfo ps;
    memcpy(&ps, notes[1].desc, sizeof(ps));
    CHECK(ps.pr_pid == c.pid && ps.pr_ppid == sys_getpid() && ps.pr_uid == 0 && ps.pr_nice == 0);
    CHECK(ps.pr_state == 0 && ps.pr_sname == 'R' && ps.pr_zomb == 0);
    // The name zero-padded: nothing of an earlier, longer name after it.
    static const char fname[16] = "t_core";
    CHECK(memcmp(ps.pr_fname, fname, sizeof(fname)) == 0);
    // The child was forked, so its arguments are this program's.
    char args[ELF_PRARGSZ + 16];
    long n = read_file("/proc/self/cmdline", args, sizeof(args));
    CHECK(n > 0);
    if (n > ELF_PRARGSZ - 1)
        n = ELF_PRARGSZ - 1;
    for (long i = 0; i < n; i++)
        if (args[i] == 0)
            args[i] = ' ';
    CHECK(memcmp(ps.pr_psargs, args, n) == 0 && ps.pr_psargs[n] == 0);
    return 0;
}

void filter_zero() { write_sysctl("/proc/self/coredump_filter", "0"); }

// With every filter bit clear only named special areas (the vDSO) keep
// their contents; all headers and notes are still there.
int test_filter_zero()
{
    clear_dir("core");
    crash_plan plan{SIGQUIT, RLIM_INFINITY, nullptr, false};
    plan.setup = filter_zero;
    crash_result c = crash_child(plan);
    CHECK(c.status & kCoreBit);
    core_file cf;
    char path[64];
    CHECK(load_core(cat(path, kDir, "/core"), &cf) == 0);
    clear_dir("core");
    CHECK(check_layout(cf) == 0);
    // The special mappings, at the same addresses here as in the child.
    static char maps[8192];
    CHECK(read_file("/proc/self/maps", maps, sizeof(maps)) > 0);
    unsigned long special[4];
    int nspecial = 0;
    for (const char *line = maps; *line && nspecial < 4;) {
        const char *s = line;
        unsigned long start = hex(s);
        const char *eol = line;
        while (*eol && *eol != '\n')
            eol++;
        if (eol - line > 6 && (memcmp(eol - 6, "[vdso]", 6) == 0 || memcmp(eol - 6, "[vvar]", 6) == 0))
            special[nspecial++] = start;
        line = *eol ? eol + 1 : eol;
    }
    CHECK(nspecial > 0 || !getauxval(AT_SYSINFO_EHDR));
    for (int i = 1; i < cf.eh()->e_phnum; i++) {
        const Elf32_Phdr *p = cf.ph(i);
        bool named = false;
        for (int k = 0; k < nspecial; k++)
            named |= p->p_vaddr == special[k];
        if (named)
            CHECK(p->p_filesz == p->p_memsz);
        else if (p->p_filesz != 0) {
            print_num("dumped area at ", p->p_vaddr);
            CHECK(false);
        }
    }
    return 0;
}

void become_user() { sys(__NR_setresuid, 1000, 1000, 1000); }

// A process whose credentials changed dumps only in mode 2 (root-owned,
// to an absolute path); a relative pattern then gives no dump at all.
int test_suid_dumpable()
{
    struct row {
        const char *mode, *pattern, *file;
        bool dumped;
    };
    static const row rows[] = {
        {"0", "core", "core", false},
        {"2", "core", "core", false},
        {"2", "/core_t/abs", "abs", true},
    };
    for (const row &r : rows) {
        clear_dir(r.file);
        CHECK(write_sysctl("/proc/sys/fs/suid_dumpable", r.mode));
        pattern_guard g(r.pattern);
        crash_plan plan{SIGQUIT, RLIM_INFINITY, nullptr, false};
        plan.setup = become_user;
        crash_result c = crash_child(plan);
        write_sysctl("/proc/sys/fs/suid_dumpable", "0");
        CHECK(killed_by(c.status, SIGQUIT));
        CHECK(((c.status & kCoreBit) != 0) == r.dumped);
        core_file cf;
        char path[64];
        long err = load_core(cat(path, kDir, "/", r.file), &cf);
        CHECK(r.dumped ? err == 0 : err == -ENOENT);
        clear_dir(r.file);
    }
    return 0;
}

// ---- values the host finds in the notes

// pi as a double: loaded into st0 by the child, found in its FPU notes.
constexpr u64 kSt0Bits = 0x400921FB54442D18ull;
constexpr unsigned kTlsBase = 0x12345000;
constexpr unsigned kPortFrom = 0x300, kPortCount = 5;
// Nothing is mapped this low: a jump there faults with ip and si_addr both
// at this address.
constexpr unsigned long kFaultAddr = 0x00dead10;

void load_pi_and_tls()
{
    static const u64 pi = kSt0Bits;
    __asm__ volatile("fldl %0" ::"m"(pi) : "memory");
    user_desc d = {};
    d.entry_number = ~0u;
    d.base_addr = kTlsBase;
    d.limit = 0xfffff;
    d.seg_32bit = 1;
    d.limit_in_pages = 1;
    d.useable = 1;
    if (sys(__NR_set_thread_area, L(&d)) != 0 || d.entry_number != 6)
        sys_exit(98);
}

void open_ports()
{
    if (sys(__NR_ioperm, kPortFrom, kPortCount, 1) != 0)
        sys_exit(99);
}

void fact_args(const char *const *argv)
{
    // Hex of the strings with their terminating zeros, as the kernel keeps
    // them in the argument area.
    char hex[512];
    size_t n = 0;
    for (; *argv; argv++)
        for (const char *c = *argv;; c++) {
            if (n + 3 > sizeof(hex))
                break;
            hex[n++] = "0123456789abcdef"[(unsigned char)*c >> 4];
            hex[n++] = "0123456789abcdef"[*c & 15];
            if (!*c)
                break;
        }
    hex[n] = '\0';
    fact("args", hex);
}

void cpuid(unsigned leaf, unsigned sub, unsigned r[4])
{
    __asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(sub));
}

// With XSAVE enabled by the kernel (OSXSAVE), the size of an image of the
// components the kernel left enabled (XCR0) among the first eight: the
// size of the extended-state note.  Taken from the processor's own
// component table, not from the kernel's figure.
void fact_xsave()
{
    unsigned r[4];
    cpuid(0, 0, r);
    unsigned max = r[0];
    cpuid(1, 0, r);
    if (max < 0xd || !(r[2] & (1u << 27)))
        return;
    unsigned xcr0, xcr0_hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_hi) : "c"(0));
    unsigned features = xcr0 & 0xff, size = 576; // the legacy area and the header
    for (unsigned i = 2; i < 8; i++)
        if (features >> i & 1) {
            cpuid(0xd, i, r); // eax: size, ebx: offset
            if (r[1] + r[0] > size)
                size = r[1] + r[0];
        }
    fact_num("xsave", size);
}

// What the parent knows about a crashed child, for the host's reader.
void record_facts(long pid, const crash_plan &plan)
{
    g_facts_pid = pid;
    g_facts_len = 0;
    fact_num("pid", pid);
    fact_num("ppid", sys_getpid());
    fact_num("sig", plan.exec_args ? SIGQUIT : plan.sig);
    fact_num("limit", plan.limit);
    fact("comm", plan.comm ? plan.comm : "t_core");
    fact_args(plan.exec_args ? plan.exec_args : start_info.argv);
    fact_num("uid", plan.setup == become_user ? 1000 : 0);
    if (plan.sig == SIGSEGV && !plan.exec_args)
        fact_num("fault", plan.fault_at, 16);
    if (plan.setup == use_fpu || plan.setup == load_pi_and_tls)
        fact_xsave();
    if (plan.setup == use_fpu)
        fact_u64("st0", 0x3FF0000000000000ull); // fld1
    if (plan.setup == load_pi_and_tls) {
        fact_u64("st0", kSt0Bits);
        fact_num("tls", kTlsBase, 16);
    }
    if (plan.setup == open_ports) {
        char num[16];
        fact_num("ioperm", kPortFrom, 16);
        fact("ioperm_count", utoa(kPortCount, num));
    }
    if (plan.setup == filter_zero)
        fact("filter", "0");
    fact_num("marks", (unsigned long)g_marks, 16);
}

// Cores whose notes carry values the test chose: a fault at a known
// address, a known st0 with a TLS entry, an I/O bitmap, and argument lists
// with spaces and empty strings (one longer than the summary keeps).  Each
// is checked here as far as the common checks go; with copies on, the
// host reads the rest.
int test_known_values()
{
    static const char *const spaced[] = {"/bin/t_core", "crash_exec", "two words", "", "end", nullptr};
    static const char *const longer[] = {"/bin/t_core", "crash_exec", "0123456789abcdef0123456789abcdef",
                                         "0123456789abcdef0123456789abcdef", "tail beyond the summary", nullptr};
    struct row {
        int sig;
        void (*setup)();
        unsigned long fault_at;
        const char *const *args;
    };
    static const row rows[] = {
        {SIGSEGV, nullptr, kFaultAddr, nullptr},
        {SIGQUIT, load_pi_and_tls, 0, nullptr},
        {SIGABRT, open_ports, 0, nullptr},
        {SIGQUIT, nullptr, 0, spaced},
        {SIGQUIT, nullptr, 0, longer},
    };
    for (const row &r : rows) {
        clear_dir("core");
        crash_plan plan{r.sig, RLIM_INFINITY, nullptr, false};
        plan.setup = r.setup;
        plan.fault_at = r.fault_at;
        plan.exec_args = r.args;
        crash_result c = crash_child(plan);
        if (!killed_by(c.status, r.sig) || !(c.status & kCoreBit)) {
            print_num("signal ", r.sig);
            print_num("status ", c.status);
            CHECK(false);
        }
        core_file cf;
        char path[64];
        CHECK(load_core(cat(path, kDir, "/core"), &cf) == 0);
        clear_dir("core");
        CHECK(check_layout(cf) == 0);
        CHECK(check_prstatus(cf, c.pid, r.sig, r.fault_at) == 0);
    }
    return 0;
}

// With core_pipe_limit set the dumper holds on until the helper has
// closed its end: the helper's work is done when the parent sees the death.
int test_pipe_limit_waits()
{
    sys_unlink("/core_t/piped.done");
    pattern_guard g("|/bin/t_core pipe_sink %p %e");
    CHECK(g.ok && write_sysctl("/proc/sys/kernel/core_pipe_limit", "1"));
    crash_result c = crash_child({SIGQUIT, RLIM_INFINITY, nullptr, false});
    long done = sys_open("/core_t/piped.done", O_RDONLY);
    write_sysctl("/proc/sys/kernel/core_pipe_limit", "0");
    CHECK(killed_by(c.status, SIGQUIT) && (c.status & kCoreBit));
    CHECK(done >= 0);
    sys_close((int)done);
    fact("target", "pipe");
    core_file cf;
    CHECK(load_core("/core_t/piped", &cf) == 0);
    CHECK(check_layout(cf) == 0);
    return 0;
}

// A core limit smaller than the dump cuts the file there; the headers
// still describe the whole layout and the dump counts as written.
int test_limit_cuts()
{
    clear_dir("core");
    crash_result c = crash_child({SIGQUIT, 8192, nullptr, false});
    CHECK(killed_by(c.status, SIGQUIT) && (c.status & kCoreBit));
    core_file cf;
    char path[64];
    CHECK(load_core(cat(path, kDir, "/core"), &cf) == 0);
    clear_dir("core");
    CHECK(cf.size > 0 && cf.size <= 8192);
    CHECK(memcmp(cf.eh()->e_ident, "\177ELF", 4) == 0 && cf.eh()->e_phnum >= 2);
    const Elf32_Phdr *last = cf.ph(cf.eh()->e_phnum - 1);
    CHECK(last->p_type == PT_LOAD && (long)(last->p_offset + last->p_filesz) > 8192);
    return 0;
}

} // namespace

const user_case cases[] = {
    {"signals_and_limits", test_signals_and_limits},
    {"pattern", test_pattern},
    {"host_and_time", test_host_and_time},
    {"foreign_targets", test_foreign_targets},
    {"trailing_holes", test_trailing_holes},
    {"pipe", test_pipe},
    {"pipe_helper_crashes", test_pipe_helper_crashes},
    {"threads", test_threads},
    {"fpu_notes", test_fpu_notes},
    {"psinfo", test_psinfo},
    {"filter_zero", test_filter_zero},
    {"suid_dumpable", test_suid_dumpable},
    {"pipe_limit_waits", test_pipe_limit_waits},
    {"limit_cuts", test_limit_cuts},
    {"known_values", test_known_values},
};

int main(int argc, char **argv, char **)
{
    // Started by the kernel as a pipe helper, not as a case.
    if (argc > 1 && streq(argv[1], "pipe_sink"))
        sys_exit(pipe_sink());
    if (argc > 1 && streq(argv[1], "pipe_crash"))
        sys_exit(pipe_crash());
    const char *stream = getenv("core_stream");
    g_copies = stream != nullptr;
    // Executed by a case to die with an argument list of its choosing.
    if (argc > 1 && streq(argv[1], "crash_exec"))
        crash({SIGQUIT, RLIM_INFINITY, nullptr, false});
    if (stream && !open_stream(stream)) {
        print("cannot open the line for core copies\n");
        sys_exit(100);
    }
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
