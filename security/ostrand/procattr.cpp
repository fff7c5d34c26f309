// Ostrand's process attributes: the text behind /proc/PID/attr/current,
// prev and exec.
//
// Reading formats one profile of a task's context as the reader's
// namespace sees it.  Writing parses the commands of "current" (changehat,
// permhat, changeprofile, permprofile) and "exec" (exec) and hands them to
// the domain-transition code, which does every permission check and writes
// every record except the one for an unknown command.  Nothing here keeps
// state; the writer's page (at most one page, see proc_pid_attr_write) is
// parsed in place.
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/tsm_audit.h>
#include <tovix/vsprintf.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/domain.h"
#include "include/ostrand.h"
#include "include/params.h"
#include "include/policy.h"
#include "include/procattr.h"

namespace {

// The most hat names one change_hat takes.
constexpr int max_hats = 16;

// The mode's name, or "unknown" for a value outside the table (the
// unpacker refuses those, but a profile's mode is a plain long).
const char *mode_name(long mode)
{
    if (mode < 0 || mode > OSTRAND_UNCONFINED)
        return "unknown";
    return ozr_profile_mode_names[mode];
}

// Reads "current", "prev" or "exec" of one context: a counted reference on
// the newest version of that profile; -EINVAL for another name or an
// unset "prev" or "exec", -ENOENT when no profile can be had.
struct ozr_profile *attr_profile(const struct ozr_task_cxt *cxt, const char *name)
{
    struct ozr_profile *p = nullptr;
    if (strcmp(name, "current") == 0) {
        p = cxt->profile;
    } else {
        if (strcmp(name, "prev") == 0)
            p = cxt->previous;
        else if (strcmp(name, "exec") == 0)
            p = cxt->onexec;
        if (!p)
            return static_cast<struct ozr_profile *>(ERR_PTR(-EINVAL));
    }
    if (p)
        p = ozr_newest_profile(p);
    return p ? p : static_cast<struct ozr_profile *>(ERR_PTR(-ENOENT));
}

// The record of a command the attribute does not know: against the
// current profile as it is now (a replaced one is left for its successor
// first), naming the attribute.
int audit_bad_command(const char *attr)
{
    OZR_DEFINE_AUDIT_DATA(sa, aad, OP_SETPROCATTR);
    aad.info = attr;
    aad.error = -EINVAL;
    ozr_audit(AUDIT_OSTRAND_DENIED, ozr_current_profile(), &sa, nullptr);
    return -EINVAL;
}

} // namespace

int ozr_getprocattr(struct ozr_profile *profile, char **string)
{
    // The reader's credential keeps its profile, and so its namespace.
    struct ozr_namespace *ns = __ozr_current_profile()->ns;
    if (!ozr_ns_visible(ns, profile->ns))
        return -EACCES;
    const char *ns_name = ozr_ns_name(ns, profile->ns);
    const char *hname = profile->base.hname;
    char *text;
    if (*ns_name && !unconfined(profile))
        text = kasprintf(GFP_KERNEL_CTX, ":%s://%s (%s)\n", ns_name, hname, mode_name(profile->mode));
    else if (*ns_name)
        text = kasprintf(GFP_KERNEL_CTX, ":%s://%s\n", ns_name, hname);
    else if (!unconfined(profile))
        text = kasprintf(GFP_KERNEL_CTX, "%s (%s)\n", hname, mode_name(profile->mode));
    else
        text = kasprintf(GFP_KERNEL_CTX, "%s\n", hname);
    if (!text)
        return -ENOMEM;
    *string = text;
    return static_cast<int>(strlen(text));
}

int ostrand_getprocattr(struct task_struct *task, char *name, char **value)
{
    const struct cred *cred = get_task_cred(task);
    const struct ozr_task_cxt *cxt = ozr_cred_cxt(cred);
    int error;
    struct ozr_profile *profile = cxt ? attr_profile(cxt, name) : static_cast<struct ozr_profile *>(ERR_PTR(-EINVAL));
    if (IS_ERR(profile)) {
        error = static_cast<int>(PTR_ERR(profile));
    } else {
        error = ozr_getprocattr(profile, value);
        ozr_put_profile(profile);
    }
    put_cred(cred);
    return error;
}

int ozr_setprocattr_changehat(char *args, size_t size, int test)
{
    char *end = args + size;
    char *caret;
    u64 token = simple_strtoull(args, &caret, 16);
    // At least one digit, and the caret straight after the last.
    if (caret == args || *caret != '^') {
        ozr_error("%s: Invalid input '%s'", "change_hat", args);
        return -EINVAL;
    }
    char *hat = caret + 1;
    const char *hats[max_hats];
    int count = 0;
    // The writer splits the names with NUL bytes; the text is terminated
    // within the page, so every name ends before or at `end`.
    if (*hat) {
        while (hat < end && count < max_hats) {
            hats[count++] = hat;
            hat += strlen(hat) + 1;
        }
    }
    if (!count && !token) {
        ozr_error("%s", "change_hat: Invalid input, NULL hat and NULL magic");
        return -EINVAL;
    }
    ozr_debug("%s: Magic 0x%llx Hat '%s'", __func__, static_cast<unsigned long long>(token),
              hat < end ? hat : "");
    return ozr_change_hat(hats, count, token, test != 0);
}

int ozr_setprocattr_changeprofile(char *fqname, bool onexec, int test)
{
    char *ns_name;
    char *name = ozr_split_fqname(fqname, &ns_name);
    return ozr_change_profile(ns_name, name, onexec, test != 0);
}

int ostrand_setprocattr(struct task_struct *task, char *name, void *value, size_t size)
{
    if (size == 0)
        return -EINVAL;
    char *text = static_cast<char *>(value);
    // The writer's page ends the text; when its last byte is used there is
    // nowhere to put the terminator.
    if (text[size - 1] != '\0') {
        if (size == PAGE_SIZE)
            return -EINVAL;
        text[size] = '\0';
    }
    if (task != current)
        return -EACCES;

    char *command = strim(text);
    char *args = strchr(command, ' ');
    if (!args)
        return -EINVAL;
    *args++ = '\0';
    while (*args == ' ')
        args++;
    if (!*args)
        return -EINVAL;
    const size_t arg_size = size - static_cast<size_t>(args - text);

    int error;
    if (strcmp(name, "current") == 0) {
        if (strcmp(command, "changehat") == 0)
            error = ozr_setprocattr_changehat(args, arg_size, 0);
        else if (strcmp(command, "permhat") == 0)
            error = ozr_setprocattr_changehat(args, arg_size, 1);
        else if (strcmp(command, "changeprofile") == 0)
            error = ozr_setprocattr_changeprofile(args, false, 0);
        else if (strcmp(command, "permprofile") == 0)
            error = ozr_setprocattr_changeprofile(args, false, 1);
        else
            return audit_bad_command(name);
    } else if (strcmp(name, "exec") == 0) {
        if (strcmp(command, "exec") == 0)
            error = ozr_setprocattr_changeprofile(args, true, 0);
        else
            return audit_bad_command(name);
    } else {
        return -EINVAL;
    }
    return error ? error : static_cast<int>(size);
}
