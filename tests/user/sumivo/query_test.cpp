// Sumivo's supervisor, questions and audit log from user space.  The
// requests come from copies of this program under /su_q ("asker",
// "learner"), each kept in a domain of its own by initialize_domain and
// started with an empty environment; a copy opens the files it is told to
// and exits with the errno of each result.  The supervising program is a
// child of this one (its domain checks nothing) that waits for questions
// with poll on "query" and answers from the case's script.  Every wait is
// for an event (poll, a pipe, the child's exit); the ten seconds of an
// unanswered question are the kernel's own timer.
#include "sup.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/unistd.h>

namespace {

constexpr const char *SELF = "/bin/t_su_query";
constexpr const char *ASKER = "/su_q/asker";
constexpr const char *LEARNER = "/su_q/learner";
constexpr const char *ASKER_DOMAIN = "<kernel> /su_q/asker";
constexpr const char *LEARNER_DOMAIN = "<kernel> /su_q/learner";
// The launcher executes the sink with argument lists of the cases; the
// sink's domain checks nothing, so its environment passes.
constexpr const char *LAUNCHER = "/su_q/launcher";
constexpr const char *SINK = "/su_q/sink";
constexpr const char *LAUNCHER_DOMAIN = "<kernel> /su_q/launcher";
constexpr const char *SINK_DOMAIN = "<kernel> /su_q/launcher /su_q/sink";

// Profiles of this program: enforcing with both logs; learning with a
// limit of two permission bits; enforcing with reject logs only; enforcing
// with no room for records.
constexpr int P_ENFORCE = 40;
constexpr int P_LEARN = 41;
constexpr int P_REJECT_ONLY = 42;
constexpr int P_NO_LOG = 43;
constexpr int P_LEARN_FREE = 44; // learning without a practical limit

// ---- small text helpers

struct text {
    char buf[16384];
    size_t len = 0;
    text &add(const char *s)
    {
        size_t n = strlen(s);
        if (len + n < sizeof(buf)) {
            memcpy(buf + len, s, n);
            len += n;
        }
        buf[len] = 0;
        return *this;
    }
    text &add(unsigned long v)
    {
        char tmp[24];
        return add(utoa(v, tmp));
    }
    const char *str() const { return buf; }
};

unsigned long parse_u(const char *&p)
{
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (unsigned long)(*p++ - '0');
    return v;
}

int count_of(const char *hay, const char *needle)
{
    int n = 0;
    size_t m = strlen(needle);
    for (const char *p = hay; *p; p++)
        if (!memcmp(p, needle, m))
            n++;
    return n;
}

// ---- the control files

bool su_ready()
{
    char v[16];
    return sup::read_all("version", v, sizeof(v)) > 0 && streq(v, "2.5.0");
}

long su_write(const char *file, const char *policy) { return sup::write_file(file, policy); }

// The listing of what "select WHAT" picks (then read on the same open
// file), and of a domain by its name.
long read_domain_by(const char *what, char *buf, size_t size)
{
    long fd = sys_open(sup::path("domain_policy"), O_RDWR);
    if (fd < 0)
        return fd;
    text t;
    t.add("select ").add(what).add("\n");
    sys_write((int)fd, t.str(), t.len);
    size_t got = 0;
    for (;;) {
        long n = sys_read((int)fd, buf + got, size - 1 - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    buf[got] = 0;
    sys_close((int)fd);
    return (long)got;
}

long read_domain(const char *domain, char *buf, size_t size)
{
    text t;
    t.add("domain=").add(domain);
    return read_domain_by(t.str(), buf, size);
}

// The poll(2) record.
struct pollfd {
    int fd;
    short events;
    short revents;
};

long poll_one(int fd, long timeout_ms)
{
    pollfd p = {fd, POLLIN, 0};
    long n = sys(__NR_poll, L(&p), 1, timeout_ms);
    return n > 0 ? p.revents : n;
}

// The "audit" file, opened once for the whole run.
int audit_fd = -1;

void drain_audit()
{
    static char sink[16384];
    while (poll_one(audit_fd, 0) > 0 && sys_read(audit_fd, sink, sizeof(sink)) > 0) {
    }
}

// The next record of a /su_q domain (one read hands out one, followed by
// its NUL); 0 when none is queued.  Records of other domains (this
// program's own, if its profile logs) are passed over.
long next_record(char *buf, size_t size)
{
    while (poll_one(audit_fd, 0) > 0) {
        long n = sys_read(audit_fd, buf, size - 1);
        if (n <= 0)
            return 0;
        buf[n] = 0;
        if (contains(buf, "\n<kernel> /su_q/"))
            return n;
    }
    return 0;
}

// ---- the confined programs

// In a copy: opens every path of argv and exits with the errno of the
// first refusal, 0 when every open worked.  "many N a b": N rounds over
// a (allowed by the supervisor) and b (rejected); exits with the number of
// outcomes that were not so.
// The argument lists the launcher passes (argv[0] first).
constexpr int kManyArgs = 300;

[[noreturn]] void run_copy(int argc, char **argv)
{
    if (argc >= 4 && streq(argv[1], "symlink"))
        sys_exit((int)-sys(__NR_symlink, L(argv[2]), L(argv[3])));
    if (argc >= 3 && streq(argv[1], "exec")) {
        static const char *args[kManyArgs + 4];
        static char long_arg[41];
        const char *envp[] = {"A=1", nullptr};
        int n = 0;
        if (streq(argv[2], "none")) {
            args[n] = nullptr;
        } else if (streq(argv[2], "few")) {
            args[n++] = "sink";
            args[n++] = "idle";
            args[n++] = "a b";
            args[n++] = "x\\y\x7f";
        } else {
            memset(long_arg, 'm', 40);
            args[n++] = "sink";
            args[n++] = "idle";
            while (n < kManyArgs)
                args[n++] = long_arg;
        }
        args[n] = nullptr;
        sys_execve(SINK, args, envp);
        sys_exit(121);
    }
    if (argc >= 5 && streq(argv[1], "many")) {
        const char *p = argv[2];
        unsigned long rounds = parse_u(p);
        int wrong = 0;
        for (unsigned long i = 0; i < rounds; i++) {
            long fd = sys_open(argv[3], O_RDONLY);
            if (fd < 0)
                wrong++;
            else
                sys_close((int)fd);
            fd = sys_open(argv[4], O_RDONLY);
            if (fd != -EPERM) {
                wrong++;
                if (fd >= 0)
                    sys_close((int)fd);
            }
        }
        sys_exit(wrong);
    }
    for (int i = 2; i < argc; i++) {
        long fd = sys_open(argv[i], O_RDONLY);
        if (fd < 0)
            sys_exit((int)-fd);
        sys_close((int)fd);
    }
    sys_exit(0);
}

long start_copy(const char *program, const char *const *args)
{
    long pid = sys_fork();
    if (pid == 0) {
        const char *argv[8] = {program, "open"};
        int i = 2;
        for (; args[i - 2] && i < 7; i++)
            argv[i] = args[i - 2];
        argv[i] = nullptr;
        const char *envp[] = {nullptr};
        sys_execve(program, argv, envp);
        sys_exit(120);
    }
    return pid;
}

// Runs a copy that opens one file: the errno (0 for success), or 200+ on
// a failure to run it.
int open_in(const char *program, const char *path)
{
    const char *args[] = {path, nullptr};
    long pid = start_copy(program, args);
    if (pid < 0)
        return 201;
    int st = reap(pid);
    return exited(st) ? exit_code(st) : 202;
}

bool make_file(const char *name)
{
    text t;
    t.add("/su_q/").add(name);
    long fd = sys_open(t.str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

// The profile lines of this program and the two domains.
bool setup()
{
    static bool done;
    if (done)
        return true;
    if (!su_ready())
        return false;
    sys_mkdir("/su_q", 0755);
    const char *const copies[] = {ASKER, LEARNER, LAUNCHER, SINK};
    for (const char *copy : copies)
        if (sup::copy_file(SELF, copy))
            return false;
    const char *files[] = {"a",  "b",  "c",  "d",  "e",  "f",  "g1", "g2", "g3", "g4", "p",  "n",
                           "l1", "l2", "l3", "l4", "l5", "l6", "q",  "ok", "no", "z",  "t",  "w", "j"};
    for (const char *f : files)
        if (!make_file(f))
            return false;
    text prof;
    prof.add(P_ENFORCE).add("-CONFIG={ mode=enforcing grant_log=yes reject_log=yes }\n");
    prof.add(P_ENFORCE).add("-PREFERENCE={ max_audit_log=4096 max_learning_entry=2048 }\n");
    prof.add(P_LEARN).add("-CONFIG={ mode=learning grant_log=no reject_log=yes }\n");
    prof.add(P_LEARN).add("-PREFERENCE={ max_audit_log=4096 max_learning_entry=2 }\n");
    prof.add(P_REJECT_ONLY).add("-CONFIG={ mode=enforcing grant_log=no reject_log=yes }\n");
    prof.add(P_REJECT_ONLY).add("-PREFERENCE={ max_audit_log=4096 max_learning_entry=2048 }\n");
    prof.add(P_NO_LOG).add("-CONFIG={ mode=enforcing grant_log=yes reject_log=yes }\n");
    prof.add(P_NO_LOG).add("-PREFERENCE={ max_audit_log=0 max_learning_entry=2048 }\n");
    prof.add(P_LEARN_FREE).add("-CONFIG={ mode=learning grant_log=yes reject_log=yes }\n");
    prof.add(P_LEARN_FREE).add("-PREFERENCE={ max_audit_log=4096 max_learning_entry=2048 }\n");
    if (su_write("profile", prof.str()) != (long)prof.len)
        return false;
    const char *exc = "initialize_domain /su_q/asker from any\ninitialize_domain /su_q/learner from any\n"
                      "initialize_domain /su_q/launcher from any\n";
    if (su_write("exception_policy", exc) != (long)strlen(exc))
        return false;
    text dom;
    dom.add(ASKER_DOMAIN).add("\nuse_profile ").add(P_ENFORCE).add("\n");
    dom.add(LEARNER_DOMAIN).add("\nuse_profile ").add(P_LEARN).add("\n");
    dom.add(LAUNCHER_DOMAIN).add("\nuse_profile ").add(P_ENFORCE).add("\nfile execute /su_q/sink\n");
    dom.add(SINK_DOMAIN).add("\nuse_profile 0\n");
    if (su_write("domain_policy", dom.str()) != (long)dom.len)
        return false;
    audit_fd = (int)sys_open(sup::path("audit"), O_RDONLY);
    done = audit_fd >= 0;
    return done;
}

bool use_profile(const char *domain, int profile) { return sup::use_profile(domain, profile) > 0; }

bool domain_line(const char *domain, const char *line)
{
    text t;
    t.add(line).add("\n");
    return sup::domain_policy(domain, t.str()) > 0;
}

// ---- the supervising program

// A question as read from "query".
struct question {
    unsigned long serial;
    unsigned long retry;
    char body[8192];
};

// The next question, or false when `hold` (the parent's end of a pipe)
// closes first: the request was decided without asking.
bool read_question(int fd, int hold, question *q)
{
    long n = 0;
    while (n == 0) {
        pollfd p[2] = {{fd, POLLIN, 0}, {hold, POLLIN, 0}};
        if (sys(__NR_poll, L(p), 2, -1) <= 0 || p[1].revents || !(p[0].revents & POLLIN))
            return false;
        // A read past the last pending question finds nothing and starts
        // the reader at the front again (an answered question left the
        // list, so the one asked next sits where the reader began).
        n = sys_read(fd, q->body, sizeof(q->body) - 1);
    }
    if (n < 0)
        return false;
    q->body[n] = 0;
    const char *c = q->body;
    if (*c++ != 'Q')
        return false;
    q->serial = parse_u(c);
    if (*c++ != '-')
        return false;
    q->retry = parse_u(c);
    // The text ends with its NUL: one question per read.
    return *c == '\n' && q->body[n - 1] == 0;
}

long answer(int fd, unsigned long serial, unsigned long value)
{
    text t;
    t.add("A").add(serial).add("=").add(value).add("\n");
    return sys_write(fd, t.str(), t.len);
}

// What the supervising child does with each question of one request.
enum class step : unsigned char {
    allow,       // A=1
    reject,      // A=2
    retry,       // A=3: the question comes back with retry 1
    zero,        // A=0 and an answer to a missing serial: the same question stays pending
    silent,      // no answer, no write: the kernel's ten seconds pass
    close_file,  // close "query" once the question is read
    none,        // no question comes (the query quota is too small for it)
    junk,        // lines that are no answers, then A=256: rejected at once
};

struct script {
    const char *name;
    const char *file; // asked about
    step steps[3];
    int nsteps;
    int want;         // errno of the open
    unsigned long retries[3]; // retry count of each question seen
    unsigned int query_quota; // "Memory used by query message:" while it runs
};

// The supervising child: answers a script's questions, checks what it
// sees, then waits on `hold` (a pipe the parent closes) with "query" still
// open unless the script closed it.  Exit 0 when every question was as
// expected.
int supervise(const script &s, int hold, int ready)
{
    long fd = sys_open(sup::path("query"), O_RDWR);
    if (fd < 0)
        return 90;
    sys_write(ready, "r", 1);
    static question q;
    unsigned long last_serial = ~0ul;
    for (int i = 0; i < s.nsteps; i++) {
        if (s.steps[i] == step::none) {
            if (read_question((int)fd, hold, &q))
                return 99;
            return 0; // the parent closed `hold` once the request was decided
        }
        if (!read_question((int)fd, hold, &q))
            return 91;
        if (q.retry != s.retries[i])
            return 92;
        if (i > 0 && q.serial == last_serial)
            return 93; // a retried request is a new question
        last_serial = q.serial;
        text line;
        line.add("\nfile read /su_q/").add(s.file).add("\n");
        if (!contains(q.body, line.str()) || !contains(q.body, ASKER_DOMAIN))
            return 94;
        switch (s.steps[i]) {
        case step::allow:
            answer((int)fd, q.serial, 1);
            break;
        case step::reject:
            answer((int)fd, q.serial, 2);
            break;
        case step::retry:
            answer((int)fd, q.serial, 3);
            break;
        case step::zero: {
            if (answer((int)fd, q.serial, 0) <= 0 || answer((int)fd, q.serial + 1000, 2) <= 0)
                return 95;
            // The reader's position moved past it: the next read finds
            // nothing and starts again at the front, where it still is.
            static question again;
            char none[64];
            if (sys_read((int)fd, none, sizeof(none)) != 0)
                return 96;
            if (!read_question((int)fd, hold, &again) || again.serial != q.serial || again.retry != q.retry)
                return 97;
            // Its domain can be selected by its serial while it waits.
            static char listing[4096];
            text sel;
            sel.add("Q=").add(q.serial);
            if (read_domain_by(sel.str(), listing, sizeof(listing)) <= 0 ||
                !contains(listing, "\n<kernel> /su_q/asker\nuse_profile 40\n"))
                return 98;
            answer((int)fd, q.serial, 1);
            break;
        }
        case step::silent:
            break;
        case step::close_file:
            sys_close((int)fd);
            fd = -1;
            break;
        case step::none:
            break;
        case step::junk: {
            const char *const lines[] = {"A\n", "Ax=1\n", "A5\n", "Q1=1\n"};
            for (const char *line : lines)
                if (sys_write((int)fd, line, strlen(line)) != (long)strlen(line))
                    return 100;
            // Still pending: the reader finds it again from the front.
            static question again;
            if (!read_question((int)fd, hold, &again) || again.serial != q.serial)
                return 101;
            // An answer above 255 is still a rejection, and it takes the
            // question off the list at once.
            answer((int)fd, q.serial, 256);
            char none[64];
            if (sys_read((int)fd, none, sizeof(none)) != 0 || sys_read((int)fd, none, sizeof(none)) != 0)
                return 102;
            break;
        }
        }
    }
    char c;
    sys_read(hold, &c, 1);
    return 0;
}

int run_script(const script &s)
{
    CHECK(setup());
    drain_audit();
    text quota;
    quota.add("Memory used by query message: ").add(s.query_quota).add("\n");
    CHECK(su_write("stat", quota.str()) > 0);
    int hold[2], ready[2];
    CHECK(sys(__NR_pipe, L(hold)) == 0 && sys(__NR_pipe, L(ready)) == 0);
    long sup = sys_fork();
    if (sup == 0) {
        sys_close(hold[1]);
        sys_exit(supervise(s, hold[0], ready[1]));
    }
    CHECK(sup > 0);
    sys_close(hold[0]);
    sys_close(ready[1]);
    // Ask only once "query" is open: a question is asked only then.
    char c;
    CHECK(sys_read(ready[0], &c, 1) == 1);
    sys_close(ready[0]);
    text path;
    path.add("/su_q/").add(s.file);
    const int got = open_in(ASKER, path.str());
    sys_close(hold[1]);
    int st = reap(sup);
    CHECK(su_write("stat", "Memory used by query message: 0\n") > 0);
    if (!exited_with(st, 0))
        print_num("supervisor exit", exited(st) ? exit_code(st) : -st);
    CHECK(exited_with(st, 0));
    CHECK(got == s.want);
    // Each question was recorded as a refusal before it was asked.
    static char rec[16384];
    CHECK(next_record(rec, sizeof(rec)) > 0);
    CHECK(contains(rec, "mode=enforcing granted=no"));
    CHECK(contains(rec, path.str()));
    return 0;
}

const script scripts[] = {
    {"allow", "a", {step::allow}, 1, 0, {0}, 0},
    {"reject", "b", {step::reject}, 1, EPERM, {0}, 0},
    {"retry then allow", "c", {step::retry, step::allow}, 2, 0, {0, 1}, 0},
    {"retry then reject", "d", {step::retry, step::reject}, 2, EPERM, {0, 1}, 0},
    {"zero and a missing serial leave it pending", "e", {step::zero}, 1, 0, {0}, 0},
    {"ten seconds unanswered", "t", {step::silent}, 1, EPERM, {0}, 0},
    {"last query file closed", "w", {step::close_file}, 1, EPERM, {0}, 0},
    // The smallest question takes 32 bytes of the quota and this one far
    // more: refused without asking.
    {"query quota reached", "f", {step::none}, 1, EPERM, {0}, 256},
    {"lines that are no answers, then an answer above 255", "j", {step::junk}, 1, EPERM, {0}, 0},
};

int case_query_scripts()
{
    for (const script &s : scripts) {
        int r = run_script(s);
        if (r) {
            print("query script failed: ");
            print(s.name);
            print("\n");
            return r;
        }
    }
    return 0;
}

// ---- the audit file

// No "query" file open: refused at once, and each record comes in pieces
// when the reader's buffer is smaller than it; the NUL after it only with
// its last piece, and no read mixes two records.
int case_audit_pieces()
{
    CHECK(setup());
    drain_audit();
    CHECK(poll_one(audit_fd, 0) == 0);
    const char *const files[] = {"/su_q/p", "/su_q/n"};
    for (const char *file : files)
        CHECK(open_in(ASKER, file) == EPERM);
    for (const char *file : files) {
        CHECK(poll_one(audit_fd, 0) & POLLIN);
        static char whole[16384];
        size_t len = 0;
        int pieces = 0;
        for (;;) {
            char piece[7];
            long n = sys_read(audit_fd, piece, sizeof(piece));
            CHECK(n > 0 && n <= (long)sizeof(piece));
            pieces++;
            for (long i = 0; i < n - 1; i++)
                CHECK(piece[i] != 0);
            CHECK(len + (size_t)n < sizeof(whole));
            memcpy(whole + len, piece, (size_t)n);
            len += (size_t)n;
            if (piece[n - 1] == 0)
                break;
        }
        CHECK(pieces > 10);
        CHECK(whole[0] == '#');
        CHECK(contains(whole, " profile=40 mode=enforcing granted=no (global-pid="));
        CHECK(contains(whole, " task={ pid="));
        CHECK(contains(whole, " path1={ uid=0 gid=0 ino="));
        CHECK(contains(whole, " type=file }"));
        CHECK(contains(whole, " path1.parent={ uid=0 gid=0 ino="));
        text line;
        line.add("\n<kernel> /su_q/asker\nfile read ").add(file).add("\n");
        CHECK(contains(whole, line.str()));
        CHECK(whole[len - 2] == '\n');
    }
    // Two records, and nothing after them.
    CHECK(poll_one(audit_fd, 0) == 0);
    char none[8];
    CHECK(sys_read(audit_fd, none, sizeof(none)) == 0);
    return 0;
}

// A supervisor would wait for records with poll: a record wakes it.
int case_audit_poll_wakes()
{
    CHECK(setup());
    drain_audit();
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(poll_one(audit_fd, -1) & POLLIN ? 0 : 1);
    CHECK(wait_task_sleeping(pid));
    const int got = open_in(ASKER, "/su_q/n");
    // Without a record the reader would sleep on: end it then.
    if (!(poll_one(audit_fd, 0) & POLLIN))
        sys_kill((int)pid, 9);
    CHECK(exited_with(reap(pid), 0));
    CHECK(got == EPERM);
    drain_audit();
    return 0;
}

// Which requests make records: the table's rows set the asker's profile,
// the entry (with its grant_log condition) and the file, and say whether
// a record comes and what it says.
struct log_row {
    const char *name;
    int profile;
    const char *entry; // granted by this line; nullptr: refused
    const char *file;
    int want; // errno
    const char *record; // nullptr: no record
};

const log_row log_rows[] = {
    {"granted, grant logs wanted", P_ENFORCE, "file read /su_q/g1", "/su_q/g1", 0, "granted=yes"},
    {"grant_log=no on the entry", P_ENFORCE, "file read /su_q/g2 grant_log=no", "/su_q/g2", 0, nullptr},
    {"grant_log=yes on the entry", P_REJECT_ONLY, "file read /su_q/g3 grant_log=yes", "/su_q/g3", 0,
     "granted=yes"},
    {"granted, no grant logs", P_REJECT_ONLY, "file read /su_q/g4", "/su_q/g4", 0, nullptr},
    {"refused, reject logs", P_REJECT_ONLY, nullptr, "/su_q/z", EPERM, "granted=no"},
    {"max_audit_log 0", P_NO_LOG, nullptr, "/su_q/z", EPERM, nullptr},
};

int case_audit_rows()
{
    CHECK(setup());
    for (const log_row &row : log_rows) {
        CHECK(use_profile(ASKER_DOMAIN, row.profile));
        if (row.entry)
            CHECK(domain_line(ASKER_DOMAIN, row.entry));
        drain_audit();
        int got = open_in(ASKER, row.file);
        static char rec[16384];
        long n = next_record(rec, sizeof(rec));
        if (got != row.want || (row.record ? n <= 0 || !contains(rec, row.record) || !contains(rec, row.file) : n != 0)) {
            print("audit row failed: ");
            print(row.name);
            print("\n");
            CHECK(false);
        }
    }
    CHECK(use_profile(ASKER_DOMAIN, P_ENFORCE));
    return 0;
}

// The audit quota counts each record's raised charge (at least 64): a
// quota of 64 admits none; without a quota the same request records.
int case_audit_quota()
{
    CHECK(setup());
    drain_audit();
    CHECK(su_write("stat", "Memory used by audit log: 64\n") > 0);
    static char st[2048];
    CHECK(sup::read_all("stat", st, sizeof(st)) > 0);
    CHECK(contains(st, "(Quota:         64)"));
    CHECK(open_in(ASKER, "/su_q/q") == EPERM);
    static char rec[16384];
    CHECK(next_record(rec, sizeof(rec)) == 0);
    CHECK(su_write("stat", "Memory used by audit log: 0\n") > 0);
    CHECK(open_in(ASKER, "/su_q/q") == EPERM);
    CHECK(next_record(rec, sizeof(rec)) > 0);
    CHECK(contains(rec, "file read /su_q/q"));
    return 0;
}

// ---- learning and its limit

long warnings_logged()
{
    static char log[65536];
    long n = sys(__NR_syslog, 3, L(log), sizeof(log) - 1);
    if (n < 0)
        return -1;
    log[n] = 0;
    return count_of(log, "WARNING: Domain '<kernel> /su_q/learner' has too many ACLs to hold. Stopped learning mode.");
}

// Records until none is queued: how many there are, and how many are
// quota_exceeded records.
void count_records(int *records, int *quota)
{
    static char rec[16384];
    *records = *quota = 0;
    while (next_record(rec, sizeof(rec)) > 0) {
        if (!contains(rec, "\n<kernel> /su_q/learner\n"))
            continue;
        (*records)++;
        if (contains(rec, "\n<kernel> /su_q/learner\nquota_exceeded\n"))
            (*quota)++;
    }
}

int case_learning_limit()
{
    CHECK(setup());
    static char list[16384];
    drain_audit();
    clear_kernel_log();
    // Two permission bits fill the limit of two.
    CHECK(open_in(LEARNER, "/su_q/l1") == 0);
    CHECK(open_in(LEARNER, "/su_q/l2") == 0);
    int records, quota;
    count_records(&records, &quota);
    CHECK(records == 2 && quota == 0);
    CHECK(read_domain(LEARNER_DOMAIN, list, sizeof(list)) > 0);
    CHECK(contains(list, "file read /su_q/l1\n") && contains(list, "file read /su_q/l2\n"));
    CHECK(!contains(list, "quota_exceeded"));
    // The third stops learning once: its record, the flag's record and the
    // warning; the fourth only its own record.
    CHECK(open_in(LEARNER, "/su_q/l3") == 0);
    CHECK(open_in(LEARNER, "/su_q/l4") == 0);
    count_records(&records, &quota);
    CHECK(records == 3 && quota == 1);
    CHECK(warnings_logged() == 1);
    CHECK(read_domain(LEARNER_DOMAIN, list, sizeof(list)) > 0);
    CHECK(!contains(list, "/su_q/l3") && !contains(list, "/su_q/l4"));
    CHECK(contains(list, "quota_exceeded\n"));
    // Clearing the flag lets the warning and its record come again.
    CHECK(domain_line(LEARNER_DOMAIN, "delete quota_exceeded"));
    CHECK(read_domain(LEARNER_DOMAIN, list, sizeof(list)) > 0);
    CHECK(!contains(list, "quota_exceeded"));
    CHECK(open_in(LEARNER, "/su_q/l5") == 0);
    count_records(&records, &quota);
    CHECK(records == 2 && quota == 1);
    CHECK(warnings_logged() == 2);
    // A larger limit resumes learning.
    text pref;
    pref.add(P_LEARN).add("-PREFERENCE={ max_learning_entry=3 }\n");
    CHECK(su_write("profile", pref.str()) == (long)pref.len);
    CHECK(domain_line(LEARNER_DOMAIN, "delete quota_exceeded"));
    CHECK(open_in(LEARNER, "/su_q/l6") == 0);
    CHECK(read_domain(LEARNER_DOMAIN, list, sizeof(list)) > 0);
    CHECK(contains(list, "file read /su_q/l6\n"));
    CHECK(!contains(list, "/su_q/l5"));
    drain_audit();
    clear_kernel_log();
    return 0;
}

// ---- executions: the argument dump of a record, and what learning takes
// from it

// Runs the launcher with one of its argument lists (or another of its
// requests): the exec's result.
int launch(const char *list, const char *how = "exec", const char *extra = nullptr)
{
    long pid = sys_fork();
    if (pid == 0) {
        const char *argv[] = {"launcher", how, list, extra, nullptr};
        const char *envp[] = {nullptr};
        sys_execve(LAUNCHER, argv, envp);
        sys_exit(120);
    }
    int st = reap(pid);
    return exited(st) ? exit_code(st) : 202;
}

struct dump_row {
    const char *list;
    const char *want; // in the record's header
};

const dump_row dump_rows[] = {
    {"few", " exec={ realpath=\"/su_q/sink\" argc=4 envc=1 argv[]={ \"sink\" \"idle\" \"a\\040b\" \"x\\\\y\\177\" } "
            "envp[]={ \"A=1\" } }\n"},
    {"none", " exec={ realpath=\"/su_q/sink\" argc=0 envc=1 argv[]={ } envp[]={ \"A=1\" } }\n"},
    // Longer than the dump's buffer: the tail of the list is dropped for
    // "... ", and the environment still follows.
    {"many", " argc=300 envc=1 argv[]={ \"sink\" \"idle\" \"mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm\" "},
};

int case_exec_records()
{
    CHECK(setup());
    CHECK(use_profile(LAUNCHER_DOMAIN, P_ENFORCE));
    static char rec[32768];
    for (const dump_row &row : dump_rows) {
        drain_audit();
        CHECK(launch(row.list) == 0);
        CHECK(next_record(rec, sizeof(rec)) > 0);
        if (!contains(rec, "granted=yes") || !contains(rec, row.want) ||
            !contains(rec, "\n<kernel> /su_q/launcher\nfile execute /su_q/sink\n")) {
            print(rec);
            CHECK(false);
        }
    }
    // The long list: cut short of the buffer at a whole argument; the
    // environment list, which starts where the buffer is full, is "... ".
    CHECK(strlen(rec) < 8192 + 512);
    CHECK(contains(rec, "mmmm\" ... } envp[]={ ... } }\n"));
    drain_audit();
    return 0;
}

// An execution learnt in learning mode carries the realpath and argv[0]
// of what was seen, a symbolic link its target.
int case_exec_learnt()
{
    CHECK(setup());
    static char list[16384];
    CHECK(domain_line(LAUNCHER_DOMAIN, "delete file execute /su_q/sink"));
    CHECK(use_profile(LAUNCHER_DOMAIN, P_LEARN_FREE));
    drain_audit();
    CHECK(launch("few") == 0);
    CHECK(use_profile(LAUNCHER_DOMAIN, P_ENFORCE));
    CHECK(read_domain(LAUNCHER_DOMAIN, list, sizeof(list)) > 0);
    if (!contains(list, "file execute /su_q/sink ") || !contains(list, "exec.realpath=\"/su_q/sink\"") ||
        !contains(list, "exec.argv[0]=\"sink\"")) {
        print(list);
        CHECK(false);
    }
    // A symbolic link is learnt with its target.
    CHECK(use_profile(LAUNCHER_DOMAIN, P_LEARN_FREE));
    sys_unlink("/su_q/ln");
    CHECK(launch("/su_q/target", "symlink", "/su_q/ln") == 0);
    CHECK(use_profile(LAUNCHER_DOMAIN, P_ENFORCE));
    CHECK(read_domain(LAUNCHER_DOMAIN, list, sizeof(list)) > 0);
    if (!contains(list, "file symlink /su_q/ln symlink.target=\"/su_q/target\"\n")) {
        print(list);
        CHECK(false);
    }
    // The learnt entries grant the same requests again.
    sys_unlink("/su_q/ln");
    CHECK(launch("/su_q/target", "symlink", "/su_q/ln") == 0);
    drain_audit();
    CHECK(launch("few") == 0);
    static char rec[32768];
    CHECK(next_record(rec, sizeof(rec)) > 0);
    CHECK(contains(rec, "mode=enforcing granted=yes"));
    drain_audit();
    return 0;
}

// ---- many askers, one supervisor

// Answers every question until `stop` is readable: "ok" files allowed,
// others rejected; every third question first asked back with a retry.
int answer_all(int stop, int ready, unsigned long *asked)
{
    long fd = sys_open(sup::path("query"), O_RDWR);
    if (fd < 0)
        return 80;
    sys_write(ready, "r", 1);
    static question q;
    *asked = 0;
    for (;;) {
        pollfd p[2] = {{(int)fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (sys(__NR_poll, L(p), 2, -1) < 0)
            return 81;
        if (p[1].revents)
            break;
        if (!(p[0].revents & POLLIN))
            continue;
        long n = sys_read((int)fd, q.body, sizeof(q.body) - 1);
        if (n <= 0)
            continue; // the reader's position came back to the front
        q.body[n] = 0;
        const char *c = q.body + 1;
        q.serial = parse_u(c);
        c++;
        q.retry = parse_u(c);
        ++*asked;
        unsigned long value = contains(q.body, "file read /su_q/ok\n") ? 1 : 2;
        if (q.retry == 0 && q.serial % 3 == 0)
            value = 3;
        answer((int)fd, q.serial, value);
    }
    sys_close((int)fd);
    return 0;
}

int case_racing_answers()
{
    CHECK(setup());
    drain_audit();
    clear_kernel_log();
    static char st[2048];
    int stop[2];
    CHECK(sys(__NR_pipe, L(stop)) == 0);
    // The supervisor reports how many questions it saw through a pipe.
    int report[2];
    CHECK(sys(__NR_pipe, L(report)) == 0);
    long sup = sys_fork();
    if (sup == 0) {
        sys_close(stop[1]);
        unsigned long asked = 0;
        int r = answer_all(stop[0], report[1], &asked);
        sys_write(report[1], &asked, sizeof(asked));
        sys_exit(r);
    }
    CHECK(sup > 0);
    // Questions are asked only while "query" is open.
    char c;
    CHECK(sys_read(report[0], &c, 1) == 1);
    constexpr int askers = 3;
    constexpr unsigned long rounds = 8;
    long pids[askers];
    for (long &pid : pids) {
        pid = sys_fork();
        if (pid == 0) {
            const char *argv[] = {ASKER, "many", "8", "/su_q/ok", "/su_q/no", nullptr};
            const char *envp[] = {nullptr};
            sys_execve(ASKER, argv, envp);
            sys_exit(120);
        }
        CHECK(pid > 0);
    }
    int wrong = 0;
    for (long pid : pids) {
        int s = reap(pid);
        wrong += exited(s) ? exit_code(s) : 100;
    }
    sys_close(stop[1]);
    CHECK(exited_with(reap(sup), 0));
    unsigned long asked = 0;
    CHECK(sys_read(report[0], &asked, sizeof(asked)) == sizeof(asked));
    CHECK(wrong == 0);
    // Every request was asked at least once.
    CHECK(asked >= askers * rounds * 2);
    // Every question gave its memory back.
    CHECK(sup::read_all("stat", st, sizeof(st)) > 0);
    CHECK(file_number(sup::path("stat"), "Memory used by query message:") == 0);
    // No warning or BUG report on the way.
    CHECK(!kernel_log_warned());
    drain_audit();
    return 0;
}

const user_case cases[] = {
    {"query scripts: allow, reject, retry, zero, missing serial, timeout, close", case_query_scripts},
    {"audit read in pieces", case_audit_pieces},
    {"audit poll wakes a reader", case_audit_poll_wakes},
    {"audit records by profile, grant_log and max_audit_log", case_audit_rows},
    {"audit quota of 64 admits nothing", case_audit_quota},
    {"learning stops at max_learning_entry", case_learning_limit},
    {"execution records: the argument dump", case_exec_records},
    {"learnt execution and symbolic link with their conditions", case_exec_learnt},
    {"answers racing questions", case_racing_answers},
};

} // namespace

int main(int argc, char **argv, char **)
{
    // The sink, started with no arguments at all or told to idle.
    if (argc == 0 || (argc >= 2 && streq(argv[1], "idle")))
        sys_exit(0);
    // A copy under /su_q is one of the confined programs.
    if (argc >= 2 && (streq(argv[1], "open") || streq(argv[1], "many") || streq(argv[1], "exec") ||
                       streq(argv[1], "symlink")))
        run_copy(argc, argv);
    run_cases(SELF, cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
