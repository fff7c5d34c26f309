// Before activation, with the policy still unloaded: a program at the
// bottom of a directory tree whose name is longer than the largest buffer
// the allocator gives (4 MiB) is executed.  Its name cannot be built; that
// may fail the exec (with ENOMEM, after the module's out-of-memory line)
// but must not stop the kernel, and an exec elsewhere works afterwards.
// The tree is removed again.
#include "../runtime/kmsg.h"
#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

namespace {

const char *const self_path = "/bin/t_su_pre_deeptree";
const char *const top = "/tmp/su_deep";
const char *const env[] = {"HOME=/", nullptr};

// Components of 250 bytes until the name passes 4 MiB with room to spare.
constexpr long name_len = 250;
constexpr long target_len = (4L << 20) + (64L << 10);
char component[name_len + 1];

long sys_chdir(const char *path) { return sys(__NR_chdir, L(path)); }
long sys_rmdir(const char *path) { return sys(__NR_rmdir, L(path)); }

bool copy_file(const char *from, const char *to)
{
    long in = sys_open(from, O_RDONLY);
    if (in < 0)
        return false;
    long out = sys_open(to, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    bool ok = out >= 0;
    char buf[4096];
    for (long n; ok && (n = sys_read((int)in, buf, sizeof(buf))) != 0;)
        ok = n > 0 && sys_write((int)out, buf, (size_t)n) == n;
    sys_close((int)in);
    if (out >= 0)
        sys_close((int)out);
    return ok;
}

// Executes path (its "bottom" case) in a child: 0 when it ran, else the
// exec's error number.
int exec_status(const char *path)
{
    long pid = sys_fork();
    if (pid == 0) {
        const char *argv[] = {path, "bottom", nullptr};
        long rc = sys_execve(path, argv, env);
        sys_exit(rc < 0 ? (int)-rc : 255);
    }
    if (pid < 0)
        return 254;
    int status = reap(pid);
    return exited(status) ? exit_code(status) : 253;
}

// What the copies run once executed.
int bottom() { return 0; }

int deep_tree_exec()
{
    for (long i = 0; i < name_len; i++)
        component[i] = (char)('a' + i % 26);
    component[name_len] = '\0';

    CHECK(sys_mkdir(top, 0755) == 0);
    CHECK(sys_chdir(top) == 0);
    long levels = 0;
    for (long len = (long)strlen(top); len < target_len; len += name_len + 1, levels++) {
        CHECK(sys_mkdir(component, 0755) == 0);
        CHECK(sys_chdir(component) == 0);
    }
    CHECK(copy_file(self_path, "prog"));

    kmsg::mark();
    const int deep = exec_status("./prog");
    print_num("t_su_pre_deeptree: exec at the bottom of the tree:", deep);
    CHECK(deep == 0 || deep == ENOMEM);
    if (deep == ENOMEM)
        CHECK(kmsg::find("ERROR: Out of memory at sumivo_realpath_from_path."));
    // The kernel is still here, and a program with a short name runs.
    CHECK(exec_status(self_path) == 0);

    CHECK(sys_unlink("prog") == 0);
    for (; levels > 0; levels--) {
        CHECK(sys_chdir("..") == 0);
        CHECK(sys_rmdir(component) == 0);
    }
    CHECK(sys_chdir("/") == 0);
    CHECK(sys_rmdir(top) == 0);
    return 0;
}

} // namespace

CASES({"deep_tree_exec", deep_tree_exec}, {"bottom", bottom})
