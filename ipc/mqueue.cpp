// POSIX message queues and the "mqueue" filesystem that holds them.
//
// Each IPC namespace mounts its own instance internally; a queue is a
// regular file in that instance's root, so a user-space mount of the same
// instance lists and removes queues.  Messages are the System V message
// container with m_type holding the priority, kept in a red-black tree of
// per-priority lists (most queues use one or two priorities).  Sleeping
// senders and receivers are served by direct hand-over: the waker fills
// in the sleeper's record and sets its state, so the woken task returns
// without taking the queue lock again.
//
// Locks: each queue's `lock` guards its tree, counters, waiters and
// notification; the global `mq_lock` guards the users' mq_bytes, the
// namespaces' queue counts and the superblock -> namespace link.  The
// queue lock is never held across a sleep.
#include <tovix/auditsc.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/ipc_namespace.h>
#include <tovix/list.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/netlink.h>
#include <tovix/nsproxy.h>
#include <tovix/pid.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/rbtree.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mqueue.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sigevent.h>
#include <uapi/tovix/stat.h>

#include "msgutil.h"

struct sock;

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long MQUEUE_MAGIC = 0x19800202;
constexpr loff_t DIRENT_SIZE = 20; // a directory grows by this per queue
constexpr loff_t FILENT_SIZE = 80; // a queue file's size and read buffer

constexpr int SEND = 0;
constexpr int RECV = 1;

// Hand-over states of a sleeper.
constexpr int STATE_NONE = 0;
constexpr int STATE_PENDING = 1; // the waker is still using the record
constexpr int STATE_READY = 2;

// Namespace defaults and the ceilings for CAP_SYS_RESOURCE callers.
constexpr unsigned int DFLT_QUEUESMAX = 256;
constexpr unsigned int DFLT_MSG = 10;
constexpr unsigned int DFLT_MSGMAX = 10;
constexpr unsigned int DFLT_MSGSIZE = 8192;
constexpr unsigned int DFLT_MSGSIZEMAX = 8192;
constexpr unsigned long HARD_MSGMAX = 65536;
constexpr unsigned long HARD_MSGSIZEMAX = 16 * 1024 * 1024;

// What a queue charges its creator per message slot and per tree node:
// the sizes of the message header and of a tree node on this machine.
constexpr unsigned long MSG_HDR_CHARGE = 24;
constexpr unsigned long TREE_NODE_CHARGE = 24;

struct posix_msg_tree_node {
    struct rb_node rb_node;
    struct list_head msg_list; // one priority's messages, oldest first
    int priority;
};
static_assert(sizeof(struct posix_msg_tree_node) == TREE_NODE_CHARGE || sizeof(void *) != 4);
static_assert(sizeof(struct msg_msg) == MSG_HDR_CHARGE || sizeof(void *) != 4);

// A sleeping sender or receiver, on its own stack.
struct ext_wait_queue {
    struct task_struct *task;
    struct list_head list;
    struct msg_msg *msg; // the sender's message, or the one handed to a receiver
    int state;
};

struct mqueue_inode_info {
    spinlock_t lock;
    struct inode vfs_inode;
    wait_queue_head_t wait_q; // pollers

    struct rb_root msg_tree;
    struct posix_msg_tree_node *node_cache; // a spare node, or null
    struct mq_attr attr;

    struct sigevent notify;
    struct pid *notify_owner; // the registered process, or null
    struct user_namespace *notify_user_ns;
    struct user_struct *user; // charged for the queue's memory
    struct sock *notify_sock;            // SIGEV_THREAD: the listener's netlink socket
    struct sk_buff *notify_cookie;       // and the cookie, already charged to it

    // Sleepers by direction (SEND, RECV), from the least to the most
    // important task; the tail is served first.
    struct list_head e_wait_q[2];

    unsigned long qsize; // message text plus the tree nodes' charge
};

struct kmem_cache *mqueue_inode_cachep;
struct ctl_table_header *mq_sysctl_table;

inline struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
    return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

extern const struct inode_operations mqueue_dir_inode_operations;
extern const struct file_operations mqueue_file_operations;
extern const struct super_operations mqueue_super_ops;
extern struct file_system_type mqueue_fs_type;

// The namespace an instance belongs to, referenced; null once the
// namespace is dying.
struct ipc_namespace *__get_ns_from_inode(struct inode *inode)
{
    return get_ipc_ns(static_cast<struct ipc_namespace *>(inode->i_sb->s_fs_info));
}

struct ipc_namespace *get_ns_from_inode(struct inode *inode)
{
    spin_lock(&mq_lock);
    struct ipc_namespace *ns = __get_ns_from_inode(inode);
    spin_unlock(&mq_lock);
    return ns;
}

// The bytes a queue with these attributes charges its creator.
unsigned long mq_charge(const struct mq_attr *attr)
{
    unsigned long maxmsg = attr->mq_maxmsg;
    unsigned long nodes = maxmsg < MQ_PRIO_MAX ? maxmsg : MQ_PRIO_MAX;
    return maxmsg * MSG_HDR_CHARGE + nodes * TREE_NODE_CHARGE + maxmsg * (unsigned long)attr->mq_msgsize;
}

void set_times(struct inode *inode, bool modified)
{
    struct timespec now = current_fs_time(inode->i_sb);
    inode->i_atime = inode->i_ctime = now;
    if (modified)
        inode->i_mtime = now;
}

void warn_once(int *done, const char *text)
{
    if (!__atomic_exchange_n(done, 1, __ATOMIC_RELAXED))
        printk(KERN_WARNING "%s", text);
}

struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ipc_ns, umode_t mode,
                               const struct mq_attr *attr)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));

    inode->i_ino = get_next_ino();
    inode->i_mode = mode;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_mtime = inode->i_ctime = inode->i_atime = current_fs_time(sb);

    if (S_ISREG(mode)) {
        struct mqueue_inode_info *info = MQUEUE_I(inode);
        inode->i_fop = &mqueue_file_operations;
        inode->i_size = FILENT_SIZE;
        spin_lock_init(&info->lock);
        init_waitqueue_head(&info->wait_q);
        INIT_LIST_HEAD(&info->e_wait_q[SEND]);
        INIT_LIST_HEAD(&info->e_wait_q[RECV]);
        info->notify_owner = nullptr;
        info->notify_user_ns = nullptr;
        info->notify_sock = nullptr;
        info->notify_cookie = nullptr;
        memset(&info->notify, 0, sizeof(info->notify));
        info->qsize = 0;
        info->user = nullptr;
        info->msg_tree = RB_ROOT;
        info->node_cache = nullptr;
        memset(&info->attr, 0, sizeof(info->attr));
        info->attr.mq_maxmsg = ipc_ns->mq_msg_max < ipc_ns->mq_msg_default ? ipc_ns->mq_msg_max
                                                                           : ipc_ns->mq_msg_default;
        info->attr.mq_msgsize = ipc_ns->mq_msgsize_max < ipc_ns->mq_msgsize_default ? ipc_ns->mq_msgsize_max
                                                                                    : ipc_ns->mq_msgsize_default;
        if (attr) {
            info->attr.mq_maxmsg = attr->mq_maxmsg;
            info->attr.mq_msgsize = attr->mq_msgsize;
        }

        unsigned long bytes = mq_charge(&info->attr);
        struct user_struct *u = current_user();
        spin_lock(&mq_lock);
        if (u->mq_bytes + bytes < u->mq_bytes || u->mq_bytes + bytes > rlimit(RLIMIT_MSGQUEUE)) {
            spin_unlock(&mq_lock);
            iput(inode); // no user yet: eviction charges nothing back
            return static_cast<struct inode *>(ERR_PTR(-EMFILE));
        }
        u->mq_bytes += bytes;
        spin_unlock(&mq_lock);
        info->user = get_uid(u);
    } else if (S_ISDIR(mode)) {
        inc_nlink(inode);
        inode->i_size = 2 * DIRENT_SIZE;
        inode->i_op = &mqueue_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
    }
    return inode;
}

int mqueue_fill_super(struct super_block *sb, void *, int)
{
    // mount_ns made the namespace the superblock's private data.
    auto *ns = static_cast<struct ipc_namespace *>(sb->s_fs_info);

    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = MQUEUE_MAGIC;
    sb->s_op = &mqueue_super_ops;

    struct inode *inode = mqueue_get_inode(sb, ns, S_IFDIR | S_ISVTX | S_IRWXUGO, nullptr);
    if (IS_ERR(inode))
        return (int)PTR_ERR(inode);
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

struct dentry *mqueue_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    // A user-space mount shows the caller's own namespace; the internal
    // one names its namespace.
    if (!(flags & MOUNT_KERNMOUNT)) {
        struct ipc_namespace *ns = current->nsproxy->ipc_ns;
        if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
            return static_cast<struct dentry *>(ERR_PTR(-EPERM));
        data = ns;
    }
    return mount_ns(fs_type, flags, data, mqueue_fill_super);
}

void init_once(void *foo)
{
    auto *p = static_cast<struct mqueue_inode_info *>(foo);
    inode_init_once(&p->vfs_inode);
}

struct inode *mqueue_alloc_inode(struct super_block *)
{
    auto *ei = static_cast<struct mqueue_inode_info *>(kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL_CTX));
    if (!ei)
        return nullptr;
    return &ei->vfs_inode;
}

void mqueue_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode));
}

// Lookups in RCU mode may still be reading it.
void mqueue_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, mqueue_i_callback); }

// ---- the message tree (queue lock held)

int msg_insert(struct msg_msg *msg, struct mqueue_inode_info *info)
{
    struct rb_node **p = &info->msg_tree.rb_node;
    struct rb_node *parent = nullptr;
    struct posix_msg_tree_node *leaf;

    while (*p) {
        parent = *p;
        leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
        if (leaf->priority == msg->m_type)
            goto insert_msg;
        p = msg->m_type < leaf->priority ? &parent->rb_left : &parent->rb_right;
    }
    if (info->node_cache) {
        leaf = info->node_cache;
        info->node_cache = nullptr;
    } else {
        leaf = static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(*leaf), GFP_ATOMIC_CTX));
        if (!leaf)
            return -ENOMEM;
        info->qsize += TREE_NODE_CHARGE;
    }
    INIT_LIST_HEAD(&leaf->msg_list);
    leaf->priority = (int)msg->m_type;
    rb_link_node(&leaf->rb_node, parent, p);
    rb_insert_color(&leaf->rb_node, &info->msg_tree);
insert_msg:
    info->attr.mq_curmsgs++;
    info->qsize += msg->m_ts;
    list_add_tail(&msg->m_list, &leaf->msg_list);
    return 0;
}

// A node whose list emptied becomes the spare one if there is none.
void drop_leaf(struct mqueue_inode_info *info, struct posix_msg_tree_node *leaf)
{
    rb_erase(&leaf->rb_node, &info->msg_tree);
    if (info->node_cache) {
        info->qsize -= TREE_NODE_CHARGE;
        kfree(leaf);
    } else {
        info->node_cache = leaf;
    }
}

int warned_no_leaf, warned_empty_leaf;

// The next message: highest priority, oldest first; null when none.
struct msg_msg *msg_get(struct mqueue_inode_info *info)
{
    for (;;) {
        struct rb_node *parent = rb_last(&info->msg_tree);
        if (!parent) {
            if (info->attr.mq_curmsgs) {
                warn_once(&warned_no_leaf, "Inconsistency in POSIX message queue, no tree element, but "
                                           "supposedly messages should exist!\n");
                info->attr.mq_curmsgs = 0;
            }
            return nullptr;
        }
        auto *leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
        if (list_empty(&leaf->msg_list)) {
            warn_once(&warned_empty_leaf, "Inconsistency in POSIX message queue, empty leaf node but we "
                                          "haven't implemented lazy leaf delete!\n");
            drop_leaf(info, leaf);
            continue;
        }
        struct msg_msg *msg = list_first_entry(&leaf->msg_list, struct msg_msg, m_list);
        list_del(&msg->m_list);
        if (list_empty(&leaf->msg_list))
            drop_leaf(info, leaf);
        info->attr.mq_curmsgs--;
        info->qsize -= msg->m_ts;
        return msg;
    }
}

// ---- notification (queue lock held)

// SIGEV_THREAD: the cookie, its last byte saying why, goes to the
// listener's netlink socket, where it was charged at registration; the
// socket reference goes with it.
void notify_thread(struct mqueue_inode_info *info, char why)
{
    info->notify_cookie->data[NOTIFY_COOKIE_LEN - 1] = why;
    netlink_sendskb(info->notify_sock, info->notify_cookie);
    info->notify_cookie = nullptr;
    info->notify_sock = nullptr;
}

void remove_notification(struct mqueue_inode_info *info)
{
    if (info->notify_owner && info->notify.sigev_notify == SIGEV_THREAD)
        notify_thread(info, NOTIFY_REMOVED);
    put_pid(info->notify_owner);
    if (info->notify_user_ns)
        put_user_ns(info->notify_user_ns);
    info->notify_owner = nullptr;
    info->notify_user_ns = nullptr;
}

// After an insertion: the queue went from empty to non-empty.
void __do_notify(struct mqueue_inode_info *info)
{
    if (info->notify_owner && info->attr.mq_curmsgs == 1) {
        switch (info->notify.sigev_notify) {
        case SIGEV_NONE:
            break;
        case SIGEV_SIGNAL: {
            struct siginfo sig_i;
            memset(&sig_i, 0, sizeof(sig_i));
            sig_i.si_signo = info->notify.sigev_signo;
            sig_i.si_errno = 0;
            sig_i.si_code = SI_MESGQ;
            sig_i.si_value = info->notify.sigev_value;
            rcu_read_lock();
            sig_i.si_pid = task_tgid_nr_ns(current, ns_of_pid(info->notify_owner));
            sig_i.si_uid = from_kuid_munged(info->notify_user_ns, current_uid());
            rcu_read_unlock();
            kill_pid_info(info->notify.sigev_signo, &sig_i, info->notify_owner);
            break;
        }
        case SIGEV_THREAD:
            notify_thread(info, NOTIFY_WOKENUP);
            break;
        }
        // One shot: the registration is gone (the cookie already went).
        info->notify.sigev_notify = SIGEV_NONE;
        remove_notification(info);
    }
    wake_up(&info->wait_q);
}

// ---- sleepers

void wq_add(struct mqueue_inode_info *info, int sr, struct ext_wait_queue *ewp)
{
    struct ext_wait_queue *walk;
    ewp->task = current;
    list_for_each_entry(walk, &info->e_wait_q[sr], list) {
        if (walk->task->static_prio <= current->static_prio) {
            list_add_tail(&ewp->list, &walk->list);
            return;
        }
    }
    list_add_tail(&ewp->list, &info->e_wait_q[sr]);
}

// Entered with the queue locked; returns with it unlocked.  0 when a
// hand-over completed, else -ERESTARTSYS or -ETIMEDOUT.
int wq_sleep(struct mqueue_inode_info *info, int sr, ktime_t *timeout, struct ext_wait_queue *ewp)
{
    int retval;
    wq_add(info, sr, ewp);

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&info->lock);
        int time = schedule_hrtimeout_range_clock(timeout, 0, HRTIMER_MODE_ABS, CLOCK_REALTIME);

        // The waker may still be touching our record.
        while (__atomic_load_n(&ewp->state, __ATOMIC_ACQUIRE) == STATE_PENDING)
            cpu_relax();
        if (__atomic_load_n(&ewp->state, __ATOMIC_ACQUIRE) == STATE_READY)
            return 0;

        spin_lock(&info->lock);
        if (ewp->state == STATE_READY) {
            retval = 0;
            goto out_unlock;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (time == 0) {
            retval = -ETIMEDOUT;
            break;
        }
    }
    list_del(&ewp->list);
out_unlock:
    spin_unlock(&info->lock);
    return retval;
}

// The most important sleeper of a direction (the longest waiting among
// equals), or null.
struct ext_wait_queue *wq_get_first_waiter(struct mqueue_inode_info *info, int sr)
{
    struct list_head *ptr = info->e_wait_q[sr].prev;
    if (ptr == &info->e_wait_q[sr])
        return nullptr;
    return list_entry(ptr, struct ext_wait_queue, list);
}

void wake_sleeper(struct ext_wait_queue *ewp)
{
    list_del(&ewp->list);
    ewp->state = STATE_PENDING;
    wake_up_process(ewp->task);
    // Once READY is seen, the sleeper may return and its record go.
    __atomic_store_n(&ewp->state, STATE_READY, __ATOMIC_RELEASE);
}

// A sender hands its message to a sleeping receiver.
void pipelined_send(struct msg_msg *message, struct ext_wait_queue *receiver)
{
    receiver->msg = message;
    wake_sleeper(receiver);
}

// After a receive made room: queue a sleeping sender's message, or tell
// the pollers.
void pipelined_receive(struct mqueue_inode_info *info)
{
    struct ext_wait_queue *sender = wq_get_first_waiter(info, SEND);
    if (!sender) {
        wake_up(&info->wait_q);
        return;
    }
    if (msg_insert(sender->msg, info))
        return; // it keeps sleeping
    wake_sleeper(sender);
}

// ---- queue files

ssize_t mqueue_read_file(struct file *filp, char *u_data, size_t count, loff_t *off)
{
    struct inode *inode = file_inode(filp);
    struct mqueue_inode_info *info = MQUEUE_I(inode);
    char buffer[FILENT_SIZE];

    spin_lock(&info->lock);
    bool registered = info->notify_owner != nullptr;
    snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
             registered ? info->notify.sigev_notify : 0,
             (registered && info->notify.sigev_notify == SIGEV_SIGNAL) ? info->notify.sigev_signo : 0,
             pid_vnr(info->notify_owner));
    spin_unlock(&info->lock);
    buffer[sizeof(buffer) - 1] = '\0';

    ssize_t ret = simple_read_from_buffer(u_data, count, off, buffer, strlen(buffer));
    if (ret > 0)
        set_times(inode, false);
    return ret;
}

int mqueue_flush_file(struct file *filp, fl_owner_t)
{
    struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
    spin_lock(&info->lock);
    if (info->notify_owner && task_tgid(current) == info->notify_owner)
        remove_notification(info);
    spin_unlock(&info->lock);
    return 0;
}

unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
    struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
    unsigned int retval = 0;

    poll_wait(filp, &info->wait_q, poll_tab);
    spin_lock(&info->lock);
    if (info->attr.mq_curmsgs)
        retval = POLLIN | POLLRDNORM;
    if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
        retval |= POLLOUT | POLLWRNORM;
    spin_unlock(&info->lock);
    return retval;
}

void mqueue_evict_inode(struct inode *inode)
{
    clear_inode(inode);
    if (S_ISDIR(inode->i_mode))
        return;

    struct ipc_namespace *ipc_ns = get_ns_from_inode(inode);
    struct mqueue_inode_info *info = MQUEUE_I(inode);
    struct list_head doomed;
    INIT_LIST_HEAD(&doomed);

    spin_lock(&info->lock);
    struct msg_msg *msg;
    while ((msg = msg_get(info)) != nullptr)
        list_add_tail(&msg->m_list, &doomed);
    kfree(info->node_cache);
    info->node_cache = nullptr;
    // A registrant whose descriptors were all closed by other processes.
    if (info->notify_owner)
        remove_notification(info);
    spin_unlock(&info->lock);

    struct msg_msg *tmp;
    list_for_each_entry_safe(msg, tmp, &doomed, m_list) {
        list_del(&msg->m_list);
        free_msg(msg);
    }

    if (struct user_struct *user = info->user) {
        unsigned long bytes = mq_charge(&info->attr);
        spin_lock(&mq_lock);
        user->mq_bytes -= bytes;
        // A namespace already gone has stopped counting.
        if (ipc_ns)
            ipc_ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        free_uid(user);
        info->user = nullptr;
    }
    if (ipc_ns)
        put_ipc_ns(ipc_ns);
}

// ---- the directory

int mqueue_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    // mq_open passes the attributes it checked through the entry.
    auto *attr = static_cast<const struct mq_attr *>(dentry->d_fsdata);
    int error;

    spin_lock(&mq_lock);
    struct ipc_namespace *ipc_ns = __get_ns_from_inode(dir);
    if (!ipc_ns) {
        spin_unlock(&mq_lock);
        return -EACCES;
    }
    if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
        error = -ENOSPC;
        goto out_unlock;
    }
    ipc_ns->mq_queues_count++;
    spin_unlock(&mq_lock);

    {
        struct inode *inode = mqueue_get_inode(dir->i_sb, ipc_ns, mode, attr);
        if (IS_ERR(inode)) {
            error = (int)PTR_ERR(inode);
            spin_lock(&mq_lock);
            ipc_ns->mq_queues_count--;
            goto out_unlock;
        }
        put_ipc_ns(ipc_ns);
        dir->i_size += DIRENT_SIZE;
        set_times(dir, true);
        d_instantiate(dentry, inode);
        dget(dentry); // the name pins its entry until unlink
        return 0;
    }
out_unlock:
    spin_unlock(&mq_lock);
    put_ipc_ns(ipc_ns);
    return error;
}

int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    set_times(dir, true);
    dir->i_size -= DIRENT_SIZE;
    drop_nlink(inode);
    dput(dentry);
    return 0;
}

const struct inode_operations mqueue_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = mqueue_create,
    .unlink = mqueue_unlink,
};

const struct file_operations mqueue_file_operations = {
    .llseek = default_llseek,
    .read = mqueue_read_file,
    .poll = mqueue_poll_file,
    .flush = mqueue_flush_file,
};

const struct super_operations mqueue_super_ops = {
    .alloc_inode = mqueue_alloc_inode,
    .destroy_inode = mqueue_destroy_inode,
    .evict_inode = mqueue_evict_inode,
    .statfs = simple_statfs,
};

struct file_system_type mqueue_fs_type = {
    .name = "mqueue",
    .fs_flags = FST_USERNS_MOUNT,
    .mount = mqueue_mount,
    .kill_sb = kill_litter_super,
};

// ---- the system calls' helpers

int mq_attr_ok(struct ipc_namespace *ipc_ns, const struct mq_attr *attr)
{
    if (attr->mq_maxmsg <= 0 || attr->mq_msgsize <= 0)
        return -EINVAL;
    unsigned long maxmsg = attr->mq_maxmsg, msgsize = attr->mq_msgsize;
    if (capable(CAP_SYS_RESOURCE)) {
        if (maxmsg > HARD_MSGMAX || msgsize > HARD_MSGSIZEMAX)
            return -EINVAL;
    } else if (maxmsg > ipc_ns->mq_msg_max || msgsize > ipc_ns->mq_msgsize_max) {
        return -EINVAL;
    }
    // The charge must fit in an unsigned long.
    if (msgsize > ~0UL / maxmsg)
        return -EOVERFLOW;
    unsigned long nodes = maxmsg < MQ_PRIO_MAX ? maxmsg : MQ_PRIO_MAX;
    unsigned long tree = maxmsg * MSG_HDR_CHARGE + nodes * TREE_NODE_CHARGE;
    if (maxmsg * msgsize + tree < maxmsg * msgsize)
        return -EOVERFLOW;
    return 0;
}

struct file *do_create(struct ipc_namespace *ipc_ns, struct inode *dir, struct path *path, int oflag,
                       umode_t mode, struct mq_attr *attr)
{
    struct mq_attr def_attr;
    if (!attr) {
        memset(&def_attr, 0, sizeof(def_attr));
        def_attr.mq_maxmsg = ipc_ns->mq_msg_max < ipc_ns->mq_msg_default ? ipc_ns->mq_msg_max
                                                                          : ipc_ns->mq_msg_default;
        def_attr.mq_msgsize = ipc_ns->mq_msgsize_max < ipc_ns->mq_msgsize_default ? ipc_ns->mq_msgsize_max
                                                                                   : ipc_ns->mq_msgsize_default;
        attr = &def_attr;
    }
    int ret = mq_attr_ok(ipc_ns, attr);
    if (ret)
        return static_cast<struct file *>(ERR_PTR(ret));

    mode &= ~current_umask();
    path->dentry->d_fsdata = attr;
    ret = vfs_create(dir, path->dentry, mode, true);
    path->dentry->d_fsdata = nullptr;
    if (ret)
        return static_cast<struct file *>(ERR_PTR(ret));
    return dentry_open(path, oflag, current_cred());
}

struct file *do_open(struct path *path, int oflag)
{
    static const int oflag2acc[O_ACCMODE] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE};
    if ((oflag & O_ACCMODE) == O_ACCMODE)
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    if (inode_permission(path->dentry->d_inode, oflag2acc[oflag & O_ACCMODE]))
        return static_cast<struct file *>(ERR_PTR(-EACCES));
    return dentry_open(path, oflag, current_cred());
}

int prepare_timeout(const struct timespec __user *u_abs_timeout, ktime_t *expires)
{
    struct timespec ts;
    if (copy_from_user(&ts, u_abs_timeout, sizeof(ts)))
        return -EFAULT;
    if (!timespec_valid(&ts))
        return -EINVAL;
    *expires = timespec_to_ktime(ts);
    return 0;
}

// The queue behind a descriptor, with the file held in `f`; null (and
// nothing held) when the descriptor is not an open queue.
struct mqueue_inode_info *queue_of(int mqdes, struct fd *f)
{
    *f = fdget(mqdes);
    if (!f->file)
        return nullptr;
    if (f->file->f_op != &mqueue_file_operations) {
        fdput(*f);
        return nullptr;
    }
    return MQUEUE_I(file_inode(f->file));
}

// A spare tree node allocated with sleeping allowed, so that the insertion
// under the lock rarely needs one.  Called with the lock held; a node left
// over is freed by the caller after unlocking.
void keep_spare(struct mqueue_inode_info *info, struct posix_msg_tree_node **new_leaf)
{
    if (*new_leaf && !info->node_cache) {
        INIT_LIST_HEAD(&(*new_leaf)->msg_list);
        info->node_cache = *new_leaf;
        info->qsize += TREE_NODE_CHARGE;
        *new_leaf = nullptr;
    }
}

} // namespace

// ---- the namespace's instance

extern "C" {

int mq_init_ns(struct ipc_namespace *ns)
{
    ns->mq_queues_count = 0;
    ns->mq_queues_max = DFLT_QUEUESMAX;
    ns->mq_msg_max = DFLT_MSGMAX;
    ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
    ns->mq_msg_default = DFLT_MSG;
    ns->mq_msgsize_default = DFLT_MSGSIZE;

    ns->mq_mnt = kern_mount_data(&mqueue_fs_type, ns);
    if (IS_ERR(ns->mq_mnt)) {
        int err = (int)PTR_ERR(ns->mq_mnt);
        ns->mq_mnt = nullptr;
        return err;
    }
    return 0;
}

void mq_clear_sbinfo(struct ipc_namespace *ns)
{
    if (ns->mq_mnt)
        ns->mq_mnt->mnt_sb->s_fs_info = nullptr;
}

void mq_put_mnt(struct ipc_namespace *ns)
{
    kern_unmount(ns->mq_mnt);
}

// ---- the system calls

long sys_mq_open(const char __user *u_name, int oflag, umode_t mode, struct mq_attr __user *u_attr)
{
    struct mq_attr attr;
    if (u_attr && copy_from_user(&attr, u_attr, sizeof(attr)))
        return -EFAULT;
    audit_mq_open(oflag, mode, u_attr ? &attr : nullptr);

    struct filename *name = getname(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);

    struct ipc_namespace *ipc_ns = current->nsproxy->ipc_ns;
    struct vfsmount *mnt = ipc_ns->mq_mnt;
    struct dentry *root = mnt->mnt_root;
    struct path path;
    struct file *filp = nullptr;
    long error = 0;

    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        putname(name);
        return fd;
    }

    // Refused write access matters only to a creation.
    int ro = mnt_want_write(mnt);
    mutex_lock(&root->d_inode->i_mutex);
    path.dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
    if (IS_ERR(path.dentry)) {
        error = PTR_ERR(path.dentry);
        goto out_putfd;
    }
    path.mnt = mntget(mnt);

    if (oflag & O_CREAT) {
        if (path.dentry->d_inode) {
            if (oflag & O_EXCL)
                error = -EEXIST;
            else
                filp = do_open(&path, oflag);
        } else if (ro) {
            error = ro;
        } else {
            filp = do_create(ipc_ns, root->d_inode, &path, oflag, mode, u_attr ? &attr : nullptr);
        }
    } else {
        if (!path.dentry->d_inode)
            error = -ENOENT;
        else
            filp = do_open(&path, oflag);
    }

    if (!error) {
        if (IS_ERR(filp))
            error = PTR_ERR(filp);
        else
            fd_install(fd, filp);
    }
    path_put(&path);
out_putfd:
    if (error) {
        put_unused_fd(fd);
        fd = (int)error;
    }
    mutex_unlock(&root->d_inode->i_mutex);
    if (!ro)
        mnt_drop_write(mnt);
    putname(name);
    return fd;
}

long sys_mq_unlink(const char __user *u_name)
{
    struct filename *name = getname(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);

    struct vfsmount *mnt = current->nsproxy->ipc_ns->mq_mnt;
    struct dentry *root = mnt->mnt_root;
    struct inode *inode = nullptr;
    long err = mnt_want_write(mnt);
    if (err)
        goto out_name;

    mutex_lock(&root->d_inode->i_mutex);
    {
        struct dentry *dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
        if (IS_ERR(dentry)) {
            err = PTR_ERR(dentry);
            goto out_unlock;
        }
        inode = dentry->d_inode;
        if (!inode) {
            err = -ENOENT;
        } else {
            // The last reference may not go while the directory is locked.
            ihold(inode);
            err = vfs_unlink(root->d_inode, dentry, nullptr);
        }
        dput(dentry);
    }
out_unlock:
    mutex_unlock(&root->d_inode->i_mutex);
    if (inode)
        iput(inode);
    mnt_drop_write(mnt);
out_name:
    putname(name);
    return err;
}

long sys_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
                      const struct timespec __user *u_abs_timeout)
{
    ktime_t expires, *timeout = nullptr;
    if (u_abs_timeout) {
        int res = prepare_timeout(u_abs_timeout, &expires);
        if (res)
            return res;
        timeout = &expires;
    }
    if (msg_prio >= (unsigned int)MQ_PRIO_MAX)
        return -EINVAL;
    if (!audit_dummy_context()) {
        struct timespec ts = timeout ? ktime_to_timespec(*timeout) : timespec{};
        audit_mq_sendrecv(mqdes, msg_len, msg_prio, timeout ? &ts : nullptr);
    }

    struct fd f;
    struct mqueue_inode_info *info = queue_of(mqdes, &f);
    if (!info)
        return -EBADF;
    audit_inode(nullptr, f.file->f_path.dentry, 0);

    struct inode *inode = &info->vfs_inode;
    struct posix_msg_tree_node *new_leaf = nullptr;
    struct msg_msg *msg_ptr;
    long ret;

    if (!(f.file->f_mode & FM_WRITE)) {
        ret = -EBADF;
        goto out_fput;
    }
    if (msg_len > (size_t)info->attr.mq_msgsize) {
        ret = -EMSGSIZE;
        goto out_fput;
    }

    msg_ptr = load_msg(u_msg_ptr, msg_len);
    if (IS_ERR(msg_ptr)) {
        ret = PTR_ERR(msg_ptr);
        goto out_fput;
    }
    msg_ptr->m_ts = msg_len;
    msg_ptr->m_type = msg_prio;

    if (!READ_ONCE(info->node_cache))
        new_leaf = static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(*new_leaf), GFP_KERNEL_CTX));

    spin_lock(&info->lock);
    keep_spare(info, &new_leaf);

    if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
        if (f.file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
        } else {
            struct ext_wait_queue wait;
            wait.task = current;
            wait.msg = msg_ptr;
            wait.state = STATE_NONE;
            ret = wq_sleep(info, SEND, timeout, &wait); // unlocks
            goto out_free;
        }
    } else {
        struct ext_wait_queue *receiver = wq_get_first_waiter(info, RECV);
        if (receiver) {
            // A direct hand-over: the queue never held it, nobody is told.
            pipelined_send(msg_ptr, receiver);
            ret = 0;
        } else {
            ret = msg_insert(msg_ptr, info);
            if (!ret)
                __do_notify(info);
        }
        if (!ret)
            set_times(inode, true);
    }
    spin_unlock(&info->lock);
out_free:
    if (ret)
        free_msg(msg_ptr);
    kfree(new_leaf);
out_fput:
    fdput(f);
    return ret;
}

long sys_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len, unsigned int __user *u_msg_prio,
                         const struct timespec __user *u_abs_timeout)
{
    ktime_t expires, *timeout = nullptr;
    if (u_abs_timeout) {
        int res = prepare_timeout(u_abs_timeout, &expires);
        if (res)
            return res;
        timeout = &expires;
    }
    if (!audit_dummy_context()) {
        struct timespec ts = timeout ? ktime_to_timespec(*timeout) : timespec{};
        audit_mq_sendrecv(mqdes, msg_len, 0, timeout ? &ts : nullptr);
    }

    struct fd f;
    struct mqueue_inode_info *info = queue_of(mqdes, &f);
    if (!info)
        return -EBADF;
    audit_inode(nullptr, f.file->f_path.dentry, 0);

    struct inode *inode = &info->vfs_inode;
    struct posix_msg_tree_node *new_leaf = nullptr;
    struct msg_msg *msg_ptr;
    long ret;

    if (!(f.file->f_mode & FM_READ)) {
        ret = -EBADF;
        goto out_fput;
    }
    if (msg_len < (size_t)info->attr.mq_msgsize) {
        ret = -EMSGSIZE;
        goto out_fput;
    }

    if (!READ_ONCE(info->node_cache))
        new_leaf = static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(*new_leaf), GFP_KERNEL_CTX));

    spin_lock(&info->lock);
    keep_spare(info, &new_leaf);

    // A count the tree does not back is repaired by msg_get and then
    // treated as the empty queue it really is.
    msg_ptr = info->attr.mq_curmsgs ? msg_get(info) : nullptr;
    if (!msg_ptr) {
        if (f.file->f_flags & O_NONBLOCK) {
            spin_unlock(&info->lock);
            ret = -EAGAIN;
        } else {
            struct ext_wait_queue wait;
            wait.task = current;
            wait.msg = nullptr;
            wait.state = STATE_NONE;
            ret = wq_sleep(info, RECV, timeout, &wait); // unlocks
            msg_ptr = wait.msg;
        }
    } else {
        set_times(inode, true);
        pipelined_receive(info);
        spin_unlock(&info->lock);
        ret = 0;
    }
    kfree(new_leaf);

    if (ret == 0) {
        ret = (long)msg_ptr->m_ts;
        if ((u_msg_prio && put_user((unsigned int)msg_ptr->m_type, u_msg_prio)) ||
            store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
            ret = -EFAULT;
        free_msg(msg_ptr);
    }
out_fput:
    fdput(f);
    return ret;
}

long sys_mq_notify(int mqdes, const struct sigevent __user *u_notification)
{
    struct sigevent notification;
    struct sk_buff *nc = nullptr;
    struct sock *sock = nullptr;
    struct mqueue_inode_info *info;
    struct fd f;
    long ret;

    if (u_notification) {
        if (copy_from_user(&notification, u_notification, sizeof(notification)))
            return -EFAULT;
    }
    audit_mq_notify(mqdes, u_notification ? &notification : nullptr);
    if (u_notification) {
        if (notification.sigev_notify != SIGEV_NONE && notification.sigev_notify != SIGEV_SIGNAL &&
            notification.sigev_notify != SIGEV_THREAD)
            return -EINVAL;
        if (notification.sigev_notify == SIGEV_SIGNAL && !valid_signal((unsigned long)notification.sigev_signo))
            return -EINVAL;
        if (notification.sigev_notify == SIGEV_THREAD) {
            nc = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL_CTX);
            if (!nc)
                return -ENOMEM;
            if (copy_from_user(skb_put(nc, NOTIFY_COOKIE_LEN), notification.sigev_value.sival_ptr,
                               NOTIFY_COOKIE_LEN)) {
                ret = -EFAULT;
                goto out;
            }
            // The listener's socket takes the cookie's charge now, waiting
            // for room if it must, so that the notification cannot fail.
            for (;;) {
                struct fd sf = fdget((unsigned int)notification.sigev_signo);
                if (!sf.file) {
                    ret = -EBADF;
                    goto out;
                }
                sock = netlink_getsockbyfilp(sf.file);
                fdput(sf);
                if (IS_ERR(sock)) {
                    ret = PTR_ERR(sock);
                    sock = nullptr;
                    goto out;
                }
                long timeo = MAX_SCHEDULE_TIMEOUT;
                ret = netlink_attachskb(sock, nc, &timeo, nullptr);
                if (ret == 1)
                    continue;
                if (ret) {
                    // Both went with the failure.
                    sock = nullptr;
                    nc = nullptr;
                    goto out;
                }
                break;
            }
        }
    }

    info = queue_of(mqdes, &f);
    if (!info) {
        ret = -EBADF;
        goto out;
    }

    ret = 0;
    spin_lock(&info->lock);
    if (!u_notification) {
        if (info->notify_owner && info->notify_owner == task_tgid(current)) {
            remove_notification(info);
            set_times(&info->vfs_inode, false);
        }
    } else if (info->notify_owner) {
        ret = -EBUSY;
    } else {
        switch (notification.sigev_notify) {
        case SIGEV_NONE:
            break;
        case SIGEV_THREAD:
            info->notify_sock = sock;
            info->notify_cookie = nc;
            sock = nullptr;
            nc = nullptr;
            break;
        case SIGEV_SIGNAL:
            info->notify.sigev_signo = notification.sigev_signo;
            info->notify.sigev_value = notification.sigev_value;
            break;
        }
        info->notify.sigev_notify = notification.sigev_notify;
        info->notify_owner = get_pid(task_tgid(current));
        info->notify_user_ns = get_user_ns(current_user_ns());
        set_times(&info->vfs_inode, false);
    }
    spin_unlock(&info->lock);
    fdput(f);
out:
    // A cookie the queue did not take is uncharged from its socket.
    if (sock)
        netlink_detachskb(sock, nc);
    else if (nc)
        kfree_skb(nc);
    return ret;
}

long sys_mq_getsetattr(int mqdes, const struct mq_attr __user *u_mqstat, struct mq_attr __user *u_omqstat)
{
    struct mq_attr mqstat, omqstat;
    if (u_mqstat) {
        if (copy_from_user(&mqstat, u_mqstat, sizeof(mqstat)))
            return -EFAULT;
        if (mqstat.mq_flags & ~(long)O_NONBLOCK)
            return -EINVAL;
    }

    struct fd f;
    struct mqueue_inode_info *info = queue_of(mqdes, &f);
    if (!info)
        return -EBADF;

    spin_lock(&info->lock);
    omqstat = info->attr;
    omqstat.mq_flags = f.file->f_flags & O_NONBLOCK;
    if (u_mqstat) {
        audit_mq_getsetattr(mqdes, &mqstat);
        spin_lock(&f.file->f_lock);
        if (mqstat.mq_flags & O_NONBLOCK)
            f.file->f_flags |= O_NONBLOCK;
        else
            f.file->f_flags &= ~(unsigned int)O_NONBLOCK;
        spin_unlock(&f.file->f_lock);
        set_times(&info->vfs_inode, false);
    }
    spin_unlock(&info->lock);
    fdput(f);

    if (u_omqstat && copy_to_user(u_omqstat, &omqstat, sizeof(omqstat)))
        return -EFAULT;
    return 0;
}

} // extern "C"

// ---- start-up: after ipc_init and ipc_sysctl_init at the same level

static int __init init_mqueue_fs(void)
{
    mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(struct mqueue_inode_info), 0,
                                            SLAB_ALIGN_CACHELINE, init_once);
    if (!mqueue_inode_cachep)
        return -ENOMEM;

    mq_sysctl_table = mq_register_sysctl_table();

    int error = register_filesystem(&mqueue_fs_type);
    if (error)
        goto out_sysctl;
    error = mq_init_ns(&init_ipc_ns);
    if (error)
        goto out_filesystem;
    return 0;

out_filesystem:
    unregister_filesystem(&mqueue_fs_type);
out_sysctl:
    if (mq_sysctl_table)
        unregister_sysctl_table(mq_sysctl_table);
    kmem_cache_destroy(mqueue_inode_cachep);
    return error;
}
device_initcall(init_mqueue_fs);
