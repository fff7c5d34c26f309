// kcmp and the execution-domain registry as a program sees them.  Runs
// alone as the first process, as root.  The program is also the module
// loader the kernel runs: called as "modprobe -q -- NAME" it appends NAME
// to /tmp/modreq, so a case sees which module a personality asked for.
#include <initializer_list>

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/unistd.h>

#include "runtime/ulib.h"

namespace {

// The kinds of object kcmp compares.
enum { FILE = 0, VM = 1, FILES = 2, FS = 3, SIGHAND = 4, IO = 5, SYSVSEM = 6 };

long kcmp(long pid1, long pid2, long type, long idx1 = 0, long idx2 = 0)
{
    return sys(__NR_kcmp, pid1, pid2, type, idx1, idx2);
}

// A child that waits until killed: a process sharing nothing with us.
long start_sleeper()
{
    long pid = sys_fork();
    if (pid == 0)
        for (;;)
            sys_pause();
    return pid;
}

void stop(long pid)
{
    sys_kill((int)pid, 9);
    reap(pid);
}

// Same objects compare equal, in one process and across the threads of
// one process, whatever the descriptor number.
int kcmp_equal_objects()
{
    long me = sys_getpid();
    long fd = sys_open("/dev/null", O_RDONLY);
    CHECK(fd >= 0);
    long dup = sys(__NR_dup, fd);
    CHECK(dup >= 0);
    struct row {
        long type, idx1, idx2;
    };
    for (const row &r : {row{VM, 0, 0}, row{FILES, 0, 0}, row{FS, 0, 0}, row{SIGHAND, 0, 0}, row{IO, 0, 0},
                         row{SYSVSEM, 0, 0}, row{FILE, fd, fd}, row{FILE, fd, dup}})
        CHECK(kcmp(me, me, r.type, r.idx1, r.idx2) == 0);

    // A thread shares the address space, the tables and the handlers.
    static volatile int done;
    static char stack[16384];
    done = 0;
    long tid = spawn_thread(
        [](void *) -> int {
            while (!done)
                sys_yield();
            return 0;
        },
        nullptr, stack, sizeof stack, 0);
    CHECK(tid > 0);
    for (long type : {VM, FILES, FS, SIGHAND})
        CHECK(kcmp(me, tid, type) == 0);
    CHECK(kcmp(me, tid, FILE, fd, dup) == 0);
    done = 1;
    return 0;
}

// Objects that differ order one way or the other, the same way every time,
// and the opposite way with the processes swapped.
int kcmp_unrelated_order()
{
    long me = sys_getpid();
    long other = start_sleeper();
    CHECK(other > 0);
    long a = sys_open("/dev/null", O_RDONLY);
    long b = sys_open("/dev/null", O_RDONLY);
    CHECK(a >= 0 && b >= 0);
    struct row {
        long pid2, type, idx1, idx2;
    };
    for (const row &r : {row{other, VM, 0, 0}, row{other, FILES, 0, 0}, row{other, FS, 0, 0},
                         row{other, SIGHAND, 0, 0}, row{me, FILE, a, b}}) {
        long first = kcmp(me, r.pid2, r.type, r.idx1, r.idx2);
        CHECK(first == 1 || first == 2);
        for (int i = 0; i < 3; i++)
            CHECK(kcmp(me, r.pid2, r.type, r.idx1, r.idx2) == first);
        CHECK(kcmp(r.pid2, me, r.type, r.idx2, r.idx1) == 3 - first);
    }
    stop(other);
    return 0;
}

// Bad requests get their errors; none of them oopses.
int kcmp_refusals()
{
    long me = sys_getpid();
    long gone = sys_fork();
    if (gone == 0)
        sys_exit(0);
    CHECK(gone > 0);
    reap(gone); // its number is free now
    struct row {
        long pid1, pid2, type, idx1, idx2, want;
    };
    for (const row &r : {
             row{me, me, 7, 0, 0, -EINVAL},
             row{me, me, -1, 0, 0, -EINVAL},
             row{me, me, 0x7fffffff, 0, 0, -EINVAL},
             row{me, me, FILE, 200, 0, -EBADF},         // never opened
             row{me, me, FILE, 0, 200, -EBADF},
             row{me, me, FILE, -1, 0, -EBADF},          // far past any table
             row{me, gone, VM, 0, 0, -ESRCH},
             row{gone, me, VM, 0, 0, -ESRCH},
             row{-5, me, VM, 0, 0, -ESRCH},
         })
        CHECK(kcmp(r.pid1, r.pid2, r.type, r.idx1, r.idx2) == r.want);

    // A descriptor closed after use is refused too.
    long fd = sys_open("/dev/null", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(kcmp(me, me, FILE, fd, fd) == 0);
    sys_close((int)fd);
    CHECK(kcmp(me, me, FILE, fd, fd) == -EBADF);
    return 0;
}

// Another user may not compare root's processes, only its own.
int kcmp_other_user()
{
    long root_child = start_sleeper();
    CHECK(root_child > 0);
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setuid, 1000) != 0)
            sys_exit(10);
        long me = sys_getpid();
        if (kcmp(me, root_child, VM) != -EPERM)
            sys_exit(11);
        if (kcmp(root_child, me, VM) != -EPERM)
            sys_exit(12);
        if (kcmp(me, me, VM) != 0)
            sys_exit(13);
        sys_exit(0);
    }
    CHECK(pid > 0);
    CHECK(exited_with(reap(pid), 0));
    stop(root_child);
    return 0;
}

const char DOMAIN_MODULE[] = "/lib/modules/3.16.0-9-vesk-686-pae/execdomain_test.ko";
const char BUILTIN_LINE[] = "0-0\tTovix           \t[kernel]\n";
const char TEST_LINE[] = "80-81\tmisc97-test     \t[execdomain_test]\n";
const char *const REQ_LOG = "/tmp/modreq";

const char *domains()
{
    static char buf[512];
    if (read_file("/proc/execdomains", buf, sizeof buf) < 0)
        buf[0] = 0;
    return buf;
}

long load(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(""), 0);
    sys_close((int)fd);
    return r;
}

long unload() { return sys(__NR_delete_module, L("execdomain_test"), O_NONBLOCK); }

// The built-in domain alone, then a module's domain ahead of it; a task
// in the module's domain keeps the module in, and so does a child that
// inherited the domain until it exits.
int execdomain_module()
{
    CHECK(proc_ready());
    CHECK(streq(domains(), BUILTIN_LINE));
    // The module's start-up fails when a refusal answers wrongly.
    CHECK(load(DOMAIN_MODULE) == 0);
    char want[128];
    CHECK(streq(domains(), join_into(want, sizeof want, TEST_LINE, BUILTIN_LINE)));

    CHECK(sys_personality(80) == 0);
    CHECK(sys_personality(0xffffffff) == 80);
    CHECK(unload() < 0);
    long child = sys_fork();
    if (child == 0)
        sys_exit(sys_personality(0xffffffff) == 80 ? 0 : 1);
    CHECK(child > 0);
    CHECK(exited_with(reap(child), 0));
    // Our own pin still holds after the child's went with it.
    CHECK(unload() < 0);
    CHECK(sys_personality(81) == 80); // another value the same domain serves
    CHECK(unload() < 0);
    CHECK(sys_personality(0) == 81);
    CHECK(unload() == 0);
    CHECK(streq(domains(), BUILTIN_LINE));
    return 0;
}

// A personality no domain serves asks for "personality-N" (N its low
// byte), then runs in the built-in domain keeping its whole value.
int execdomain_unserved()
{
    CHECK(proc_ready());
    sys_unlink(REQ_LOG);
    CHECK(write_text_file("/proc/sys/kernel/modprobe", "/bin/t_kcmp") > 0);
    CHECK(sys_personality(0x1077) == 0);
    CHECK(sys_personality(0xffffffff) == 0x1077);
    char buf[256];
    CHECK(read_file(REQ_LOG, buf, sizeof buf) > 0);
    CHECK(streq(buf, "personality-119\n"));
    // Asking again for the same value changes nothing and asks nobody.
    CHECK(sys_personality(0x1077) == 0x1077);
    CHECK(read_file(REQ_LOG, buf, sizeof buf) > 0);
    CHECK(streq(buf, "personality-119\n"));
    CHECK(sys_personality(0) == 0x1077);
    CHECK(streq(domains(), BUILTIN_LINE));
    return 0;
}

// The loader's side: one line per request.
[[noreturn]] void record_module_request(const char *name)
{
    long fd = sys_open(REQ_LOG, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        sys_write((int)fd, name, strlen(name));
        sys_write((int)fd, "\n", 1);
        sys_close((int)fd);
    }
    sys_exit(1); // no such module
}

const user_case cases[] = {
    {"kcmp_equal_objects", kcmp_equal_objects}, {"kcmp_unrelated_order", kcmp_unrelated_order},
    {"kcmp_refusals", kcmp_refusals},           {"kcmp_other_user", kcmp_other_user},
    {"execdomain_module", execdomain_module},   {"execdomain_unserved", execdomain_unserved},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 4 && streq(argv[1], "-q") && streq(argv[2], "--"))
        record_module_request(argv[3]);
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
