// /init of the real-programs archive: runs every script in /real/tests
// (usr/real-programs/tests in the source tree), in name order, with the
// distribution's dash, each with its output in a file of its own.  A
// script passes when it exits with 0.  A failed script's output is printed
// after its verdict line.  PID 1 exits with 0 when every script passed,
// else with the number (from 1) of the first that failed.
//
// The boot option real_only=NAME runs only the script of that name, and
// real_only=NAME,NAME,... only those (the four-CPU boot's selection);
// real_verbose=1 prints every script's output, not only a failed one's.
#include "runtime/ulib.h"

#include <uapi/tovix/dirent.h>

namespace {

const char *const env[] = {"HOME=/root", "PATH=/bin:/usr/bin:/sbin:/usr/sbin", "TERM=dumb", nullptr};
const char tests_dir[] = "/real/tests";
const char out_path[] = "/tmp/real-test.out";

constexpr int max_tests = 64;
constexpr int name_max = 64;
char names[max_tests][name_max];
int count;

bool ends_with(const char *s, const char *suffix)
{
    size_t n = strlen(s), m = strlen(suffix);
    return n >= m && !memcmp(s + n - m, suffix, m);
}

// The scripts' names, sorted: the order is the file names', whatever the
// directory's own.
bool list_tests()
{
    long fd = sys_open(tests_dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        print_num("real: cannot open /real/tests: ", fd);
        return false;
    }
    alignas(8) char buf[2048];
    for (;;) {
        long n = sys(__NR_getdents64, fd, L(buf), sizeof(buf));
        if (n < 0) {
            print_num("real: getdents64: ", n);
            return false;
        }
        if (n == 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = (tovix_dirent64 *)(buf + off);
            off += d->d_reclen;
            if (!ends_with(d->d_name, ".sh") || strlen(d->d_name) >= name_max)
                continue;
            if (count == max_tests) {
                print("real: too many scripts\n");
                return false;
            }
            insert_sorted_name(&names[0][0], name_max, count++, d->d_name);
        }
    }
    sys_close((int)fd);
    return true;
}

// The script runs in a session of its own, with no terminal: its input is
// /dev/null, its output and errors go to the output file.
[[noreturn]] void run_script(const char *name)
{
    char path[sizeof(tests_dir) + name_max + 1];
    size_t n = sizeof(tests_dir) - 1;
    memcpy(path, tests_dir, n);
    path[n++] = '/';
    memcpy(path + n, name, strlen(name) + 1);
    sys(__NR_setsid);
    long in = sys_open("/dev/null", O_RDONLY);
    long out = sys_open(out_path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (in < 0 || out < 0 || sys(__NR_dup2, in, 0) != 0 || sys(__NR_dup2, out, 1) != 1 ||
        sys(__NR_dup2, out, 2) != 2)
        sys_exit(120);
    if (in > 2)
        sys_close((int)in);
    if (out > 2)
        sys_close((int)out);
    const char *const argv[] = {"dash", path, nullptr};
    long r = sys_execve("/bin/dash", argv, env);
    print_num("real: exec /bin/dash: ", r);
    sys_exit(121);
}

// Whether name is one of the comma-separated names of list.
bool listed(const char *list, const char *name)
{
    size_t n = strlen(name);
    for (const char *p = list;;) {
        const char *end = p;
        while (*end && *end != ',')
            end++;
        if ((size_t)(end - p) == n && !memcmp(p, name, n))
            return true;
        if (!*end)
            return false;
        p = end + 1;
    }
}

void print_output()
{
    long fd = sys_open(out_path, O_RDONLY);
    if (fd < 0)
        return;
    char buf[512];
    long n;
    while ((n = sys_read((int)fd, buf, sizeof(buf))) > 0)
        sys_write(1, buf, (size_t)n);
    sys_close((int)fd);
    print("real: (end of output)\n");
}

// Runs one script; reaps whatever else ends meanwhile (orphans come to
// PID 1).  Returns the script's wait status.
int run(const char *name)
{
    long pid = sys_fork();
    if (pid < 0)
        return (int)pid;
    if (pid == 0)
        run_script(name);
    for (;;) {
        int status = 0;
        long r = sys_wait4(-1, &status, 0);
        if (r == pid)
            return status;
        if (r < 0 && r != -EINTR)
            return (int)r;
    }
}

} // namespace

int main(int, char **, char **envp)
{
    if (sys(__NR_mount, L("proc"), L("/proc"), L("proc"), 0, 0) != 0)
        print("real: /proc not mounted\n");
    const char *only = nullptr;
    bool verbose = false;
    for (char **e = envp; *e; e++) {
        if (starts_with(*e, "real_only="))
            only = *e + 10;
        verbose |= streq(*e, "real_verbose=1");
    }
    if (!list_tests())
        return 99;

    int first_failed = 0, ran = 0;
    for (int i = 0; i < count; i++) {
        if (only && !listed(only, names[i]))
            continue;
        ran++;
        print("real: run ");
        print(names[i]);
        print("\n");
        long t0 = clock_ms();
        int status = run(names[i]);
        long ms = clock_ms() - t0;
        char buf[16];
        if (status == 0) {
            // The time each script takes shows where a slow run's time went.
            print("real: ok ");
            print(names[i]);
            print(" (");
            print(utoa((unsigned long)ms / 1000, buf));
            print(" s)\n");
            if (verbose)
                print_output();
            continue;
        }
        print("real: FAIL ");
        print(names[i]);
        if (status < 0)
            print_num(": error ", status);
        else if (exited(status))
            print_num(": exit status ", exit_code(status));
        else {
            print(": killed by signal ");
            print(utoa(status & 0x7f, buf));
            print("\n");
        }
        print_output();
        if (!first_failed)
            first_failed = i + 1;
    }
    char buf[16];
    print("real: ");
    print(utoa(ran, buf));
    print(" scripts run\n");
    if (!ran)
        return 98;
    return first_failed;
}
