// The request tables of the file and network area programs: each case is
// one operation that a confined copy of the program makes, and is run in
// every mode of its domain in turn:
//   enforcing   the call is refused with EPERM, its request line recorded;
//   permissive  the call has its own result, the line recorded;
//   learning    the same, and the line is added to the domain's policy;
//   enforcing   again: the learned line now grants the call;
//   disabled    (the learned line deleted) the call's own result, no record.
// The program itself is a manager (the test loader's entry) in a disabled
// domain: it writes the policy, prepares the objects and reads the audit
// file; only the copy's domain, fixed by "initialize_domain", is confined.
#pragma once

#include "sup.h"

namespace sucase {

inline bool streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

struct request_case {
    const char *name;
    void (*prep)();     // in the manager, before every run (or nullptr)
    long (*op)();       // in the confined copy: 0 or a negative errno
    void (*cleanup)();  // in the manager, after every run (or nullptr)
    const char *line;   // the request line of the audit record
    const char *learned = nullptr; // the line learning adds, when not `line`
    const char *grant = nullptr;   // lines the domain holds beforehand (each ending in '\n')
    long own_rc = 0;               // the call's result when Sumivo lets it through
    bool recorded = true;          // false: refused before any request is made
    const char *listed = nullptr;  // the listing's line after learning, when the
                                   // learned permission merged into a granted one
};

// The area's confined program and its domain.
struct area {
    const char *program; // the manager's own executable, copied to `confined`
    const char *confined;
    const char *domain; // "<kernel> " + confined
    const char *data_dir; // the objects of the requests
    const request_case *cases;
    int count;
    const request_case *singles = nullptr; // operations run alone (run_op)
    int singles_count = 0;
};

inline const area *&current()
{
    static const area *a;
    return a;
}

// Whether the domain's own listing ("select domain=" lists it alone)
// holds line.
inline bool domain_has_line(const char *domain, const char *line)
{
    static char buf[1 << 15];
    long fd = sys_open(sup::path("domain_policy"), O_RDWR);
    if (fd < 0)
        return false;
    char sel[256];
    join_into(sel, sizeof sel, "select domain=", domain, "\n");
    long rc = sys_write((int)fd, sel, strlen(sel));
    long len = 0;
    for (long n; rc > 0 && len + 1 < (long)sizeof buf && (n = sys_read((int)fd, buf + len, sizeof buf - 1 - len)) > 0;)
        len += n;
    sys_close((int)fd);
    buf[len] = '\0';
    return rc > 0 && sup::has_line(buf, line);
}

// Writes (or with "delete " before each, removes) lines in the domain.
inline long domain_lines(const char *domain, const char *lines, bool remove)
{
    static char buf[4096];
    if (!remove)
        return sup::domain_policy(domain, lines);
    size_t n = 0;
    for (const char *p = lines; *p;) {
        const char *end = p;
        while (*end && *end != '\n')
            end++;
        const char *del = "delete ";
        for (const char *d = del; *d && n + 1 < sizeof buf; d++)
            buf[n++] = *d;
        for (const char *q = p; q < end && n + 2 < sizeof buf; q++)
            buf[n++] = *q;
        buf[n++] = '\n';
        p = *end ? end + 1 : end;
    }
    buf[n] = '\0';
    return sup::domain_policy(domain, buf);
}

// The next record whose request line is `line` in mode m, skipping the
// records of the copy's other steps; false when none is queued.
inline bool find_record(const char *line, int m, bool granted)
{
    static char text[8192];
    for (int i = 0; i < 64; i++) {
        if (sup::next_record_is(line, m, text, sizeof text))
            return contains(text, granted ? " granted=yes " : " granted=no ");
        if (!text[0])
            return false;
    }
    return false;
}

// Runs an operation in the confined copy; its result (0 or a negative
// errno), or 1 when the copy did not exit normally.
inline long run_op(const char *name)
{
    const char *const argv[] = {current()->confined, "op", name, nullptr};
    const char *const envp[] = {nullptr}; // the copy's domain checks "env" too
    int status = run_program(current()->confined, argv, envp);
    if (status < 0 || (status & 0x7f))
        return 1;
    return -(long)((status >> 8) & 0xff);
}

inline long one_run(const request_case &c, int profile)
{
    if (sup::use_profile(current()->domain, profile) < 0)
        return 1;
    if (c.prep)
        c.prep();
    sup::drain();
    long rc = run_op(c.name);
    if (c.cleanup)
        c.cleanup();
    return rc;
}

// The five runs of one case; 0 when every one behaved, else the step.
inline int run_case(const request_case &c)
{
    const char *dom = current()->domain;
    const char *learned = c.learned ? c.learned : c.line;
    const char *listed = c.listed ? c.listed : learned;
    int step = 0;
    print("  ");
    print(c.name);
    print("\n");
    if (c.grant && domain_lines(dom, c.grant, false) < 0)
        return 100;
    // Refused, recorded.
    step++;
    long rc = one_run(c, sup::enforcing);
    if (!sup::expect_rc(c.name, sup::enforcing, rc, c.recorded ? -EPERM : c.own_rc))
        return step;
    if (c.recorded && !find_record(c.line, sup::enforcing, false))
        return step + 10;
    // Let through, recorded.
    step++;
    rc = one_run(c, sup::permissive);
    if (!sup::expect_rc(c.name, sup::permissive, rc, c.own_rc))
        return step;
    if (c.recorded && !find_record(c.line, sup::permissive, false))
        return step + 10;
    // Learned.
    step++;
    rc = one_run(c, sup::learning);
    if (!sup::expect_rc(c.name, sup::learning, rc, c.own_rc))
        return step;
    if (c.recorded && !find_record(c.line, sup::learning, false))
        return step + 10;
    if (c.recorded && !domain_has_line(dom, listed))
        return step + 20;
    // The learned line grants it.
    step++;
    rc = one_run(c, sup::enforcing);
    if (!sup::expect_rc(c.name, sup::enforcing, rc, c.own_rc))
        return step;
    if (c.recorded && !find_record(c.line, sup::enforcing, true))
        return step + 10;
    // Not examined at all.
    step++;
    domain_lines(dom, learned, true);
    if (c.recorded && domain_has_line(dom, listed))
        return step + 20;
    rc = one_run(c, sup::disabled);
    if (!sup::expect_rc(c.name, sup::disabled, rc, c.own_rc))
        return step;
    if (!sup::no_record())
        return step + 10;
    if (c.grant)
        domain_lines(dom, c.grant, true);
    return 0;
}

// Every case of the area's table; 0 when all behaved, else the failing
// step of the first that did not.
inline int run_all(const area &a)
{
    for (int i = 0; i < a.count; i++) {
        int step = run_case(a.cases[i]);
        if (step) {
            print_num("request case failed at step", step);
            return step;
        }
    }
    return 0;
}

// A policy line and how the domain's listing shows it (nullptr: the
// writer drops it).
struct line_case {
    const char *line;
    const char *reads_back;
};

// Writes each line to the domain (the write always takes the whole text),
// looks for it in the listing, and deletes what was taken; 0 when every
// line behaved, else its number from 1.
inline int check_lines(const char *domain, const line_case *table, int count)
{
    for (int i = 0; i < count; i++) {
        const line_case &t = table[i];
        char line[256];
        join_into(line, sizeof line, t.line, "\n");
        bool ok = sup::domain_policy(domain, line) == (long)(strlen(domain) + 1 + strlen(line));
        if (t.reads_back) {
            ok = ok && domain_has_line(domain, t.reads_back);
            domain_lines(domain, line, true);
            ok = ok && !domain_has_line(domain, t.reads_back);
        } else {
            ok = ok && !domain_has_line(domain, t.line);
        }
        if (!ok) {
            print("line not as expected: ");
            print(t.line);
            print("\n");
            return i + 1;
        }
    }
    return 0;
}

// The manager's set-up: the confined copy and the rule that keeps its
// domain, and the domain itself.
inline bool setup(const area &a, const char *dir)
{
    current() = &a;
    sys_mkdir(dir, 0755);
    sys_mkdir(a.data_dir, 0777);
    if (sup::copy_file(a.program, a.confined) < 0)
        return false;
    char line[256];
    join_into(line, sizeof line, "initialize_domain ", a.confined, " from any\n");
    if (sup::write_file("exception_policy", line) < 0)
        return false;
    return sup::use_profile(a.domain, sup::disabled) >= 0 && domain_has_line(a.domain, "use_profile 0");
}

// main() of an area program: "op NAME" runs one operation (the confined
// copy), anything else the case runner.
inline int dispatch(const area &a, int argc, char **argv)
{
    current() = &a;
    if (argc == 3 && streq(argv[1], "op")) {
        const request_case *tables[] = {a.cases, a.singles};
        const int counts[] = {a.count, a.singles_count};
        for (int t = 0; t < 2; t++)
            for (int i = 0; i < counts[t]; i++)
                if (streq(argv[2], tables[t][i].name)) {
                    long rc = tables[t][i].op();
                    sys_exit(rc < 0 ? (int)(-rc & 0xff) : 0);
                }
        sys_exit(255);
    }
    return -1;
}

} // namespace sucase
