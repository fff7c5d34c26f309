// PID 1 of the Sumivo user boots (rdinit=/bin/t_su_init, with
// "security=sumivo Sumivo_loader=/sbin/t_su_loader
// Sumivo_trigger=/bin/t_su_trigger").  It mounts proc, sysfs and
// securityfs, runs every pre-activation program (/bin/t_su_pre_*, in name
// order) while the policy is still unloaded, executes the trigger (whose
// first execution runs the loader and activates the module), checks that
// the module is active, then runs every area program (/bin/t_su_*, the
// init, loader, trigger and pre-activation programs left out) in name
// order.  PID 1 exits with 0 when every program exited with 0, else with
// the number (from 1) of the first that failed.  The boot option
// su_only=NAME runs only that area program.
#include "../runtime/kmsg.h"
#include "../runtime/ulib.h"

#include <uapi/tovix/dirent.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

namespace {

const char *const env[] = {"HOME=/", "PATH=/bin:/sbin", nullptr};

constexpr int max_programs = 64;
constexpr int name_max = 64;
char names[max_programs][name_max];
int count;

void insert_sorted(const char *name)
{
    insert_sorted_name(&names[0][0], name_max, count++, name);
}

bool is_area(const char *name)
{
    if (!starts_with(name, "t_su_"))
        return false;
    return !streq(name, "t_su_init") && !streq(name, "t_su_loader") && !streq(name, "t_su_trigger") &&
           !starts_with(name, "t_su_pre_");
}

// The programs of /bin that `want` picks, sorted by name.
bool list_programs(bool (*want)(const char *))
{
    count = 0;
    long fd = sys_open("/bin", O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        print_num("t_su_init: cannot open /bin:", fd);
        return false;
    }
    alignas(8) char buf[4096];
    for (long n; (n = sys(__NR_getdents64, fd, L(buf), sizeof(buf))) != 0;) {
        if (n < 0) {
            print_num("t_su_init: getdents64:", n);
            sys_close((int)fd);
            return false;
        }
        for (long off = 0; off < n;) {
            auto *d = (tovix_dirent64 *)(buf + off);
            off += d->d_reclen;
            if (!want(d->d_name) || strlen(d->d_name) >= name_max)
                continue;
            if (count == max_programs) {
                print("t_su_init: too many programs\n");
                sys_close((int)fd);
                return false;
            }
            insert_sorted(d->d_name);
        }
    }
    sys_close((int)fd);
    return true;
}

// Runs /bin/NAME; its verdict line; whether it exited with 0.
bool run(const char *name)
{
    char prog[80] = "/bin/";
    memcpy(prog + 5, name, strlen(name) + 1);
    const char *argv[] = {prog, nullptr};
    int status = run_program(prog, argv, env);
    bool ok = exited_with(status, 0);
    print(ok ? "t_su_init: pass " : "t_su_init: FAIL ");
    print(name);
    print_num(" status ", status);
    return ok;
}

bool mount_fs(const char *type, const char *dir)
{
    long rc = sys(__NR_mount, L(type), L(dir), L(type), 0, 0);
    if (rc == 0 || rc == -EBUSY)
        return true;
    print(dir);
    print_num(": t_su_init: mount", rc);
    return false;
}

bool pre_program(const char *name) { return starts_with(name, "t_su_pre_"); }

} // namespace

int main(int, char **, char **)
{
    if (!proc_ready() || !mount_fs("sysfs", "/sys") || !mount_fs("securityfs", "/sys/kernel/security"))
        return 1;
    int failed = 0;
    int index = 0;
    // Before activation: the programs that need the policy unloaded.
    if (!list_programs(pre_program))
        return 1;
    for (int i = 0; i < count; i++) {
        index++;
        if (!run(names[i]) && !failed)
            failed = index;
    }
    // The trigger's first execution runs the loader; the module is active
    // when the trigger returns, and says so in the kernel log.
    kmsg::mark();
    index++;
    if (!run("t_su_trigger"))
        return failed ? failed : index;
    if (!kmsg::find("Mandatory Access Control activated.")) {
        print("t_su_init: the trigger did not activate the module\n");
        return failed ? failed : index;
    }
    const char *only = getenv("su_only");
    if (!list_programs(is_area))
        return 1;
    for (int i = 0; i < count; i++) {
        if (only && !streq(only, names[i]))
            continue;
        index++;
        if (!run(names[i]) && !failed)
            failed = index;
    }
    print_num("t_su_init: programs run ", index);
    return failed;
}
