// The native system-call classes for audit permission rules, and the
// classifiers the rules consult for the calls whose arguments decide.
#include <tovix/audit.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <uapi/tovix/unistd.h>

namespace {

// Each class ends with all ones.
constexpr unsigned int kEnd = ~0u;

// The directory changes open the write class too.
#define DIR_WRITE_CALLS                                                                                \
    __NR_rename, __NR_mkdir, __NR_rmdir, __NR_creat, __NR_link, __NR_unlink, __NR_symlink, __NR_mknod, \
        __NR_mkdirat, __NR_mknodat, __NR_unlinkat, __NR_renameat, __NR_linkat, __NR_symlinkat

constinit const unsigned int dir_class[] = {DIR_WRITE_CALLS, kEnd};

// This system names the 16-bit-owner calls chown16, lchown16 and fchown16,
// and their 32-bit successors chown, lchown and fchown.
constinit const unsigned int chattr_class[] = {
    __NR_chmod, __NR_fchmod, __NR_chown16, __NR_lchown16, __NR_fchown16, __NR_setxattr, __NR_lsetxattr,
    __NR_fsetxattr, __NR_removexattr, __NR_lremovexattr, __NR_fremovexattr, __NR_fchownat, __NR_fchmodat,
    __NR_chown, __NR_fchown, __NR_lchown, __NR_link, __NR_linkat, kEnd,
};

constinit const unsigned int read_class[] = {
    __NR_readlink, __NR_quotactl, __NR_listxattr, __NR_llistxattr, __NR_flistxattr,
    __NR_getxattr, __NR_lgetxattr, __NR_fgetxattr, __NR_readlinkat, kEnd,
};

constinit const unsigned int write_class[] = {
    DIR_WRITE_CALLS, __NR_acct, __NR_swapon, __NR_quotactl, __NR_truncate, __NR_truncate64,
    __NR_ftruncate, __NR_ftruncate64, kEnd,
};

#undef DIR_WRITE_CALLS

constinit const unsigned int signal_class[] = {__NR_kill, __NR_tgkill, __NR_tkill, kEnd};

int audit_classes_init(void)
{
    audit_register_class(AUDIT_CLASS_WRITE, write_class);
    audit_register_class(AUDIT_CLASS_READ, read_class);
    audit_register_class(AUDIT_CLASS_DIR_WRITE, dir_class);
    audit_register_class(AUDIT_CLASS_CHATTR, chattr_class);
    audit_register_class(AUDIT_CLASS_SIGNAL, signal_class);
    return 0;
}

} // namespace

device_initcall(audit_classes_init);

extern "C" {

int audit_classify_arch(int arch)
{
    (void)arch;
    return 0;
}
EXPORT_SYMBOL(audit_classify_arch);

int audit_classify_syscall(int abi, unsigned int nr)
{
    (void)abi;
    switch (nr) {
    case __NR_open:
        return 2;
    case __NR_openat:
        return 3;
    case __NR_socketcall:
        return 4;
    case __NR_execve:
        return 5;
    default:
        return 0;
    }
}
EXPORT_SYMBOL(audit_classify_syscall);

} // extern "C"
