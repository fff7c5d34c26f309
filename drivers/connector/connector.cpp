// The netlink connector: the kernel socket of protocol NETLINK_CONNECTOR,
// the callback queue, delivery of user messages to callbacks, sending
// back, and /proc/net/connector.
//
// The queue lock is only ever held to walk or change the list; callbacks
// run outside it on a referenced entry, so a callback may sleep and an
// entry removed meanwhile lives until its last delivery ends.
#include <tovix/connector.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

// The one connector (outside the unnamed namespace, where it would clash
// with the character-device type of the same name).
static struct cn_dev cdev;

namespace {

int cn_already_initialized;

// Holds the queue lock, bottom halves off, until the end of the scope.
class queue_guard {
public:
    explicit queue_guard(struct cn_queue_dev *dev) : lock_(dev->queue_lock) { spin_lock_bh(&lock_); }
    ~queue_guard() { spin_unlock_bh(&lock_); }
    queue_guard(const queue_guard &) = delete;
    queue_guard &operator=(const queue_guard &) = delete;

private:
    spinlock_t &lock_;
};

// The entry registered under id, referenced; nullptr when there is none.
// The queue lock must be held.
struct cn_callback_entry *find_entry(struct cn_queue_dev *dev, const struct cb_id *id)
{
    struct cn_callback_entry *e;
    list_for_each_entry(e, &dev->queue_list, callback_entry) {
        if (cn_cb_equal(&e->id.id, id))
            return e;
    }
    return nullptr;
}

// Hands a checked message to its callback, if anyone registered its id.
void cn_call_callback(struct sk_buff *skb)
{
    struct cn_msg *msg = static_cast<struct cn_msg *>(nlmsg_data(nlmsg_hdr(skb)));
    struct cn_callback_entry *entry;
    {
        queue_guard g(cdev.cbdev);
        entry = find_entry(cdev.cbdev, &msg->id);
        if (entry)
            atomic_inc(&entry->refcnt);
    }
    if (entry) {
        entry->callback(msg, &NETLINK_CB(skb));
        cn_queue_release_callback(entry);
    }
    kfree_skb(skb);
}

// The input of the kernel socket: one message per send.  A message that
// is too short or too long, that the buffer does not hold whole, or whose
// connector payload length passes the end of what was sent, reaches
// nobody.
void cn_rx_skb(struct sk_buff *__skb)
{
    struct sk_buff *skb = skb_get(__skb);
    if (skb->len >= (unsigned int)NLMSG_HDRLEN) {
        struct nlmsghdr *nlh = nlmsg_hdr(skb);
        const int len = nlmsg_len(nlh);
        if (len < (int)sizeof(struct cn_msg) || skb->len < nlh->nlmsg_len || len > CONNECTOR_MAX_MSG_SIZE) {
            kfree_skb(skb);
            return;
        }
        // Callbacks read `len` bytes of payload: those must have been sent.
        const struct cn_msg *msg = static_cast<const struct cn_msg *>(nlmsg_data(nlh));
        if (msg->len > len - (int)sizeof(struct cn_msg)) {
            kfree_skb(skb);
            return;
        }
        cn_call_callback(skb);
        return;
    }
    kfree_skb(skb);
}

int cn_proc_show(struct seq_file *m, void *)
{
    seq_printf(m, "Name            ID\n");
    queue_guard g(cdev.cbdev);
    struct cn_callback_entry *e;
    list_for_each_entry(e, &cdev.cbdev->queue_list, callback_entry)
        seq_printf(m, "%-15s %u:%u\n", e->id.name, e->id.id.idx, e->id.id.val);
    return 0;
}

int cn_proc_open(struct inode *, struct file *file) { return single_open(file, cn_proc_show, nullptr); }

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static const struct file_operations cn_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cn_proc_open,
    .release = single_release,
};
#pragma GCC diagnostic pop

extern "C" {

int cn_cb_equal(const struct cb_id *i1, const struct cb_id *i2) { return i1->idx == i2->idx && i1->val == i2->val; }

struct cn_queue_dev *cn_queue_alloc_dev(const char *name, struct sock *nls)
{
    auto *dev = static_cast<struct cn_queue_dev *>(kzalloc(sizeof(struct cn_queue_dev), GFP_KERNEL_CTX));
    if (!dev)
        return nullptr;
    strlcpy(reinterpret_cast<char *>(dev->name), name, sizeof(dev->name));
    atomic_set(&dev->refcnt, 0);
    INIT_LIST_HEAD(&dev->queue_list);
    spin_lock_init(&dev->queue_lock);
    dev->nls = nls;
    return dev;
}

void cn_queue_release_callback(struct cn_callback_entry *cbq)
{
    if (!atomic_dec_and_test(&cbq->refcnt))
        return;
    atomic_dec(&cbq->pdev->refcnt);
    kfree(cbq);
}

int cn_queue_add_callback(struct cn_queue_dev *dev, const char *name, const struct cb_id *id,
                          cn_callback_t callback)
{
    auto *cbq = static_cast<struct cn_callback_entry *>(kzalloc(sizeof(struct cn_callback_entry), GFP_KERNEL_CTX));
    if (!cbq) {
        pr_err("Failed to create new callback queue.\n");
        return -ENOMEM;
    }
    atomic_set(&cbq->refcnt, 1);
    atomic_inc(&dev->refcnt);
    cbq->pdev = dev;
    strlcpy(cbq->id.name, name, sizeof(cbq->id.name));
    cbq->id.id = *id;
    cbq->callback = callback;

    bool found;
    {
        queue_guard g(dev);
        found = find_entry(dev, id) != nullptr;
        if (!found)
            list_add_tail(&cbq->callback_entry, &dev->queue_list);
    }
    if (found) {
        cn_queue_release_callback(cbq);
        return -EINVAL;
    }
    cbq->seq = 0;
    cbq->group = cbq->id.id.idx;
    return 0;
}

void cn_queue_del_callback(struct cn_queue_dev *dev, const struct cb_id *id)
{
    struct cn_callback_entry *cbq;
    {
        queue_guard g(dev);
        cbq = find_entry(dev, id);
        if (cbq)
            list_del(&cbq->callback_entry);
    }
    if (cbq)
        cn_queue_release_callback(cbq);
}

int cn_add_callback(struct cb_id *id, const char *name, cn_callback_t callback)
{
    if (!cn_already_initialized)
        return -EAGAIN;
    return cn_queue_add_callback(cdev.cbdev, name, id, callback);
}

void cn_del_callback(struct cb_id *id) { cn_queue_del_callback(cdev.cbdev, id); }

int cn_netlink_send_mult(struct cn_msg *msg, u16 len, u32 portid, u32 group, gfp_t gfp_mask)
{
    if (!cn_already_initialized)
        return -EAGAIN;
    if (!portid && !group) {
        bool found = false;
        {
            queue_guard g(cdev.cbdev);
            struct cn_callback_entry *e = find_entry(cdev.cbdev, &msg->id);
            if (e) {
                found = true;
                group = e->group;
            }
        }
        if (!found)
            return -ENODEV;
    }
    if (!portid && !netlink_has_listeners(cdev.nls, group))
        return -ESRCH;

    const size_t size = sizeof(struct cn_msg) + len;
    struct sk_buff *skb = nlmsg_new(size, gfp_mask);
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, msg->seq, NLMSG_DONE, (int)size, 0);
    if (!nlh) {
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    memcpy(nlmsg_data(nlh), msg, size);
    NETLINK_CB(skb).dst_group = group;
    if (group)
        return netlink_broadcast(cdev.nls, skb, portid, group, gfp_mask);
    return netlink_unicast(cdev.nls, skb, portid, !(gfp_mask & GFP_MAY_WAIT));
}

int cn_netlink_send(struct cn_msg *msg, u32 portid, u32 group, gfp_t gfp_mask)
{
    return cn_netlink_send_mult(msg, msg->len, portid, group, gfp_mask);
}

int __init cn_init(void)
{
    struct netlink_kernel_cfg cfg = {};
    cfg.groups = CN_NETLINK_GROUPS;
    cfg.input = cn_rx_skb;
    cdev.nls = netlink_kernel_create(&init_net, NETLINK_CONNECTOR, &cfg);
    if (!cdev.nls)
        return -EIO;
    cdev.input = cn_rx_skb;
    cdev.cbdev = cn_queue_alloc_dev("cqueue", cdev.nls);
    if (!cdev.cbdev) {
        netlink_kernel_release(cdev.nls);
        return -EINVAL;
    }
    cn_already_initialized = 1;
    proc_create("connector", 0444, init_net.proc_net, &cn_file_ops);
    return 0;
}
subsys_initcall(cn_init);

} // extern "C"
