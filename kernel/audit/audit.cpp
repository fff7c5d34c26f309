// The audit control plane: the global settings, the boot options, start-
// up, and the kernel netlink socket of protocol 9 in every network
// namespace through which the daemon registers and the control tools
// query and change the settings, manage rules and submit user messages.
//
// Commands run one at a time under audit_cmd_mutex.  Replies never leave
// from the command path: each goes to a short thread of its own that
// takes and releases the mutex first, so it reaches the requester only
// after the command's acknowledgement, and a requester that does not read
// cannot stall the next command.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/kthread.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/user_namespace.h>

#include "audit.h"

int audit_initialized;
u32 audit_default;
u32 audit_enabled;
EXPORT_SYMBOL(audit_enabled);
u32 audit_ever_enabled;
u32 audit_failure = AUDIT_FAIL_PRINTK;
int audit_pid;
u32 audit_nlk_portid;
struct sock *audit_sock;
DEFINE_SPINLOCK(audit_daemon_lock);
u32 audit_rate_limit;
u32 audit_backlog_limit = 64;
u32 audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME_DEFAULT;
atomic_t audit_lost = ATOMIC_INIT(0);
int audit_sig_pid = -1;
kuid_t audit_sig_uid = INVALID_UID;
u32 audit_sig_sid;
struct audit_features af = {.vers = 1, .mask = ~0u, .features = 0, .lock = 0};
DEFINE_MUTEX(audit_cmd_mutex);

namespace {

constexpr int kMaxUserMsg = 8560; // the longest text of a user message
constexpr int kMaxEquatePath = 4096;

const char *const audit_feature_names[2] = {"only_unset_loginuid", "loginuid_immutable"};

struct audit_net {
    struct sock *nlsk;
};
int audit_net_id;

struct audit_reply {
    u32 portid;
    struct net *net;
    struct sk_buff *skb;
};

struct net *request_net(const struct sk_buff *skb) { return sock_net(NETLINK_CB(skb).sk); }

int audit_send_reply_thread(void *arg)
{
    auto *reply = static_cast<struct audit_reply *>(arg);
    mutex_lock(&audit_cmd_mutex);
    mutex_unlock(&audit_cmd_mutex);
    // Waits for room (the socket's send timeout is infinite); a refusal
    // means the requester is gone, and nobody is left to tell.
    netlink_unicast(audit_get_sk(reply->net), reply->skb, reply->portid, 0);
    put_net(reply->net);
    kfree(reply);
    return 0;
}

void audit_send_reply(struct sk_buff *request_skb, int seq, int type, int done, int multi, const void *payload,
                      int size)
{
    auto *reply = static_cast<struct audit_reply *>(kmalloc(sizeof(struct audit_reply), GFP_KERNEL_CTX));
    if (!reply)
        return;
    u32 portid = NETLINK_CB(request_skb).portid;
    struct sk_buff *skb = audit_make_reply(portid, seq, type, done, multi, payload, size);
    if (!skb) {
        kfree(reply);
        return;
    }
    reply->net = get_net(request_net(request_skb));
    reply->portid = portid;
    reply->skb = skb;
    struct task_struct *tsk = kthread_run(audit_send_reply_thread, reply, "audit_send_reply");
    if (!IS_ERR(tsk))
        return;
    kfree_skb(skb);
    put_net(reply->net);
    kfree(reply);
}

// The header of the records a command writes: none while audit is off,
// except for the user's security decisions.
struct audit_buffer *audit_log_common_recv_msg(u16 msg_type)
{
    if (!audit_enabled && msg_type != AUDIT_MSG_USER_ACCESS_DECISION)
        return nullptr;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL_CTX, msg_type);
    if (!ab)
        return nullptr;
    audit_log_format(ab, "pid=%d uid=%u", task_tgid_vnr(current), from_kuid(&init_user_ns, current_uid()));
    audit_log_session_info(ab);
    audit_log_task_context(ab);
    return ab;
}

// The settings-change record of one setting: 0, or the error of writing
// the subject's context (which refuses the change).
int audit_log_config_change(const char *function_name, u32 new_value, u32 old, int allow_changes)
{
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL_CTX, AUDIT_REC_SETTINGS_CHANGE);
    if (!ab)
        return 0;
    audit_log_format(ab, "%s=%u old=%u", function_name, new_value, old);
    audit_log_session_info(ab);
    int rc = audit_log_task_context(ab);
    if (rc)
        allow_changes = 0;
    audit_log_format(ab, " res=%d", allow_changes);
    audit_log_end(ab);
    return rc;
}

int audit_do_config_change(const char *function_name, u32 *to_change, u32 new_value)
{
    u32 old = *to_change;
    int allow_changes = audit_enabled != 2;
    int rc = 0;
    if (audit_enabled) {
        rc = audit_log_config_change(function_name, new_value, old, allow_changes);
        if (rc)
            allow_changes = 0;
    }
    if (allow_changes)
        *to_change = new_value;
    else if (rc == 0)
        rc = -EPERM;
    return rc;
}

int audit_set_enabled(u32 state)
{
    if (state > 2)
        return -EINVAL;
    int rc = audit_do_config_change("audit_enabled", &audit_enabled, state);
    if (!rc)
        audit_ever_enabled |= !!state;
    return rc;
}

int audit_set_failure(u32 state)
{
    if (state > AUDIT_FAIL_PANIC)
        return -EINVAL;
    return audit_do_config_change("audit_failure", &audit_failure, state);
}

void audit_log_feature_change(int which, u32 old_feature, u32 new_feature, u32 old_lock, u32 new_lock, int res)
{
    if (!audit_enabled)
        return;
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL_CTX, AUDIT_REC_FEATURE_CHANGE);
    audit_log_task_info(ab, current);
    audit_log_format(ab, " feature=%s old=%u new=%u old_lock=%u new_lock=%u res=%d", audit_feature_names[which],
                     !!old_feature, !!new_feature, !!old_lock, !!new_lock, res);
    audit_log_end(ab);
}

// One feature bit of a request: its value and lock before and after.
struct feature_change {
    u32 old_feature, new_feature, old_lock, new_lock;
    feature_change(const struct audit_features *uaf, u32 feature)
        : old_feature(af.features & feature), new_feature(uaf->features & feature), old_lock(af.lock & feature),
          new_lock((uaf->lock | af.lock) & feature)
    {
    }
};

int audit_set_feature(const struct audit_features *uaf)
{
    // Nothing changes unless every bit asked for may.
    for (int i = 0; i < 2; i++) {
        u32 feature = AUDIT_FEATURE_BITMAP(i);
        if (!(feature & uaf->mask))
            continue;
        feature_change c(uaf, feature);
        if (c.old_lock && c.new_feature != c.old_feature) {
            audit_log_feature_change(i, c.old_feature, c.new_feature, c.old_lock, c.new_lock, 0);
            return -EPERM;
        }
    }
    for (int i = 0; i < 2; i++) {
        u32 feature = AUDIT_FEATURE_BITMAP(i);
        if (!(feature & uaf->mask))
            continue;
        feature_change c(uaf, feature);
        if (c.new_feature != c.old_feature)
            audit_log_feature_change(i, c.old_feature, c.new_feature, c.old_lock, c.new_lock, 1);
        if (c.new_feature)
            af.features |= feature;
        else
            af.features &= ~feature;
        af.lock |= c.new_lock;
    }
    return 0;
}

bool is_user_msg(u16 type)
{
    return type == AUDIT_MSG_USER || (type >= AUDIT_MSG_USER_FIRST && type <= AUDIT_MSG_USER_LAST) ||
           (type >= AUDIT_MSG_USER2_FIRST && type <= AUDIT_MSG_USER2_LAST);
}

int audit_netlink_ok(struct sk_buff *skb, u16 msg_type)
{
    switch (msg_type) {
    case AUDIT_MSG_OLD_LIST:
    case AUDIT_MSG_OLD_ADD:
    case AUDIT_MSG_OLD_DELETE:
        return -EOPNOTSUPP;
    case AUDIT_MSG_GET_STATUS:
    case AUDIT_MSG_SET_STATUS:
    case AUDIT_MSG_GET_SIGNALLER:
    case AUDIT_MSG_ADD_RULE:
    case AUDIT_MSG_DELETE_RULE:
    case AUDIT_MSG_LIST_RULES:
    case AUDIT_MSG_TRIM_TREES:
    case AUDIT_MSG_EQUATE_TREES:
    case AUDIT_MSG_GET_TTY:
    case AUDIT_MSG_SET_TTY:
    case AUDIT_MSG_SET_FEATURES:
    case AUDIT_MSG_GET_FEATURES:
        // Only the initial process-id namespace sees every process.
        if (task_active_pid_ns(current) != &init_pid_ns)
            return -EPERM;
        if (!netlink_capable(skb, CAP_AUDIT_CONTROL))
            return -EPERM;
        return 0;
    default:
        if (is_user_msg(msg_type))
            return netlink_capable(skb, CAP_AUDIT_WRITE) ? 0 : -EPERM;
        return -EINVAL;
    }
}

int audit_receive_user(struct sk_buff *skb, struct nlmsghdr *nlh, u16 msg_type, void *data, u32 msglen)
{
    if (!audit_enabled && msg_type != AUDIT_MSG_USER_ACCESS_DECISION)
        return 0;
    // With no user rule every message is logged: the list walk is skipped.
    if (!list_empty(&audit_filter_list[AUDIT_LIST_USER]) && audit_filter_user(msg_type) != 1)
        return 0;
    if (msg_type == AUDIT_MSG_USER_TTY_DATA) {
        int err = tty_audit_push_current();
        if (err)
            return err;
    }
    mutex_unlock(&audit_cmd_mutex);
    struct audit_buffer *ab = audit_log_common_recv_msg(msg_type);
    if (ab) {
        auto *text = static_cast<const char *>(data);
        if (msg_type != AUDIT_MSG_USER_TTY_DATA) {
            u32 n = 0;
            while (n < msglen && n < static_cast<u32>(kMaxUserMsg) && text[n])
                n++;
            audit_log_format(ab, " msg='%.*s'", static_cast<int>(n), text);
        } else {
            u32 size = msglen;
            if (size && text[size - 1] == '\0')
                size--;
            audit_log_format(ab, " data=");
            audit_log_n_untrustedstring(ab, text, size);
        }
        nlmsg_hdr(ab->skb)->nlmsg_pid = NETLINK_CB(skb).portid;
        audit_log_end(ab);
    }
    mutex_lock(&audit_cmd_mutex);
    (void)nlh;
    return 0;
}

int audit_set_status(struct sk_buff *skb, const void *data, u32 msglen)
{
    struct audit_status s = {};
    memcpy(&s, data, msglen < sizeof(s) ? msglen : sizeof(s));
    int err;
    if (s.mask & AUDIT_STATUS_ENABLED) {
        err = audit_set_enabled(s.enabled);
        if (err < 0)
            return err;
    }
    if (s.mask & AUDIT_STATUS_FAILURE) {
        err = audit_set_failure(s.failure);
        if (err < 0)
            return err;
    }
    if (s.mask & AUDIT_STATUS_PID) {
        int new_pid = static_cast<int>(s.pid);
        if (!new_pid && task_tgid_vnr(current) != audit_pid)
            return -EACCES;
        if (audit_enabled)
            audit_log_config_change("audit_pid", static_cast<u32>(new_pid), static_cast<u32>(audit_pid), 1);
        // Under the lock kauditd takes to forget a vanished daemon, so
        // that the old one's refusal never forgets this one.
        spin_lock(&audit_daemon_lock);
        audit_nlk_portid = NETLINK_CB(skb).portid;
        audit_sock = skb->sk;
        audit_pid = new_pid;
        spin_unlock(&audit_daemon_lock);
    }
    if (s.mask & AUDIT_STATUS_RATE_LIMIT) {
        err = audit_do_config_change("audit_rate_limit", &audit_rate_limit, s.rate_limit);
        if (err < 0)
            return err;
    }
    if (s.mask & AUDIT_STATUS_BACKLOG_LIMIT) {
        err = audit_do_config_change("audit_backlog_limit", &audit_backlog_limit, s.backlog_limit);
        if (err < 0)
            return err;
    }
    if (s.mask & AUDIT_STATUS_BACKLOG_WAIT_TIME) {
        if (msglen < sizeof(s))
            return -EINVAL;
        if (s.backlog_wait_time > AUDIT_BACKLOG_WAIT_TIME_MAX)
            return -EINVAL;
        err = audit_do_config_change("audit_backlog_wait_time", &audit_backlog_wait_time, s.backlog_wait_time);
        if (err < 0)
            return err;
    }
    return 0;
}

int audit_equate_trees(void *data, u32 msglen)
{
    if (msglen < 2 * sizeof(u32))
        return -EINVAL;
    auto *sizes = static_cast<u32 *>(data);
    void *bufp = sizes + 2;
    size_t remain = msglen - 2 * sizeof(u32);
    char *old_path = audit_unpack_string(&bufp, &remain, sizes[0]);
    if (IS_ERR(old_path))
        return static_cast<int>(PTR_ERR(old_path));
    char *new_path = audit_unpack_string(&bufp, &remain, sizes[1]);
    if (IS_ERR(new_path)) {
        kfree(old_path);
        return static_cast<int>(PTR_ERR(new_path));
    }
    int err = audit_tag_tree(old_path, new_path);
    struct audit_buffer *ab = audit_log_common_recv_msg(AUDIT_REC_SETTINGS_CHANGE);
    audit_log_format(ab, " op=make_equiv old=");
    audit_log_untrustedstring(ab, old_path);
    audit_log_format(ab, " new=");
    audit_log_untrustedstring(ab, new_path);
    audit_log_format(ab, " res=%d", !err);
    audit_log_end(ab);
    kfree(old_path);
    kfree(new_path);
    return err;
}

int audit_set_tty(void *data, u32 msglen)
{
    struct audit_tty_status s = {}, old;
    memcpy(&s, data, msglen < sizeof(s) ? msglen : sizeof(s));
    int err = 0;
    if (s.enabled > 1 || s.log_passwd > 1)
        err = -EINVAL;
    struct task_struct *t = current;
    spin_lock_irq(&t->sighand->siglock);
    old.enabled = t->signal->audit_tty;
    old.log_passwd = t->signal->audit_tty_log_passwd;
    if (!err) {
        t->signal->audit_tty = s.enabled;
        t->signal->audit_tty_log_passwd = s.log_passwd;
    }
    spin_unlock_irq(&t->sighand->siglock);
    struct audit_buffer *ab = audit_log_common_recv_msg(AUDIT_REC_SETTINGS_CHANGE);
    audit_log_format(ab,
                     " op=tty_set old-enabled=%d new-enabled=%d old-log_passwd=%d new-log_passwd=%d res=%d",
                     old.enabled, s.enabled, old.log_passwd, s.log_passwd, !err);
    audit_log_end(ab);
    return err;
}

int audit_get_signaller(struct sk_buff *skb, u32 seq)
{
    char *ctx = nullptr;
    u32 len = 0;
    if (audit_sig_sid) {
        int err = security_secid_to_secctx(audit_sig_sid, &ctx, &len);
        if (err)
            return err;
    }
    auto *sig_data = static_cast<struct audit_sig_info *>(kmalloc(sizeof(struct audit_sig_info) + len, GFP_KERNEL_CTX));
    if (!sig_data) {
        if (audit_sig_sid)
            security_release_secctx(ctx, len);
        return -ENOMEM;
    }
    sig_data->uid = from_kuid(&init_user_ns, audit_sig_uid);
    sig_data->pid = audit_sig_pid;
    if (audit_sig_sid) {
        memcpy(sig_data->ctx, ctx, len);
        security_release_secctx(ctx, len);
    }
    audit_send_reply(skb, static_cast<int>(seq), AUDIT_MSG_GET_SIGNALLER, 0, 0, sig_data,
                     static_cast<int>(sizeof(struct audit_sig_info) + len));
    kfree(sig_data);
    return 0;
}

int audit_receive_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    // User space answers this by behaving as if there were no audit.
    if (current_user_ns() != &init_user_ns)
        return -ECONNREFUSED;
    u16 msg_type = nlh->nlmsg_type;
    int err = audit_netlink_ok(skb, msg_type);
    if (err)
        return err;

    if (!kauditd_task) {
        struct task_struct *t = kthread_run(kauditd_thread, nullptr, "kauditd");
        if (IS_ERR(t))
            return static_cast<int>(PTR_ERR(t));
        kauditd_task = t;
    }

    u32 seq = nlh->nlmsg_seq;
    void *data = nlmsg_data(nlh);
    u32 msglen = nlh->nlmsg_len - NLMSG_HDRLEN;

    switch (msg_type) {
    case AUDIT_MSG_GET_STATUS: {
        struct audit_status s = {};
        s.enabled = audit_enabled;
        s.failure = audit_failure;
        s.pid = static_cast<u32>(audit_pid);
        s.rate_limit = audit_rate_limit;
        s.backlog_limit = audit_backlog_limit;
        s.lost = static_cast<u32>(atomic_read(&audit_lost));
        s.backlog = skb_queue_len(&audit_skb_queue);
        s.version = 2;
        s.backlog_wait_time = audit_backlog_wait_time;
        audit_send_reply(skb, static_cast<int>(seq), AUDIT_MSG_GET_STATUS, 0, 0, &s, sizeof(s));
        return 0;
    }
    case AUDIT_MSG_SET_STATUS:
        return audit_set_status(skb, data, msglen);
    case AUDIT_MSG_GET_FEATURES:
        audit_send_reply(skb, static_cast<int>(seq), AUDIT_MSG_GET_STATUS, 0, 0, &af, sizeof(af));
        return 0;
    case AUDIT_MSG_SET_FEATURES: {
        // A short request would leave bits unknown: refused.
        if (msglen < sizeof(struct audit_features))
            return -EINVAL;
        struct audit_features uaf;
        memcpy(&uaf, data, sizeof(uaf));
        return audit_set_feature(&uaf);
    }
    case AUDIT_MSG_ADD_RULE:
    case AUDIT_MSG_DELETE_RULE: {
        if (msglen < sizeof(struct audit_rule_data))
            return -EINVAL;
        if (audit_enabled == 2) {
            struct audit_buffer *ab = audit_log_common_recv_msg(AUDIT_REC_SETTINGS_CHANGE);
            audit_log_format(ab, " audit_enabled=%d res=0", audit_enabled);
            audit_log_end(ab);
            return -EPERM;
        }
        return audit_rule_change(msg_type, data, msglen);
    }
    case AUDIT_MSG_LIST_RULES:
        return audit_list_rules_send(skb, static_cast<int>(seq));
    case AUDIT_MSG_TRIM_TREES: {
        audit_trim_trees();
        struct audit_buffer *ab = audit_log_common_recv_msg(AUDIT_REC_SETTINGS_CHANGE);
        audit_log_format(ab, " op=trim res=1");
        audit_log_end(ab);
        return 0;
    }
    case AUDIT_MSG_EQUATE_TREES:
        return audit_equate_trees(data, msglen);
    case AUDIT_MSG_GET_SIGNALLER:
        return audit_get_signaller(skb, seq);
    case AUDIT_MSG_GET_TTY: {
        struct audit_tty_status s;
        struct task_struct *t = current;
        spin_lock_irq(&t->sighand->siglock);
        s.enabled = t->signal->audit_tty;
        s.log_passwd = t->signal->audit_tty_log_passwd;
        spin_unlock_irq(&t->sighand->siglock);
        audit_send_reply(skb, static_cast<int>(seq), AUDIT_MSG_GET_TTY, 0, 0, &s, sizeof(s));
        return 0;
    }
    case AUDIT_MSG_SET_TTY:
        return audit_set_tty(data, msglen);
    default:
        return audit_receive_user(skb, nlh, msg_type, data, msglen);
    }
}

void audit_receive(struct sk_buff *skb)
{
    mutex_lock(&audit_cmd_mutex);
    struct nlmsghdr *nlh = nlmsg_hdr(skb);
    // Signed: a last message whose padding passes the end stops the walk.
    int len = static_cast<int>(skb->len);
    while (nlmsg_ok(nlh, len)) {
        int err = audit_receive_msg(skb, nlh);
        if (err || (nlh->nlmsg_flags & NLM_F_ACK))
            netlink_ack(skb, nlh, err);
        nlh = nlmsg_next(nlh, &len);
    }
    mutex_unlock(&audit_cmd_mutex);
}

int audit_bind(int)
{
    if (!capable(CAP_AUDIT_READ))
        return -EPERM;
    return 0;
}

int audit_net_init(struct net *net)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = AUDIT_NLGRP_READLOG;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    cfg.input = audit_receive;
    cfg.bind = audit_bind;
    auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
    aunet->nlsk = netlink_kernel_create(net, NETLINK_AUDIT, &cfg);
    if (!aunet->nlsk) {
        audit_panic("cannot initialize netlink socket in namespace");
        return -ENOMEM;
    }
    aunet->nlsk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT;
    return 0;
}

void audit_net_exit(struct net *net)
{
    auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
    struct sock *sock = aunet->nlsk;
    if (sock == audit_sock) {
        audit_pid = 0;
        audit_sock = nullptr;
    }
    aunet->nlsk = nullptr;
    synchronize_net();
    netlink_kernel_release(sock);
}

struct pernet_operations audit_net_ops = {
    .init = audit_net_init,
    .exit = audit_net_exit,
    .id = &audit_net_id,
    .size = sizeof(struct audit_net),
};

int __init audit_init(void)
{
    if (audit_initialized == -1)
        return 0;
    printk(KERN_INFO "audit: initializing netlink subsys (%s)\n", audit_default ? "enabled" : "disabled");
    register_pernet_subsys(&audit_net_ops);
    skb_queue_head_init(&audit_skb_queue);
    skb_queue_head_init(&audit_skb_hold_queue);
    audit_filter_init();
    audit_initialized = 1;
    audit_enabled = audit_default;
    audit_ever_enabled |= !!audit_default;
    audit_log(nullptr, GFP_KERNEL_CTX, AUDIT_REC_KERNEL_START, "initialized");
    return 0;
}
device_initcall(audit_init);

int __init audit_enable(char *str)
{
    audit_default = !!simple_strtol(str, nullptr, 0);
    if (!audit_default)
        audit_initialized = -1;
    printk(KERN_INFO "audit: %s\n", audit_default ? "enabled (after initialization)" : "disabled (until reboot)");
    return 1;
}
__setup("audit=", audit_enable);

int __init audit_backlog_limit_set(char *str)
{
    printk(KERN_INFO "audit: audit_backlog_limit: ");
    unsigned int limit;
    if (kstrtouint(str, 0, &limit)) {
        printk(KERN_CONT "using default of %u, unable to parse %s\n", audit_backlog_limit, str);
        return 1;
    }
    audit_backlog_limit = limit;
    printk(KERN_CONT "%d\n", static_cast<int>(limit));
    return 1;
}
__setup("audit_backlog_limit=", audit_backlog_limit_set);

} // namespace

struct sock *audit_get_sk(const struct net *net)
{
    if (!audit_net_id)
        return nullptr;
    auto *aunet = static_cast<struct audit_net *>(net_generic(net, audit_net_id));
    return aunet ? aunet->nlsk : nullptr;
}

struct sk_buff *audit_make_reply(u32 portid, int seq, int type, int done, int multi, const void *payload,
                                 int size)
{
    int flags = multi ? NLM_F_MULTI : 0;
    int t = done ? NLMSG_DONE : type;
    struct sk_buff *skb = nlmsg_new(static_cast<size_t>(size), GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, static_cast<u32>(seq), t, size, flags);
    if (!nlh) {
        kfree_skb(skb);
        return nullptr;
    }
    if (size)
        memcpy(nlmsg_data(nlh), payload, static_cast<size_t>(size));
    return skb;
}

int audit_send_list(void *data)
{
    auto *dest = static_cast<struct audit_netlink_list *>(data);
    struct sock *sk = audit_get_sk(dest->net);
    mutex_lock(&audit_cmd_mutex);
    mutex_unlock(&audit_cmd_mutex);
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&dest->q)) != nullptr)
        netlink_unicast(sk, skb, dest->portid, 0);
    put_net(dest->net);
    kfree(dest);
    return 0;
}

extern "C" {

kuid_t audit_get_loginuid(struct task_struct *tsk) { return tsk->loginuid; }
EXPORT_SYMBOL(audit_get_loginuid);

unsigned int audit_get_sessionid(struct task_struct *tsk) { return tsk->sessionid; }
EXPORT_SYMBOL(audit_get_sessionid);

} // extern "C"
