// The kernel side of netlink requests: the loop that hands each request
// of a buffer to a protocol's handler, the acknowledgement, multipart
// dumps paced by the reader, and notifications with an optional echo.
//
// A dump step runs under the requesting socket's cb_mutex, in whichever
// task drives it (the sender at start, then the reader's recvmsg); the
// mutex is dropped before the part is queued, so the reader may already
// take it while the next step waits for the mutex.
#include "af_netlink.h"

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/module.h>
#include <tovix/net_namespace.h>
#include <tovix/string.h>

namespace {

// The closing NLMSG_DONE, or any header answering the dump's request.
struct nlmsghdr *nlmsg_put_answer(struct sk_buff *skb, struct netlink_callback *cb, int type, int len, int flags)
{
    return nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, type, len, flags);
}

void queue_part(struct sock *sk, struct sk_buff *skb)
{
    if (sk_filter(sk, skb))
        kfree_skb(skb);
    else
        __netlink_sendskb(sk, skb);
}

} // namespace

int netlink_dump(struct sock *sk)
{
    struct netlink_sock *nlk = nlk_sk(sk);
    struct sk_buff *skb = nullptr;
    int err = -ENOBUFS;

    mutex_lock(nlk->cb_mutex);
    if (!nlk->cb_running) {
        err = -EINVAL;
        goto errout;
    }

    {
        struct netlink_callback *cb = &nlk->cb;
        size_t alloc_size = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;

        // A full reader: the dump waits until it drains.  A ring reader's
        // parts take frames instead (poll goes on when there are some).
        if (!netlink_rx_is_mmaped(sk) && atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf)
            goto errout;

        if (alloc_size < nlk->max_recvmsg_len) {
            skb = netlink_alloc_skb(sk, (unsigned int)nlk->max_recvmsg_len, nlk->portid,
                                    GFP_KERNEL_CTX | GFP_QUIET | GFP_FAIL_FAST);
            // Exactly the reader's buffer, so that no part is truncated.  A
            // frame's message starts where the process looks for it.
            if (skb && !netlink_skb_is_mmaped(skb))
                skb_reserve(skb, skb_tailroom(skb) - (int)nlk->max_recvmsg_len);
        }
        if (!skb)
            skb = netlink_alloc_skb(sk, (unsigned int)alloc_size, nlk->portid, GFP_KERNEL_CTX);
        if (!skb)
            goto errout;
        netlink_skb_set_owner_r(skb, sk);

        int len = cb->dump(skb, cb);
        if (len > 0) {
            mutex_unlock(nlk->cb_mutex);
            queue_part(sk, skb);
            return 0;
        }

        struct nlmsghdr *nlh = nlmsg_put_answer(skb, cb, NLMSG_DONE, sizeof(len), NLM_F_MULTI);
        if (!nlh)
            goto errout; // no room for the end: the next step tries again
        nl_dump_check_consistent(cb, nlh);
        memcpy(nlmsg_data(nlh), &len, sizeof(len));
        queue_part(sk, skb);

        if (cb->done)
            cb->done(cb);
        nlk->cb_running = false;
        struct module *module = cb->module;
        struct sk_buff *request = cb->skb;
        cb->skb = nullptr;
        mutex_unlock(nlk->cb_mutex);
        module_put(module);
        consume_skb(request);
        return 0;
    }

errout:
    mutex_unlock(nlk->cb_mutex);
    kfree_skb(skb);
    return err;
}

void netlink_dump_release(struct netlink_sock *nlk)
{
    // The socket is dying: nobody else can reach its dump state.
    if (!nlk->cb_running)
        return;
    if (nlk->cb.done)
        nlk->cb.done(&nlk->cb);
    nlk->cb_running = false;
    module_put(nlk->cb.module);
    kfree_skb(nlk->cb.skb);
    nlk->cb.skb = nullptr;
}

extern "C" {

int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                         struct netlink_dump_control *control)
{
    struct netlink_sock *nlk;
    struct netlink_callback *cb;
    struct sock *sk;
    int ret;

    // The request stays referenced while the dump runs.
    atomic_inc(&skb->users);

    sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
    if (!sk) {
        ret = -ECONNREFUSED;
        goto error_free;
    }
    nlk = nlk_sk(sk);
    mutex_lock(nlk->cb_mutex);
    if (nlk->cb_running) {
        ret = -EBUSY;
        goto error_unlock;
    }
    if (!try_module_get(control->module)) {
        ret = -EPROTONOSUPPORT;
        goto error_unlock;
    }

    cb = &nlk->cb;
    memset(cb, 0, sizeof(*cb));
    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->skb = skb;
    nlk->cb_running = true;
    mutex_unlock(nlk->cb_mutex);

    ret = netlink_dump(sk);
    sock_put(sk);
    if (ret)
        return ret;
    // Started: the request loop must not acknowledge it.
    return -EINTR;

error_unlock:
    mutex_unlock(nlk->cb_mutex);
    sock_put(sk);
error_free:
    kfree_skb(skb);
    return ret;
}

void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err)
{
    // A refusal carries the whole request, an acknowledgement its header.
    size_t payload = sizeof(struct nlmsgerr);
    if (err)
        payload += (size_t)nlmsg_len(nlh);

    struct sk_buff *skb = netlink_alloc_skb(in_skb->sk, (unsigned int)nlmsg_total_size((int)payload),
                                            NETLINK_CB(in_skb).portid, GFP_KERNEL_CTX);
    if (!skb) {
        struct sock *sk = netlink_lookup(sock_net(in_skb->sk), in_skb->sk->sk_protocol, NETLINK_CB(in_skb).portid);
        if (sk) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
            sock_put(sk);
        }
        return;
    }

    struct nlmsghdr *rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, (int)payload, 0);
    auto *errmsg = static_cast<struct nlmsgerr *>(nlmsg_data(rep));
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, err ? nlh->nlmsg_len : sizeof(*nlh));
    netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, 1);
}

int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *))
{
    while (skb->len >= (unsigned int)nlmsg_total_size(0)) {
        struct nlmsghdr *nlh = nlmsg_hdr(skb);
        int err = 0;

        // A malformed length ends the buffer silently.
        if (nlh->nlmsg_len < (u32)NLMSG_HDRLEN || skb->len < nlh->nlmsg_len)
            return 0;

        // Only requests of a protocol's own types reach its handler.
        if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE)
            err = cb(skb, nlh);

        if (err != -EINTR && ((nlh->nlmsg_flags & NLM_F_ACK) || err))
            netlink_ack(skb, nlh, err);

        unsigned int msglen = NLMSG_ALIGN(nlh->nlmsg_len);
        if (msglen > skb->len)
            msglen = skb->len;
        skb_pull(skb, msglen);
    }
    return 0;
}

int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
    int err = 0;

    if (group) {
        int exclude_portid = 0;
        if (report) {
            atomic_inc(&skb->users);
            exclude_portid = (int)portid;
        }
        // A positive answer counts as delivered.
        err = nlmsg_multicast(sk, skb, (u32)exclude_portid, group, flags);
    }

    if (report) {
        int err2 = nlmsg_unicast(sk, skb, portid);
        if (!err || err == -ESRCH)
            err = err2;
    }
    return err;
}

} // extern "C"
