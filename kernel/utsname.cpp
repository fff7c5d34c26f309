// UTS names: the initial namespace (system name, node and domain names,
// release and version) and the uname calls that report them.  Names are
// read and changed only under uts_sem.
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/nsproxy.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/utsname.h>
#include <tovix/version.h>
#include <tovix/vsprintf.h>

extern "C" {

struct uts_namespace init_uts_ns = {
    .kref = {ATOMIC_INIT(2)},
    .name =
        {
            .sysname = "Tovix",
            .nodename = "(none)",
            .release = UTS_RELEASE,
            .version = "#1 SMP PREEMPT",
            .machine = "i386",
            .domainname = "(none)",
        },
    .user_ns = &init_user_ns,
    .proc_inum = 0xEFFFFFFEU,
};

DECLARE_RWSEM(uts_sem);

// Programs that parse the release as 2.6.x see 2.6.(40 + minor) followed
// by what comes after the release's leading numbers, e.g. 3.16.0-9 ->
// 2.6.56-9.  Returns the bytes to copy, the NUL included.
size_t uname26_release(char *buf, size_t len, const char *release)
{
    const char *p = release;
    while (isdigit(*p))
        p++;
    unsigned minor = 0;
    if (*p == '.') {
        for (p++; isdigit(*p); p++)
            minor = minor * 10 + (unsigned)(*p - '0');
    }

    // The rest starts after the leading digits and dots, at most at the
    // third dot.
    const char *rest = release;
    int ndots = 0;
    while (*rest) {
        if (*rest == '.' && ++ndots >= 3)
            break;
        if (!isdigit(*rest) && *rest != '.')
            break;
        rest++;
    }
    if (len < 1)
        len = 1;
    if (len > __NEW_UTS_LEN + 1)
        len = __NEW_UTS_LEN + 1;
    return (size_t)scnprintf(buf, len, "2.6.%u%s", minor + 40, rest) + 1;
}

} // extern "C"

namespace {

struct new_utsname *utsname(void) { return &get_current()->nsproxy->uts_ns->name; }

// The release field of a user record, rewritten for UNAME26 callers.
int override_release(char __user *release, size_t len)
{
    if (!(get_current()->personality & UNAME26))
        return 0;
    char buf[__NEW_UTS_LEN + 1] = {};
    size_t n = uname26_release(buf, len, UTS_RELEASE);
    return copy_to_user(release, buf, n) ? -EFAULT : 0;
}

// The leading fields of the current UTS record, as long as the user's
// record (old and new forms share the layout's start), with the release
// rewritten for UNAME26 callers.
template <typename Record> int copy_uname(Record __user *name)
{
    int err = 0;
    down_read(&uts_sem);
    if (copy_to_user(name, utsname(), sizeof(*name)))
        err = -EFAULT;
    up_read(&uts_sem);
    if (!err)
        err = override_release(name->release, sizeof(name->release));
    return err;
}

} // namespace

extern "C" {

long sys_newuname(struct new_utsname __user *name) { return copy_uname(name); }

long sys_uname(struct old_utsname __user *name)
{
    if (!name)
        return -EFAULT;
    return copy_uname(name);
}

// Five fields of 8 characters, each in a 9-byte slot ending in NUL.
long sys_olduname(struct oldold_utsname __user *name)
{
    if (!name)
        return -EFAULT;
    struct oldold_utsname tmp = {};
    down_read(&uts_sem);
    struct new_utsname *u = utsname();
    const char *src[5] = {u->sysname, u->nodename, u->release, u->version, u->machine};
    char *dst[5] = {tmp.sysname, tmp.nodename, tmp.release, tmp.version, tmp.machine};
    for (int i = 0; i < 5; i++)
        memcpy(dst[i], src[i], __OLD_UTS_LEN);
    up_read(&uts_sem);
    if (copy_to_user(name, &tmp, sizeof(tmp)))
        return -EFAULT;
    return override_release(name->release, sizeof(name->release));
}

} // extern "C"
