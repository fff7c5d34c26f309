// The test archive's policy loader (the kernel runs it at the trigger's
// first execution, "Sumivo_loader=/sbin/t_su_loader").  It defines the
// four test profiles of every area program: 0 disabled, 1 learning, 2
// permissive, 3 enforcing, each wanting grant and reject logs and holding
// many audit records; and it names every /bin/t_su_* program a manager, so
// that each area program, as uid 0, writes its own domain policy.  Any
// failure is printed and makes the loader exit non-zero; activation then
// finds the profiles or stops the kernel, which the boot reports.
#include "../runtime/ulib.h"

#include <uapi/tovix/dirent.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/unistd.h>

namespace {

constexpr const char *kDir = "/sys/kernel/security/sumivo/";

const char *const kProfiles[] = {
    "PROFILE_VERSION=20110903\n",
    "0-COMMENT=disabled\n",
    "0-PREFERENCE={ max_audit_log=100000 max_learning_entry=2048 }\n",
    "0-CONFIG={ mode=disabled grant_log=yes reject_log=yes }\n",
    "1-COMMENT=learning\n",
    "1-PREFERENCE={ max_audit_log=100000 max_learning_entry=2048 }\n",
    "1-CONFIG={ mode=learning grant_log=yes reject_log=yes }\n",
    "2-COMMENT=permissive\n",
    "2-PREFERENCE={ max_audit_log=100000 max_learning_entry=2048 }\n",
    "2-CONFIG={ mode=permissive grant_log=yes reject_log=yes }\n",
    "3-COMMENT=enforcing\n",
    "3-PREFERENCE={ max_audit_log=100000 max_learning_entry=2048 }\n",
    "3-CONFIG={ mode=enforcing grant_log=yes reject_log=yes }\n",
};

long mount_fs(const char *type, const char *dir)
{
    return sys(__NR_mount, L(type), L(dir), L(type), 0, 0);
}

bool exists(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

// Writes each line with a write call of its own, so that a refused line
// shows as the call's error.
bool write_lines(const char *file, const char *const *lines, int count)
{
    char path[128];
    size_t n = strlen(kDir);
    memcpy(path, kDir, n);
    memcpy(path + n, file, strlen(file) + 1);
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0) {
        print(path);
        print_num(": t_su_loader: open", fd);
        return false;
    }
    bool ok = true;
    for (int i = 0; i < count && ok; i++) {
        long len = (long)strlen(lines[i]);
        long rc = sys_write((int)fd, lines[i], len);
        if (rc != len) {
            print(lines[i]);
            print_num("t_su_loader: write", rc);
            ok = false;
        }
    }
    sys_close((int)fd);
    return ok;
}

// Every /bin/t_su_* program is a manager by its executable's name.
bool add_managers()
{
    long dir = sys_open("/bin", O_RDONLY | O_DIRECTORY);
    if (dir < 0) {
        print_num("t_su_loader: open /bin", dir);
        return false;
    }
    static char lines[64][64];
    static const char *ptrs[64];
    int count = 0;
    alignas(8) char buf[2048];
    for (long n; (n = sys(__NR_getdents64, dir, L(buf), sizeof(buf))) > 0;) {
        for (long off = 0; off < n;) {
            auto *d = (tovix_dirent64 *)(buf + off);
            off += d->d_reclen;
            size_t len = strlen(d->d_name);
            if (!starts_with(d->d_name, "t_su_") || len + 7 > sizeof(lines[0]) || count == 64)
                continue;
            memcpy(lines[count], "/bin/", 5);
            memcpy(lines[count] + 5, d->d_name, len);
            memcpy(lines[count] + 5 + len, "\n", 2);
            ptrs[count] = lines[count];
            count++;
        }
    }
    sys_close((int)dir);
    return count > 0 && write_lines("manager", ptrs, count);
}

} // namespace

int main(int, char **, char **)
{
    // The kernel starts the loader before anything is mounted: sysfs for
    // the mount point, then securityfs on it.
    bool mounted_sys = false, mounted_security = false;
    if (!exists("/sys/kernel")) {
        if (mount_fs("sysfs", "/sys") != 0) {
            print("t_su_loader: cannot mount sysfs\n");
            return 1;
        }
        mounted_sys = true;
    }
    if (!exists("/sys/kernel/security/sumivo/version")) {
        if (mount_fs("securityfs", "/sys/kernel/security") != 0) {
            print("t_su_loader: cannot mount securityfs\n");
            return 1;
        }
        mounted_security = true;
    }
    bool ok = write_lines("profile", kProfiles, sizeof(kProfiles) / sizeof(kProfiles[0])) && add_managers();
    if (mounted_security)
        sys(__NR_umount, L("/sys/kernel/security"), 0);
    if (mounted_sys)
        sys(__NR_umount, L("/sys"), 0);
    if (ok)
        print("t_su_loader: test profiles and managers written\n");
    return ok ? 0 : 1;
}
