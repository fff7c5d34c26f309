// Audit records: starting one (the backlog and its wait, the header with
// time stamp and serial), appending text to it, ending it (the rate
// limit, the multicast copy, the hand-over to delivery), and the shared
// field writers: untrusted text, paths, keys, capability sets, the task
// description and the PATH record.
//
// A record is one netlink message whose text always ends in a NUL that
// the message length does not count; writers grow the message in place
// and never move the text already written.  A writer that may not sleep
// (or the daemon itself) never waits on the backlog: it gets a reserve of
// five records over the limit instead.
#include <tovix/binfmts.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/kdev_t.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/tty.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <uapi/tovix/capability.h>

#include "audit.h"

unsigned int audit_serial_last;
unsigned long audit_rate_last_check;
unsigned int audit_rate_messages;

namespace {

constexpr int kBacklogReserve = 5;
constexpr int kPathMax = 4096;

DEFINE_SPINLOCK(audit_freelist_lock);
LIST_HEAD(audit_freelist);
unsigned int audit_freelist_count;

DEFINE_SPINLOCK(serial_lock);
DEFINE_SPINLOCK(rate_lock);

void audit_buffer_free(struct audit_buffer *ab)
{
    if (!ab)
        return;
    kfree_skb(ab->skb);
    unsigned long flags;
    spin_lock_irqsave(&audit_freelist_lock, flags);
    if (audit_freelist_count > AUDIT_MAXFREE) {
        spin_unlock_irqrestore(&audit_freelist_lock, flags);
        kfree(ab);
        return;
    }
    audit_freelist_count++;
    list_add(&ab->list, &audit_freelist);
    spin_unlock_irqrestore(&audit_freelist_lock, flags);
}

struct audit_buffer *audit_buffer_alloc(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
    struct audit_buffer *ab = nullptr;
    unsigned long flags;
    spin_lock_irqsave(&audit_freelist_lock, flags);
    if (!list_empty(&audit_freelist)) {
        ab = list_entry(audit_freelist.next, struct audit_buffer, list);
        list_del(&ab->list);
        audit_freelist_count--;
    }
    spin_unlock_irqrestore(&audit_freelist_lock, flags);
    if (!ab) {
        ab = static_cast<struct audit_buffer *>(kmalloc(sizeof(*ab), gfp_mask));
        if (!ab)
            return nullptr;
    }
    ab->ctx = ctx;
    ab->gfp_mask = gfp_mask;
    ab->skb = nlmsg_new(AUDIT_BUFSIZ, gfp_mask);
    if (!ab->skb)
        goto err;
    if (!nlmsg_put(ab->skb, 0, 0, type, 0, 0))
        goto err;
    return ab;
err:
    audit_buffer_free(ab);
    return nullptr;
}

bool is_daemon_thread() { return audit_pid && audit_pid == current->pid; }

// Sleeps (uninterruptibly, as an exclusive waiter) until delivery takes
// a record out or `sleep_time` ticks pass; the ticks left.
long wait_for_auditd(long sleep_time)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    prepare_to_wait_exclusive(&audit_backlog_wait, &wait, TASK_UNINTERRUPTIBLE);
    if (audit_backlog_limit && skb_queue_len(&audit_skb_queue) > audit_backlog_limit)
        sleep_time = schedule_timeout(sleep_time);
    finish_wait(&audit_backlog_wait, &wait);
    return sleep_time;
}

char *text_end(struct sk_buff *skb) { return reinterpret_cast<char *>(skb_tail_pointer(skb)); }

} // namespace

void audit_buffer_init(void)
{
    audit_freelist_count = 0;
    INIT_LIST_HEAD(&audit_freelist);
}

int audit_rate_check(void)
{
    if (!audit_rate_limit)
        return 1;
    int pass = 0;
    unsigned long flags;
    spin_lock_irqsave(&rate_lock, flags);
    if (++audit_rate_messages < audit_rate_limit) {
        pass = 1;
    } else {
        unsigned long now = jiffies;
        if (time_after(now, audit_rate_last_check + HZ)) {
            audit_rate_last_check = now;
            audit_rate_messages = 0;
            pass = 1;
        }
    }
    spin_unlock_irqrestore(&rate_lock, flags);
    return pass;
}

int audit_expand(struct audit_buffer *ab, int extra)
{
    struct sk_buff *skb = ab->skb;
    int oldtail = skb_tailroom(skb);
    if (pskb_expand_head(skb, 0, extra, ab->gfp_mask) < 0) {
        audit_log_lost("out of memory in audit_expand");
        return 0;
    }
    int newtail = skb_tailroom(skb);
    skb->truesize += static_cast<unsigned int>(newtail - oldtail);
    return newtail;
}

extern "C" {

unsigned int audit_serial(void)
{
    unsigned long flags;
    spin_lock_irqsave(&serial_lock, flags);
    do {
        ++audit_serial_last;
    } while (unlikely(!audit_serial_last));
    unsigned int ret = audit_serial_last;
    spin_unlock_irqrestore(&serial_lock, flags);
    return ret;
}

struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type)
{
    unsigned long timeout_start = jiffies;
    if (audit_initialized != 1)
        return nullptr;
    // With no exclude rule nothing is excluded: the list walk is skipped.
    if (!list_empty(&audit_filter_list[AUDIT_LIST_EXCLUDE]) && audit_filter_type(type))
        return nullptr;

    int reserve = kBacklogReserve;
    if (gfp_mask & GFP_MAY_WAIT) {
        if (is_daemon_thread())
            gfp_mask &= ~GFP_MAY_WAIT;
        else
            reserve = 0;
    }

    while (audit_backlog_limit && skb_queue_len(&audit_skb_queue) > audit_backlog_limit + reserve) {
        if ((gfp_mask & GFP_MAY_WAIT) && audit_backlog_wait_time) {
            long sleep_time = static_cast<long>(timeout_start + audit_backlog_wait_time - jiffies);
            if (sleep_time > 0) {
                sleep_time = wait_for_auditd(sleep_time);
                if (sleep_time > 0)
                    continue;
            }
        }
        if (audit_rate_check() && printk_ratelimit())
            printk(KERN_WARNING "audit: audit_backlog=%d > audit_backlog_limit=%d\n",
                   skb_queue_len(&audit_skb_queue), audit_backlog_limit);
        audit_log_lost("backlog limit exceeded");
        audit_backlog_wait_time = 0;
        wake_up(&audit_backlog_wait);
        return nullptr;
    }
    audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME_DEFAULT;

    struct audit_buffer *ab = audit_buffer_alloc(ctx, gfp_mask, type);
    if (!ab) {
        audit_log_lost("out of memory in audit_log_start");
        return nullptr;
    }

    struct timespec t;
    unsigned int serial;
    if (!ctx || !auditsc_get_stamp(ctx, &t, &serial)) {
        getnstimeofday(&t);
        serial = audit_serial();
    }
    audit_log_format(ab, "audit(%lu.%03lu:%u): ", static_cast<unsigned long>(t.tv_sec),
                     static_cast<unsigned long>(t.tv_nsec / 1000000), serial);
    return ab;
}
EXPORT_SYMBOL(audit_log_start);

void audit_log_vformat(struct audit_buffer *ab, const char *fmt, va_list args)
{
    if (!ab)
        return;
    struct sk_buff *skb = ab->skb;
    int avail = skb_tailroom(skb);
    if (avail == 0) {
        avail = audit_expand(ab, AUDIT_BUFSIZ);
        if (!avail)
            return;
    }
    va_list args2;
    va_copy(args2, args);
    int len = vsnprintf(text_end(skb), static_cast<size_t>(avail), fmt, args);
    if (len >= avail) {
        // Too long: grow by what it needs, then format again from the start.
        int need = len + 1 - avail;
        avail = audit_expand(ab, need > AUDIT_BUFSIZ ? need : AUDIT_BUFSIZ);
        if (!avail) {
            va_end(args2);
            return;
        }
        len = vsnprintf(text_end(skb), static_cast<size_t>(avail), fmt, args2);
    }
    va_end(args2);
    if (len > 0)
        skb_put(skb, static_cast<unsigned int>(len));
}
EXPORT_SYMBOL(audit_log_vformat);

void audit_log_format(struct audit_buffer *ab, const char *fmt, ...)
{
    if (!ab)
        return;
    va_list args;
    va_start(args, fmt);
    audit_log_vformat(ab, fmt, args);
    va_end(args);
}
EXPORT_SYMBOL(audit_log_format);

void audit_log_end(struct audit_buffer *ab)
{
    if (!ab)
        return;
    if (!audit_rate_check()) {
        audit_log_lost("rate limit exceeded");
    } else {
        struct sk_buff *skb = ab->skb;
        struct nlmsghdr *nlh = nlmsg_hdr(skb);
        nlh->nlmsg_len = skb->len;
        struct sock *sk = audit_get_sk(&init_net);
        if (sk && netlink_has_listeners(sk, AUDIT_NLGRP_READLOG)) {
            struct sk_buff *copy = skb_copy(skb, ab->gfp_mask);
            if (copy)
                netlink_broadcast(sk, copy, 0, AUDIT_NLGRP_READLOG, ab->gfp_mask);
        }
        // The daemon reads the text's length, not the message's.
        nlh->nlmsg_len -= NLMSG_HDRLEN;
        if (audit_pid) {
            skb_queue_tail(&audit_skb_queue, skb);
            wake_up(&kauditd_wait);
        } else {
            audit_printk_skb(skb);
        }
        ab->skb = nullptr;
    }
    audit_buffer_free(ab);
}
EXPORT_SYMBOL(audit_log_end);

void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
{
    struct audit_buffer *ab = audit_log_start(ctx, gfp_mask, type);
    if (!ab)
        return;
    va_list args;
    va_start(args, fmt);
    audit_log_vformat(ab, fmt, args);
    va_end(args);
    audit_log_end(ab);
}
EXPORT_SYMBOL(audit_log);

void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len)
{
    static const char hex[] = "0123456789ABCDEF";
    if (!ab)
        return;
    struct sk_buff *skb = ab->skb;
    int avail = skb_tailroom(skb);
    int new_len = static_cast<int>(len << 1);
    if (new_len >= avail) {
        // Round the growth up to whole steps, so long hex runs grow rarely.
        new_len = AUDIT_BUFSIZ * (((new_len - avail) / AUDIT_BUFSIZ) + 1);
        avail = audit_expand(ab, new_len);
        if (!avail)
            return;
    }
    char *ptr = text_end(skb);
    for (size_t i = 0; i < len; i++) {
        *ptr++ = hex[buf[i] >> 4];
        *ptr++ = hex[buf[i] & 0xF];
    }
    *ptr = 0;
    skb_put(skb, static_cast<unsigned int>(len << 1));
}

void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen)
{
    if (!ab)
        return;
    struct sk_buff *skb = ab->skb;
    int avail = skb_tailroom(skb);
    int new_len = static_cast<int>(slen + 3);
    if (new_len > avail) {
        avail = audit_expand(ab, new_len);
        if (!avail)
            return;
    }
    char *ptr = text_end(skb);
    *ptr++ = '"';
    memcpy(ptr, string, slen);
    ptr += slen;
    *ptr++ = '"';
    *ptr = 0;
    skb_put(skb, static_cast<unsigned int>(slen + 2));
}

bool audit_string_contains_control(const char *string, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(string[i]);
        if (c == '"' || c < 0x21 || c > 0x7e)
            return true;
    }
    return false;
}

void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len)
{
    if (audit_string_contains_control(string, len))
        audit_log_n_hex(ab, reinterpret_cast<const unsigned char *>(string), len);
    else
        audit_log_n_string(ab, string, len);
}

void audit_log_untrustedstring(struct audit_buffer *ab, const char *string)
{
    audit_log_n_untrustedstring(ab, string, strlen(string));
}

void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path)
{
    if (!ab)
        return;
    if (prefix)
        audit_log_format(ab, "%s", prefix);
    auto *pathname = static_cast<char *>(kmalloc(kPathMax + 11, ab->gfp_mask));
    if (!pathname) {
        audit_log_string(ab, "<no_memory>");
        return;
    }
    char *p = d_path(path, pathname, kPathMax + 11);
    if (IS_ERR(p))
        audit_log_string(ab, "<too_long>");
    else
        audit_log_untrustedstring(ab, p);
    kfree(pathname);
}

void audit_log_key(struct audit_buffer *ab, const char *key)
{
    audit_log_format(ab, " key=");
    if (key)
        audit_log_untrustedstring(ab, key);
    else
        audit_log_format(ab, "(null)");
}

void audit_log_cap(struct audit_buffer *ab, const char *prefix, const kernel_cap_t *cap)
{
    audit_log_format(ab, " %s=", prefix);
    for (int i = _KERNEL_CAPABILITY_U32S - 1; i >= 0; i--)
        audit_log_format(ab, "%08x", cap->cap[i]);
}

int audit_log_task_context(struct audit_buffer *ab)
{
    u32 sid;
    security_task_getsecid(current, &sid);
    if (!sid)
        return 0;
    char *ctx = nullptr;
    u32 len;
    int error = security_secid_to_secctx(sid, &ctx, &len);
    if (error) {
        if (error != -EINVAL) {
            audit_panic("error in audit_log_task_context");
            return error;
        }
        return 0;
    }
    audit_log_format(ab, " subj=%s", ctx);
    security_release_secctx(ctx, len);
    return 0;
}
EXPORT_SYMBOL(audit_log_task_context);

void audit_log_secctx(struct audit_buffer *ab, u32 secid)
{
    char *secctx;
    u32 len;
    if (security_secid_to_secctx(secid, &secctx, &len)) {
        audit_panic("Cannot convert secid to context");
        return;
    }
    audit_log_format(ab, " obj=%s", secctx);
    security_release_secctx(secctx, len);
}
EXPORT_SYMBOL(audit_log_secctx);

void audit_log_session_info(struct audit_buffer *ab)
{
    unsigned int sessionid = audit_get_sessionid(current);
    uid_t auid = from_kuid(&init_user_ns, audit_get_loginuid(current));
    audit_log_format(ab, " auid=%u ses=%u", auid, sessionid);
}

void audit_log_task_info(struct audit_buffer *ab, struct task_struct *tsk)
{
    if (!ab)
        return;
    const struct cred *cred = current_cred();
    char namebuf[64];
    const char *tty = "(none)";
    spin_lock_irq(&tsk->sighand->siglock);
    if (tsk->signal && tsk->signal->tty)
        tty = tty_name(tsk->signal->tty, namebuf);
    spin_unlock_irq(&tsk->sighand->siglock);

    int ppid = 0;
    rcu_read_lock();
    if (tsk->pids[PIDTYPE_PID].pid)
        ppid = rcu_dereference(tsk->real_parent)->tgid;
    rcu_read_unlock();

    audit_log_format(ab,
                     " ppid=%d pid=%d auid=%u uid=%u gid=%u euid=%u suid=%u fsuid=%u egid=%u sgid=%u fsgid=%u "
                     "tty=%s ses=%u",
                     ppid, tsk->pid, from_kuid(&init_user_ns, audit_get_loginuid(tsk)),
                     from_kuid(&init_user_ns, cred->uid), from_kgid(&init_user_ns, cred->gid),
                     from_kuid(&init_user_ns, cred->euid), from_kuid(&init_user_ns, cred->suid),
                     from_kuid(&init_user_ns, cred->fsuid), from_kgid(&init_user_ns, cred->egid),
                     from_kgid(&init_user_ns, cred->sgid), from_kgid(&init_user_ns, cred->fsgid), tty,
                     audit_get_sessionid(tsk));

    char comm[TASK_COMM_LEN];
    audit_log_format(ab, " comm=");
    audit_log_untrustedstring(ab, get_task_comm(comm, tsk));

    struct mm_struct *mm = tsk->mm;
    if (mm) {
        down_read(&mm->mmap_sem);
        if (mm->exe_file)
            audit_log_d_path(ab, " exe=", &mm->exe_file->f_path);
        up_read(&mm->mmap_sem);
    } else {
        audit_log_format(ab, " exe=(null)");
    }
    audit_log_task_context(ab);
}
EXPORT_SYMBOL(audit_log_task_info);

void audit_log_link_denied(const char *operation, const struct path *link)
{
    auto *name = static_cast<struct audit_names *>(kzalloc(sizeof(struct audit_names), GFP_NOFS_CTX));
    if (!name)
        return;
    struct audit_buffer *ab = audit_log_start(current->audit_context, GFP_KERNEL_CTX, AUDIT_REC_LINK_DENIED);
    if (!ab) {
        kfree(name);
        return;
    }
    audit_log_format(ab, "op=%s", operation);
    audit_log_task_info(ab, current);
    audit_log_format(ab, " res=0");
    audit_log_end(ab);

    name->type = AUDIT_TYPE_NORMAL;
    audit_copy_inode(name, link->dentry, link->dentry->d_inode);
    audit_log_name(current->audit_context, name, link, 0, nullptr);
    kfree(name);
}

} // extern "C"

void audit_log_fcaps(struct audit_buffer *ab, struct audit_names *name)
{
    kernel_cap_t *perm = &name->fcap.permitted;
    kernel_cap_t *inh = &name->fcap.inheritable;
    int log = 0;
    if (!cap_issubset(*perm, CAP_EMPTY_SET)) {
        audit_log_cap(ab, "cap_fp", perm);
        log = 1;
    }
    if (!cap_issubset(*inh, CAP_EMPTY_SET)) {
        audit_log_cap(ab, "cap_fi", inh);
        log = 1;
    }
    if (log)
        audit_log_format(ab, " cap_fe=%d cap_fver=%x", name->fcap.fE, name->fcap_ver);
}

void audit_copy_inode(struct audit_names *name, const struct dentry *dentry, const struct inode *inode)
{
    name->ino = inode->i_ino;
    name->dev = inode->i_sb->s_dev;
    name->mode = inode->i_mode;
    name->uid = inode->i_uid;
    name->gid = inode->i_gid;
    name->rdev = inode->i_rdev;
    security_inode_getsecid(inode, &name->osid);
    if (!dentry)
        return;
    struct cpu_vfs_cap_data caps;
    if (get_vfs_caps_from_disk(dentry, &caps))
        return;
    name->fcap.permitted = caps.permitted;
    name->fcap.inheritable = caps.inheritable;
    name->fcap.fE = caps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE ? 1 : 0;
    name->fcap_ver = (caps.magic_etc & VFS_CAP_REVISION_MASK) >> VFS_CAP_REVISION_SHIFT;
}

void audit_log_name(struct audit_context *context, struct audit_names *n, const struct path *path,
                    int record_num, int *call_panic)
{
    struct audit_buffer *ab = audit_log_start(context, GFP_KERNEL_CTX, AUDIT_REC_PATH);
    if (!ab)
        return;
    audit_log_format(ab, "item=%d", record_num);
    if (path) {
        audit_log_d_path(ab, " name=", path);
    } else if (n->name) {
        switch (n->name_len) {
        case -1:
            audit_log_format(ab, " name=");
            audit_log_untrustedstring(ab, n->name->name);
            break;
        case 0:
            // A one-component relative name: its parent is the working directory.
            audit_log_d_path(ab, " name=", &context->pwd);
            break;
        default:
            audit_log_format(ab, " name=");
            audit_log_n_untrustedstring(ab, n->name->name, static_cast<size_t>(n->name_len));
        }
    } else {
        audit_log_format(ab, " name=(null)");
    }

    if (n->ino != ~0ul) {
        audit_log_format(ab, " inode=%lu dev=%02x:%02x mode=%#ho ouid=%u ogid=%u rdev=%02x:%02x", n->ino,
                         MAJOR(n->dev), MINOR(n->dev), n->mode, from_kuid(&init_user_ns, n->uid),
                         from_kgid(&init_user_ns, n->gid), MAJOR(n->rdev), MINOR(n->rdev));
    }
    if (n->osid != 0) {
        char *ctx = nullptr;
        u32 len;
        if (security_secid_to_secctx(n->osid, &ctx, &len)) {
            audit_log_format(ab, " osid=%u", n->osid);
            if (call_panic)
                *call_panic = 2;
        } else {
            audit_log_format(ab, " obj=%s", ctx);
            security_release_secctx(ctx, len);
        }
    }

    audit_log_format(ab, " nametype=");
    switch (n->type) {
    case AUDIT_TYPE_NORMAL:
        audit_log_format(ab, "NORMAL");
        break;
    case AUDIT_TYPE_PARENT:
        audit_log_format(ab, "PARENT");
        break;
    case AUDIT_TYPE_CHILD_DELETE:
        audit_log_format(ab, "DELETE");
        break;
    case AUDIT_TYPE_CHILD_CREATE:
        audit_log_format(ab, "CREATE");
        break;
    default:
        audit_log_format(ab, "UNKNOWN");
        break;
    }
    audit_log_fcaps(ab, n);
    audit_log_end(ab);
}
