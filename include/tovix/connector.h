// The netlink connector: kernel components register a callback under a
// (idx, val) identifier; messages user programs send on protocol
// NETLINK_CONNECTOR with that identifier reach it, and components send
// back to one port or multicast to a group.
//
// Contract:
// - A callback runs in the sending program's context (its sendmsg),
//   process context, with no lock held; it may sleep.  It holds a
//   reference on its entry, so cn_del_callback during it is safe: the
//   entry is freed when the callback returns.
// - The message a callback gets has been checked: its payload (`len`
//   bytes at `data`) lies inside what the sender sent.
// - cn_netlink_send(_mult) may sleep when gfp allows it; they never keep
//   `msg`.
#pragma once

#include <tovix/atomic.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <uapi/tovix/connector.h>

struct netlink_skb_parms;
struct sk_buff;
struct sock;

constexpr unsigned int CN_CBQ_NAMELEN = 32;

using cn_callback_t = void (*)(struct cn_msg *msg, struct netlink_skb_parms *nsp);

struct cn_callback_id {
    char name[CN_CBQ_NAMELEN]; // the registering component's, cut to 31 characters
    struct cb_id id;
};

struct cn_queue_dev;

// One registered callback.
struct cn_callback_entry {
    struct list_head callback_entry; // in the queue's queue_list
    atomic_t refcnt;                 // 1 while registered, +1 per delivery under way
    struct cn_queue_dev *pdev;
    struct cn_callback_id id;
    cn_callback_t callback;
    u32 seq, group; // group: the multicast group of messages to this id (id.idx)
};

// The callback queue "cqueue".
struct cn_queue_dev {
    atomic_t refcnt; // live entries
    unsigned char name[CN_CBQ_NAMELEN];
    struct list_head queue_list; // entries in registration order
    spinlock_t queue_lock;       // taken with bottom halves off
    struct sock *nls;
};

// The connector.
struct cn_dev {
    struct sock *nls;
    void (*input)(struct sk_buff *skb);
    struct cn_queue_dev *cbdev;
};

extern "C" {

// 0, -EAGAIN before the connector is up, -ENOMEM, or -EINVAL when the id
// is registered already.
int cn_add_callback(struct cb_id *id, const char *name, cn_callback_t callback);
// Unregisters id's entry, if any.
void cn_del_callback(struct cb_id *id);
// Sends msg's header and `len` payload bytes: multicast to `group`
// (excluding portid) when a port or group is named, else to the group of
// msg->id's entry (-ENODEV without one); without a port, -ESRCH when the
// group has no listener.  Otherwise the netlink send's answer.
int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask);
// The same with len = msg->len.
int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask);

// The queue underneath (connector.cpp's own use).
struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls);
int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, const struct cb_id *id,
                          cn_callback_t callback);
void cn_queue_del_callback(struct cn_queue_dev *dev, const struct cb_id *id);
void cn_queue_release_callback(struct cn_callback_entry *cbq);
int cn_cb_equal(const struct cb_id *i1, const struct cb_id *i2);

// Level 4 start-up.
int cn_init(void);

} // extern "C"
