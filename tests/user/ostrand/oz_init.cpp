// PID 1 of the Ostrand user boots (rdinit=/bin/t_oz_init, with
// "security=ostrand").  It mounts proc, sysfs and securityfs, lets every
// record reach the kernel log (no printk rate limit) while keeping them off
// the console, loads each compiled profile of /etc/ostrand/load through
// ".load" (one write at position 0, in name order), then runs every area
// program /bin/t_oz_* in name order (t_oz_zlock, which locks the policy
// for good, sorts last).  PID 1 exits with 0 when every program passed,
// else with the number (from 1) of the first that failed.  The boot option
// oz_only=NAME runs only that program.
#include "oz.h"

#include <uapi/tovix/dirent.h>

namespace {

const char *const env[] = {"HOME=/", "PATH=/bin", nullptr};

constexpr int max_names = 64;
constexpr int name_max = 64;
char names[max_names][name_max];
int count;

// The entries of dir that `want` picks, sorted by name.
bool list_dir(const char *dir, bool (*want)(const char *))
{
    count = 0;
    long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        print(dir);
        print_num(": t_oz_init: cannot open", fd);
        return false;
    }
    alignas(8) char buf[4096];
    for (long n; (n = sys(__NR_getdents64, fd, L(buf), sizeof(buf))) != 0;) {
        if (n < 0) {
            sys_close((int)fd);
            return false;
        }
        for (long off = 0; off < n;) {
            auto *d = (tovix_dirent64 *)(buf + off);
            off += d->d_reclen;
            if (!want(d->d_name) || strlen(d->d_name) >= name_max || count == max_names)
                continue;
            insert_sorted_name(&names[0][0], name_max, count++, d->d_name);
        }
    }
    sys_close((int)fd);
    return true;
}

bool is_area(const char *name) { return starts_with(name, "t_oz_") && !streq(name, "t_oz_init"); }
bool is_blob(const char *name) { return name[0] != '.'; }

bool mount_fs(const char *type, const char *dir)
{
    long rc = sys(__NR_mount, L(type), L(dir), L(type), 0, 0);
    if (rc == 0 || rc == -EBUSY)
        return true;
    print(dir);
    print_num(": t_oz_init: mount", rc);
    return false;
}

bool load_all()
{
    if (!list_dir("/etc/ostrand/load", is_blob))
        return false;
    for (int i = 0; i < count; i++) {
        char which[96];
        long rc = oz::policy_file(".load", join_into(which, sizeof which, "load/", names[i]));
        if (rc != 0) {
            print(names[i]);
            print_num(": t_oz_init: .load", rc);
            return false;
        }
    }
    return true;
}

bool run(const char *name)
{
    char prog[80];
    join_into(prog, sizeof prog, "/bin/", name);
    const char *argv[] = {prog, nullptr};
    int status = run_program(prog, argv, env);
    bool ok = exited_with(status, 0);
    print(ok ? "t_oz_init: pass " : "t_oz_init: FAIL ");
    print(name);
    print_num(" status ", status);
    return ok;
}

} // namespace

int main(int, char **, char **)
{
    if (!proc_ready() || !mount_fs("sysfs", "/sys") || !mount_fs("securityfs", "/sys/kernel/security"))
        return 1;
    write_text_file("/proc/sys/kernel/printk_ratelimit", "0");
    write_text_file("/proc/sys/kernel/printk", "4");
    char cur[64];
    if (oz::text_of("/proc/self/attr/current", cur, sizeof cur) < 0 || !streq(cur, "unconfined\n")) {
        print("t_oz_init: the module is not active (attr/current)\n");
        return 1;
    }
    if (!load_all())
        return 1;
    const char *only = getenv("oz_only");
    if (!list_dir("/bin", is_area))
        return 1;
    int failed = 0, index = 0;
    for (int i = 0; i < count; i++) {
        if (only && !streq(only, names[i]))
            continue;
        index++;
        if (!run(names[i]) && !failed)
            failed = index;
    }
    print_num("t_oz_init: programs run ", index);
    return failed;
}
