// SETovix and processes: each case runs its steps in children confined to
// the test domains of policy/setovix/test/proc.tp (entered through
// /proc/self/attr/current) and checks both the answer (-EACCES, or the
// -EPERM and -EINVAL rows) and the "avc:  denied" record the refusal
// leaves; in permissive mode the same step answers 0 and is recorded once
// however often it is repeated.
//
// Families: the /proc/PID/attr files (the whole count of a write with its
// newline, clearing, foreign targets, unknown and invalid contexts, the
// fscreate error record), exec entry and transitions (type transition,
// explicit exec context, entrypoint, execute_no_trans, transition,
// no_new_privs), what an exec that changes the domain takes away
// (descriptors replaced by the null device, soft limits without
// rlimitinh, signals and timers without siginh), signals by number,
// hard-limit changes, capabilities and the kernel log.
//
// The program is also the exec'd probe: "t_stx_proc probe CHECK..."
// checks the state it was started in and exits 0, or 100 + the index of
// the first check that failed.
#include "../runtime/ulib.h"
#include "stxp.h"

#include <uapi/tovix/capability.h>
#include <uapi/tovix/itimer.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr const char *kSelf = "/bin/t_stx_proc";
// A copy of the program on a tmpfs mounted nosuid (type tmpfs_t).
constexpr const char *kNosuidDir = "/tmp/nosuid";
constexpr const char *kNosuidCopy = "/tmp/nosuid/t_stx_proc";

long prlimit(int resource, const rlimit64 *set, rlimit64 *old)
{
    return sys(__NR_prlimit64, 0, resource, L(set), L(old));
}

// An exit code that carries a call's result: its errno, or 0.
int code_of(long rc) { return rc < 0 ? (int)(-rc) & 0xff : 0; }

// The type part of a context ("u:r:t" -> "t"), or the empty string.
const char *type_of(const char *ctx)
{
    int colons = 0;
    for (const char *p = ctx; *p; p++)
        if (*p == ':' && ++colons == 2)
            return p + 1;
    return "";
}

// A process attribute as text (the trailing NUL and newline dropped);
// its length or the read's error.
long read_attr(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    if (n < 0)
        return n;
    while (n > 0 && (buf[n - 1] == '\0' || buf[n - 1] == '\n'))
        n--;
    buf[n] = '\0';
    return n;
}

// ---- the probe an exec starts

// One check of the probe's state, as "name=value".
bool probe_check(const char *arg)
{
    char ctx[160];
    if (starts_with(arg, "current=") || starts_with(arg, "prev=")) {
        bool cur = starts_with(arg, "current=");
        if (read_attr(cur ? "/proc/self/attr/current" : "/proc/self/attr/prev", ctx, sizeof(ctx)) < 0)
            return false;
        return streq(type_of(ctx), arg + (cur ? 8 : 5));
    }
    if (starts_with(arg, "secure=")) {
        // What the loader was told (AT_SECURE, 23): a change of domain
        // without noatsecure makes the start secure.
        return getauxval(23) == (unsigned long)(arg[7] - '0');
    }
    if (starts_with(arg, "null=") || starts_with(arg, "kept=")) {
        // null=N: descriptor N is the null device (character 1:3);
        // kept=N: it is open and is not.
        struct stat64 st;
        if (sys(__NR_fstat64, arg[5] - '0', L(&st)) != 0)
            return false;
        bool null_dev = S_ISCHR(st.st_mode) && st.st_rdev == 0x103;
        return starts_with(arg, "null=") ? null_dev : !null_dev;
    }
    if (starts_with(arg, "stack=") || starts_with(arg, "nofile=")) {
        // The soft limit of the stack in KiB, or of open files.
        bool stack = starts_with(arg, "stack=");
        rlimit64 r;
        char num[24];
        if (prlimit(stack ? RLIMIT_STACK : RLIMIT_NOFILE, nullptr, &r) != 0)
            return false;
        return streq(utoa((unsigned long)(stack ? r.rlim_cur >> 10 : r.rlim_cur), num), arg + (stack ? 6 : 7));
    }
    if (streq(arg, "signals=cleared") || streq(arg, "signals=kept")) {
        sigset_t pending = {}, blocked = {};
        itimerval it = {};
        long pdeath = -1;
        sys(__NR_rt_sigpending, L(&pending), 8);
        sys_rt_sigprocmask(SIG_BLOCK, nullptr, &blocked);
        sys(__NR_getitimer, 0 /* ITIMER_REAL */, L(&it));
        sys(__NR_prctl, PR_GET_PDEATHSIG, L(&pdeath));
        bool armed = it.it_value.tv_sec != 0 || it.it_value.tv_usec != 0;
        // The parent-death signal goes with every change of domain.
        if (pdeath != 0)
            return false;
        if (streq(arg, "signals=cleared"))
            return !sigset_has(pending, SIGUSR1) && !sigset_has(blocked, SIGUSR1) && !armed;
        return sigset_has(pending, SIGUSR1) && sigset_has(blocked, SIGUSR1) && armed;
    }
    return false;
}

[[noreturn]] void probe(int argc, char **argv)
{
    for (int i = 2; i < argc; i++)
        if (!probe_check(argv[i]))
            sys_exit(100 + i - 2);
    sys_exit(0);
}

// ---- /proc/PID/attr

struct attr_row {
    const char *domain;
    const char *file;   // under /proc/self/attr, or "parent:NAME" for the case process's
    const char *text;   // written as is
    long rc;            // the write's answer (>= 0: a count)
    const char *denied; // the permission the record names, if any
    const char *tclass;
    const char *after; // what the file reads back afterwards (null: not read)
};

// The domain stxp_attr_t may set exec, fscreate and keycreate (for
// stxp_key_ok_t only) and change "current" to nothing; others are refused.
const char kExecCtx[] = "system_u:system_r:stxp_exdst_t\n";
const attr_row attr_rows[] = {
    // A write with its newline counts whole, and takes effect.
    {"stxp_attr_t", "exec", kExecCtx, sizeof(kExecCtx) - 1, nullptr, nullptr, "system_u:system_r:stxp_exdst_t"},
    // A newline alone clears.
    {"stxp_attr_t", "exec", "\n", 1, nullptr, nullptr, ""},
    {"stxp_attr_t", "sockcreate", "system_u:object_r:stxp_sock_t", -EACCES, "setsockcreate", "process", ""},
    {"stxp_attr_t", "exec", "no_such_context", -EINVAL, nullptr, nullptr, ""},
    {"stxp_attr_t", "current", "\n", -EINVAL, nullptr, nullptr, nullptr},
    {"stxp_attr_t", "prev", "system_u:system_r:stxp_attr_t", -EINVAL, nullptr, nullptr, nullptr},
    {"stxp_attr_t", "current", "system_u:system_r:stxp_sig_t", -EACCES, "dyntransition", "process", "system_u:system_r:stxp_attr_t"},
    {"stxp_attr_t", "keycreate", "system_u:object_r:stxp_key_no_t", -EACCES, "create", "key", ""},
    {"stxp_attr_t", "keycreate", "system_u:object_r:stxp_key_ok_t", 31, nullptr, nullptr, "system_u:object_r:stxp_key_ok_t"},
    // Only a task's own attributes can be written.
    {"stxp_attr_t", "parent:exec", "system_u:system_r:stxp_exdst_t", -EACCES, nullptr, nullptr, nullptr},
    // Reading another task's needs getattr on it.
    {"stxp_attr_t", "parent:current", nullptr, -EACCES, "getattr", "process", nullptr},
};

struct attr_step {
    const attr_row *row;
    long parent;
    stxp::results *out;
};

int attr_in_domain(void *p)
{
    auto *s = (attr_step *)p;
    char path[64], num[16];
    const char *name = s->row->file;
    if (starts_with(name, "parent:"))
        join_into(path, sizeof(path), "/proc/", utoa((unsigned long)s->parent, num), "/attr/");
    else
        join_into(path, sizeof(path), "/proc/self/attr/");
    join_into(path + strlen(path), sizeof(path) - strlen(path), starts_with(name, "parent:") ? name + 7 : name);
    if (s->row->text)
        s->out->rc[0] = stxp::write_exact(path, s->row->text, strlen(s->row->text));
    else
        s->out->rc[0] = read_attr(path, s->out->text, sizeof(s->out->text));
    if (s->row->after)
        s->out->rc[1] = read_attr(path, s->out->text, sizeof(s->out->text));
    return 0;
}

int attr_rules()
{
    CHECK(stxp::set_enforcing(1) == 0);
    stxp::results *out = stxp::shared_results();
    CHECK(out != nullptr);
    for (const attr_row &row : attr_rows) {
        stxp::shared_results();
        attr_step step = {&row, sys_getpid(), out};
        stxp::mark();
        int st = stxp::in_domain(row.domain, attr_in_domain, &step);
        CHECK(exited_with(st, 0));
        if (out->rc[0] != row.rc)
            print_num(row.file, out->rc[0]);
        CHECK(out->rc[0] == row.rc);
        if (row.after) {
            CHECK(out->rc[1] >= 0);
            CHECK(streq(out->text, row.after));
        }
        if (row.denied)
            CHECK(stxp::denials(row.domain, row.denied, row.tclass) == 1);
    }
    return 0;
}

// A writer that completes short writes, as stdio does for `echo CTX >
// /proc/self/attr/exec`: the one write with its newline is taken whole, so
// the newline is not sent again on its own (which would clear "exec" and
// fail "current" after the change).
struct stdio_row {
    const char *file;
    const char *text;
    const char *after; // the attribute read back
};

const stdio_row stdio_rows[] = {
    {"/proc/self/attr/exec", "system_u:system_r:stxp_exdst_t\n", "system_u:system_r:stxp_exdst_t"},
    {"/proc/self/attr/fscreate", "system_u:object_r:stxp_sock_t\n", "system_u:object_r:stxp_sock_t"},
    {"/proc/self/attr/current", "system_u:system_r:stxp_attr2_t\n", "system_u:system_r:stxp_attr2_t"},
};

int stdio_writes(void *p)
{
    auto *out = (stxp::results *)p;
    int i = 0;
    for (const stdio_row &row : stdio_rows) {
        long fd = sys_open(row.file, O_WRONLY);
        size_t len = strlen(row.text), done = 0;
        long n = fd;
        while (fd >= 0 && done < len && (n = sys_write((int)fd, row.text + done, len - done)) > 0)
            done += (size_t)n;
        if (fd >= 0)
            sys_close((int)fd);
        char now[160];
        out->rc[i++] = done == len && read_attr(row.file, now, sizeof(now)) >= 0 && streq(now, row.after) ? 0 : n;
    }
    return 0;
}

int attr_stdio_writes()
{
    CHECK(stxp::set_enforcing(1) == 0);
    stxp::results *out = stxp::shared_results();
    CHECK(out != nullptr);
    CHECK(exited_with(stxp::in_domain("stxp_attr_t", stdio_writes, out), 0));
    for (size_t i = 0; i < sizeof(stdio_rows) / sizeof(stdio_rows[0]); i++) {
        if (out->rc[i] != 0)
            print(stdio_rows[i].file), print_num(": last write", out->rc[i]);
        CHECK(out->rc[i] == 0);
    }
    return 0;
}

// An fscreate context the policy does not know: without mac_admin the
// caller gets -EINVAL and an error record naming the context; the
// capability check leaves its own record.
int attr_invalid_fscreate()
{
    CHECK(stxp::set_enforcing(1) == 0);
    static attr_row row = {"stxp_attr_t", "fscreate", "bogus_t", -EINVAL, nullptr, nullptr, nullptr};
    stxp::results *out = stxp::shared_results();
    CHECK(out != nullptr);
    attr_step step = {&row, sys_getpid(), out};
    stxp::mark();
    CHECK(exited_with(stxp::in_domain(row.domain, attr_in_domain, &step), 0));
    CHECK(out->rc[0] == -EINVAL);
    const char *err[] = {"type=1401", "op=fscreate invalid_context=\"bogus_t\"", nullptr};
    CHECK(stxp::count(err) == 1);
    return 0;
}

// Permissive mode: the refused write goes through, counted whole, and of
// two writes only the first is recorded.
int attr_permissive()
{
    static attr_row row = {"stxp_attr_t", "sockcreate", "system_u:object_r:stxp_sock_t\n", 30, nullptr, nullptr,
                           "system_u:object_r:stxp_sock_t"};
    CHECK(stxp::set_enforcing(0) == 0);
    stxp::results *out = stxp::shared_results();
    CHECK(out != nullptr);
    attr_step step = {&row, sys_getpid(), out};
    stxp::mark();
    auto twice = [](void *p) -> int {
        attr_in_domain(p);
        long first = ((attr_step *)p)->out->rc[0];
        attr_in_domain(p);
        return first == ((attr_step *)p)->out->rc[0] ? 0 : 1;
    };
    int st = stxp::in_domain(row.domain, twice, &step);
    CHECK(stxp::set_enforcing(1) == 0);
    CHECK(exited_with(st, 0));
    CHECK(out->rc[0] == 30);
    CHECK(streq(out->text, row.after));
    CHECK(stxp::denials("stxp_attr_t", "setsockcreate", "process") == 1);
    return 0;
}

// "current" from a process with a second thread: the other thread keeps
// the old domain's rights, so the new domain must be bounded by the old
// one (-EPERM and an error record otherwise); alone, any allowed change.
struct threads_row {
    bool second_thread;
    const char *target;
    long rc;
};

const threads_row threads_rows[] = {
    {false, "stxp_mt_other_t", 0},
    {true, "stxp_mt_child_t", 0},
    {true, "stxp_mt_other_t", -EPERM},
};

int parked_thread(void *)
{
    for (;;)
        sys_pause();
}

int change_with_threads(void *p)
{
    auto *row = (const threads_row *)p;
    static char stack[16384] __attribute__((aligned(16)));
    if (row->second_thread && spawn_thread(parked_thread, nullptr, stack, sizeof(stack), 0) <= 0)
        return 250;
    char ctx[128];
    stxp::context_of(row->target, true, ctx, sizeof(ctx));
    long rc = stxp::write_exact("/proc/self/attr/current", ctx, strlen(ctx));
    return rc == (row->rc ? row->rc : (long)strlen(ctx)) ? 0 : 1 + code_of(rc);
}

int attr_current_threads()
{
    CHECK(stxp::set_enforcing(1) == 0);
    for (const threads_row &row : threads_rows) {
        int st = stxp::run_row("stxp_mt_t", 1, change_with_threads, (void *)&row);
        if (!exited_with(st, 0))
            print(row.target), print_num(": status", st);
        CHECK(exited_with(st, 0));
        const char *refused[] = {"type=1401", "op=security_bounded_transition result=denied",
                                 "newcontext=system_u:system_r:stxp_mt_other_t", nullptr};
        CHECK(stxp::count(refused) == (row.rc ? 1 : 0));
    }
    return 0;
}

// ---- exec

struct exec_row {
    const char *program;
    const char *domain;
    const char *exec_attr; // written to /proc/self/attr/exec first, or null
    bool no_new_privs;
    int enforcing;
    int code;           // the exec's errno, or 0 when the probe ran and passed
    const char *denied; // the permission the record names, or null
    const char *tclass;
    const char *subject;        // the record's source domain (the row's own when null)
    const char *expect_current; // the probe's domain
};

const exec_row exec_rows[] = {
    // The type transition on the program's type.
    {kSelf, "stxp_exsrc_t", nullptr, false, 1, 0, nullptr, nullptr, nullptr, "stxp_exdst_t"},
    // An explicit exec context wins over the transition.
    {kSelf, "stxp_exsrc_t", "system_u:system_r:stxp_exalt_t", false, 1, 0, nullptr, nullptr, nullptr, "stxp_exalt_t"},
    // The new domain may not be entered from this program (its own check).
    {kSelf, "stxp_exnoent_t", nullptr, false, 1, EACCES, "entrypoint", "file", "stxp_exbad2_t", nullptr},
    // No transition and no right to run the program in place.
    {kSelf, "stxp_exnotrans_t", nullptr, false, 1, EACCES, "execute_no_trans", "file", nullptr, nullptr},
    {kSelf, "stxp_exnotrans_t", nullptr, false, 0, 0, "execute_no_trans", "file", nullptr, "stxp_exnotrans_t"},
    // The source may not move into the requested domain.
    {kSelf, "stxp_exsrc_t", "system_u:system_r:stxp_exbad_t", false, 1, EACCES, "transition", "process", nullptr,
     nullptr},
    // Under no_new_privs an explicit context is refused outright and a
    // computed transition is dropped (the program runs in place).
    {kSelf, "stxp_exsrc_t", "system_u:system_r:stxp_exalt_t", true, 1, EPERM, nullptr, nullptr, nullptr, nullptr},
    {kSelf, "stxp_exsrc_t", nullptr, true, 1, 0, nullptr, nullptr, nullptr, "stxp_exsrc_t"},
    // From a nosuid mount the same: an explicit context is refused, the
    // transition the policy has for the copy's type is dropped.
    {kNosuidCopy, "stxp_exsrc_t", "system_u:system_r:stxp_exalt_t", false, 1, EACCES, nullptr, nullptr, nullptr,
     nullptr},
    {kNosuidCopy, "stxp_exsrc_t", nullptr, false, 1, 0, nullptr, nullptr, nullptr, "stxp_exsrc_t"},
};

// The program's copy on a nosuid tmpfs, made by the case process (so it
// has the file system's type).
bool make_nosuid_copy()
{
    sys_mkdir(kNosuidDir, 0755);
    if (sys(__NR_mount, L("tmpfs"), L(kNosuidDir), L("tmpfs"), MOUNT_NOSUID, 0) != 0)
        return false;
    long in = sys_open(kSelf, O_RDONLY);
    long out = sys_open(kNosuidCopy, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    static char chunk[4096];
    long n = 0;
    while (in >= 0 && out >= 0 && (n = sys_read((int)in, chunk, sizeof(chunk))) > 0)
        if (sys_write((int)out, chunk, (size_t)n) != n)
            n = -1;
    sys_close((int)in);
    sys_close((int)out);
    return in >= 0 && out >= 0 && n == 0;
}

int exec_in_domain(void *p)
{
    auto *row = (const exec_row *)p;
    if (row->exec_attr && stxp::write_exact("/proc/self/attr/exec", row->exec_attr, strlen(row->exec_attr)) < 0)
        return 251;
    if (row->no_new_privs && sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return 252;
    char cur[64], prev[64];
    join_into(cur, sizeof(cur), "current=", row->expect_current ? row->expect_current : "");
    join_into(prev, sizeof(prev), "prev=", row->domain);
    const char *argv[] = {row->program, "probe", cur, prev, nullptr};
    const char *envp[] = {nullptr};
    return code_of(sys_execve(row->program, argv, envp));
}

// The row's exec in a child of the confined one (twice in permissive
// mode, the second answered alike); its exit code.
int exec_row_in_domain(void *p)
{
    auto *row = (const exec_row *)p;
    int st = in_child(exec_in_domain, p);
    if (!row->enforcing && in_child(exec_in_domain, p) != st)
        return 254;
    return exited(st) ? exit_code(st) : 255;
}

int exec_transitions()
{
    CHECK(make_nosuid_copy());
    for (const exec_row &row : exec_rows) {
        int st = stxp::run_row(row.domain, row.enforcing, exec_row_in_domain, (void *)&row);
        if (!exited_with(st, row.code))
            print_num(row.domain, st);
        CHECK(exited_with(st, row.code));
        if (row.denied)
            CHECK(stxp::denials(row.subject ? row.subject : row.domain, row.denied, row.tclass) == 1);
    }
    return 0;
}

// Unsafe execs into a new domain, each from a child of the source: a
// traced one (stxp_trc_t's child asked to be traced), whose tracer must be
// allowed to trace the new domain, and one sharing its file-system state
// with the source (clone with CLONE_FS), which needs share; else the exec
// fails with -EPERM and the refused check's avc line.
struct unsafe_row {
    bool traced; // else sharing
    const char *source;
    const char *exec_ctx;
    int code; // the child's exit code
    const char *denied;
    const char *expect_current;
};

const unsafe_row unsafe_rows[] = {
    {true, "stxp_trc_t", "system_u:system_r:stxp_exalt_t", EPERM, "ptrace", nullptr},
    {true, "stxp_trc_t", "system_u:system_r:stxp_exinh_t", 0, nullptr, "stxp_exinh_t"},
    {false, "stxp_exsrc_t", "system_u:system_r:stxp_exalt_t", EPERM, "share", nullptr},
    {false, "stxp_exsrc_t", "system_u:system_r:stxp_exinh_t", 0, nullptr, "stxp_exinh_t"},
};

int unsafe_exec(void *p)
{
    auto *row = (const unsafe_row *)p;
    long child = row->traced ? sys_fork() : sys(__NR_clone, CLONE_FS | SIGCHLD, 0, 0, 0, 0);
    if (child == 0) {
        if (row->traced && sys(__NR_ptrace, 0 /* PTRACE_TRACEME */, 0, 0, 0) != 0)
            sys_exit(250);
        if (stxp::write_exact("/proc/self/attr/exec", row->exec_ctx, strlen(row->exec_ctx)) < 0)
            sys_exit(251);
        char cur[64], prev[64];
        join_into(cur, sizeof(cur), "current=", row->expect_current ? row->expect_current : "");
        join_into(prev, sizeof(prev), "prev=", row->source);
        const char *argv[] = {kSelf, "probe", cur, prev, nullptr};
        const char *envp[] = {nullptr};
        sys_exit(code_of(sys_execve(kSelf, argv, envp)));
    }
    if (child < 0)
        return 252;
    int st = 0;
    // A successful exec stops a tracee with SIGTRAP: let it go on alone.
    while (sys_wait4((int)child, &st, 0) == child && stopped_by(st, SIGTRAP))
        sys(__NR_ptrace, 17 /* PTRACE_DETACH */, child, 0, 0);
    return exited(st) ? exit_code(st) : 253;
}

int exec_unsafe()
{
    for (const unsafe_row &row : unsafe_rows) {
        int st = stxp::run_row(row.source, 1, unsafe_exec, (void *)&row);
        if (!exited_with(st, row.code))
            print(row.exec_ctx), print_num(": status", st);
        CHECK(exited_with(st, row.code));
        if (row.denied)
            CHECK(stxp::denials(row.source, row.denied, "process") == 1);
    }
    return 0;
}

// ---- what a change of domain at exec takes away

struct inherit_row {
    const char *domain; // the exec moves from stxp_exsrc_t into this one
    const char *checks[6];
};

// stxp_exdst_t may use neither stxp_exsrc_t's descriptors nor inherit its
// limits and signal state, and starts secure; stxp_exinh_t may do all
// three and starts as any program.  Before the exec
// the source opens descriptor 7, raises its soft stack limit to 16 MiB
// (its hard limit is above that), lowers both limits of open files to 16
// (below the initial soft one: a reset may not go above the hard limit),
// blocks and raises SIGUSR1, arms a real timer and sets a parent-death
// signal.
int inherit_in_exsrc(void *p)
{
    auto *row = (const inherit_row *)p;
    long fd = sys_open(kSelf, O_RDONLY);
    if (fd < 0 || sys(__NR_dup2, fd, 7) != 7)
        return 251;
    if (fd != 7)
        sys_close((int)fd);
    rlimit64 stack;
    if (prlimit(RLIMIT_STACK, nullptr, &stack) != 0)
        return 252;
    stack.rlim_cur = 16ull << 20;
    if (prlimit(RLIMIT_STACK, &stack, nullptr) != 0)
        return 252;
    rlimit64 nofile = {16, 16};
    if (prlimit(RLIMIT_NOFILE, &nofile, nullptr) != 0)
        return 252;
    sigset_t usr1 = sigset_of(SIGUSR1);
    sys_rt_sigprocmask(SIG_BLOCK, &usr1, nullptr);
    sys_kill((int)sys_getpid(), SIGUSR1);
    itimerval it = {};
    it.it_value.tv_sec = 1000;
    sys(__NR_setitimer, 0 /* ITIMER_REAL */, L(&it), 0);
    sys(__NR_prctl, PR_SET_PDEATHSIG, SIGKILL);
    const char *argv[2 + sizeof(inherit_row::checks) / sizeof(const char *) + 1] = {kSelf, "probe"};
    int n = 2;
    for (const char *c : row->checks)
        if (c)
            argv[n++] = c;
    argv[n] = nullptr;
    const char *envp[] = {nullptr};
    if (row->domain[0] && stxp::write_exact("/proc/self/attr/exec", row->domain, strlen(row->domain)) < 0)
        return 253;
    return code_of(sys_execve(kSelf, argv, envp));
}

int exec_inheritance()
{
    CHECK(stxp::set_enforcing(1) == 0);
    // The initial task's soft stack limit, which the case process still has.
    rlimit64 init_stack;
    CHECK(prlimit(RLIMIT_STACK, nullptr, &init_stack) == 0);
    CHECK(init_stack.rlim_cur < (16ull << 20) && init_stack.rlim_max > (16ull << 20));
    rlimit64 init_nofile;
    CHECK(prlimit(RLIMIT_NOFILE, nullptr, &init_nofile) == 0);
    CHECK(init_nofile.rlim_cur > 16);
    char lowered[32], num[24];
    join_into(lowered, sizeof(lowered), "stack=", utoa((unsigned long)(init_stack.rlim_cur >> 10), num));
    const inherit_row rows[] = {
        {"system_u:system_r:stxp_exdst_t",
         {"current=stxp_exdst_t", "null=7", lowered, "nofile=16", "signals=cleared", "secure=1"}},
        {"system_u:system_r:stxp_exinh_t",
         {"current=stxp_exinh_t", "kept=7", "stack=16384", "nofile=16", "signals=kept", "secure=0"}},
    };
    for (const inherit_row &row : rows) {
        stxp::mark();
        int st = stxp::in_domain("stxp_exsrc_t", inherit_in_exsrc, (void *)&row);
        if (!exited_with(st, 0))
            print_num(row.domain, st);
        CHECK(exited_with(st, 0));
        // What the new domain lost is in the log: the descriptor it could
        // not use, and the two inheritance refusals (asked for by the old
        // domain on the new one's behalf).
        bool lost = contains(row.domain, "stxp_exdst_t");
        CHECK(stxp::denials("stxp_exdst_t", "use", "fd") == (lost ? 1 : 0));
        CHECK(stxp::denials("stxp_exsrc_t", "rlimitinh", "process") == (lost ? 1 : 0));
        CHECK(stxp::denials("stxp_exsrc_t", "siginh", "process") == (lost ? 1 : 0));
    }
    return 0;
}

// ---- signals and other operations between tasks

// The target: parked in its domain until the case kills it.
int signal_target(long) { return stxp::enter("stxp_sigtgt_t") == 0 ? (sys_pause(), 0) : 250; }

bool in_domain_now(long pid, const char *type)
{
    char path[48], num[16], ctx[160];
    join_into(path, sizeof(path), "/proc/", utoa((unsigned long)pid, num), "/attr/current");
    return read_attr(path, ctx, sizeof(ctx)) > 0 && streq(type_of(ctx), type);
}

// Making a task, and operations on one in stxp_sigtgt_t, from stxp_sig_t
// (refused but for plain signals) and stxp_sigr_t (allowed): signals by
// number, the
// process group and session, scheduling, the capability sets, tracing
// (refused only), and a read of its state through /proc (a read access:
// checked as file read, not ptrace).
const stxp::op_row task_rows[] = {
    // Signals: stxp_sig_t may send stxp_sigtgt_t only what the `signal`
    // permission covers; the null signal, SIGKILL, SIGSTOP and SIGCHLD
    // have their own (the target ignores SIGWINCH; SIGCONT finds it running).
    {"kill 18", "stxp_sig_t", 1, 0, nullptr, nullptr},
    {"kill 28", "stxp_sig_t", 1, 0, nullptr, nullptr},
    {"kill 0", "stxp_sig_t", 1, -EACCES, "signull", "process"},
    {"kill 9", "stxp_sig_t", 1, -EACCES, "sigkill", "process"},
    {"kill 19", "stxp_sig_t", 1, -EACCES, "sigstop", "process"},
    {"kill 17", "stxp_sig_t", 1, -EACCES, "sigchld", "process"},
    {"kill 0", "stxp_sig_t", 0, 0, "signull", "process"},
    // A domain without fork.
    {"fork", "stxp_nofork_t", 1, -EACCES, "fork", "process"},
    {"fork", "stxp_nofork_t", 0, 0, "fork", "process"},
    {"getpgid", "stxp_sig_t", 1, -EACCES, "getpgid", "process"},
    {"getsid", "stxp_sig_t", 1, -EACCES, "getsession", "process"},
    {"getscheduler", "stxp_sig_t", 1, -EACCES, "getsched", "process"},
    {"ioprio-get", "stxp_sig_t", 1, -EACCES, "getsched", "process"},
    {"readlink-exe", "stxp_sig_t", 1, -EACCES, "read", "file"},
    {"lower-priority", "stxp_sig_t", 1, -EACCES, "setsched", "process"},
    {"setscheduler", "stxp_sig_t", 1, -EACCES, "setsched", "process"},
    {"capget", "stxp_sig_t", 1, -EACCES, "getcap", "process"},
    {"ptrace-attach", "stxp_sig_t", 1, -EACCES, "ptrace", "process"},
    {"getpgid", "stxp_sigr_t", 1, 0, nullptr, nullptr},
    {"getsid", "stxp_sigr_t", 1, 0, nullptr, nullptr},
    {"getscheduler", "stxp_sigr_t", 1, 0, nullptr, nullptr},
    {"ioprio-get", "stxp_sigr_t", 1, 0, nullptr, nullptr},
    {"readlink-exe", "stxp_sigr_t", 1, 0, nullptr, nullptr},
    {"lower-priority", "stxp_sigr_t", 1, 0, nullptr, nullptr},
    {"setscheduler", "stxp_sigr_t", 1, 0, nullptr, nullptr},
    {"capget", "stxp_sigr_t", 1, 0, nullptr, nullptr},
    {"getsid", "stxp_sig_t", 0, 0, "getsession", "process"},
};

long task_op(const char *op, long target)
{
    if (streq(op, "fork")) {
        long pid = sys_fork();
        if (pid == 0)
            sys_exit(0);
        reap(pid);
        return pid < 0 ? pid : 0;
    }
    if (starts_with(op, "kill ")) {
        int sig = 0;
        for (const char *p = op + 5; *p >= '0' && *p <= '9'; p++)
            sig = sig * 10 + (*p - '0');
        return sys_kill((int)target, sig);
    }
    if (streq(op, "getpgid")) {
        long r = sys(__NR_getpgid, target);
        return r < 0 ? r : 0;
    }
    if (streq(op, "getsid")) {
        long r = sys(__NR_getsid, target);
        return r < 0 ? r : 0;
    }
    if (streq(op, "getscheduler")) {
        long r = sys(__NR_sched_getscheduler, target);
        return r < 0 ? r : 0;
    }
    if (streq(op, "ioprio-get")) {
        long r = sys(__NR_ioprio_get, 1 /* one thread */, target);
        return r < 0 ? r : 0;
    }
    if (streq(op, "lower-priority")) {
        // Lowering needs no capability, only the right to schedule it.
        long nice = 20 - sys(__NR_getpriority, PRIO_PROCESS, target);
        return sys(__NR_setpriority, PRIO_PROCESS, target, nice < 19 ? nice + 1 : 19);
    }
    if (streq(op, "setscheduler")) {
        // The ordinary policy again, which needs no capability.
        int param = 0;
        return sys(__NR_sched_setscheduler, target, 0 /* SCHED_OTHER */, L(&param));
    }
    if (streq(op, "capget")) {
        __user_cap_header_struct header = {_TOVIX_CAPABILITY_VERSION_3, (int)target};
        __user_cap_data_struct data[2];
        return sys(__NR_capget, L(&header), L(data));
    }
    if (streq(op, "ptrace-attach"))
        return sys(__NR_ptrace, 16 /* PTRACE_ATTACH */, target, 0, 0);
    char path[48], num[16], link[128];
    join_into(path, sizeof(path), "/proc/", utoa((unsigned long)target, num), "/exe");
    long r = sys(__NR_readlink, L(path), L(link), sizeof(link));
    return r < 0 ? r : 0;
}

int signals()
{
    long target = spawn(signal_target);
    CHECK(target > 0);
    // The target is in its domain before anything is sent.
    for (long deadline = clock_ms() + 20000; !in_domain_now(target, "stxp_sigtgt_t") && clock_ms() < deadline;)
        sys_yield();
    CHECK(in_domain_now(target, "stxp_sigtgt_t"));
    CHECK(stxp::run_op_rows(task_rows, sizeof(task_rows) / sizeof(task_rows[0]), task_op, target) == 0);
    // The refused SIGKILL left the target alive.
    CHECK(sys_kill((int)target, 0) == 0);
    sys_kill((int)target, SIGKILL);
    CHECK(killed_by(reap(target), SIGKILL));
    return 0;
}

// Waiting for a child needs its sigchld to the waiter: a child in a
// domain without it cannot be reaped (-EACCES, the child's avc line) until
// the module is permissive (recorded once more, then reaped).
bool is_zombie(long pid)
{
    char path[48], num[16], stat[256];
    join_into(path, sizeof(path), "/proc/", utoa((unsigned long)pid, num), "/stat");
    if (read_file(path, stat, sizeof(stat)) <= 0)
        return false;
    const char *p = stat;
    while (*p && *p != ')')
        p++;
    return p[0] == ')' && p[1] == ' ' && p[2] == 'Z';
}

int enter_and_exit(long) { return stxp::enter("stxp_nochld_t") == 0 ? 0 : 250; }

int wait_for_child()
{
    CHECK(stxp::set_enforcing(1) == 0);
    stxp::mark();
    long pid = spawn(enter_and_exit);
    CHECK(pid > 0);
    // Its exit is over before the wait is asked.
    for (long deadline = clock_ms() + 20000; !is_zombie(pid) && clock_ms() < deadline;)
        sys_yield();
    CHECK(is_zombie(pid));
    int st = 0;
    CHECK(sys_wait4((int)pid, &st, 0) == -EACCES);
    CHECK(stxp::denials("stxp_nochld_t", "sigchld", "process") == 1);
    CHECK(stxp::set_enforcing(0) == 0);
    stxp::mark();
    long reaped = sys_wait4((int)pid, &st, 0);
    CHECK(stxp::set_enforcing(1) == 0);
    CHECK(reaped == pid && exited_with(st, 0));
    CHECK(stxp::denials("stxp_nochld_t", "sigchld", "process") == 1);
    return 0;
}

// ---- resource limits, capabilities, the kernel log

struct limit_row {
    const char *domain;
    int enforcing;
    long soft_delta, hard_delta; // subtracted from the current limits of open files
    long rc;
    const char *denied;
};

const limit_row limit_rows[] = {
    // A soft limit moves freely below the hard one.
    {"stxp_rlim_t", 1, 1, 0, 0, nullptr},
    // Any change of the hard limit is the domain's to allow.
    {"stxp_rlim_t", 1, 1, 1, -EACCES, "setrlimit"},
    {"stxp_rlim_ok_t", 1, 1, 1, 0, nullptr},
    {"stxp_rlim_t", 0, 1, 1, 0, "setrlimit"},
};

int limit_in_domain(void *p)
{
    auto *row = (const limit_row *)p;
    rlimit64 cur;
    if (prlimit(RLIMIT_NOFILE, nullptr, &cur) != 0)
        return 250;
    rlimit64 want = {cur.rlim_cur - row->soft_delta, cur.rlim_max - row->hard_delta};
    long rc = prlimit(RLIMIT_NOFILE, &want, nullptr);
    // A second change of the same kind (one step further down).
    want.rlim_cur -= row->soft_delta;
    want.rlim_max -= row->hard_delta;
    long rc2 = row->enforcing ? rc : prlimit(RLIMIT_NOFILE, &want, nullptr);
    return rc == row->rc && rc2 == rc ? 0 : 1 + code_of(rc);
}

int resource_limits()
{
    for (const limit_row &row : limit_rows) {
        int st = stxp::run_row(row.domain, row.enforcing, limit_in_domain, (void *)&row);
        CHECK(exited_with(st, 0));
        if (row.denied)
            CHECK(stxp::denials(row.domain, row.denied, "process") == 1);
    }
    return 0;
}

// stxp_cap_t holds capability2 syslog (so the kernel log reaches its own
// check) and socket creation, and nothing of capability or system;
// stxp_cap_ok_t holds sys_nice and syslog_read.
const stxp::op_row privileged_rows[] = {
    {"sethostname", "stxp_cap_t", 1, -EPERM, "sys_admin", "capability"},
    // Setting the sets it already has still needs setcap.
    {"capset", "stxp_cap_t", 1, -EACCES, "setcap", "process"},
    {"capset", "stxp_cap_ok_t", 1, 0, nullptr, nullptr},
    // Raising the priority needs sys_nice (refused: -EACCES), then setsched.
    {"nice", "stxp_cap_t", 1, -EACCES, "sys_nice", "capability"},
    {"nice", "stxp_cap_ok_t", 1, 0, nullptr, nullptr},
    {"nice", "stxp_cap_t", 0, 0, "sys_nice", "capability"},
    {"syslog-size", "stxp_cap_t", 1, -EACCES, "syslog_read", "system"},
    {"syslog-size", "stxp_cap_ok_t", 1, 1, nullptr, nullptr},
    {"syslog-size", "stxp_cap_t", 0, 1, "syslog_read", "system"},
    {"syslog-clear", "stxp_cap_t", 1, -EACCES, "syslog_mod", "system"},
    {"syslog-console", "stxp_cap_t", 1, -EACCES, "syslog_console", "system"},
    // A socket family nobody registered asks for its module first; refused
    // or not, there is no such family here.
    {"module-request", "stxp_cap_t", 1, -EAFNOSUPPORT, "module_request", "system"},
    {"module-request", "stxp_cap_t", 0, -EAFNOSUPPORT, "module_request", "system"},
};

long privileged_call(const char *what, long)
{
    if (streq(what, "capset")) {
        __user_cap_header_struct header = {_TOVIX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2];
        long r = sys(__NR_capget, L(&header), L(data));
        return r < 0 ? r : sys(__NR_capset, L(&header), L(data));
    }
    if (streq(what, "sethostname"))
        return sys(__NR_sethostname, L("stxp"), 4);
    if (streq(what, "nice")) {
        // One step above the current priority (getpriority answers 20 - nice).
        long nice = 20 - sys(__NR_getpriority, PRIO_PROCESS, 0);
        return sys(__NR_setpriority, PRIO_PROCESS, 0, nice - 1);
    }
    if (streq(what, "syslog-size")) {
        long n = sys(__NR_syslog, 10 /* size of the buffer */, 0, 0);
        return n > 0 ? 1 : n;
    }
    if (streq(what, "module-request"))
    {
        static const long args[] = {30, 2 /* datagram */, 0};
        return sys(__NR_socketcall, 1 /* socket */, L(args));
    }
    if (streq(what, "syslog-clear"))
        return sys(__NR_syslog, 5 /* clear */, 0, 0);
    return sys(__NR_syslog, 8 /* console level */, 0, 7);
}

int capabilities_and_log()
{
    char host[65] = {};
    long hl = read_file("/proc/sys/kernel/hostname", host, sizeof(host));
    CHECK(stxp::run_op_rows(privileged_rows, sizeof(privileged_rows) / sizeof(privileged_rows[0]), privileged_call,
                            0) == 0);
    // Nothing above may have renamed the host.
    char now[65] = {};
    CHECK(read_file("/proc/sys/kernel/hostname", now, sizeof(now)) == hl);
    CHECK(streq(now, host));
    return 0;
}

const user_case cases[] = {
    {"attr_rules", attr_rules},
    {"attr_stdio_writes", attr_stdio_writes},
    {"attr_invalid_fscreate", attr_invalid_fscreate},
    {"attr_permissive", attr_permissive},
    {"attr_current_threads", attr_current_threads},
    {"exec_transitions", exec_transitions},
    {"exec_unsafe", exec_unsafe},
    {"exec_inheritance", exec_inheritance},
    {"signals_and_tasks", signals},
    {"wait_for_child", wait_for_child},
    {"resource_limits", resource_limits},
    {"capabilities_and_log", capabilities_and_log},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 2 && streq(argv[1], "probe"))
        probe(argc, argv);
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
