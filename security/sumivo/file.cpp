// Sumivo file checks: the four file ACL kinds (one path, two paths, a path
// with a number, a device node), their "file " lines, the checks the VFS
// hooks call, and the hook slots themselves.
//
// Every check computes the names it needs only once the mode says the
// operation is examined, and answers with an error only in enforcing mode:
// learning and permissive modes have the supervisor record (or learn) the
// request and then let it through, even when a name could not be built.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/fs_struct.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "checks.h"

const char *const sumivo_path_keyword[SUMIVO_MAX_PATH_OPERATION] = {
    "execute", "read", "write", "append", "unlink", "getattr", "rmdir", "truncate", "symlink", "chroot", "unmount",
};
const char *const sumivo_mac_keywords_path2[SUMIVO_MAX_PATH2_OPERATION] = {"link", "rename", "pivot_root"};
const char *const sumivo_mac_keywords_path_number[SUMIVO_MAX_PATH_NUMBER_OPERATION] = {
    "create", "mkdir", "mkfifo", "mksock", "ioctl", "chmod", "chown", "chgrp",
};
const char *const sumivo_mac_keywords_mkdev[SUMIVO_MAX_MKDEV_OPERATION] = {"mkblock", "mkchar"};

// Permission bit -> operation index.  "read", "write" and "append" are all
// the one "open" operation.
const u8 sumivo_p2mac[SUMIVO_MAX_PATH_OPERATION] = {
    SUMIVO_MAC_FILE_EXECUTE, SUMIVO_MAC_FILE_OPEN,    SUMIVO_MAC_FILE_OPEN,     SUMIVO_MAC_FILE_OPEN,
    SUMIVO_MAC_FILE_UNLINK,  SUMIVO_MAC_FILE_GETATTR, SUMIVO_MAC_FILE_RMDIR,    SUMIVO_MAC_FILE_TRUNCATE,
    SUMIVO_MAC_FILE_SYMLINK, SUMIVO_MAC_FILE_CHROOT,  SUMIVO_MAC_FILE_UMOUNT,
};
const u8 sumivo_pp2mac[SUMIVO_MAX_PATH2_OPERATION] = {
    SUMIVO_MAC_FILE_LINK,
    SUMIVO_MAC_FILE_RENAME,
    SUMIVO_MAC_FILE_PIVOT_ROOT,
};
const u8 sumivo_pn2mac[SUMIVO_MAX_PATH_NUMBER_OPERATION] = {
    SUMIVO_MAC_FILE_CREATE, SUMIVO_MAC_FILE_MKDIR, SUMIVO_MAC_FILE_MKFIFO, SUMIVO_MAC_FILE_MKSOCK,
    SUMIVO_MAC_FILE_IOCTL,  SUMIVO_MAC_FILE_CHMOD, SUMIVO_MAC_FILE_CHOWN,  SUMIVO_MAC_FILE_CHGRP,
};
const u8 sumivo_pnnn2mac[SUMIVO_MAX_MKDEV_OPERATION] = {SUMIVO_MAC_FILE_MKBLOCK, SUMIVO_MAC_FILE_MKCHAR};


// SCAFFOLD
bool sumivo_check_path_acl(struct sumivo_request_info *, const struct sumivo_acl_info *) { return false; }
// SCAFFOLD
int sumivo_path_permission(struct sumivo_request_info *, u8, const struct sumivo_path_info *) { return -ENOSYS; }
// SCAFFOLD
int sumivo_check_open_permission(struct sumivo_domain_info *, const struct path *, const int) { return -ENOSYS; }
// SCAFFOLD
int sumivo_path_perm(const u8, const struct path *, const char *) { return -ENOSYS; }
// SCAFFOLD
int sumivo_path_number_perm(const u8, const struct path *, unsigned long) { return -ENOSYS; }
// SCAFFOLD
int sumivo_mkdev_perm(const u8, const struct path *, const unsigned int, unsigned int) { return -ENOSYS; }
// SCAFFOLD
int sumivo_path2_perm(const u8, const struct path *, const struct path *) { return -ENOSYS; }
// SCAFFOLD
int sumivo_write_file(struct sumivo_acl_param *) { return -ENOSYS; }
// SCAFFOLD: installs no slot yet (the defaults answer).
void sumivo_install_file_hooks(struct security_operations *) {}
