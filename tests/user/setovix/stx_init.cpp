// PID 1 of the SETovix user boots: mounts proc, sysfs and setovixfs on
// /sys/fs/setovix, loads /etc/setovix/test.pol (or the image the boot
// option "stx_policy=" names) with one write to "load",
// and then becomes the program "stx_run=" names (argv and environment
// passed on), whose exit gives the boot's verdict.  Without the module
// (no /sys/fs/setovix) the program runs without a policy.
#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/unistd.h>

namespace {

long mount_fs(const char *type, const char *dir)
{
    return sys(__NR_mount, L(type), L(dir), L(type), 0, 0);
}

// The whole image in one write at position 0: "load" takes no partial image.
int load_policy(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0) {
        print(path);
        print_num(": t_stx_init: open", fd);
        return 1;
    }
    static char image[4 << 20];
    long len = 0;
    for (long n; (n = sys_read((int)fd, image + len, sizeof image - len)) > 0;)
        len += n;
    sys_close((int)fd);
    if (len <= 0 || len == (long)sizeof image) {
        print_num("t_stx_init: policy length", len);
        return 1;
    }
    long lfd = sys_open("/sys/fs/setovix/load", O_WRONLY);
    long wrote = lfd < 0 ? lfd : sys_write((int)lfd, image, len);
    if (lfd >= 0)
        sys_close((int)lfd);
    if (wrote != len) {
        print_num("t_stx_init: load", wrote);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    (void)argc;
    if (!proc_ready() || mount_fs("sysfs", "/sys") != 0) {
        print("t_stx_init: cannot mount proc and sysfs\n");
        return 1;
    }
    const char *policy = getenv("stx_policy");
    if (mount_fs("setovixfs", "/sys/fs/setovix") == 0 && load_policy(policy ? policy : "/etc/setovix/test.pol") != 0)
        return 1;
    const char *prog = getenv("stx_run");
    if (!prog) {
        print("t_stx_init: no stx_run= program\n");
        return 1;
    }
    argv[0] = const_cast<char *>(prog);
    long rc = sys_execve(prog, argv, envp);
    print_num("t_stx_init: exec", rc);
    return 1;
}
