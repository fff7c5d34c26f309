// Sumivo conditions and groups from user space, after activation: a child
// moves itself (self_domain) into an enforcing domain whose entries carry
// conditions on the task, on the file and its parent directory, on the
// program being executed with its arguments and environment, or name
// path, number and address groups; each request is granted exactly when
// its condition holds, and leaves its line in the audit file.
#include "sup.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/unistd.h>

namespace {

constexpr const char *dom = "<kernel> /t/cond";
constexpr const char *grp_prog_domain = "<kernel> /t/cond /tmp/cond/grp-prog\\$";

char self[4096];

// The test's own domain lets it move into dom.
bool allow_move()
{
    char line[256];
    if (sup::self_domain(self, sizeof self) <= 0)
        return false;
    join_into(line, sizeof line, "task manual_domain_transition ", dom, "\n");
    return sup::domain_policy(self, line) > 0;
}

// Moves the calling process into dom (already enforcing) after opening
// the audit file, which dom may not open.
bool enter_dom()
{
    sup::drain();
    long fd = sys_open(sup::path("self_domain"), O_WRONLY);
    if (fd < 0)
        return false;
    long rc = sys_write((int)fd, dom, strlen(dom));
    sys_close((int)fd);
    return rc == (long)strlen(dom);
}

long make_file(const char *name, int mode)
{
    long fd = sys_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return fd;
    sys_close((int)fd);
    return sys_chmod(name, mode);
}

struct open_case {
    const char *file;
    int mode;          // the file's mode
    const char *entry; // the domain's entry for it
    bool granted;
};

// Conditions on the task, on the file and on its parent (/tmp/cond, 0755).
const open_case open_cases[] = {
    {"/tmp/cond/a", 0644, "file read /tmp/cond/a task.uid=0", true},
    {"/tmp/cond/b", 0644, "file read /tmp/cond/b task.uid=1000-1999", false},
    {"/tmp/cond/c", 0644, "file read /tmp/cond/c task.uid!=0-99", false},
    {"/tmp/cond/d", 0644, "file read /tmp/cond/d task.uid=0 task.euid=0 task.gid=0 task.fsuid!=1-0xFFFFFFFF", true},
    {"/tmp/cond/e", 0644, "file read /tmp/cond/e task.pid=1", false},
    {"/tmp/cond/f", 0644, "file read /tmp/cond/f path1.uid=0 path1.type=file", true},
    {"/tmp/cond/g", 0644, "file read /tmp/cond/g path1.type=directory", false},
    {"/tmp/cond/h", 04644, "file read /tmp/cond/h path1.perm=setuid", true},
    {"/tmp/cond/i", 0644, "file read /tmp/cond/i path1.perm=setuid", false},
    {"/tmp/cond/j", 0644, "file read /tmp/cond/j owner_read=path1.perm path1.perm!=others_write", true},
    {"/tmp/cond/k", 0640, "file read /tmp/cond/k path1.perm=0640", true},
    {"/tmp/cond/l", 0640, "file read /tmp/cond/l path1.perm=0600-0604", false},
    {"/tmp/cond/m", 0644, "file read /tmp/cond/m setuid=sticky", false},
    {"/tmp/cond/n", 0644, "file read /tmp/cond/n path1.parent.perm=0755 path1.parent.uid=0", true},
    {"/tmp/cond/o", 0644, "file read /tmp/cond/o path1.parent.ino=0", false},
    {"/tmp/cond/p", 0644, "file read /tmp/cond/p exec.argv[0]=\"x\"", false},          // not an execution
    {"/tmp/cond/q", 0644, "file read /tmp/cond/q task.uid=@cond_ids", true},
    {"/tmp/cond/r", 0644, "file read /tmp/cond/r task.uid=@cond_none", false},          // an empty group
    {"/tmp/cond/grp1", 0644, "file read @cond_files", true},
    {"/tmp/cond/grpx", 0644, "file read @cond_empty", false},
};

const char *const exception_lines = "path_group cond_files /tmp/cond/grp\\$\n"
                                    "path_group cond_files /tmp/cond/other\n"
                                    "number_group cond_ids 0\n"
                                    "number_group cond_ids 1000-1999\n"
                                    "number_group cond_modes 0600-0644\n"
                                    "address_group cond_addrs 127.0.0.1\n"
                                    "path_group cond_progs /tmp/cond/grp-prog\\$\n";

// The domain's policy: the open cases' entries, then the program and
// group entries of the other cases.
bool write_policy()
{
    static char lines[8192];
    lines[0] = '\0';
    size_t n = 0;
    auto add = [&](const char *line) {
        join_into(lines + n, sizeof lines - n, line, "\n");
        n += strlen(lines + n);
    };
    for (const auto &c : open_cases)
        add(c.entry);
    add("file read /tmp/cond/s task.uid=1000-1999");
    add("file chmod @cond_files @cond_modes");
    add("network inet dgram send @cond_addrs 9");
    add("misc env \\*");
    add("file execute /tmp/cond/prog1 keep exec.argv[1]=\"exit0\" exec.envp[\"LD_PRELOAD\"]=NULL");
    add("file execute /tmp/cond/prog2 keep exec.envp[\"LD_PRELOAD\"]!=NULL");
    add("file execute /tmp/cond/prog3 keep exec.argv[2]!=\"bad\" exec.argc=2-3");
    add("file execute /tmp/cond/prog4 keep exec.realpath=\"/tmp/cond/prog1\" exec.envp[\"HOME\"]!=\"/root\"");
    add("file execute /tmp/cond/prog5 keep exec.argv[3]=\"tail\" exec.envp[\"Z\"]=\"z\"");
    add("file execute @cond_progs");
    if (sup::write_file("exception_policy", exception_lines) < 0)
        return false;
    if (sup::domain_policy(dom, lines) <= 0)
        return false;
    // The group member's child domain, disabled, so its environment passes.
    if (sup::domain_policy(grp_prog_domain, "use_profile 0\n") <= 0)
        return false;
    return sup::use_profile(dom, sup::enforcing) > 0;
}

// Every line this program writes is read back (nothing refused).
bool policy_listed()
{
    static char text[1 << 16];
    if (sup::read_all("domain_policy", text, sizeof text) < 0)
        return false;
    for (const auto &c : open_cases)
        if (!sup::has_line(text, c.entry))
            return false;
    return sup::has_line(text, "file execute /tmp/cond/prog1 keep exec.argv[1]=\"exit0\" exec.envp[\"LD_PRELOAD\"]=NULL") &&
           sup::file_has_line("exception_policy", "path_group cond_files /tmp/cond/grp\\$") &&
           sup::file_has_line("exception_policy", "number_group cond_modes 0600-0644") &&
           sup::file_has_line("exception_policy", "address_group cond_addrs 127.0.0.1");
}

bool setup()
{
    sys_mkdir("/tmp", 0755);
    sys_mkdir("/tmp/cond", 0755);
    if (sys_chmod("/tmp/cond", 0755) != 0)
        return false;
    for (const auto &c : open_cases)
        if (make_file(c.file, c.mode) != 0)
            return false;
    if (make_file("/tmp/cond/s", 0644) != 0)
        return false;
    static const char *const progs[] = {"/tmp/cond/prog1", "/tmp/cond/prog2", "/tmp/cond/prog3",
                                        "/tmp/cond/prog5", "/tmp/cond/grp-prog7"};
    for (const char *p : progs)
        if (sup::copy_file("/bin/t_su_cond", p) != 0)
            return false;
    sys_unlink("/tmp/cond/prog4");
    if (sys(__NR_symlink, (long)"/tmp/cond/prog1", (long)"/tmp/cond/prog4") != 0)
        return false;
    return allow_move() && write_policy() && policy_listed();
}

// ---- the requests, in a child inside dom

int opens_in_dom(void *)
{
    if (!enter_dom())
        return 90;
    int bad = 0;
    for (const auto &c : open_cases) {
        sup::drain();
        long fd = sys_open(c.file, O_RDONLY);
        long rc = fd < 0 ? fd : 0;
        if (fd >= 0)
            sys_close((int)fd);
        char line[128];
        join_into(line, sizeof line, "file read ", c.file);
        if (!sup::expect_rc(c.entry, sup::enforcing, rc, c.granted ? 0 : -EPERM) ||
            !sup::next_record_is(line, sup::enforcing)) {
            print(c.entry);
            print(": wrong result or audit line\n");
            bad++;
        }
    }
    // A number group grants the modes in its range only.
    struct {
        int mode;
        long want;
        const char *line;
    } chmods[] = {{0640, 0, "file chmod /tmp/cond/grp1 0640"}, {0755, -EPERM, "file chmod /tmp/cond/grp1 0755"}};
    for (const auto &c : chmods) {
        sup::drain();
        long rc = sys_chmod("/tmp/cond/grp1", c.mode);
        if (!sup::expect_rc(c.line, sup::enforcing, rc, c.want) || !sup::next_record_is(c.line, sup::enforcing)) {
            print(c.line);
            print(": wrong result or audit line\n");
            bad++;
        }
    }
    return bad;
}

// sendto over socketcall: an address group grants 127.0.0.1 only.
long udp_send(unsigned int addr_be)
{
    long args[6] = {2 /* AF_INET */, 2 /* SOCK_DGRAM */, 0};
    long fd = sys(__NR_socketcall, 1 /* SYS_SOCKET */, (long)args);
    if (fd < 0)
        return fd;
    struct {
        unsigned short family;
        unsigned short port;
        unsigned int addr;
        unsigned char zero[8];
    } sin = {2, (unsigned short)(9 << 8), addr_be, {}};
    static const char msg[] = "x";
    long sargs[6] = {fd, (long)msg, 1, 0, (long)&sin, (long)sizeof(sin)};
    long rc = sys(__NR_socketcall, 11 /* SYS_SENDTO */, (long)sargs);
    sys_close((int)fd);
    return rc;
}

int sends_in_dom(void *)
{
    if (!enter_dom())
        return 90;
    // 127.0.0.1 and 127.0.0.2 in network order on this little-endian machine.
    long ok = udp_send(0x0100007f);
    CHECK(ok != -EPERM);
    CHECK(sup::next_record_is("network inet dgram send 127.0.0.1 9", sup::enforcing));
    sup::drain();
    CHECK(udp_send(0x0200007f) == -EPERM);
    CHECK(sup::next_record_is("network inet dgram send 127.0.0.2 9", sup::enforcing));
    return 0;
}

struct exec_case {
    const char *prog;
    const char *const *argv;
    const char *const *envp;
    bool granted;
};

const char *const argv_exit0[] = {"prog", "exit0", nullptr};
const char *const argv_other[] = {"prog", "other", nullptr};
const char *const argv_bad[] = {"prog", "exit0", "bad", nullptr};
const char *const argv_ok3[] = {"prog", "exit0", "good", nullptr};
const char *const argv_one[] = {"prog", nullptr};
// An argument longer than a page, so the strings after it lie on the
// next pages of the new program's stack.
char long_arg[6000];
const char *argv_long_tail[] = {"prog", "exit0", long_arg, "tail", nullptr};
const char *argv_long_tall[] = {"prog", "exit0", long_arg, "tall", nullptr};
const char *const env_plain[] = {"A=1", nullptr};
const char *const env_z[] = {"A=1", "Z=z", nullptr};
const char *const env_preload[] = {"A=1", "LD_PRELOAD=/tmp/x.so", nullptr};
const char *const env_empty_preload[] = {"LD_PRELOAD=", nullptr};
const char *const env_home_root[] = {"HOME=/root", nullptr};
const char *const env_home_other[] = {"HOME=/home/u", nullptr};

// Argument and environment tests ("NULL" for an absent variable, "!=" for
// a present one), argument counts, the link's target as exec.realpath.
const exec_case exec_cases[] = {
    {"/tmp/cond/prog1", argv_exit0, env_plain, true},
    {"/tmp/cond/prog1", argv_exit0, env_preload, false},
    {"/tmp/cond/prog1", argv_exit0, env_empty_preload, false},
    {"/tmp/cond/prog1", argv_other, env_plain, false},
    {"/tmp/cond/prog2", argv_exit0, env_preload, true},
    {"/tmp/cond/prog2", argv_exit0, env_empty_preload, true},
    {"/tmp/cond/prog2", argv_exit0, env_plain, false},
    {"/tmp/cond/prog3", argv_exit0, env_plain, true},
    {"/tmp/cond/prog3", argv_ok3, env_plain, true},
    {"/tmp/cond/prog3", argv_bad, env_plain, false},
    {"/tmp/cond/prog3", argv_one, env_plain, false},
    {"/tmp/cond/prog4", argv_exit0, env_home_other, true},
    {"/tmp/cond/prog4", argv_exit0, env_home_root, false},
    {"/tmp/cond/prog4", argv_exit0, nullptr, true},
    {"/tmp/cond/prog5", argv_long_tail, env_z, true},
    {"/tmp/cond/prog5", argv_long_tall, env_z, false},
    {"/tmp/cond/prog5", argv_long_tail, env_plain, false},
};

int execs_in_dom(void *)
{
    memset(long_arg, 'a', sizeof long_arg - 1);
    if (!enter_dom())
        return 90;
    int bad = 0;
    int i = 0;
    for (const auto &c : exec_cases) {
        i++;
        static const char *const no_env[] = {nullptr};
        sup::drain();
        int st = run_program(c.prog, c.argv, c.envp ? c.envp : no_env);
        // A refused exec leaves the child with the errno as its code.
        const bool ran = exited_with(st, 0);
        char line[128];
        join_into(line, sizeof line, "file execute ", c.prog);
        if (ran != c.granted || !sup::next_record_is(line, sup::enforcing)) {
            print_num("exec case", i);
            print_num("  status", st);
            bad++;
        }
    }
    return bad;
}

// A program granted by a path group runs in a domain named by the member
// that matched, not by its own name.
int group_member_names_the_domain(void *)
{
    if (!enter_dom())
        return 90;
    const char *const argv[] = {"grp-prog7", "report_domain", nullptr};
    const char *const envp[] = {nullptr};
    int st = run_program("/tmp/cond/grp-prog7", argv, envp);
    CHECK(exited_with(st, 0));
    CHECK(sup::next_record_is("file execute /tmp/cond/grp-prog7", sup::enforcing));
    return 0;
}

// One open whose entry's condition fails, in the mode dom is in now.
int open_s_in_dom(void *arg)
{
    const int m = (int)(long)arg;
    if (!enter_dom())
        return 90;
    long fd = sys_open("/tmp/cond/s", O_RDONLY);
    long rc = fd < 0 ? fd : 0;
    if (fd >= 0)
        sys_close((int)fd);
    CHECK(sup::expect_rc("file read /tmp/cond/s", m, rc, sup::refused_rc(m)));
    if (m == sup::disabled)
        CHECK(sup::no_record());
    else
        CHECK(sup::next_record_is("file read /tmp/cond/s", m));
    return 0;
}

// A request its condition refuses, in every mode: refused only when
// enforcing, reported when permissive, learnt (without the condition)
// when learning, not even logged when disabled.
int case_modes()
{
    CHECK(setup());
    for (int m : sup::all_modes) {
        CHECK(sup::use_profile(dom, m) > 0);
        CHECK(exited_with(in_child(open_s_in_dom, (void *)(long)m), 0));
        const bool learnt = sup::file_has_line("domain_policy", "file read /tmp/cond/s");
        CHECK(learnt == (m == sup::learning));
        if (learnt)
            CHECK(sup::domain_policy(dom, "delete file read /tmp/cond/s\n") > 0);
    }
    CHECK(sup::use_profile(dom, sup::enforcing) > 0);
    return 0;
}

int case_setup()
{
    CHECK(setup());
    return 0;
}

int case_opens()
{
    CHECK(setup());
    CHECK(exited_with(in_child(opens_in_dom), 0));
    return 0;
}

int case_sends()
{
    CHECK(setup());
    CHECK(exited_with(in_child(sends_in_dom), 0));
    return 0;
}

int case_execs()
{
    CHECK(setup());
    CHECK(exited_with(in_child(execs_in_dom), 0));
    return 0;
}

int case_group_domain()
{
    CHECK(setup());
    CHECK(exited_with(in_child(group_member_names_the_domain), 0));
    return 0;
}

// Run by the group member's copy: its domain ends with the member.
int report_domain()
{
    char me[512];
    CHECK(sup::self_domain(me, sizeof me) > 0);
    CHECK(streq(me, grp_prog_domain));
    return 0;
}

const user_case cases[] = {{"setup", case_setup}, {"opens", case_opens}, {"sends", case_sends},
                           {"execs", case_execs}, {"group_domain", case_group_domain},
                           {"modes", case_modes}};

} // namespace

// The copies of this program run with a word saying what to do: a
// granted program exits at once, the group member's copy reports its
// domain.
int main(int argc, char **argv, char **)
{
    if (argc > 1 && streq(argv[1], "exit0"))
        return 0;
    if (argc > 1 && streq(argv[1], "report_domain"))
        return report_domain();
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
