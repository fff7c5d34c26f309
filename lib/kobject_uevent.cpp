// Events that tell user space an object came, went or changed.  Each
// event is a list of key=value strings built here; it carries a sequence
// number that orders every event of the system.
//
// Two roads lead out of the kernel.  Every network namespace has a
// kernel-object netlink socket (protocol 15); an event is broadcast on its
// group 1, in sequence-number order, to the listeners of each namespace
// that may see the object.  The helper path starts empty; once set
// (/sys/kernel/uevent_helper or the kernel.hotplug sysctl) every event
// also starts that program, without waiting for it, with the event's
// variables as its environment.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/kmod.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

extern "C" {
u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN];
}

namespace {

// One kernel-object socket per network namespace.
struct uevent_sock {
    struct list_head list;
    struct sock *sk;
};

// Guards the socket list and the sequence number, so every namespace's
// listeners see events in sequence-number order.
DEFINE_MUTEX(uevent_sock_mutex);
LIST_HEAD(uevent_sock_list);

constexpr const char *kobject_actions[KOBJ_MAX] = {
    "add", "remove", "change", "move", "online", "offline",
};

// Helpers run in the initial namespaces only: an object tagged with
// another network namespace's tag is not announced to them.
bool helper_may_see(struct kobject *kobj)
{
    const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (!ops || !ops->initial_ns || !kobj->ktype || !kobj->ktype->namespace_)
        return true;
    return kobj->ktype->namespace_(kobj) == ops->initial_ns();
}

// The helper's only argument is the subsystem name; it lives in the
// event's text buffer, which the helper machinery frees with the event.
int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem)
{
    const int buffer_size = UEVENT_BUFFER_SIZE - env->buflen;
    const int len = static_cast<int>(strlcpy(&env->buf[env->buflen], subsystem, buffer_size));
    if (len >= buffer_size) {
        WARN(1, KERN_ERR "init_uevent_argv: buffer size too small\n");
        return -ENOMEM;
    }
    env->argv[0] = uevent_helper;
    env->argv[1] = &env->buf[env->buflen];
    env->argv[2] = nullptr;
    env->buflen += len + 1;
    return 0;
}

void cleanup_uevent_env(struct subprocess_info *info)
{
    kfree(info->data);
}

// Nonzero skips the listener: an object tagged with a network namespace
// is announced only to that namespace's listeners.
int kobj_bcast_filter(struct sock *dsk, struct sk_buff *, void *data)
{
    struct kobject *kobj = static_cast<struct kobject *>(data);
    const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
    if (!ops && kobj->kset) {
        struct kobject *ksobj = &kobj->kset->kobj;
        if (ksobj->parent)
            ops = kobj_ns_ops(ksobj->parent);
    }
    if (ops && ops->netlink_ns && kobj->ktype && kobj->ktype->namespace_) {
        const void *ns = kobj->ktype->namespace_(kobj);
        const void *sock_ns = ops->netlink_ns(dsk);
        return sock_ns != ns;
    }
    return 0;
}

// The event as one datagram: "action@devpath" and each variable, every
// string with its NUL.  Caller holds uevent_sock_mutex.
int uevent_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
                     const char *devpath)
{
    int retval = 0;
    struct uevent_sock *ue_sk;
    list_for_each_entry(ue_sk, &uevent_sock_list, list) {
        struct sock *uevent_sock = ue_sk->sk;
        if (!netlink_has_listeners(uevent_sock, 1))
            continue;

        const size_t len = strlen(action_string) + strlen(devpath) + 2;
        struct sk_buff *skb = alloc_skb(static_cast<unsigned int>(len + env->buflen), GFP_KERNEL_CTX);
        if (!skb) {
            retval = -ENOMEM;
            continue;
        }
        char *scratch = reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(len)));
        snprintf(scratch, len, "%s@%s", action_string, devpath);
        for (int i = 0; i < env->envp_idx; i++) {
            const size_t vlen = strlen(env->envp[i]) + 1;
            memcpy(skb_put(skb, static_cast<unsigned int>(vlen)), env->envp[i], vlen);
        }
        NETLINK_CB(skb).dst_group = 1;
        retval = netlink_broadcast_filtered(uevent_sock, skb, 0, 1, GFP_KERNEL_CTX, kobj_bcast_filter, kobj);
        // Nobody listening, or a listener that cannot keep up (it sees the
        // gap in SEQNUM), is no failure of the sender.
        if (retval == -ENOBUFS || retval == -ESRCH)
            retval = 0;
    }
    return retval;
}

int uevent_net_init(struct net *net)
{
    struct uevent_sock *ue_sk = static_cast<struct uevent_sock *>(kzalloc(sizeof(*ue_sk), GFP_KERNEL_CTX));
    if (!ue_sk)
        return -ENOMEM;

    struct netlink_kernel_cfg cfg = {};
    cfg.groups = 1;
    cfg.flags = NL_CFG_F_NONROOT_RECV;
    ue_sk->sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
    if (!ue_sk->sk) {
        printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
        kfree(ue_sk);
        return -ENODEV;
    }
    mutex_lock(&uevent_sock_mutex);
    list_add_tail(&ue_sk->list, &uevent_sock_list);
    mutex_unlock(&uevent_sock_mutex);
    return 0;
}

void uevent_net_exit(struct net *net)
{
    struct uevent_sock *found = nullptr;
    mutex_lock(&uevent_sock_mutex);
    struct uevent_sock *ue_sk;
    list_for_each_entry(ue_sk, &uevent_sock_list, list) {
        if (sock_net(ue_sk->sk) == net) {
            found = ue_sk;
            break;
        }
    }
    if (found)
        list_del(&found->list);
    mutex_unlock(&uevent_sock_mutex);
    if (!found)
        return;
    netlink_kernel_release(found->sk);
    kfree(found);
}

struct pernet_operations uevent_net_ops = {
    .init = uevent_net_init,
    .exit = uevent_net_exit,
};

int __init kobject_uevent_init(void)
{
    return register_pernet_subsys(&uevent_net_ops);
}
postcore_initcall(kobject_uevent_init);

} // namespace

extern "C" {

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type)
{
    if (count == 0)
        return -EINVAL;
    if (buf[count - 1] == '\n' || buf[count - 1] == '\0')
        count--;
    if (!count)
        return -EINVAL;
    for (int action = KOBJ_ADD; action < KOBJ_MAX; action++) {
        if (strncmp(kobject_actions[action], buf, count) != 0)
            continue;
        if (kobject_actions[action][count] != '\0')
            continue;
        *type = static_cast<enum kobject_action>(action);
        return 0;
    }
    return -EINVAL;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
    struct kobj_uevent_env *env;
    const char *action_string = kobject_actions[action];
    const char *devpath = nullptr;
    const char *subsystem;
    struct kobject *top_kobj;
    struct kset *kset;
    const struct kset_uevent_ops *uevent_ops;
    int retval = 0;

    pr_debug("kobject: '%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

    // The nearest kset up the chain decides about the event.
    top_kobj = kobj;
    while (!top_kobj->kset && top_kobj->parent)
        top_kobj = top_kobj->parent;
    if (!top_kobj->kset) {
        pr_debug("kobject: '%s' (%p): %s: attempted to send uevent without kset!\n", kobject_name(kobj), kobj,
                 __func__);
        return -EINVAL;
    }
    kset = top_kobj->kset;
    uevent_ops = kset->uevent_ops;

    if (kobj->uevent_suppress) {
        pr_debug("kobject: '%s' (%p): %s: uevent_suppress caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }
    if (uevent_ops && uevent_ops->filter && !uevent_ops->filter(kset, kobj)) {
        pr_debug("kobject: '%s' (%p): %s: filter function caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }

    if (uevent_ops && uevent_ops->name)
        subsystem = uevent_ops->name(kset, kobj);
    else
        subsystem = kobject_name(&kset->kobj);
    if (!subsystem) {
        pr_debug("kobject: '%s' (%p): %s: unset subsystem caused the event to drop!\n", kobject_name(kobj), kobj,
                 __func__);
        return 0;
    }

    env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL_CTX));
    if (!env)
        return -ENOMEM;

    devpath = kobject_get_path(kobj, GFP_KERNEL_CTX);
    if (!devpath) {
        retval = -ENOENT;
        goto exit;
    }

    retval = add_uevent_var(env, "ACTION=%s", action_string);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "DEVPATH=%s", devpath);
    if (retval)
        goto exit;
    retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
    if (retval)
        goto exit;
    if (envp_ext) {
        for (int i = 0; envp_ext[i]; i++) {
            retval = add_uevent_var(env, "%s", envp_ext[i]);
            if (retval)
                goto exit;
        }
    }

    if (uevent_ops && uevent_ops->uevent) {
        retval = uevent_ops->uevent(kset, kobj, env);
        if (retval) {
            pr_debug("kobject: '%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj, __func__, retval);
            goto exit;
        }
    }

    // The object's cleanup answers an "add" with the missing "remove".
    if (action == KOBJ_ADD)
        kobj->state_add_uevent_sent = 1;
    else if (action == KOBJ_REMOVE)
        kobj->state_remove_uevent_sent = 1;

    mutex_lock(&uevent_sock_mutex);
    retval = add_uevent_var(env, "SEQNUM=%llu", static_cast<unsigned long long>(++uevent_seqnum));
    if (!retval)
        retval = uevent_broadcast(kobj, env, action_string, devpath);
    mutex_unlock(&uevent_sock_mutex);

    if (retval)
        goto exit;

    if (READ_ONCE(uevent_helper[0]) && helper_may_see(kobj)) {
        retval = add_uevent_var(env, "HOME=/");
        if (retval)
            goto exit;
        retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
        if (retval)
            goto exit;
        retval = init_uevent_argv(env, subsystem);
        if (retval)
            goto exit;
        retval = -ENOMEM;
        struct subprocess_info *info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL_CTX,
                                                                 nullptr, cleanup_uevent_env, env);
        if (info) {
            retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
            // The helper machinery frees the event now, whatever the result.
            env = nullptr;
        }
    }

exit:
    kfree(devpath);
    kfree(env);
    return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
    return kobject_uevent_env(kobj, action, nullptr);
}

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
    if (env->envp_idx >= UEVENT_NUM_ENVP) {
        WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
        return -ENOMEM;
    }

    va_list args;
    va_start(args, format);
    int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
    va_end(args);

    if (len >= static_cast<int>(sizeof(env->buf)) - env->buflen) {
        WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
        return -ENOMEM;
    }

    env->envp[env->envp_idx++] = &env->buf[env->buflen];
    env->buflen += len + 1;
    return 0;
}

} // extern "C"
