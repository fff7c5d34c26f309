// Process accounting as root and as uid 1000 see it: who may call acct,
// what it refuses, the 64-byte version-3 record of each ended process
// (name, ids, exit code, flags, times and faults against what wait4
// reports, a threaded process's times summed), one record to the old file at a switch, a child PID
// namespace's process recorded in both namespaces with each one's ids,
// the pause and resume on a nearly full tmpfs, unmount and read-only
// remount switching accounting off, and many processes ending at once
// on every CPU.
#include "runtime/kmsg.h"
#include "runtime/ulib.h"

#include <uapi/tovix/acct.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/statfs.h>

namespace {

long acct(const char *path) { return sys(__NR_acct, L(path)); }
long mount(const char *src, const char *dst, const char *type, unsigned long flags, const char *data = nullptr)
{
    return sys(__NR_mount, L(src), L(dst), L(type), (long)flags, L(data));
}
long umount(const char *path) { return sys(__NR_umount, L(path), 0); }
void set_name(const char *name) { sys(__NR_prctl, PR_SET_NAME, L(name)); }

// A fresh tmpfs at dir (options as mount's data).
long fresh_tmpfs(const char *dir, const char *options = nullptr)
{
    sys_mkdir(dir, 0755);
    return mount("none", dir, "tmpfs", 0, options);
}

// An empty file for the records.
long make_file(const char *path)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT, 0600);
    if (fd < 0)
        return fd;
    return sys_close((int)fd);
}

// The records of an accounting file.
constexpr int kMaxRecords = 512;
struct records {
    acct_v3 r[kMaxRecords];
    int n = 0;
    bool whole = false; // a size that is a multiple of 64

    // The records of this program's processes: every one is named
    // "acct-..." (or is the program itself), so that a kernel thread's
    // end, accounted as any other, is left out of a count.
    int ours() const
    {
        int c = 0;
        for (int i = 0; i < n; i++)
            c += starts_with(r[i].ac_comm, "acct-") || streq(r[i].ac_comm, "t_acct");
        return c;
    }

    // The records of a process by name.
    int count(const char *comm) const
    {
        int c = 0;
        for (int i = 0; i < n; i++)
            c += streq(r[i].ac_comm, comm);
        return c;
    }
    const acct_v3 *find(const char *comm) const
    {
        for (int i = 0; i < n; i++)
            if (streq(r[i].ac_comm, comm))
                return &r[i];
        return nullptr;
    }
};

// Reads the file's records; the count, or the open's error.
long read_records(const char *path, records &out)
{
    out.n = 0;
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0, got;
    char *buf = reinterpret_cast<char *>(out.r);
    while ((got = sys_read((int)fd, buf + total, sizeof(out.r) - total)) > 0)
        total += got;
    sys_close((int)fd);
    out.n = (int)(total / (long)sizeof(acct_v3));
    out.whole = total % (long)sizeof(acct_v3) == 0;
    return out.n;
}

long file_size(const char *path)
{
    records *tmp = static_cast<records *>(sys_mmap(nullptr, sizeof(records), PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS));
    long n = read_records(path, *tmp);
    sys_munmap(tmp, sizeof(records));
    return n;
}

records &scratch(int which)
{
    static records *r[2];
    if (!r[which])
        r[which] = static_cast<records *>(sys_mmap(nullptr, sizeof(records), PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS));
    return *r[which];
}

unsigned long long comp_value(comp_t c) { return (unsigned long long)(c & 0x1fff) << (3 * (c >> 13)); }

// The integer part of a non-negative single-precision value, from its bits
// (no FPU here).
long long float_value(u32 bits)
{
    int exp = (int)((bits >> 23) & 0xff) - 127;
    if (bits == 0 || exp < 0)
        return 0;
    unsigned long long m = (bits & 0x7fffff) | 0x800000;
    return exp >= 23 ? (long long)(m << (exp - 23)) : (long long)(m >> (23 - exp));
}

// Two CPU times in 1/100 s that count the same ticks, each rounded its
// own way: within an eighth and a little.  Half of one (a thread's time
// left out) is not.
bool near(long a, long b) { return (a > b ? a - b : b - a) <= b / 8 + 3; }

// User plus system time in 1/100 s.
long centiseconds(const rusage &ru)
{
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 100 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 10000;
}
long centiseconds(const acct_v3 &r) { return (long)(comp_value(r.ac_utime) + comp_value(r.ac_stime)); }

// A child named `name` that runs fn and ends with its result (or however
// fn ends it); its pid.
long named_child(const char *name, int (*fn)(long), long arg = 0)
{
    long pid = sys_fork();
    if (pid == 0) {
        set_name(name);
        sys_exit(fn(arg));
    }
    return pid;
}

int exit_with(long code) { return (int)code; }

constexpr long kProcessClock = 2, kThreadClock = 3; // the CPU-time clocks

// Spins until the CPU-time clock says `ms`.
int burn_clock(long clock, long ms)
{
    timespec ts = {};
    do {
        for (int i = 0; i < 100000; i++)
            __asm__ volatile("" ::: "memory");
        sys(__NR_clock_gettime, clock, L(&ts));
    } while (ts.tv_sec * 1000 + ts.tv_nsec / 1000000 < ms);
    return 0;
}
int burn(long ms) { return burn_clock(kProcessClock, ms); }

// Two threads burning 400 ms each; the second has ended before the
// process does.
int two_threads_burn(long)
{
    static char stack[16384];
    volatile u32 tid = 1;
    auto second = [](void *) -> int { return burn_clock(kThreadClock, 400); };
    if (spawn_thread(second, nullptr, stack, sizeof stack, CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &tid) <= 0)
        return 1;
    burn_clock(kThreadClock, 400);
    while (tid != 0)
        sys_nanosleep(0, 1000000);
    return 0;
}

int raise_sig(long sig)
{
    sys_kill((int)sys_getpid(), (int)sig);
    for (;;)
        sys_pause();
}

int dump_core(long)
{
    rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    sys(__NR_setrlimit, RLIMIT_CORE, L(&unlimited));
    sys(__NR_chdir, L("/tmp"));
    return raise_sig(SIGABRT);
}

// ---- cases

int never_on_and_refusals()
{
    // As root before anything switched accounting on: nothing to do.
    CHECK(acct(nullptr) == 0);
    CHECK(acct(nullptr) == 0);
    CHECK(proc_ready());
    char text[64];
    CHECK(read_file("/proc/sys/kernel/acct", text, sizeof text) > 0);
    CHECK(streq(text, "4\t2\t30\n"));

    struct {
        const char *path;
        long err;
    } refused[] = {
        {"/tmp", -EACCES},     // a directory
        {"/dev/null", -EACCES}, // a device
        {"/tmp/acct-no/such", -ENOENT},
        {reinterpret_cast<const char *>(0xc0001000), -EFAULT},
    };
    for (auto &r : refused) {
        long got = acct(r.path);
        if (got != r.err)
            print_num("acct refused with", got);
        CHECK(got == r.err);
    }

    // uid 1000 has no CAP_SYS_PACCT: refused before the name is looked at.
    int st = in_child([](void *) -> int {
        if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
            return 1;
        if (acct(nullptr) != -EPERM || acct("/tmp") != -EPERM || acct("/tmp/acct-no/such") != -EPERM)
            return 2;
        return 0;
    });
    CHECK(exited_with(st, 0));
    return 0;
}

int records_of_ended_processes()
{
    set_name("acct-records");
    long start = sys(__NR_time, 0);
    CHECK(fresh_tmpfs("/tmp/acct-r") == 0);
    CHECK(make_file("/tmp/acct-r/pacct") == 0);
    CHECK(acct("/tmp/acct-r/pacct") == 0);

    long me = sys_getpid();
    long plain = named_child("acct-plain", exit_with, 7);
    long busy = named_child("acct-busy", burn, 300);
    long threads = named_child("acct-threads", two_threads_burn);
    long killed = named_child("acct-killed", raise_sig, SIGKILL);
    long cored = named_child("acct-core", dump_core);
    // An exec'd child: no fork-without-exec flag, named after the program.
    long execd = sys_fork();
    if (execd == 0) {
        const char *argv[] = {start_info.argv[0], "exec_helper", nullptr};
        sys_execve(start_info.argv[0], argv, nullptr);
        sys_exit(99);
    }
    int st;
    rusage ru = {};
    CHECK(sys(__NR_wait4, busy, L(&st), 0, L(&ru)) == busy);
    CHECK(exited_with(st, 0));
    rusage ru2 = {};
    CHECK(sys(__NR_wait4, threads, L(&st), 0, L(&ru2)) == threads);
    CHECK(exited_with(st, 0));
    CHECK(exited_with(reap(plain), 7));
    CHECK(killed_by(reap(killed), SIGKILL));
    st = reap(cored);
    CHECK((st & 0x7f) == SIGABRT && (st & 0x80));
    CHECK(exited_with(reap(execd), 5));
    CHECK(acct(nullptr) == 0);

    records &rec = scratch(0);
    CHECK(read_records("/tmp/acct-r/pacct", rec) > 0);
    CHECK(rec.whole);
    for (int i = 0; i < rec.n; i++) {
        CHECK(rec.r[i].ac_version == 3);
        CHECK(rec.r[i].ac_io == 0 && rec.r[i].ac_rw == 0 && rec.r[i].ac_swaps == 0);
        CHECK(rec.r[i].ac_uid == 0 && rec.r[i].ac_gid == 0);
    }

    struct {
        const char *comm;
        long pid;
        int flag;
        u32 exitcode;
    } expected[] = {
        {"acct-plain", plain, AFORK, 7 << 8},
        {"acct-busy", busy, AFORK, 0},
        {"acct-threads", threads, AFORK, 0},
        {"acct-killed", killed, AFORK | AXSIG, SIGKILL},
        {"acct-core", cored, AFORK | AXSIG | ACORE, SIGABRT | 0x80},
        {"t_acct", execd, 0, 5 << 8},
    };
    long now = sys(__NR_time, 0);
    for (auto &e : expected) {
        CHECK(rec.count(e.comm) == 1);
        const acct_v3 *r = nullptr;
        for (int i = 0; i < rec.n; i++)
            if (streq(rec.r[i].ac_comm, e.comm) && rec.r[i].ac_pid == (u32)e.pid)
                r = &rec.r[i];
        CHECK(r);
        CHECK(r->ac_ppid == (u32)me);
        CHECK(r->ac_flag == e.flag);
        CHECK(r->ac_exitcode == e.exitcode);
        CHECK(r->ac_btime <= (u32)now && r->ac_btime + 2 >= (u32)start);
        CHECK(comp_value(r->ac_mem) > 0); // KiB of the address space at exit
    }

    // The busy child's times in 1/100 s against wait4's.  Both count the
    // ticks that found it running, which on a busy host may be well
    // short of what its CPU clock said: only the two are compared.
    const acct_v3 *b = rec.find("acct-busy");
    long ru_cs = centiseconds(ru);
    long ac_cs = centiseconds(*b);
    CHECK(ru_cs > 0);
    CHECK(near(ac_cs, ru_cs));
    CHECK(comp_value(b->ac_minflt) == (unsigned long long)ru.ru_minflt);
    CHECK(comp_value(b->ac_majflt) == (unsigned long long)ru.ru_majflt);
    // Elapsed at least its CPU time.
    CHECK(float_value(b->ac_etime) >= ac_cs - 4);
    CHECK(float_value(b->ac_etime) < 100 * 600);
    // The threaded one: both threads' times, not the last one's alone.
    const acct_v3 *t = rec.find("acct-threads");
    CHECK(centiseconds(ru2) >= 10);
    CHECK(near(centiseconds(*t), centiseconds(ru2)));

    // The switch-off wrote the caller's record last.
    const acct_v3 &last = rec.r[rec.n - 1];
    CHECK(last.ac_pid == (u32)me && streq(last.ac_comm, "acct-records"));
    CHECK(rec.ours() == 7);
    CHECK(umount("/tmp/acct-r") == 0);
    return 0;
}

int switching_files()
{
    CHECK(fresh_tmpfs("/tmp/acct-s") == 0);
    CHECK(make_file("/tmp/acct-s/a") == 0);
    CHECK(make_file("/tmp/acct-s/b") == 0);
    set_name("acct-switcher");
    CHECK(acct("/tmp/acct-s/a") == 0);
    CHECK(exited_with(reap(named_child("acct-to-a", exit_with, 1)), 1));
    CHECK(acct("/tmp/acct-s/b") == 0);
    // The switch wrote exactly one record, the switcher's, to the first.
    records &a = scratch(0);
    CHECK(read_records("/tmp/acct-s/a", a) > 0 && a.ours() == 2);
    CHECK(a.count("acct-to-a") == 1);
    CHECK(streq(a.r[a.n - 1].ac_comm, "acct-switcher"));
    CHECK(a.r[a.n - 1].ac_pid == (u32)sys_getpid());

    CHECK(exited_with(reap(named_child("acct-to-b", exit_with, 2)), 2));
    CHECK(acct(nullptr) == 0);
    CHECK(exited_with(reap(named_child("acct-to-none", exit_with, 3)), 3));
    records &b = scratch(1);
    CHECK(read_records("/tmp/acct-s/b", b) > 0 && b.ours() == 2);
    CHECK(b.count("acct-to-b") == 1 && b.count("acct-switcher") == 1);
    CHECK(read_records("/tmp/acct-s/a", a) > 0 && a.ours() == 2);
    CHECK(umount("/tmp/acct-s") == 0);
    return 0;
}

// The init of a new PID namespace: accounts into its own file and has
// one child.  Exit code: 0, or where it went wrong.
int ns_init()
{
    set_name("acct-nsinit");
    if (sys_getpid() != 1)
        return 10;
    if (acct("/tmp/acct-n/inner") != 0)
        return 11;
    long c = named_child("acct-nschild", exit_with, 3);
    if (c != 2 || !exited_with(reap(c), 3))
        return 12;
    // Ends with accounting on: the namespace's end switches it off.
    return 0;
}

int pid_namespace_in_both()
{
    CHECK(fresh_tmpfs("/tmp/acct-n") == 0);
    CHECK(make_file("/tmp/acct-n/outer") == 0);
    CHECK(make_file("/tmp/acct-n/inner") == 0);
    CHECK(acct("/tmp/acct-n/outer") == 0);
    long init = sys(__NR_clone, (long)(CLONE_NEWPID | SIGCHLD), 0, 0, 0, 0);
    if (init == 0)
        sys_exit(ns_init());
    CHECK(init > 0);
    CHECK(exited_with(reap(init), 0));
    CHECK(acct(nullptr) == 0);

    records &outer = scratch(0), &inner = scratch(1);
    CHECK(read_records("/tmp/acct-n/outer", outer) > 0);
    CHECK(read_records("/tmp/acct-n/inner", inner) > 0);
    // The child: once in each, with the ids of each namespace.
    CHECK(outer.count("acct-nschild") == 1 && inner.count("acct-nschild") == 1);
    const acct_v3 *o = outer.find("acct-nschild"), *i = inner.find("acct-nschild");
    CHECK(i->ac_pid == 2 && i->ac_ppid == 1);
    CHECK(o->ac_ppid == (u32)init && o->ac_pid != 2 && o->ac_pid != (u32)init && o->ac_pid > 0);
    CHECK(o->ac_exitcode == 3 << 8 && i->ac_exitcode == 3 << 8);
    // The init: pid 1 without a parent inside, its own pid outside.
    const acct_v3 *oi = outer.find("acct-nsinit"), *ii = inner.find("acct-nsinit");
    CHECK(oi && ii);
    CHECK(oi->ac_pid == (u32)init && oi->ac_ppid == (u32)sys_getpid());
    CHECK(ii->ac_pid == 1 && ii->ac_ppid == 0);
    CHECK(outer.count("acct-nsinit") == 1);
    // Inside, its end's record and the last one of the namespace's end,
    // which switched that accounting off.
    CHECK(inner.count("acct-nsinit") == 2);
    CHECK(umount("/tmp/acct-n") == 0);
    return 0;
}

// How often each of the two messages is in the log since the mark.
struct space_messages {
    int paused = 0, resumed = 0;
    void scan()
    {
        char rec[1024];
        long n;
        while ((n = sys_read((int)kmsg::reader(), rec, sizeof(rec) - 1)) > 0 || n == -EPIPE) {
            if (n < 0)
                continue;
            rec[n] = 0;
            paused += contains(rec, "Process accounting paused");
            resumed += contains(rec, "Process accounting resumed");
        }
    }
};

// Ends short children until `done` holds or 60 s of the guest's clock
// pass: each end is a chance for the free-space check, which looks at
// most once a second.
template <typename Done> bool exits_until(Done done)
{
    long deadline = clock_ms() + 60000;
    while (!done()) {
        if (clock_ms() > deadline)
            return false;
        reap(named_child("acct-space", exit_with, 0));
        sleep_ms(20);
    }
    return true;
}

int pause_and_resume_on_free_space()
{
    CHECK(proc_ready());
    // 256 pages: suspend at 5 free, resume at 10; checks once a second.
    CHECK(write_text_file("/proc/sys/kernel/acct", "4 2 1") > 0);
    char text[64];
    CHECK(read_file("/proc/sys/kernel/acct", text, sizeof text) > 0 && streq(text, "4\t2\t1\n"));
    CHECK(fresh_tmpfs("/tmp/acct-f", "size=1m") == 0);
    CHECK(make_file("/tmp/acct-f/pacct") == 0);
    kmsg::mark();
    CHECK(acct("/tmp/acct-f/pacct") == 0);

    // Leave 3 pages (1 %): room for the records, but below the level.
    statfs64 sf = {};
    CHECK(sys(__NR_statfs64, L("/tmp/acct-f"), sizeof(sf), L(&sf)) == 0);
    CHECK(sf.f_blocks == 256 && sf.f_bsize == 4096);
    long fill = sys_open("/tmp/acct-f/fill", O_WRONLY | O_CREAT, 0600);
    CHECK(fill >= 0);
    static char page[4096];
    for (unsigned long long i = 0; i + 3 < sf.f_bavail; i++)
        CHECK(sys_write((int)fill, page, sizeof page) == (long)sizeof page);
    sys_close((int)fill);
    CHECK(sys(__NR_statfs64, L("/tmp/acct-f"), sizeof(sf), L(&sf)) == 0);
    CHECK(sf.f_bavail == 3);

    space_messages m;
    CHECK(exits_until([&] {
        m.scan();
        return m.paused > 0;
    }));
    // Paused: two more seconds of ends add nothing, and say nothing more.
    long held = file_size("/tmp/acct-f/pacct");
    long until = clock_ms() + 2500;
    CHECK(exits_until([&] { return clock_ms() > until; }));
    CHECK(file_size("/tmp/acct-f/pacct") == held);
    m.scan();
    CHECK(m.paused == 1 && m.resumed == 0);

    // Space back: the next check resumes, and its own end is recorded.
    CHECK(sys_unlink("/tmp/acct-f/fill") == 0);
    CHECK(exits_until([&] {
        m.scan();
        return m.resumed > 0;
    }));
    CHECK(m.paused == 1 && m.resumed == 1);
    CHECK(file_size("/tmp/acct-f/pacct") > held);
    records &r = scratch(0);
    CHECK(read_records("/tmp/acct-f/pacct", r) > 0);
    int spaced = r.count("acct-space");
    CHECK(exited_with(reap(named_child("acct-space", exit_with, 0)), 0));
    CHECK(read_records("/tmp/acct-f/pacct", r) > 0 && r.count("acct-space") == spaced + 1);

    CHECK(acct(nullptr) == 0);
    CHECK(write_text_file("/proc/sys/kernel/acct", "4 2 30") > 0);
    CHECK(umount("/tmp/acct-f") == 0);
    return 0;
}

int unmount_and_readonly_remount_switch_off()
{
    // Unmount: a second mount of the same tmpfs shows the file after.
    CHECK(fresh_tmpfs("/tmp/acct-u") == 0);
    sys_mkdir("/tmp/acct-u2", 0755);
    CHECK(mount("/tmp/acct-u", "/tmp/acct-u2", nullptr, MOUNT_BIND) == 0);
    CHECK(make_file("/tmp/acct-u/pacct") == 0);
    set_name("acct-unmounter");
    CHECK(acct("/tmp/acct-u/pacct") == 0);
    CHECK(exited_with(reap(named_child("acct-before", exit_with, 0)), 0));
    // The open accounting file does not keep its mount busy.
    CHECK(umount("/tmp/acct-u") == 0);
    CHECK(exited_with(reap(named_child("acct-after", exit_with, 0)), 0));
    records &r = scratch(0);
    CHECK(read_records("/tmp/acct-u2/pacct", r) > 0 && r.ours() == 2);
    CHECK(r.count("acct-before") == 1 && r.count("acct-unmounter") == 1);
    CHECK(umount("/tmp/acct-u2") == 0);

    // Read-only remount: goes through, though the file was open for writing.
    CHECK(fresh_tmpfs("/tmp/acct-o") == 0);
    CHECK(make_file("/tmp/acct-o/pacct") == 0);
    set_name("acct-remounter");
    CHECK(acct("/tmp/acct-o/pacct") == 0);
    CHECK(exited_with(reap(named_child("acct-before", exit_with, 0)), 0));
    CHECK(mount("none", "/tmp/acct-o", "tmpfs", MOUNT_REMOUNT | MOUNT_RDONLY) == 0);
    CHECK(sys_open("/tmp/acct-o/new", O_WRONLY | O_CREAT, 0600) == -EROFS);
    CHECK(exited_with(reap(named_child("acct-after", exit_with, 0)), 0));
    CHECK(mount("none", "/tmp/acct-o", "tmpfs", MOUNT_REMOUNT) == 0);
    CHECK(exited_with(reap(named_child("acct-after", exit_with, 0)), 0));
    CHECK(read_records("/tmp/acct-o/pacct", r) > 0 && r.ours() == 2);
    CHECK(r.count("acct-before") == 1 && r.count("acct-remounter") == 1);
    // Off means off: acct(NULL) has nothing to write.
    CHECK(acct(nullptr) == 0);
    CHECK(read_records("/tmp/acct-o/pacct", r) > 0 && r.ours() == 2);
    CHECK(umount("/tmp/acct-o") == 0);
    return 0;
}

// Eight parents of 24 short children each, all at once (on every CPU
// under -smp 4): every end is one whole record, none lost or torn.
int many_ends_at_once()
{
    constexpr int kParents = 8, kChildren = 24;
    set_name("acct-many-main");
    CHECK(fresh_tmpfs("/tmp/acct-m") == 0);
    CHECK(make_file("/tmp/acct-m/pacct") == 0);
    CHECK(acct("/tmp/acct-m/pacct") == 0);
    long parents[kParents];
    for (long &p : parents)
        p = named_child("acct-parent", [](long) -> int {
            long kids[kChildren];
            for (long &k : kids)
                k = named_child("acct-many", exit_with, 4);
            for (long k : kids)
                if (!exited_with(reap(k), 4))
                    return 1;
            return 0;
        });
    for (long p : parents)
        CHECK(exited_with(reap(p), 0));
    CHECK(acct(nullptr) == 0);
    records &r = scratch(0);
    CHECK(read_records("/tmp/acct-m/pacct", r) > 0 && r.ours() == kParents * (kChildren + 1) + 1);
    CHECK(r.whole);
    CHECK(r.count("acct-many") == kParents * kChildren && r.count("acct-parent") == kParents);
    for (int i = 0; i < r.n; i++) {
        CHECK(r.r[i].ac_version == 3);
        if (starts_with(r.r[i].ac_comm, "acct-"))
            CHECK(r.r[i].ac_exitcode == (streq(r.r[i].ac_comm, "acct-many") ? 4u << 8 : 0u));
    }
    CHECK(umount("/tmp/acct-m") == 0);
    return 0;
}

} // namespace

const user_case cases[] = {
    {"never_on_and_refusals", never_on_and_refusals},
    {"records_of_ended_processes", records_of_ended_processes},
    {"switching_files", switching_files},
    {"pid_namespace_in_both", pid_namespace_in_both},
    {"pause_and_resume_on_free_space", pause_and_resume_on_free_space},
    {"unmount_and_readonly_remount_switch_off", unmount_and_readonly_remount_switch_off},
    {"many_ends_at_once", many_ends_at_once},
};

int main(int argc, char **argv, char **)
{
    // The exec'd child of records_of_ended_processes.
    if (argc > 1 && streq(argv[1], "exec_helper"))
        sys_exit(5);
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
