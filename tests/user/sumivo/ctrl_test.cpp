// Sumivo's control files from user space, after activation: "version",
// "stat" with its counters and quotas, the manager check, the profile
// file's config rules, "self_domain" with manual domain transitions,
// ".process_status", domain selection, and the write path's line
// buffering (a line finished by a later write, lines longer than the first
// buffer).
#include "../runtime/kmsg.h"
#include "sup.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/unistd.h>

#include <initializer_list>

namespace {

char text[1 << 16];

long open_ctl(const char *file, int flags) { return sys_open(sup::path(file), flags); }

// Reads an open control file to its end into text.
long read_fd(long fd)
{
    long len = 0;
    for (long n; len + 1 < (long)sizeof text && (n = sys_read((int)fd, text + len, sizeof text - 1 - len)) > 0;)
        len += n;
    text[len] = '\0';
    return len;
}

// The number after `header` on its line of "stat" (-1 when missing).
long stat_number(const char *header)
{
    if (sup::read_all("stat", text, sizeof text) < 0)
        return -1;
    const char *p = text;
    size_t n = strlen(header);
    for (; *p; p++)
        if (!memcmp(p, header, n))
            break;
    if (!*p)
        return -1;
    p += n;
    while (*p == ' ')
        p++;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// The stat line that begins with `start`, copied to out.
bool stat_line(const char *start, char *out, size_t size)
{
    if (sup::read_all("stat", text, sizeof text) < 0)
        return false;
    for (const char *p = text; *p;) {
        const char *end = p;
        while (*end && *end != '\n')
            end++;
        if (starts_with(p, start) && (size_t)(end - p) < size) {
            memcpy(out, p, end - p);
            out[end - p] = '\0';
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

int case_version()
{
    long fd = open_ctl("version", O_RDONLY);
    CHECK(fd >= 0);
    char buf[32];
    long n = sys_read((int)fd, buf, sizeof buf);
    CHECK(n == 5 && !memcmp(buf, "2.5.0", 5));
    CHECK(sys_read((int)fd, buf, sizeof buf) == 0);
    sys_close((int)fd);
    return 0;
}

// Accepted lines count as policy updates, refused ones do not; the
// counters carry their last time; the quota lines appear only when set
// and a policy quota below the use refuses new policy.
int case_stat()
{
    for (const char *q : {"Memory used by policy: 0\n", "Memory used by audit log: 0\n", "Memory used by query message: 0\n"})
        CHECK(sup::write_file("stat", q) == (long)strlen(q));
    CHECK(sup::read_all("stat", text, sizeof text) > 0);
    CHECK(!contains(text, "(Quota: "));
    CHECK(contains(text, "Total memory used:"));
    long policy = stat_number("Memory used by policy:");
    long audit = stat_number("Memory used by audit log:");
    long query = stat_number("Memory used by query message:");
    CHECK(policy > 0 && audit >= 0 && query >= 0);

    long before = stat_number("Policy update:");
    const char *lines = "<kernel> /ctrl/stat\nuse_group 3\nno_such_keyword here\n";
    CHECK(sup::write_file("domain_policy", lines) == (long)strlen(lines));
    CHECK(stat_number("Policy update:") == before + 2);
    char line[256];
    CHECK(stat_line("Policy update:", line, sizeof line) && contains(line, " (Last: "));

    CHECK(sup::write_file("stat", "Memory used by query message: 4096\n") > 0);
    CHECK(stat_line("Memory used by query message:", line, sizeof line));
    CHECK(contains(line, "(Quota:       4096)"));
    // Far below the use: the next policy allocation is refused, the line
    // dropped, the write still whole.
    CHECK(sup::write_file("stat", "Memory used by policy: 1\n") > 0);
    const char *refused = "<kernel> /ctrl/over/quota\n";
    CHECK(sup::write_file("domain_policy", refused) == (long)strlen(refused));
    CHECK(sup::write_file("stat", "Memory used by policy: 0\n") > 0);
    CHECK(!sup::file_has_line("domain_policy", "<kernel> /ctrl/over/quota"));
    CHECK(sup::write_file("domain_policy", refused) == (long)strlen(refused));
    CHECK(sup::file_has_line("domain_policy", "<kernel> /ctrl/over/quota"));
    CHECK(sup::write_file("stat", "Memory used by query message: 0\n") > 0);
    CHECK(sup::read_all("stat", text, sizeof text) > 0 && !contains(text, "(Quota: "));
    return 0;
}

// A copy of this program under another name is no manager: its policy
// line is refused with -EPERM and a log line, while the selection before
// it in the same write (which needs no manager) was applied.
int helper_not_manager()
{
    long fd = open_ctl("domain_policy", O_RDWR);
    if (fd < 0)
        return 10;
    const char *lines = "select domain=<kernel>\nuse_group 200\n";
    if (sys_write((int)fd, lines, strlen(lines)) != -EPERM)
        return 11;
    if (read_fd(fd) <= 0 || !starts_with(text, "# select domain=<kernel>\n<kernel>\n"))
        return 12;
    sys_close((int)fd);
    return 0;
}

int case_manager_refusal()
{
    CHECK(sup::copy_file("/bin/t_su_ctrl", "/tmp/t_su_nomgr") == 0);
    kmsg::mark();
    const char *argv[] = {"/tmp/t_su_nomgr", "helper_not_manager", nullptr};
    const char *envp[] = {nullptr};
    CHECK(exited_with(run_program(argv[0], argv, envp), 0));
    CHECK(kmsg::find("( /tmp/t_su_nomgr ) is not permitted to update policies."));
    CHECK(!sup::file_has_line("domain_policy", "use_group 200"));
    // A manager (this program) writes the same line.
    CHECK(sup::write_file("domain_policy", "<kernel> /ctrl/mgr\nuse_group 4\n") > 0);
    CHECK(sup::file_has_line("domain_policy", "use_group 4"));
    return 0;
}

// The profile file: each line written, a line the listing must then
// hold, and one it must not (empty for none).
struct profile_case {
    const char *write;
    const char *present;
    const char *absent;
};
const profile_case profile_cases[] = {
    // A new profile takes the defaults: disabled, both logs wanted.
    {"40-COMMENT=ctrl test\n", "40-CONFIG={ mode=disabled grant_log=yes reject_log=yes }", ""},
    {"40-COMMENT=ctrl test\n", "40-COMMENT=ctrl test", ""},
    {"40-PREFERENCE={ max_audit_log=7 }\n", "40-PREFERENCE={ max_audit_log=7 max_learning_entry=2048 }", ""},
    // Two modes named: the later in the mode order wins.
    {"40-CONFIG={ mode=learning mode=enforcing }\n", "40-CONFIG={ mode=enforcing grant_log=yes reject_log=yes }", ""},
    {"40-CONFIG={ mode=disabled permissive }\n", "40-CONFIG={ mode=permissive grant_log=yes reject_log=yes }", ""},
    // use_default never changes the default config.
    {"40-CONFIG={ use_default }\n", "40-CONFIG={ mode=permissive grant_log=yes reject_log=yes }", ""},
    // From use-default (255) to enforcing: 0xFB, both log bits kept.
    {"40-CONFIG::file::open={ mode=enforcing }\n", "40-CONFIG::file::open={ mode=enforcing grant_log=yes reject_log=yes }",
     ""},
    {"40-CONFIG::network={ mode=learning grant_log=no }\n",
     "40-CONFIG::network={ mode=learning grant_log=no reject_log=yes }", ""},
    {"40-CONFIG::misc::env={ mode=permissive reject_log=no }\n",
     "40-CONFIG::misc::env={ mode=permissive grant_log=yes reject_log=no }", ""},
    {"40-CONFIG::file::open={ use_default }\n", "", "40-CONFIG::file::open="},
    // Unknown keys and operations are refused; the profile number must be
    // below 256; a refused key still leaves its new profile behind.
    {"40-CONFIG::file::nosuch={ mode=enforcing }\n", "", "40-CONFIG::file::nosuch="},
    {"256-COMMENT=too big\n", "", "256-COMMENT=too big"},
    {"41-BOGUS=1\n", "41-CONFIG={ mode=disabled grant_log=yes reject_log=yes }", "41-BOGUS=1"},
};

// Once a second namespace exists every profile line carries its
// namespace's name first.
bool has_profile_line(const char *line)
{
    char prefixed[256];
    return sup::has_line(text, line) || sup::has_line(text, join_into(prefixed, sizeof prefixed, "<kernel> ", line));
}

int case_profile_config()
{
    for (const profile_case &c : profile_cases) {
        CHECK(sup::write_file("profile", c.write) == (long)strlen(c.write));
        CHECK(sup::read_all("profile", text, sizeof text) > 0);
        if (*c.present && !has_profile_line(c.present)) {
            print(c.write);
            CHECK(!"line missing");
        }
        if (*c.absent && contains(text, c.absent)) {
            print(c.write);
            CHECK(!"line present");
        }
    }
    CHECK(has_profile_line("PROFILE_VERSION=20110903"));
    return 0;
}

// Writes count bytes of s to self_domain: the write's result.
long write_self(const char *s, size_t count) { return sup::write_file("self_domain", s, count); }

bool self_is(const char *domain)
{
    char buf[256];
    return sup::self_domain(buf, sizeof buf) > 0 && streq(buf, domain);
}

// This process's ".process_status" answer for the line written.
long process_status(const char *line)
{
    long fd = open_ctl(".process_status", O_RDWR);
    if (fd < 0)
        return fd;
    long rc = sys_write((int)fd, line, strlen(line));
    if (rc == (long)strlen(line))
        rc = read_fd(fd);
    sys_close((int)fd);
    return rc;
}

int case_self_domain()
{
    char self[256];
    CHECK(sup::self_domain(self, sizeof self) > 0 && starts_with(self, "<kernel>"));
    // Bad writes: empty, too long for a domain name, invalid names.
    static char big[4096];
    memset(big, 'a', sizeof big);
    CHECK(write_self(big, 0) == -ENOMEM);
    CHECK(write_self(big, 4086) == -ENOMEM);
    CHECK(write_self(big, 4085) == -EINVAL);
    for (const char *bad : {"foo", "<kernel> bar", "<kernel> /a\\", "kernel /a", "<kernel> /a\\101"})
        CHECK(write_self(bad, strlen(bad)) == -EINVAL);
    // No entry grants it: refused, nothing changes, nothing is created.
    CHECK(write_self("<kernel> /ctrl/a", 16) == -EPERM);
    CHECK(self_is(self));

    CHECK(sup::write_file("profile", "42-COMMENT=inherited\n") > 0);
    char lines[512];
    join_into(lines, sizeof lines, "task manual_domain_transition <kernel> /ctrl/a\n",
              "task manual_domain_transition <other> /ctrl/x\n");
    CHECK(sup::domain_policy(self, lines) > 0);
    CHECK(sup::domain_policy("<kernel> /ctrl/a", "use_profile 42\nuse_group 7\n"
                                                 "task manual_domain_transition <kernel> /ctrl/a /b\n") > 0);
    CHECK(sup::file_has_line("domain_policy", "task manual_domain_transition <kernel> /ctrl/a"));
    // Another namespace is never created by a move.
    CHECK(write_self("<other> /ctrl/x", 15) == -ENOENT);
    CHECK(self_is(self));
    CHECK(write_self("<kernel> /ctrl/a", 16) == 16);
    CHECK(self_is("<kernel> /ctrl/a"));
    char want[64], num[16];
    join_into(want, sizeof want, utoa((unsigned long)sys_getpid(), num), " 42 <kernel> /ctrl/a");
    CHECK(process_status(num) > 0 && streq(text, want));
    // A permitted move to a missing domain creates it with the mover's
    // profile and group.
    CHECK(write_self("<kernel> /ctrl/a /b", 19) == 19);
    CHECK(self_is("<kernel> /ctrl/a /b"));
    long fd = open_ctl("domain_policy", O_RDWR);
    CHECK(fd >= 0);
    const char *sel = "select domain=<kernel> /ctrl/a /b\n";
    CHECK(sys_write((int)fd, sel, strlen(sel)) == (long)strlen(sel));
    CHECK(read_fd(fd) > 0);
    sys_close((int)fd);
    CHECK(starts_with(text, "# select domain=<kernel> /ctrl/a /b\n<kernel> /ctrl/a /b\nuse_profile 42\nuse_group 7\n"));
    // The new domain grants no move back.
    CHECK(write_self(self, strlen(self)) == -EPERM);
    return 0;
}

int case_process_status()
{
    char self[256], num[16], line[64], want[300];
    CHECK(sup::self_domain(self, sizeof self) > 0);
    utoa((unsigned long)sys_getpid(), num);
    join_into(want, sizeof want, num, " 0 ", self);
    const char *lines[] = {join_into(line, sizeof line, num, "\n"), nullptr};
    CHECK(process_status(lines[0]) > 0 && streq(text, want));
    join_into(line, sizeof line, "global-pid ", num, "\n");
    CHECK(process_status(line) > 0 && streq(text, want));
    // A missing task: nothing.
    CHECK(process_status("999999\n") == 0);
    CHECK(process_status("global-pid 999999\n") == 0);
    // One answer per line written.
    long fd = open_ctl(".process_status", O_RDWR);
    CHECK(fd >= 0);
    join_into(line, sizeof line, num, "\n");
    CHECK(sys_write((int)fd, line, strlen(line)) == (long)strlen(line));
    CHECK(read_fd(fd) > 0 && streq(text, want));
    CHECK(read_fd(fd) == 0);
    sys_close((int)fd);
    // Sumivo labels no task: its domain shows here and in self_domain,
    // never as a /proc attribute.
    long afd = sys_open("/proc/self/attr/current", O_RDONLY);
    CHECK(afd >= 0);
    char attr[64];
    CHECK(sys_read((int)afd, attr, sizeof attr) == -EINVAL);
    sys_close((int)afd);
    return 0;
}

// A selection that finds nothing: the listing is its "# select" line
// alone, and domain lines that follow have no target.
int case_select_missing()
{
    for (const char *sel : {"select pid=999999", "select global-pid=999999", "select domain=<kernel> /no/such",
                            "select domain=kernel", "select Q=4000000000"}) {
        long fd = open_ctl("domain_policy", O_RDWR);
        CHECK(fd >= 0);
        char line[128], want[160];
        join_into(line, sizeof line, sel, "\nuse_group 99\n");
        CHECK(sys_write((int)fd, line, strlen(line)) == (long)strlen(line));
        CHECK(read_fd(fd) >= 0);
        sys_close((int)fd);
        join_into(want, sizeof want, "# ", sel, "\n");
        if (!streq(text, want)) {
            print(text);
            CHECK(!"more than the select line");
        }
    }
    CHECK(!sup::file_has_line("domain_policy", "use_group 99"));
    // A selection too long to echo into the read buffer: no echo, no
    // kernel warning report.
    {
        static char line[9100];
        const char *start = "select domain=<kernel> /";
        size_t n = strlen(start);
        memcpy(line, start, n);
        memset(line + n, 'q', 9000);
        memcpy(line + n + 9000, "\n", 2);
        clear_kernel_log();
        long fd = open_ctl("domain_policy", O_RDWR);
        CHECK(fd >= 0);
        CHECK(sys_write((int)fd, line, strlen(line)) == (long)strlen(line));
        CHECK(read_fd(fd) == 0);
        sys_close((int)fd);
        CHECK(!kernel_log_warned());
    }
    // The own pid selects the own domain.
    char self[256], num[16], line[64], want[320];
    CHECK(sup::self_domain(self, sizeof self) > 0);
    join_into(line, sizeof line, "select pid=", utoa((unsigned long)sys_getpid(), num), "\n");
    long fd = open_ctl("domain_policy", O_RDWR);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, line, strlen(line)) == (long)strlen(line));
    CHECK(read_fd(fd) > 0);
    sys_close((int)fd);
    join_into(want, sizeof want, "# ", line + 0, self, "\n");
    CHECK(starts_with(text, want));
    return 0;
}

// A line is handled at its newline, even when that comes in a later write.
int case_unfinished_line()
{
    long fd = open_ctl("domain_policy", O_WRONLY);
    CHECK(fd >= 0);
    const char *first = "<kernel> /ctrl/nl\nuse_group 9";
    CHECK(sys_write((int)fd, first, strlen(first)) == (long)strlen(first));
    CHECK(sup::file_has_line("domain_policy", "<kernel> /ctrl/nl"));
    CHECK(!sup::file_has_line("domain_policy", "use_group 9"));
    CHECK(sys_write((int)fd, "\n", 1) == 1);
    CHECK(sup::file_has_line("domain_policy", "use_group 9"));
    sys_close((int)fd);
    return 0;
}

// Lines longer than the first 8192-byte buffer: it doubles (twice for the
// second) and the line is taken whole.
int case_long_line()
{
    static char line[20100];
    static_assert(sizeof line > 20000 + 48);
    for (size_t len : {9000u, 20000u}) {
        const char *start = "task manual_domain_transition <kernel> /ctrl/";
        size_t n = strlen(start);
        memcpy(line, start, n);
        memset(line + n, len == 9000 ? 'l' : 'm', len);
        line[n + len] = '\0';
        static char lines[sizeof line + 32];
        join_into(lines, sizeof lines, "<kernel> /ctrl/long\n", line, "\n");
        CHECK(sup::write_file("domain_policy", lines) == (long)strlen(lines));
        CHECK(sup::file_has_line("domain_policy", line));
    }
    return 0;
}


// Opens domain_policy as root, drops to uid 1000 and writes one line
// through that descriptor: 0 taken, 1 refused (-EPERM), 2 anything else.
int nonroot_write(void *)
{
    long fd = open_ctl("domain_policy", O_WRONLY);
    if (fd < 0 || sys(__NR_setuid, 1000) != 0)
        return 3;
    const char *line = "<kernel> /ctrl/nonroot\n";
    long rc = sys_write((int)fd, line, strlen(line));
    return rc == (long)strlen(line) ? 0 : rc == -EPERM ? 1 : 2;
}

// The manager list: entries added and deleted by name, invalid ones
// refused, and "manage_by_non_root" lifting the root requirement (and not
// listed).
int case_manager_list()
{
    const struct {
        const char *write;
        const char *line;
        bool listed;
    } rows[] = {
        {"/ctrl/mgr/prog\n", "/ctrl/mgr/prog", true},
        {"<kernel> /ctrl/mgr/domain\n", "<kernel> /ctrl/mgr/domain", true},
        {"delete /ctrl/mgr/prog\n", "/ctrl/mgr/prog", false},
        {"/ctrl/mgr/bad\\\n", "/ctrl/mgr/bad\\", false},
        {"manage_by_non_root\n", "manage_by_non_root", false},
    };
    for (const auto &row : rows) {
        CHECK(sup::write_file("manager", row.write) == (long)strlen(row.write));
        CHECK(sup::file_has_line("manager", row.line) == row.listed);
    }
    CHECK(sup::file_has_line("manager", "/bin/t_su_ctrl"));
    // manage_by_non_root is set now.
    CHECK(exited_with(in_child(nonroot_write), 0));
    CHECK(sup::file_has_line("domain_policy", "<kernel> /ctrl/nonroot"));
    CHECK(sup::write_file("domain_policy", "delete <kernel> /ctrl/nonroot\n") > 0);
    CHECK(!sup::file_has_line("domain_policy", "<kernel> /ctrl/nonroot"));
    CHECK(sup::write_file("manager", "delete manage_by_non_root\n") > 0);
    CHECK(exited_with(in_child(nonroot_write), 1));
    CHECK(!sup::file_has_line("domain_policy", "<kernel> /ctrl/nonroot"));
    return 0;
}

// Calls the files cannot serve, and user buffers that fault: each gives
// its error and leaves the policy as it was.
int case_bad_calls()
{
    char *bad = (char *)1;
    char buf[64];
    const struct {
        const char *file;
        int flags;
        bool write;
        const char *data; // nullptr: the faulting address
        long want;
    } rows[] = {
        {"version", O_WRONLY, true, "x\n", -ENOSYS},
        {"audit", O_WRONLY, true, "x\n", -ENOSYS},
        {"domain_policy", O_WRONLY, true, nullptr, -EFAULT},
        {"profile", O_WRONLY, true, nullptr, -EFAULT},
        {"self_domain", O_WRONLY, true, nullptr, -EFAULT},
        {"self_domain", O_RDONLY, false, nullptr, -EFAULT},
        // Opened for reading only, ".process_status" has no line to answer.
        {".process_status", O_RDONLY, false, "", 0},
    };
    for (const auto &row : rows) {
        long fd = open_ctl(row.file, row.flags);
        CHECK(fd >= 0);
        long rc;
        if (row.write)
            rc = sys_write((int)fd, row.data ? row.data : bad, row.data ? strlen(row.data) : 16);
        else
            rc = sys_read((int)fd, row.data ? buf : bad, sizeof buf);
        sys_close((int)fd);
        if (rc != row.want) {
            print(row.file);
            print_num(": got", rc);
            CHECK(!"wrong result");
        }
    }
    return 0;
}

// What the kernel wrote before any loader: two transition controls.
int case_builtin_policy()
{
    CHECK(sup::read_all("exception_policy", text, sizeof text) > 0);
    for (const char *line : {"initialize_domain /sbin/modprobe from any", "initialize_domain /sbin/hotplug from any"}) {
        char prefixed[128];
        CHECK(sup::has_line(text, line) || sup::has_line(text, join_into(prefixed, sizeof prefixed, "<kernel> ", line)));
    }
    return 0;
}

// The program copy run below: executed with one environment variable
// that no entry grants, in a domain made beforehand with each test
// profile; each refusal counts once in its mode's statistic.
const char *const kEnvProg = "/tmp/t_su_envprog";

int exec_envprog(void *)
{
    const char *argv[] = {kEnvProg, "noop", nullptr};
    const char *envp[] = {"SUCTRL=1", nullptr};
    long rc = sys_execve(kEnvProg, argv, envp);
    return rc == -EPERM ? 7 : 8;
}

int case_violation_counters()
{
    char self[256], domain[320];
    CHECK(sup::self_domain(self, sizeof self) > 0);
    join_into(domain, sizeof domain, self, " ", kEnvProg);
    CHECK(sup::copy_file("/bin/t_su_ctrl", kEnvProg) == 0);
    const struct {
        int profile;
        int exit_code; // 7: the exec was refused
        const char *counter;
    } rows[] = {
        {sup::enforcing, 7, "Policy violation in enforcing mode:"},
        {sup::permissive, 0, "Policy violation in permissive mode:"},
        {sup::learning, 0, "Policy violation in learning mode:"},
    };
    for (const auto &row : rows) {
        CHECK(sup::use_profile(domain, row.profile) > 0);
        const char *others[3];
        int n = 0;
        for (const auto &o : rows)
            if (&o != &row)
                others[n++] = o.counter;
        long before = stat_number(row.counter), other0 = stat_number(others[0]), other1 = stat_number(others[1]);
        CHECK(exited_with(in_child(exec_envprog), row.exit_code));
        CHECK(stat_number(row.counter) == before + 1);
        CHECK(stat_number(others[0]) == other0 && stat_number(others[1]) == other1);
    }
    // Learning added what it met.
    CHECK(sup::file_has_line("domain_policy", "misc env SUCTRL"));
    return 0;
}

} // namespace

const user_case cases[] = {
    {"version", case_version},
    {"stat", case_stat},
    {"manager_refusal", case_manager_refusal},
    {"profile_config", case_profile_config},
    {"self_domain", case_self_domain},
    {"process_status", case_process_status},
    {"select_missing", case_select_missing},
    {"unfinished_line", case_unfinished_line},
    {"long_line", case_long_line},
    {"violation_counters", case_violation_counters},
    {"builtin_policy", case_builtin_policy},
    {"bad_calls", case_bad_calls},
    {"manager_list", case_manager_list},
};

int main(int argc, char **argv, char **)
{
    // The copy that runs as no manager.
    if (argc > 1 && streq(argv[1], "helper_not_manager"))
        return helper_not_manager();
    if (argc > 1 && streq(argv[1], "noop"))
        return 0;
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
