// Profile changes at exec (t_oz_exec; profiles in
// policy/ostrand-tests/exec.prof and ns.prof): attachment by name and by
// the longer attachment pattern, staying unconfined, the exec transitions
// with their fallbacks and secure execs, x-table names into a child
// namespace, a missing exec rule in enforce and complain mode,
// no_new_privs, a confined tracer, and the limits a profile carries in.
// Every program executed is a copy of this one that reports its
// attr/current, AT_SECURE and nofile limits.
#include "oz.h"

#include <uapi/tovix/prctl.h>
#include <uapi/tovix/ptrace.h>

namespace {

constexpr const char *confined = "/oz/exec/t_oz_exec";
constexpr const char *complainer = "/oz/execc/t_oz_exec";
constexpr const char *tracer = "/oz/exect/t_oz_exec";

// One exec: who makes it (nullptr: this unconfined program), of what,
// under no_new_privs or not; the result, the report's attr/current and
// AT_SECURE (-1: not looked at), and the fields of its record (none: no
// record of operation "exec").
struct exec_case {
    const char *name;
    const char *from;
    const char *target;
    bool nnp;
    long rc;
    const char *current;
    int secure;
    const char *fields[7];
};

#define EXEC_DENIED "ostrand=\"DENIED\"", "operation=\"exec\""

const exec_case table[] = {
    // from unconfined: a profile entered from there asks for no secure exec
    {"unconfined_stays", nullptr, "/oz/x/plain", false, 0, "unconfined\n", 0, {}},
    {"attach_by_name", nullptr, "/oz/x/px", false, 0, "/oz/x/px (enforce)\n", 0, {}},
    {"attach_longer_pattern", nullptr, "/oz/x/att/longname", false, 0, "att_long (enforce)\n", 0, {}},
    {"attach_shorter_pattern", nullptr, "/oz/x/att/other", false, 0, "att_short (enforce)\n", 0, {}},
    {"unconfined_ignores_nnp", nullptr, "/oz/x/px", true, 0, "/oz/x/px (enforce)\n", -1, {}},
    // from a confined task, by its exec rules
    {"ix", confined, "/oz/x/ix", false, 0, "/oz/exec/t_oz_exec (enforce)\n", 0, {}},
    {"px_by_name", confined, "/oz/x/px", false, 0, "/oz/x/px (enforce)\n", 1, {}},
    {"px_table", confined, "/oz/x/pxt", false, 0, "/oz/x/target (enforce)\n", 1, {}},
    {"cx_table", confined, "/oz/x/cx", false, 0, "/oz/exec/t_oz_exec//kid (enforce)\n", 1, {}},
    {"px_into_namespace", confined, "/oz/x/pxns", false, 0, "/oz/ns/prof (enforce)\n", 1, {}},
    {"ix_fallback", confined, "/oz/x/pix", false, 0, "/oz/exec/t_oz_exec (enforce)\n", 0, {}},
    {"ux_fallback", confined, "/oz/x/pux", false, 0, "unconfined\n", 1, {}},
    {"ux_fallback_unsafe", confined, "/oz/x/puxu", false, 0, "unconfined\n", 0, {}},
    {"ux", confined, "/oz/x/ux", false, 0, "unconfined\n", 1, {}},
    {"px_missing", confined, "/oz/x/pxmiss", false, -ENOENT, nullptr, -1,
     {EXEC_DENIED, "info=\"profile not found\"", "name=\"/oz/x/pxmiss\""}},
    {"no_exec_rule", confined, "/oz/x/norule", false, -EACCES, nullptr, -1,
     {EXEC_DENIED, "profile=\"/oz/exec/t_oz_exec\"", "name=\"/oz/x/norule\"", "requested_mask=\"x\"",
      "denied_mask=\"x\""}},
    {"no_exec_rule_complain", complainer, "/oz/x/norule", false, 0, "/oz/execc/t_oz_exec//null-", -1,
     {"ostrand=\"ALLOWED\"", "operation=\"exec\"", "target=\"/oz/execc/t_oz_exec//null-"}},
    {"nnp_change", confined, "/oz/x/px", true, -EPERM, nullptr, -1, {}},
    {"nnp_ix", confined, "/oz/x/ix", true, 0, "/oz/exec/t_oz_exec (enforce)\n", -1, {}},
};

// The copy's side: exec argv[3] (after no_new_privs when argv[4] says so),
// reporting; the exec's error when it fails.
long do_exec(char **argv)
{
    if (argv[4] && streq(argv[4], "nnp") && sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -EIO;
    const char *const args[] = {argv[3], "report", nullptr};
    const char *const envp[] = {"HOME=/", nullptr};
    return sys_execve(argv[3], args, envp);
}

bool place_all()
{
    for (const char *p : {confined, complainer, tracer, "/oz/x/plain", "/oz/x/px", "/oz/x/att/longname",
                          "/oz/x/att/other", "/oz/x/ix", "/oz/x/pxt", "/oz/x/cx", "/oz/x/pxns", "/oz/x/pix",
                          "/oz/x/pux", "/oz/x/puxu", "/oz/x/ux", "/oz/x/pxmiss", "/oz/x/norule", "/oz/x/lim"})
        if (oz::place_copy(p) < 0)
            return false;
    return true;
}

bool run_exec_case(const exec_case &c)
{
    print("  ");
    print(c.name);
    print("\n");
    oz::mark();
    char report[512];
    long rc;
    if (c.from) {
        const char *const argv[] = {c.from, "exec", "-", c.target, c.nnp ? "nnp" : "-", nullptr};
        rc = oz::run_report(c.from, argv, report, sizeof report);
    } else {
        const char *const argv[] = {start_info.argv[0], "exec", "-", c.target, c.nnp ? "nnp" : "-", nullptr};
        // This program's own exec of the target, in a child of its own.
        rc = oz::run_report(start_info.argv[0], argv, report, sizeof report);
    }
    bool ok = oz::expect(c.name, rc, c.rc);
    if (ok && c.current) {
        // The report: CURRENT|SECURE|HARD SOFT.
        char *bar = report;
        while (*bar && *bar != '|')
            bar++;
        bool whole = c.current[strlen(c.current) - 1] == '\n';
        char cur[256];
        size_t n = bar - report < 255 ? bar - report : 255;
        memcpy(cur, report, n);
        cur[n] = '\0';
        // A null profile's number depends on what came before: its prefix.
        ok = (!whole && starts_with(cur, c.current)) || oz::expect_text(c.name, cur, c.current);
        if (c.secure >= 0 && *bar)
            ok = oz::expect(c.name, bar[1] - '0', c.secure) && ok;
    }
    if (c.fields[0]) {
        ok = oz::find_record(c.fields) && ok;
    } else {
        const char *any[] = {"ostrand=", "operation=\"exec\"", nullptr};
        if (oz::count_records(any) != 0) {
            print("  unexpected exec record\n");
            ok = false;
        }
    }
    return ok;
}

int exec_table()
{
    CHECK(place_all());
    int failed = 0;
    for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++)
        if (!run_exec_case(table[i]) && !failed)
            failed = i + 1;
    if (failed)
        print_num("first failing row", failed);
    CHECK(failed == 0);
    return 0;
}

// A profile limiting nofile to 64 lowers the hard limit at the exec that
// enters it, and the soft limit with it.
int limits_at_exec()
{
    CHECK(place_all());
    rlimit big = {4096, 4096};
    CHECK(sys(__NR_setrlimit, RLIMIT_NOFILE, L(&big)) == 0);
    char report[512];
    const char *const argv[] = {"/oz/x/lim", "report", nullptr};
    CHECK(oz::run_report("/oz/x/lim", argv, report, sizeof report) == 0);
    CHECK(oz::expect_text("lim", report, "/oz/x/lim (enforce)\n|0|64 64"));
    return 0;
}

// The tracer's child, once traced, asks to change profile by exec.
int traced_child(long)
{
    if (sys(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0) != 0)
        return 100;
    const char *const argv[] = {"/oz/x/px", "report", nullptr};
    const char *const envp[] = {nullptr};
    return (int)(-sys_execve("/oz/x/px", argv, envp) & 0xff);
}

// In the tracer copy: a confined tracer without sys_ptrace keeps its
// tracee from changing profile.
long trace_op()
{
    long pid = spawn(traced_child);
    int status = reap(pid);
    if (stopped_by(status, SIGTRAP)) {
        // The exec went through: let it end.
        sys(__NR_ptrace, PTRACE_CONT, pid, 0, 0);
        reap(pid);
        return -EEXIST;
    }
    return exited(status) ? -(long)exit_code(status) : -EIO;
}

int confined_tracer()
{
    CHECK(place_all());
    oz::mark();
    const char *const argv[] = {tracer, "trace", nullptr};
    CHECK(oz::expect("traced exec", oz::run_copy(tracer, argv), -EPERM));
    const char *rec[] = {"operation=\"capable\"", "profile=\"/oz/exect/t_oz_exec\"", "capname=\"sys_ptrace\"",
                         nullptr};
    CHECK(oz::find_record(rec));
    return 0;
}

const user_case cases[] = {
    {"exec_table", exec_table},
    {"limits_at_exec", limits_at_exec},
    {"confined_tracer", confined_tracer},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 4 && streq(argv[1], "exec"))
        sys_exit((int)(-do_exec(argv) & 0xff));
    if (argc >= 2 && streq(argv[1], "trace"))
        sys_exit((int)(-trace_op() & 0xff));
    oz::area_main("t_oz_exec", nullptr, 0, cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
