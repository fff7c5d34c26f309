// Replacement and removal under load (t_oz_smp; profiles in
// policy/ostrand-tests/smp-a.prof, smp-b.prof and smp-final.prof; the case
// matters most in the four-CPU boot).  This program, on one CPU, removes
// and reloads the profile, then replaces it over and over, while three
// workers, one per other CPU, execute confined copies that open a file
// every version grants (and, between a round's reload and its end, when no
// removal can come, must come out confined), and each keeps one
// long-lived confined holder opening it too.  At the end of each round the last version is installed
// and every holder, at its next refreshing reading (a read of the
// "profiles" listing), must be under it: granted the file only it grants,
// refused those of the earlier versions.  No warning or BUG may reach the
// kernel log.
//
// The steps are ordered by pipes, never by waiting: a holder starts after
// the round's reload and checks after the round's last replacement.
#include "oz.h"

#include "../cpu_pin.h"

namespace {

constexpr const char *copy = "/oz/smp/t_oz_smp";
constexpr int workers = 3;
constexpr int rounds = 16;
constexpr int replaces_per_round = 40;

long open_close(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    sys_close((int)fd);
    return 0;
}

void refresh()
{
    char text[4096];
    oz::text_of("/sys/kernel/security/ostrand/profiles", text, sizeof text);
}

// The short-lived copy: the open every version grants; with `strict` (the
// profile is loaded for the whole of its life) it must also be confined.
int work_main(bool strict)
{
    if (open_close("/oz/s/common") != 0)
        return 10;
    char now[128];
    if (strict && (oz::text_of("/proc/self/attr/current", now, sizeof now) < 0 ||
                   !oz::expect_text("exec during a replacement", now, "/oz/smp/t_oz_smp (enforce)\n")))
        return 11;
    return 0;
}

// The holder: opens until descriptor 4 says the last version is in, then
// checks that it is what confines it.
int hold_main()
{
    for (unsigned i = 0;; i++) {
        if (open_close("/oz/s/common") != 0)
            return 10;
        if (i % 8 == 7)
            refresh();
        char c;
        if (sys_read(4, &c, 1) == 1)
            break;
    }
    refresh();
    char now[128];
    if (oz::text_of("/proc/self/attr/current", now, sizeof now) < 0)
        return 11;
    if (!oz::expect_text("holder", now, "/oz/smp/t_oz_smp (enforce)\n"))
        return 12;
    if (open_close("/oz/s/final") != 0)
        return 13;
    if (open_close("/oz/s/a") != -EACCES || open_close("/oz/s/b") != -EACCES)
        return 14;
    return 0;
}

long start_holder(int *stop_write)
{
    int stop[2];
    if (sys(__NR_pipe2, L(stop), O_NONBLOCK) != 0)
        return -EIO;
    long pid = sys_fork();
    if (pid == 0) {
        sys(__NR_dup2, stop[0], 4);
        const char *const argv[] = {copy, "hold", nullptr};
        const char *const envp[] = {nullptr};
        sys_exit((int)(-sys_execve(copy, argv, envp) & 0xff) + 100);
    }
    sys_close(stop[0]);
    *stop_write = stop[1];
    return pid;
}

// A worker: short copies until told otherwise through `control`; 'e'
// starts a holder (from then on the profile stays loaded: each copy must
// come out confined), 's' stops it and sends the verdict on both through
// `result`, 'q' ends the worker (exit 0 unless a short copy failed).
int worker_main(int cpu, int control, int result)
{
    if (cpu >= 0)
        pin_to(cpu);
    long holder = 0;
    int stop = -1;
    int errors = 0;
    bool strict = false;
    int unconfined_execs = 0;
    for (;;) {
        char c;
        long n = sys_read(control, &c, 1);
        if (n == 1 && c == 'e') {
            holder = start_holder(&stop);
            if (holder < 0)
                errors++;
            strict = true;
            unconfined_execs = 0;
        } else if (n == 1 && c == 's') {
            char verdict = 'x';
            strict = false;
            if (holder > 0) {
                sys_write(stop, "s", 1);
                int status = reap(holder);
                verdict = exited_with(status, 0) ? 'k' : (char)('A' + (exited(status) ? exit_code(status) % 26 : 25));
                sys_close(stop);
                holder = 0;
            }
            if (verdict == 'k' && unconfined_execs)
                verdict = 'u';
            sys_write(result, &verdict, 1);
        } else if (n == 1 && c == 'q') {
            return errors ? 1 : 0;
        } else {
            const char *const argv[] = {copy, "work", strict ? "strict" : "-", nullptr};
            long rc = oz::run_copy(copy, argv);
            if (rc == -11)
                unconfined_execs++;
            else if (rc != 0)
                errors++;
        }
    }
}

int race()
{
    CHECK(oz::place_copy(copy) == 0);
    clear_kernel_log();
    sys_mkdir("/oz/s", 0755);
    for (const char *f : {"/oz/s/common", "/oz/s/a", "/oz/s/b", "/oz/s/final"})
        sys_close((int)sys_open(f, O_WRONLY | O_CREAT, 0644));
    int cpus[32];
    int ncpu = online_cpus(cpus);
    CHECK(ncpu > 0);
    CHECK(pin_to(cpus[0]));
    int results[2];
    CHECK(sys(__NR_pipe, L(results)) == 0);
    int control[workers];
    long pids[workers];
    for (int w = 0; w < workers; w++) {
        int ctl[2];
        CHECK(sys(__NR_pipe2, L(ctl), O_NONBLOCK) == 0);
        int cpu = ncpu > 1 ? cpus[1 + w % (ncpu - 1)] : -1;
        pids[w] = sys_fork();
        if (pids[w] == 0) {
            sys_close(ctl[1]);
            sys_exit(worker_main(cpu, ctl[0], results[1]));
        }
        CHECK(pids[w] > 0);
        sys_close(ctl[0]);
        control[w] = (int)ctl[1];
    }
    int bad = 0;
    for (int r = 0; r < rounds && !bad; r++) {
        long rm = oz::remove_profile(copy);
        CHECK(rm == (long)strlen(copy) || (r == 0 && rm == -ENOENT));
        CHECK(oz::policy_file(".load", "aux/smp-a.bin") == 0);
        for (int w = 0; w < workers; w++)
            CHECK(sys_write(control[w], "e", 1) == 1);
        for (int i = 0; i < replaces_per_round; i++)
            CHECK(oz::policy_file(".replace", i % 2 ? "aux/smp-a.bin" : "aux/smp-b.bin") == 0);
        CHECK(oz::policy_file(".replace", "aux/smp-final.bin") == 0);
        for (int w = 0; w < workers; w++)
            CHECK(sys_write(control[w], "s", 1) == 1);
        for (int w = 0; w < workers; w++) {
            char v = 0;
            CHECK(sys_read(results[0], &v, 1) == 1);
            if (v != 'k') {
                print("holder verdict: ");
                sys_write(1, &v, 1);
                print("\n");
                bad++;
            }
        }
    }
    for (int w = 0; w < workers; w++)
        sys_write(control[w], "q", 1);
    int failed_workers = 0;
    for (int w = 0; w < workers; w++)
        if (!exited_with(reap(pids[w]), 0))
            failed_workers++;
    CHECK(bad == 0);
    CHECK(failed_workers == 0);
    CHECK(!kernel_log_warned());
    CHECK(oz::policy_file(".replace", "aux/smp-a.bin") == 0);
    return 0;
}

const user_case cases[] = {{"race", race}};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 3 && streq(argv[1], "work"))
        sys_exit(work_main(streq(argv[2], "strict")));
    if (argc >= 2 && streq(argv[1], "hold"))
        sys_exit(hold_main());
    run_cases("t_oz_smp", cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
