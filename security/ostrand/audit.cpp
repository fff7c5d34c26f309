// Ostrand's audit decision and the prefix of every record it writes.
//
// Nothing here sleeps or takes a reference: records are allocated
// atomically by the framework, and every name printed belongs to a
// profile the caller holds.
#include <tovix/audit.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/tsm_audit.h>
#include <uapi/tovix/signal.h>

#include "include/audit.h"
#include "include/context.h"
#include "include/ostrand.h"
#include "include/params.h"
#include "include/policy.h"

extern "C" {

const char *const op_table[OP_TABLE_SIZE] = {
    "null",        "sysctl",          "capable",     "unlink",         "mkdir",
    "rmdir",       "mknod",           "truncate",    "link",           "symlink",
    "rename_src",  "rename_dest",     "chmod",       "chown",          "getattr",
    "open",        "file_perm",       "file_lock",   "file_mmap",      "file_mprotect",
    "create",      "post_create",     "bind",        "connect",        "listen",
    "accept",      "sendmsg",         "recvmsg",     "getsockname",    "getpeername",
    "getsockopt",  "setsockopt",      "socket_shutdown", "ptrace",     "exec",
    "change_hat",  "change_profile",  "change_onexec", "setprocattr",  "setrlimit",
    "profile_replace", "profile_load", "profile_remove",
};

const char *const ozr_audit_type[8] = {"AUDIT", "ALLOWED", "DENIED", "HINT",
                                       "STATUS", "ERROR", "KILLED", "AUTO"};

} // extern "C"

namespace {

// The module's fields, before the framework's pid and comm.  Profile
// names come from policy writers, so they are printed as untrusted text.
void audit_pre(struct audit_buffer *ab, void *va)
{
    auto *sa = static_cast<struct common_audit_data *>(va);
    struct ostrand_audit_data *ad = sa->ostrand_audit_data;

    if (ostrand_audit_header) {
        audit_log_format(ab, "ostrand=");
        int type = ad->type;
        audit_log_string(ab, type >= 0 && type <= AUDIT_OSTRAND_AUTO ? ozr_audit_type[type] : "AUTO");
    }
    if (ad->op > 0 && ad->op < OP_TABLE_SIZE) {
        audit_log_format(ab, " operation=");
        audit_log_string(ab, op_table[ad->op]);
    }
    if (ad->info) {
        audit_log_format(ab, " info=");
        audit_log_string(ab, ad->info);
        if (ad->error)
            audit_log_format(ab, " error=%d", ad->error);
    }
    if (struct ozr_profile *profile = ad->profile) {
        if (profile->ns && profile->ns != root_ns) {
            audit_log_format(ab, " namespace=");
            audit_log_untrustedstring(ab, profile->ns->base.hname);
        }
        audit_log_format(ab, " profile=");
        audit_log_untrustedstring(ab, profile->base.hname);
    }
    if (ad->name) {
        audit_log_format(ab, " name=");
        audit_log_untrustedstring(ab, ad->name);
    }
}

} // namespace

extern "C" {

void ozr_audit_msg(int type, struct common_audit_data *sa, void (*cb)(struct audit_buffer *, void *))
{
    sa->ostrand_audit_data->type = type;
    common_tsm_audit(sa, audit_pre, cb);
}

int ozr_audit(int type, struct ozr_profile *profile, struct common_audit_data *sa,
              void (*cb)(struct audit_buffer *, void *))
{
    struct ostrand_audit_data *ad = sa->ostrand_audit_data;
    int mode = AUDIT_MODE(profile);

    if (type == AUDIT_OSTRAND_AUTO) {
        if (ad->error == 0) {
            if (mode != AUDIT_ALL)
                return 0;
            type = AUDIT_OSTRAND_AUDIT;
        } else {
            type = COMPLAIN_MODE(profile) ? AUDIT_OSTRAND_ALLOWED : AUDIT_OSTRAND_DENIED;
        }
    }
    // "quiet" silences every record; "quiet_denied" only the refusals'.
    if (mode == AUDIT_QUIET || (mode == AUDIT_QUIET_DENIED && type == AUDIT_OSTRAND_DENIED))
        return ad->error;

    if (KILL_MODE(profile) && type == AUDIT_OSTRAND_DENIED)
        type = AUDIT_OSTRAND_KILL;
    if (!unconfined(profile))
        ad->profile = profile;

    ozr_audit_msg(type, sa, cb);

    if (type == AUDIT_OSTRAND_KILL)
        send_sig(SIGKILL, get_current(), 0);
    if (type == AUDIT_OSTRAND_ALLOWED && (ad->error == -EPERM || ad->error == -EACCES))
        return 0;
    return ad->error;
}

void ozr_info_message(const char *text)
{
    if (audit_enabled) {
        OZR_DEFINE_AUDIT_DATA(sa, ad, OP_NULL);
        ad.info = text;
        ozr_audit_msg(AUDIT_OSTRAND_STATUS, &sa, nullptr);
    }
    printk(KERN_INFO "Ostrand: %s\n", text);
}

} // extern "C"
