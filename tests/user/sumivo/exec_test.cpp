// Sumivo program execution after activation: the domain a program runs
// in (the default child, transition controls with their no_ forms,
// aggregators, transition targets, a symbolic link's own name), the
// environment check, and the failed transition, each case in every mode
// with the audit records it leaves and the policy learning adds.
//
// Every case runs from a domain of its own (one per case and mode), which
// a child enters through "self_domain" and then executes a copy of this
// program.  The copy, started with "hold", reports its start on fd 3 and
// waits for fd 4 to close, so that the parent reads the domain it runs in
// from ".process_status" while it is alive.  Executions pass no
// environment unless a case is about the environment.
#include "../runtime/kmsg.h"
#include "sup.h"

#include <uapi/tovix/unistd.h>

#include <initializer_list>

namespace {

constexpr size_t kName = 4400; // longer than any domain name
char self[kName];             // this program's domain

const char *const kNoEnv[] = {nullptr};

// ---- the program in its new domain

int hold()
{
    long rc = 0;
    sys_write(3, &rc, sizeof rc);
    char c;
    while (sys_read(4, &c, 1) > 0) {
    }
    return 0;
}

// ---- text helpers

// Expands a template: %C the case's domain, %D this program's domain, %M
// the mode's digit, %L the last word of the case's domain.
char *expand(char *out, size_t size, const char *tmpl, const char *c, int m)
{
    const char *last = c;
    for (const char *p = c; *p; p++)
        if (*p == ' ')
            last = p + 1;
    size_t n = 0;
    for (const char *p = tmpl; *p && n + 1 < size; p++) {
        const char *ins = nullptr;
        char digit[2] = {(char)('0' + m), '\0'};
        if (p[0] == '%' && p[1]) {
            switch (p[1]) {
            case 'C': ins = c; break;
            case 'D': ins = self; break;
            case 'M': ins = digit; break;
            case 'L': ins = last; break;
            }
        }
        if (!ins) {
            out[n++] = *p;
            continue;
        }
        p++;
        for (; *ins && n + 1 < size; ins++)
            out[n++] = *ins;
    }
    out[n] = '\0';
    return out;
}

// The domain policy of one domain (selected by name), NUL-terminated.
long policy_of(const char *domain, char *out, size_t size)
{
    long fd = sys_open(sup::path("domain_policy"), O_RDWR);
    if (fd < 0)
        return fd;
    static char line[kName + 32];
    join_into(line, sizeof line, "select domain=", domain, "\n");
    long rc = sys_write((int)fd, line, strlen(line));
    long len = 0;
    for (long n; len + 1 < (long)size && (n = sys_read((int)fd, out + len, size - 1 - len)) > 0;)
        len += n;
    sys_close((int)fd);
    out[len] = '\0';
    return rc < 0 ? rc : len;
}

// Whether a line of text begins with prefix.
bool has_line_prefix(const char *text, const char *prefix)
{
    size_t n = strlen(prefix);
    for (const char *p = text; *p;) {
        if (!memcmp(p, prefix, n))
            return true;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return false;
}

// The domain of task pid from ".process_status" ("PID PROFILE DOMAIN").
bool domain_of(long pid, char *out, size_t size)
{
    long fd = sys_open(sup::path(".process_status"), O_RDWR);
    if (fd < 0)
        return false;
    char num[16], line[32];
    join_into(line, sizeof line, utoa((unsigned long)pid, num), "\n");
    static char buf[kName + 64];
    long len = 0;
    if (sys_write((int)fd, line, strlen(line)) > 0)
        for (long n; len + 1 < (long)sizeof buf && (n = sys_read((int)fd, buf + len, sizeof buf - 1 - len)) > 0;)
            len += n;
    sys_close((int)fd);
    buf[len] = '\0';
    const char *p = buf;
    for (int blanks = 0; *p && blanks < 2; p++)
        if (*p == ' ')
            blanks++;
    if (!*p)
        return false;
    join_into(out, size, p);
    return true;
}

// ---- one execution

struct outcome {
    long rc;                 // the execve's result (0: the program started)
    char domain[kName];      // where it runs, when it started
};

// A child enters domain c (stays where it is for null) and executes prog
// with envp; the parent learns the result and the new program's domain.
bool run_from(const char *c, const char *prog, const char *const *envp, outcome *out)
{
    int ready[2], hold_pipe[2];
    if (sys(__NR_pipe, L(ready)) || sys(__NR_pipe, L(hold_pipe)))
        return false;
    long pid = sys_fork();
    if (pid == 0) {
        sys(__NR_dup2, ready[1], 20);
        sys(__NR_dup2, hold_pipe[0], 21);
        sys(__NR_dup2, 20, 3);
        sys(__NR_dup2, 21, 4);
        for (int fd : {ready[0], ready[1], hold_pipe[0], hold_pipe[1], 20, 21})
            if (fd > 4)
                sys_close(fd);
        long rc = c ? sup::write_file("self_domain", c) : 0;
        if (c && rc != (long)strlen(c)) {
            rc = -10000 + rc; // could not enter the case's domain
            sys_write(3, &rc, sizeof rc);
            sys_exit(1);
        }
        const char *argv[] = {"prog", "hold", nullptr};
        rc = sys_execve(prog, argv, envp);
        sys_write(3, &rc, sizeof rc);
        sys_exit(0);
    }
    sys_close(ready[1]);
    sys_close(hold_pipe[0]);
    long rc = -20000;
    bool ok = pid > 0 && sys_read(ready[0], &rc, sizeof rc) == (long)sizeof rc;
    out->rc = rc;
    out->domain[0] = '\0';
    if (ok && rc == 0)
        ok = domain_of(pid, out->domain, sizeof out->domain);
    sys_close(hold_pipe[1]);
    sys_close(ready[0]);
    if (pid > 0)
        reap(pid);
    if (!ok) {
        print(prog);
        print_num(": t_su_exec: the execution did not report, rc", rc);
    }
    return ok;
}

// ---- the case table

// A request the new program's start makes in its new domain: an
// environment variable ("misc env NAME") or an interpreter's read.
struct later_request {
    const char *line; // its request line
    bool granted;
};

struct exec_case {
    const char *name;
    const char *exception;  // exception-policy lines (templates), or null
    const char *acl;        // the case domain's ACL lines (templates)
    const char *target_acl; // lines for the new domain, written first (created with the case's profile)
    const char *prog;       // what is executed
    const char *logged;     // the program name the execute request names
    bool granted;           // an entry grants the execution
    const char *next;       // the new domain (template)
    bool created;           // the transition creates it (its two records)
    long fixed_rc;          // nonzero: the result in every mode, no domain change
    const char *const *envp;
    later_request later[3];
    bool ns = false; // needs the second namespace (t_su_z_namespace runs it)
};

const char *const kEnvFoo[] = {"FOOBAR=1", nullptr};
const char *const kEnvBar[] = {"BAR=1", nullptr};
const char *const kEnvForms[] = {"", "FOOX", "FOO=a=b", nullptr};
const char *const kEnvBlank[] = {"FO O=1", nullptr};
const char *const kEnvPreload[] = {"LD_PRELOAD=/tmp/x.so", nullptr};

#define EXEC_A "file execute /tmp/e/a\n"

const exec_case kCases[] = {
    // The default: the case's domain, a blank and the program.
    {"child by default", nullptr, "", nullptr, "/tmp/e/a", "/tmp/e/a", false, "%C /tmp/e/a", true, 0, kNoEnv, {}},
    {"child granted", nullptr, EXEC_A, nullptr, "/tmp/e/a", "/tmp/e/a", true, "%C /tmp/e/a", true, 0, kNoEnv, {}},
    // A granting pattern becomes the domain's word.
    {"child by pattern", nullptr, "file execute /tmp/e/\\*\n", nullptr, "/tmp/e/a", "/tmp/e/a", true,
     "%C /tmp/e/\\*", true, 0, kNoEnv, {}},
    // Transition controls.
    {"initialize_domain", "initialize_domain /tmp/e/a from %C\n", EXEC_A, nullptr, "/tmp/e/a", "/tmp/e/a", true,
     "<kernel> /tmp/e/a", false, 0, kNoEnv, {}},
    {"no_initialize_domain", "initialize_domain /tmp/e/a from %C\nno_initialize_domain /tmp/e/a from %C\n", EXEC_A,
     nullptr, "/tmp/e/a", "/tmp/e/a", true, "%C /tmp/e/a", true, 0, kNoEnv, {}},
    {"reset_domain", "reset_domain /tmp/e/r from %C\n", "file execute /tmp/e/r\n", nullptr, "/tmp/e/r", "/tmp/e/r",
     true, "</tmp/e/r>", false, 0, kNoEnv, {}, true},
    {"no_reset_domain", "reset_domain /tmp/e/a from %C\nno_reset_domain /tmp/e/a from %C\n", EXEC_A, nullptr,
     "/tmp/e/a", "/tmp/e/a", true, "%C /tmp/e/a", true, 0, kNoEnv, {}},
    // A reset into a domain nobody defined is refused in every mode.
    {"reset_domain not ready", "reset_domain /tmp/e/m from %C\n", "file execute /tmp/e/m\n", nullptr, "/tmp/e/m",
     "/tmp/e/m", true, "%C", false, -ENOMEM, kNoEnv, {}},
    {"keep_domain", "keep_domain %C\n", EXEC_A, nullptr, "/tmp/e/a", "/tmp/e/a", true, "%C", false, 0, kNoEnv, {}},
    {"keep_domain by last name", "keep_domain %L\n", EXEC_A, nullptr, "/tmp/e/a", "/tmp/e/a", true, "%C", false, 0,
     kNoEnv, {}},
    {"no_keep_domain", "keep_domain %C\nno_keep_domain /tmp/e/a from %C\n", EXEC_A, nullptr, "/tmp/e/a", "/tmp/e/a",
     true, "%C /tmp/e/a", true, 0, kNoEnv, {}},
    // Aggregators: the aggregated name is the program's name.
    {"aggregator", nullptr, "file execute /tmp/e/agg\n", nullptr, "/tmp/e/agg1", "/tmp/e/agg", true, "%C /tmp/e/agg",
     true, 0, kNoEnv, {}},
    // Transition targets of the granting entry apply in every mode.
    {"target child", nullptr, "file execute /tmp/e/a child\n", nullptr, "/tmp/e/a", "/tmp/e/a", true, "%C /tmp/e/a",
     true, 0, kNoEnv, {}},
    {"target parent", nullptr, "file execute /tmp/e/a parent\n", nullptr, "/tmp/e/a", "/tmp/e/a", true, "%D", false, 0,
     kNoEnv, {}},
    {"target reset", nullptr, "file execute /tmp/e/r reset\n", nullptr, "/tmp/e/r", "/tmp/e/r", true, "</tmp/e/r>",
     false, 0, kNoEnv, {}, true},
    // A transition never creates a domain in another namespace.
    {"target in another namespace", nullptr, "file execute /tmp/e/a </tmp/e/r> /x\n", nullptr, "/tmp/e/a",
     "/tmp/e/a", true, "%C", false, -ENOMEM, kNoEnv, {}, true},
    {"target initialize", nullptr, "file execute /tmp/e/a initialize\n", nullptr, "/tmp/e/a", "/tmp/e/a", true,
     "<kernel> /tmp/e/a", false, 0, kNoEnv, {}},
    {"target domain name", nullptr, "file execute /tmp/e/a %C /named\n", nullptr, "/tmp/e/a", "/tmp/e/a", true,
     "%C /named", true, 0, kNoEnv, {}},
    {"target program", nullptr, "file execute /tmp/e/a /other\n", nullptr, "/tmp/e/a", "/tmp/e/a", true,
     "%C /other", true, 0, kNoEnv, {}},
    {"target keep", nullptr, "file execute /tmp/e/a keep\n", nullptr, "/tmp/e/a", "/tmp/e/a", true, "%C", false, 0,
     kNoEnv, {}},
    // A symbolic link runs under its own name, not its target's.
    {"symlink's own name", nullptr, "file execute /tmp/e/link\n", nullptr, "/tmp/e/link", "/tmp/e/link", true,
     "%C /tmp/e/link", true, 0, kNoEnv, {}},
    {"symlink target granted", nullptr, EXEC_A, nullptr, "/tmp/e/link", "/tmp/e/link", false, "%C /tmp/e/link", true,
     0, kNoEnv, {}},
    // The environment, checked in the new domain.
    {"env by pattern", nullptr, EXEC_A, "misc env FOO\\*\n", "/tmp/e/a", "/tmp/e/a", true, "%C /tmp/e/a", false, 0,
     kEnvFoo, {{"misc env FOOBAR", true}}},
    {"env refused", nullptr, EXEC_A, "misc env FOO\\*\n", "/tmp/e/a", "/tmp/e/a", true, "%C /tmp/e/a", false, 0,
     kEnvBar, {{"misc env BAR", false}}},
    {"env forms", nullptr, EXEC_A, "misc env FOO\\*\n", "/tmp/e/a", "/tmp/e/a", true, "%C /tmp/e/a", false, 0,
     kEnvForms, {{"misc env FOOX", true}, {"misc env FOO", true}}},
    {"env encoded", nullptr, EXEC_A, "misc env FOO\\*\n", "/tmp/e/a", "/tmp/e/a", true, "%C /tmp/e/a", false, 0,
     kEnvBlank, {{"misc env FO\\040O", false}}},
    // A script's interpreter is read in the domain the script moves to.
    {"script's interpreter read", nullptr, "file execute /tmp/e/s\n", "file read /tmp/e/a\n", "/tmp/e/s", "/tmp/e/s",
     true, "%C /tmp/e/s", false, 0, kNoEnv, {{"file read /tmp/e/a", true}}},
    {"script's interpreter refused", nullptr, "file execute /tmp/e/s\n", nullptr, "/tmp/e/s", "/tmp/e/s", true,
     "%C /tmp/e/s", true, 0, kNoEnv, {{"file read /tmp/e/a", false}}},
    {"LD_PRELOAD absent", nullptr, "file execute /tmp/e/a exec.envp[\"LD_PRELOAD\"]=NULL\n", nullptr, "/tmp/e/a",
     "/tmp/e/a", true, "%C /tmp/e/a", true, 0, kNoEnv, {}},
    {"LD_PRELOAD present", nullptr, "file execute /tmp/e/a exec.envp[\"LD_PRELOAD\"]=NULL\n",
     "misc env LD_PRELOAD\n", "/tmp/e/a", "/tmp/e/a", false, "%C /tmp/e/a", false, 0, kEnvPreload,
     {{"misc env LD_PRELOAD", true}}},
};

constexpr int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

bool fail(const exec_case &t, int m, const char *what, const char *detail = "")
{
    print("t_su_exec: ");
    print(t.name);
    print(" in mode ");
    print(sup::mode_name(m));
    print(": ");
    print(what);
    print(detail);
    print("\n");
    return false;
}

// Whether the next record is `line` (a template) in mode m.
bool expect_record(const exec_case &t, int m, const char *c, const char *tmpl)
{
    static char line[kName + 64], rec[16384];
    expand(line, sizeof line, tmpl, c, m);
    if (sup::next_record_is(line, m, rec, sizeof rec))
        return true;
    fail(t, m, "missing record ", line);
    print(rec);
    print("\n");
    return false;
}

// One case in one mode from a fresh domain c.
bool run_case(int index, const exec_case &t, int m)
{
    static char c[kName], buf[kName + 256], next[kName], text[1 << 15];
    char num[16];
    join_into(c, sizeof c, self, " /c", utoa((unsigned long)index, num), "m");
    size_t n = strlen(c);
    c[n] = (char)('0' + m);
    c[n + 1] = '\0';
    expand(next, sizeof next, t.next, c, m);

    // The case's domain in the mode under test; this program may move a
    // child there.
    join_into(buf, sizeof buf, "task manual_domain_transition ", c, "\n");
    if (sup::domain_policy(self, buf) < 0)
        return fail(t, m, "cannot write this program's domain");
    expand(buf, sizeof buf, "use_profile %M\n", c, m);
    expand(text, sizeof text, t.acl, c, m);
    join_into(buf + strlen(buf), sizeof buf - strlen(buf), text);
    if (sup::domain_policy(c, buf) < 0)
        return fail(t, m, "cannot write the case's domain");
    if (t.exception) {
        expand(text, sizeof text, t.exception, c, m);
        if (sup::write_file("exception_policy", text) < 0)
            return fail(t, m, "cannot write the exception policy");
    }
    if (t.target_acl) {
        expand(buf, sizeof buf, "use_profile %M\n", c, m);
        join_into(buf + strlen(buf), sizeof buf - strlen(buf), t.target_acl);
        if (sup::domain_policy(next, buf) < 0)
            return fail(t, m, "cannot write the new domain");
    }

    sup::drain();
    kmsg::mark();
    outcome out;
    if (!run_from(c, t.prog, t.envp, &out))
        return fail(t, m, "no result");

    bool later_refused = false;
    for (const later_request &e : t.later)
        if (e.line && !e.granted)
            later_refused = true;
    long want = t.fixed_rc;
    if (!want && m == sup::enforcing && (!t.granted || later_refused))
        want = -EPERM;
    if (!sup::expect_rc(t.name, m, out.rc, want))
        return false;
    if (want == 0 && !streq(out.domain, next))
        return fail(t, m, "runs in ", out.domain);

    // The records, in the order the execution made them.
    join_into(buf, sizeof buf, "file execute ", t.logged);
    if (m != sup::disabled && !expect_record(t, m, c, buf))
        return false;
    bool refused_exec = m == sup::enforcing && !t.granted;
    if (!refused_exec && !t.fixed_rc && t.created &&
        (!expect_record(t, m, c, "use_profile %M") || !expect_record(t, m, c, "use_group 0")))
        return false;
    if (!refused_exec && !t.fixed_rc)
        for (const later_request &e : t.later) {
            if (!e.line)
                break;
            if (m != sup::disabled && !expect_record(t, m, c, e.line))
                return false;
            if (!e.granted && m == sup::enforcing)
                break;
        }
    if (!sup::no_record())
        return fail(t, m, "a record more than expected");

    if (t.fixed_rc && !kmsg::find("' not ready."))
        return fail(t, m, "no \"not ready\" warning");

    // Learning adds what was refused; the other modes add nothing.
    if (policy_of(c, text, sizeof text) < 0)
        return fail(t, m, "cannot read the case's domain");
    join_into(buf, sizeof buf, "file execute ", t.logged, " exec.realpath=");
    bool learned = has_line_prefix(text, buf);
    if (learned != (m == sup::learning && !t.granted))
        return fail(t, m, learned ? "an execute entry learned" : "no execute entry learned");
    if (later_refused && !refused_exec) {
        if (policy_of(next, text, sizeof text) < 0)
            return fail(t, m, "cannot read the new domain");
        for (const later_request &e : t.later)
            if (e.line && !e.granted && has_line_prefix(text, e.line) != (m == sup::learning))
                return fail(t, m, "learned wrongly: ", e.line);
    }
    return true;
}

// Which of its three roles this program plays, by the name it runs
// under: t_su_pre_exec before activation, t_su_z_namespace last (the
// second namespace it makes prefixes every exception-policy and profile
// line that later programs read), t_su_exec otherwise.
bool ns_role;

int transitions()
{
    int failures = 0;
    for (int m : sup::all_modes)
        for (int i = 0; i < kCaseCount; i++)
            if (kCases[i].ns == ns_role && !run_case(i, kCases[i], m))
                failures++;
    CHECK(failures == 0);
    return 0;
}

// Two programs that one aggregator maps to one name run in one domain.
int aggregated_programs_share_a_domain()
{
    char c[kName], next[kName];
    join_into(c, sizeof c, self, " /agg");
    join_into(next, sizeof next, c, " /tmp/e/agg");
    char line[kName + 64];
    join_into(line, sizeof line, "task manual_domain_transition ", c, "\n");
    CHECK(sup::domain_policy(self, line) > 0);
    CHECK(sup::domain_policy(c, "use_profile 3\nfile execute /tmp/e/agg\n") > 0);
    outcome one, two;
    CHECK(run_from(c, "/tmp/e/agg1", kNoEnv, &one));
    CHECK(run_from(c, "/tmp/e/agg2", kNoEnv, &two));
    CHECK(one.rc == 0 && two.rc == 0);
    CHECK(streq(one.domain, next) && streq(two.domain, next));
    // A program the pattern does not match keeps its own name.
    CHECK(sup::domain_policy(c, "file execute /tmp/e/a\n") > 0);
    outcome other;
    CHECK(run_from(c, "/tmp/e/a", kNoEnv, &other));
    join_into(next, sizeof next, c, " /tmp/e/a");
    CHECK(other.rc == 0 && streq(other.domain, next));
    return 0;
}

// A transition whose domain cannot be made: enforcing refuses it;
// otherwise the program stays in the old domain, which is marked
// "transition_failed" once, with one record and one warning.
int transition_failed_once()
{
    static char c[kName], text[1 << 15];
    // Long enough that the program's name no longer fits a domain name.
    join_into(c, sizeof c, self, " /long");
    size_t n = strlen(c);
    memcpy(c + n, "/", 1);
    n++;
    while (n < 4080)
        c[n++] = 'x';
    c[n] = '\0';
    static char line[kName + 64];
    join_into(line, sizeof line, "task manual_domain_transition ", c, "\n");
    CHECK(sup::domain_policy(self, line) > 0);
    CHECK(sup::domain_policy(c, "use_profile 3\nfile execute /tmp/e/a\n") > 0);
    outcome out;
    sup::drain();
    CHECK(run_from(c, "/tmp/e/a", kNoEnv, &out));
    CHECK(out.rc == -ENOMEM);
    CHECK(sup::next_record_is("file execute /tmp/e/a", sup::enforcing));
    CHECK(sup::no_record());
    CHECK(policy_of(c, text, sizeof text) > 0 && !sup::has_line(text, "transition_failed"));

    CHECK(sup::domain_policy(c, "use_profile 2\n") > 0);
    // The warning names the new domain; the log keeps its start.
    static char warning[128];
    join_into(warning, sizeof warning, "ERROR: Domain '");
    memcpy(warning + strlen(warning), c, 64);
    for (int round = 0; round < 2; round++) {
        sup::drain();
        kmsg::mark();
        CHECK(run_from(c, "/tmp/e/a", kNoEnv, &out));
        CHECK(out.rc == 0 && streq(out.domain, c));
        CHECK(sup::next_record_is("file execute /tmp/e/a", sup::permissive));
        if (round == 0) {
            CHECK(sup::next_record_is("transition_failed", sup::permissive));
            CHECK(kmsg::find(warning));
        } else {
            CHECK(!kmsg::find(warning));
        }
        CHECK(sup::no_record());
        CHECK(policy_of(c, text, sizeof text) > 0 && sup::has_line(text, "transition_failed"));
    }
    return 0;
}

// The parent of a namespace's top-level domain is that domain.
int parent_of_top_level()
{
    CHECK(sup::domain_policy(self, "task manual_domain_transition </tmp/e/r>\n") > 0);
    CHECK(sup::domain_policy("</tmp/e/r>", "file execute /tmp/e/a parent\n") > 0);
    outcome out;
    CHECK(run_from("</tmp/e/r>", "/tmp/e/a", kNoEnv, &out));
    CHECK(out.rc == 0);
    CHECK(streq(out.domain, "</tmp/e/r>"));
    return 0;
}

// Before activation every program of the kernel domain stays there.
int kernel_domain_stays()
{
    CHECK(streq(self, "<kernel>"));
    outcome out;
    CHECK(run_from(nullptr, "/bin/t_su_pre_exec", kNoEnv, &out));
    CHECK(out.rc == 0);
    CHECK(streq(out.domain, "<kernel>"));
    return 0;
}

bool setup()
{
    if (sup::self_domain(self, sizeof self) <= 0) {
        print("t_su_exec: cannot read self_domain\n");
        return false;
    }
    sys_mkdir("/tmp/e", 0755);
    for (const char *dst : {"/tmp/e/a", "/tmp/e/r", "/tmp/e/m", "/tmp/e/agg1", "/tmp/e/agg2"})
        if (sup::copy_file("/bin/t_su_exec", dst) != 0) {
            print("t_su_exec: cannot copy the program\n");
            return false;
        }
    sys_unlink("/tmp/e/s");
    {
        const char script[] = "#!/tmp/e/a hold\n";
        long fd = sys_open("/tmp/e/s", O_WRONLY | O_CREAT | O_TRUNC, 0755);
        if (fd < 0 || sys_write((int)fd, script, sizeof script - 1) != (long)sizeof script - 1)
            return false;
        sys_close((int)fd);
    }
    sys_unlink("/tmp/e/link");
    if (sys(__NR_symlink, L("/tmp/e/a"), L("/tmp/e/link")) != 0)
        return false;
    // The aggregator of every domain, and the domain the initializations
    // move to (made by the policy writer, with profile 0).
    if (sup::write_file("exception_policy", "aggregator /tmp/e/agg\\$ /tmp/e/agg\n") < 0 ||
        sup::write_file("domain_policy", "<kernel> /tmp/e/a\n") < 0)
        return false;
    // The resets' domain, in a namespace of its own with profile 0.
    if (ns_role && (sup::write_file("profile", "</tmp/e/r> PROFILE_VERSION=20110903\n</tmp/e/r> 0-COMMENT=reset\n") < 0 ||
                    sup::write_file("domain_policy", "</tmp/e/r>\n") < 0))
        return false;
    return sup::file_has_line("exception_policy",
                              ns_role ? "<kernel> aggregator /tmp/e/agg\\$ /tmp/e/agg" : "aggregator /tmp/e/agg\\$ /tmp/e/agg");
}

const user_case kUserCases[] = {
    {"transitions in every mode", transitions},
    {"aggregated programs share a domain", aggregated_programs_share_a_domain},
    {"transition_failed once", transition_failed_once},
};
const user_case kNamespaceCases[] = {
    {"transitions in every mode", transitions},
    {"the parent of a top-level domain", parent_of_top_level},
};
const user_case kPreCases[] = {
    {"the kernel domain stays", kernel_domain_stays},
};

bool ends_with(const char *s, const char *suffix)
{
    size_t n = strlen(s), k = strlen(suffix);
    return n >= k && streq(s + n - k, suffix);
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && streq(argv[1], "hold"))
        return hold();
    if (ends_with(argv[0], "t_su_pre_exec")) {
        if (sup::self_domain(self, sizeof self) <= 0)
            return 1;
        run_cases(argv[0], kPreCases, sizeof(kPreCases) / sizeof(kPreCases[0]), argc, argv);
    }
    ns_role = ends_with(argv[0], "t_su_z_namespace");
    if (!setup())
        return 1;
    if (ns_role)
        run_cases(argv[0], kNamespaceCases, sizeof(kNamespaceCases) / sizeof(kNamespaceCases[0]), argc, argv);
    run_cases(argv[0], kUserCases, sizeof(kUserCases) / sizeof(kUserCases[0]), argc, argv);
}
