// change_hat and change_profile through /proc/self/attr (t_oz_attr;
// profiles in policy/ostrand-tests/attr.prof, ns.prof and ns2.prof):
// tokens and sibling hats, a wrong token, missing hats and hatless
// profiles, the permission tests, the pending profile of the next exec
// (and an exec that does not grant it), and the texts "current", "prev"
// and "exec" read back, across namespaces too.  Each row is a script the
// confined copy runs step by step; the area program checks its result
// and its record.
#include "oz.h"

namespace {

constexpr const char *base = "/oz/attr/t_oz_attr";
constexpr const char *nokids = "/oz/attr/nokids";
constexpr const char *cpl = "/oz/attrc/t_oz_attr";

constexpr const char *base_now = "/oz/attr/t_oz_attr (enforce)\n";
constexpr const char *h1_now = "/oz/attr/t_oz_attr//h1 (enforce)\n";
constexpr const char *h2_now = "/oz/attr/t_oz_attr//h2 (enforce)\n";
constexpr const char *other_now = "/oz/attr/other (enforce)\n";

constexpr long whole = 1 << 20; // the write took every byte

// One step of a script.  attr "current", "prev" or "exec" of
// /proc/self/attr: a write of len bytes of text (len 0: strlen) when text
// is set, else a read; "run": an exec of text in a child, its report read
// back.  rc is the write's result (whole), the read's error, or the exec
// child's result; then attr/current must read `now` (for "run": the
// child's attr/current), unless it is nullptr.
struct step {
    const char *attr;
    const char *text;
    int len;
    long rc;
    const char *now;
};

struct script {
    const char *name;
    const char *copy;
    long rc; // the copy's result: 0, or killed
    step steps[6];
    const char *fields[6]; // its record; none: no record naming the copy's profile
};

#define DENIED_OP(op) "ostrand=\"DENIED\"", "operation=\"" op "\""

const script table[] = {
    {"reads", base, 0,
     {{"current", nullptr, 0, oz::length(base_now), base_now},
      {"prev", nullptr, 0, -EINVAL, nullptr},
      {"exec", nullptr, 0, -EINVAL, nullptr}},
     {}},
    {"hat_and_sibling_and_back", base, 0,
     {{"current", "changehat 2a^h1", 0, whole, h1_now},
      {"prev", nullptr, 0, oz::length(base_now), nullptr},
      {"current", "changehat 2a^h2", 0, whole, h2_now},
      {"current", "changehat 2a^", 0, whole, base_now},
      {"prev", nullptr, 0, -EINVAL, nullptr}},
     {}},
    {"first_named_hat", base, 0, {{"current", "changehat 2a^nope\0h2", 20, whole, h2_now}}, {}},
    {"wrong_token", base, oz::killed,
     {{"current", "changehat 2a^h1", 0, whole, h1_now}, {"current", "changehat 2b^", 0, whole, nullptr}},
     {"ostrand=\"KILLED\"", "operation=\"change_hat\""}},
    {"wrong_token_to_sibling", base, oz::killed,
     {{"current", "changehat 2a^h1", 0, whole, h1_now}, {"current", "changehat 2b^h2", 0, whole, nullptr}},
     {"ostrand=\"KILLED\"", "operation=\"change_hat\""}},
    {"unknown_hat", base, 0, {{"current", "changehat 2a^nope", 0, -ENOENT, base_now}}, {}},
    {"no_children", nokids, 0, {{"current", "changehat 2a^h1", 0, -ECHILD, "/oz/attr/nokids (enforce)\n"}}, {}},
    {"target_not_hat", base, 0, {{"current", "changehat 2a^notahat", 0, -EPERM, base_now}},
     {DENIED_OP("change_hat"), "info=\"target not hat\""}},
    {"permhat", base, 0, {{"current", "permhat 2a^h1", 0, whole, base_now}}, {}},
    {"return_outside_hat", base, 0, {{"current", "changehat 2a^", 0, whole, base_now}}, {}},
    {"bad_token", base, 0, {{"current", "changehat zz^h1", 0, -EINVAL, base_now}},
     {"change_hat: Invalid input 'zz^h1'"}},
    {"null_hat_and_magic", base, 0, {{"current", "changehat 0^", 0, -EINVAL, base_now}},
     {"change_hat: Invalid input, NULL hat and NULL magic"}},
    {"changeprofile", base, 0, {{"current", "changeprofile /oz/attr/other", 0, whole, other_now}}, {}},
    {"changeprofile_refused", base, 0, {{"current", "changeprofile /oz/attr/nokids", 0, -EACCES, base_now}},
     {DENIED_OP("change_profile"), "profile=\"/oz/attr/t_oz_attr\""}},
    {"permprofile", base, 0, {{"current", "permprofile /oz/attr/other", 0, whole, base_now}}, {}},
    {"unknown_command", base, 0, {{"current", "hatchange 2a^h1", 0, -EINVAL, base_now}},
     {DENIED_OP("setprocattr"), "info=\"current\"", "error=-22"}},
    {"changeprofile_to_exec", base, 0, {{"exec", "changeprofile /oz/attr/other", 0, -EINVAL, base_now}},
     {DENIED_OP("setprocattr"), "info=\"exec\"", "error=-22"}},
    {"onexec", base, 0,
     {{"exec", "exec /oz/attr/other", 0, whole, base_now},
      {"exec", nullptr, 0, oz::length(other_now), nullptr},
      {"run", "/oz/y/run", 0, 0, other_now}},
     {}},
    // A pending profile that the exec rule does not grant refuses the
    // exec; complain mode lets it through after its record.
    {"onexec_not_granted", base, 0,
     {{"exec", "exec /oz/attr/other", 0, whole, base_now}, {"run", "/oz/y/ixonly", 0, -EACCES, nullptr}},
     {DENIED_OP("exec"), "info=\"change_profile onexec\"", "profile=\"/oz/attr/t_oz_attr\""}},
    {"onexec_not_granted_complain", cpl, 0,
     {{"exec", "exec /oz/attr/other", 0, whole, "/oz/attrc/t_oz_attr (complain)\n"},
      {"run", "/oz/y/ixonly", 0, 0, nullptr}},
     {"ostrand=\"ALLOWED\"", "operation=\"exec\"", "info=\"change_profile onexec\""}},
};
constexpr int table_size = sizeof(table) / sizeof(table[0]);

long attr_write(const char *attr, const char *text, size_t len)
{
    char path[64];
    long fd = sys_open(join_into(path, sizeof path, "/proc/self/attr/", attr), O_WRONLY);
    if (fd < 0)
        return fd;
    long rc = sys_write((int)fd, text, len);
    sys_close((int)fd);
    return rc;
}

long attr_read(const char *attr, char *out, size_t size)
{
    char path[64];
    return oz::text_of(join_into(path, sizeof path, "/proc/self/attr/", attr), out, size);
}

// The copy's side of a step: 0 when it went as the row says.
bool run_step(const step &s)
{
    char text[512];
    if (streq(s.attr, "run")) {
        const char *const argv[] = {s.text, "report", nullptr};
        long rc = oz::run_report(s.text, argv, text, sizeof text);
        if (!oz::expect(s.text, rc, s.rc))
            return false;
        if (s.now) {
            char *bar = text;
            while (*bar && *bar != '|')
                bar++;
            *bar = '\0';
            return oz::expect_text(s.text, text, s.now);
        }
        return true;
    }
    if (s.text) {
        size_t len = s.len ? s.len : strlen(s.text);
        long rc = attr_write(s.attr, s.text, len);
        if (!oz::expect(s.text, rc == (long)len ? whole : rc, s.rc))
            return false;
    } else {
        long rc = attr_read(s.attr, text, sizeof text);
        if (!oz::expect(s.attr, rc, s.rc))
            return false;
    }
    if (s.now) {
        attr_read("current", text, sizeof text);
        return oz::expect_text("current", text, s.now);
    }
    return true;
}

long run_script(const char *name)
{
    for (const script &sc : table)
        if (streq(sc.name, name)) {
            for (int i = 0; i < 6 && sc.steps[i].attr; i++)
                if (!run_step(sc.steps[i]))
                    return -(100 + i);
            return 0;
        }
    return -ENOSYS;
}

bool place_all()
{
    for (const char *p : {base, nokids, cpl, "/oz/y/run", "/oz/y/ixonly"})
        if (oz::place_copy(p) < 0)
            return false;
    return true;
}

int scripts()
{
    CHECK(place_all());
    int failed = 0;
    for (int i = 0; i < table_size; i++) {
        const script &sc = table[i];
        print("  ");
        print(sc.name);
        print("\n");
        oz::mark();
        const char *const argv[] = {sc.copy, "script", sc.name, nullptr};
        bool ok = oz::expect(sc.name, oz::run_copy(sc.copy, argv), sc.rc);
        if (sc.fields[0]) {
            ok = oz::find_record(sc.fields) && ok;
        } else {
            char prof[128];
            join_into(prof, sizeof prof, "profile=\"", sc.copy, "\"");
            const char *any[] = {"ostrand=", prof, nullptr};
            if (oz::count_records(any) != 0) {
                print("  unexpected record\n");
                ok = false;
            }
        }
        if (!ok && !failed)
            failed = i + 1;
    }
    if (failed)
        print_num("first failing row", failed);
    CHECK(failed == 0);
    return 0;
}

// Only the task itself writes its attributes.
int other_task_write()
{
    char self[16], path[64];
    utoa(sys_getpid(), self);
    join_into(path, sizeof path, "/proc/", self, "/attr/current");
    long pid = sys_fork();
    if (pid == 0) {
        long fd = sys_open(path, O_WRONLY);
        if (fd < 0)
            sys_exit(200);
        long rc = sys_write((int)fd, "changeprofile /oz/attr/other", 28);
        sys_exit((int)(-rc & 0xff));
    }
    int status = reap(pid);
    CHECK(exited(status) && oz::expect("another task's current", -(long)exit_code(status), -EACCES));
    char now[64];
    CHECK(oz::text_of("/proc/self/attr/current", now, sizeof now) == 11 && streq(now, "unconfined\n"));
    return 0;
}

// A child moved into namespace `ns` by change_profile that waits on `hold`
// (a pipe it never gets data from) until it is killed.
long child_in_namespace(const char *fqname, int hold, int ready)
{
    long pid = sys_fork();
    if (pid == 0) {
        long fd = sys_open("/proc/self/attr/current", O_WRONLY);
        char cmd[128];
        join_into(cmd, sizeof cmd, "changeprofile ", fqname);
        long rc = fd < 0 ? fd : sys_write((int)fd, cmd, strlen(cmd));
        sys_write(ready, rc == (long)strlen(cmd) ? "y" : "n", 1);
        char c;
        sys_read(hold, &c, 1);
        sys_exit(0);
    }
    return pid;
}

// attr/current of a task of a child namespace reads with the namespace's
// name before it; from a sibling namespace it cannot be read.
int namespace_reads()
{
    int hold[2], ready[2];
    CHECK(sys(__NR_pipe, L(hold)) == 0 && sys(__NR_pipe, L(ready)) == 0);
    long a = child_in_namespace(":ozns:/oz/ns/prof", hold[0], ready[1]);
    char c = 0;
    CHECK(sys_read(ready[0], &c, 1) == 1 && c == 'y');
    char path[64], pid_text[16], text[128];
    utoa(a, pid_text);
    join_into(path, sizeof path, "/proc/", pid_text, "/attr/current");
    CHECK(oz::text_of(path, text, sizeof text) > 0);
    CHECK(oz::expect_text("child namespace", text, ":ozns:///oz/ns/prof (enforce)\n"));
    // From the sibling namespace "ozns2".
    long b = sys_fork();
    if (b == 0) {
        long fd = sys_open("/proc/self/attr/current", O_WRONLY);
        const char cmd[] = "changeprofile :ozns2:/oz/ns2/prof";
        if (fd < 0 || sys_write((int)fd, cmd, sizeof cmd - 1) != (long)sizeof cmd - 1)
            sys_exit(200);
        sys_close((int)fd);
        char own[128];
        if (oz::text_of("/proc/self/attr/current", own, sizeof own) < 0 || !streq(own, "/oz/ns2/prof (enforce)\n"))
            sys_exit(201);
        long rc = oz::text_of(path, own, sizeof own);
        sys_exit(rc < 0 ? (int)(-rc & 0xff) : 202);
    }
    int status = reap(b);
    sys_kill((int)a, SIGKILL);
    reap(a);
    CHECK(exited(status) && oz::expect("sibling namespace", -(long)exit_code(status), -EACCES));
    // A namespace alone moves an unconfined task to that namespace's
    // "unconfined".
    long u = child_in_namespace(":ozns:", hold[0], ready[1]);
    CHECK(sys_read(ready[0], &c, 1) == 1 && c == 'y');
    utoa(u, pid_text);
    join_into(path, sizeof path, "/proc/", pid_text, "/attr/current");
    long n = oz::text_of(path, text, sizeof text);
    sys_kill((int)u, SIGKILL);
    reap(u);
    CHECK(n > 0);
    CHECK(oz::expect_text("namespace alone", text, ":ozns://unconfined\n"));
    return 0;
}

const user_case cases[] = {
    {"scripts", scripts},
    {"other_task_write", other_task_write},
    {"namespace_reads", namespace_reads},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 3 && streq(argv[1], "script"))
        sys_exit((int)(-run_script(argv[2]) & 0xff));
    oz::area_main("t_oz_attr", nullptr, 0, cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
