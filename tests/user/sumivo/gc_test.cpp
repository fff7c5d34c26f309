// The garbage collector under load (t_su_gc; the case matters most in the
// four-CPU boot): three workers execute a confined copy of this program
// over and over, each execution opening a file in the copy's domain,
// while this program deletes that domain and writes it again, every write
// ending in a collection pass.  Nothing may oops or warn, and once the
// added policy is deleted and collected the policy memory counter is back
// where it was.
#include "sup.h"

#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

namespace {

const char worker[] = "/tmp/sugc/worker";
const char data[] = "/tmp/sugc/data";
const char domain[] = "<kernel> /tmp/sugc/worker";
const char *const env[] = {"HOME=/", nullptr};

constexpr int workers = 3;
constexpr int runs_per_worker = 60;

// The "Memory used by policy:" figure of "stat".
long policy_memory()
{
    char text[1024];
    if (sup::read_all("stat", text, sizeof text) <= 0)
        return -1;
    const char *p = text;
    while (*p && !starts_with(p, "Memory used by policy:"))
        p++;
    if (!*p)
        return -1;
    p += strlen("Memory used by policy:");
    while (*p == ' ')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// A write-opened control file closed: one collection pass starts.
void start_pass() { sup::write_file("domain_policy", "\n", 1); }

// The counter once nothing collectable is left: the same figure after
// two passes that each found the previous one's result.
long settled_memory()
{
    long last = -2;
    for (;;) {
        start_pass();
        long now = policy_memory();
        if (now == last)
            return now;
        last = now;
        sys_yield();
    }
}

// Passes until the counter is back at `want` (credentials of exited
// tasks are freed in the background, and with them the domains they held).
// Below it counts too: a pass that had not run yet when the figure was
// taken may have freed older garbage since; a leak of what the rounds
// added stays above it.
bool back_to(long want)
{
    for (;;) {
        start_pass();
        long now = policy_memory();
        if (now >= 0 && now <= want)
            return true;
        if (now < 0)
            return false;
        sys_yield();
    }
}

long write_domain()
{
    return sup::domain_policy(domain, "use_profile 2\nfile read /tmp/sugc/data\nfile execute /tmp/sugc/worker\n");
}

// A task's domain stays whole while it runs in it, deleted or not: its
// name still reads back.
bool own_domain_intact()
{
    char name[128];
    return sup::self_domain(name, sizeof name) > 0 && streq(name, domain);
}

// One worker: executes the confined copy again and again, its own domain
// deleted under it meanwhile.
int run_worker()
{
    for (int i = 0; i < runs_per_worker; i++) {
        const char *argv[] = {worker, "--open", nullptr};
        int status = run_program(worker, argv, env);
        if (!exited_with(status, 0))
            return 1;
        if (!own_domain_intact())
            return 2;
    }
    return 0;
}

// One execution: a few opens in the copy's domain.
int run_open()
{
    for (int i = 0; i < 4; i++) {
        long fd = sys_open(data, O_RDONLY);
        if (fd < 0)
            return 1;
        sys_close((int)fd);
    }
    return own_domain_intact() ? 0 : 2;
}

int gc_under_load()
{
    sys_mkdir("/tmp/sugc", 0755);
    CHECK(sup::copy_file("/bin/t_su_gc", worker) == 0);
    long fd = sys_open(data, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    sys_close((int)fd);
    clear_kernel_log();

    const long before = settled_memory();
    CHECK(before > 0);
    CHECK(sup::write_file("exception_policy", "initialize_domain /tmp/sugc/worker from any\n") > 0);
    CHECK(sup::file_has_line("exception_policy", "initialize_domain /tmp/sugc/worker from any"));
    CHECK(write_domain() > 0);

    long pids[workers];
    for (long &pid : pids) {
        const char *argv[] = {worker, "--worker", nullptr};
        pid = sys_fork();
        CHECK(pid >= 0);
        if (pid == 0)
            sys_exit((int)sys_execve(worker, argv, env) == 0 ? 0 : 99);
    }
    // Delete the domain and write it again until every worker is done.
    int running = workers, failed = 0, cycles = 0;
    while (running) {
        CHECK(sup::write_file("domain_policy", "delete <kernel> /tmp/sugc/worker\n") > 0);
        CHECK(write_domain() > 0);
        cycles++;
        for (long &pid : pids) {
            if (!pid)
                continue;
            int status = 0;
            if (sys_wait4((int)pid, &status, 1 /* WNOHANG */) == pid) {
                failed += !exited_with(status, 0);
                pid = 0;
                running--;
            }
        }
    }
    CHECK(failed == 0);
    CHECK(cycles > 0);

    CHECK(sup::write_file("domain_policy", "delete <kernel> /tmp/sugc/worker\n") > 0);
    CHECK(sup::write_file("exception_policy", "delete initialize_domain /tmp/sugc/worker from any\n") > 0);
    CHECK(!sup::file_has_line("exception_policy", "initialize_domain /tmp/sugc/worker from any"));
    sup::drain();
    CHECK(back_to(before));
    CHECK(!kernel_log_warned());
    return 0;
}

const user_case cases[] = {{"gc_under_load", gc_under_load}};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && streq(argv[1], "--worker"))
        return run_worker();
    if (argc > 1 && streq(argv[1], "--open"))
        return run_open();
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
