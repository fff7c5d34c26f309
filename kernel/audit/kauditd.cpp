// Delivery of finished audit records: the thread "kauditd" hands the
// queue to the registered daemon; without a daemon records go to the
// kernel log and, when audit was switched on at boot, wait in the hold
// queue for a daemon that registers later.  Also the counting of lost
// records and the failure mode every audit file applies to a loss.
//
// Writers append to the queues from any context (each queue has its own
// lock); only "kauditd" takes records out.
#include <tovix/err.h>
#include <tovix/export.h>
#include <tovix/freezer.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>

#include "audit.h"

struct sk_buff_head audit_skb_queue;
struct sk_buff_head audit_skb_hold_queue;
DECLARE_WAIT_QUEUE_HEAD(kauditd_wait);
DECLARE_WAIT_QUEUE_HEAD(audit_backlog_wait);
struct task_struct *kauditd_task;

namespace {

DEFINE_SPINLOCK(lost_lock);
unsigned long last_lost_report;

// Sends one record to the daemon: 0 when it went (skb is consumed), else
// the record stays the caller's, -ECONNREFUSED when the daemon's socket is
// gone.  The socket gets a clone: a buffer charged to a receiving socket
// must be that socket's alone, or a close racing the send purges its
// queue without uncharging it and the buffer outlives the socket.
int send_to_daemon(struct sk_buff *skb)
{
    // Read once: the namespace's exit may clear it meanwhile.
    struct sock *sk = READ_ONCE(audit_sock);
    if (!sk)
        return -ECONNREFUSED;
    struct sk_buff *copy = skb_clone(skb, GFP_KERNEL_CTX);
    if (!copy)
        return -ENOMEM;
    int err = netlink_unicast(sk, copy, audit_nlk_portid, 0);
    if (err < 0) {
        // Only a vanished daemon refuses (the kernel socket waits for room).
        return -ECONNREFUSED;
    }
    consume_skb(skb);
    return 0;
}

} // namespace

extern "C" {

void audit_panic(const char *message)
{
    switch (audit_failure) {
    case AUDIT_FAIL_SILENT:
        break;
    case AUDIT_FAIL_PRINTK:
        if (printk_ratelimit())
            printk(KERN_ERR "audit: %s\n", message);
        break;
    case AUDIT_FAIL_PANIC:
        // Halting the system without a daemon to tell would hide the cause.
        if (audit_pid)
            panic("audit: %s\n", message);
        break;
    }
}

void audit_log_lost(const char *message)
{
    atomic_inc(&audit_lost);
    int print = audit_failure == AUDIT_FAIL_PANIC || !audit_rate_limit;
    if (!print) {
        unsigned long flags;
        spin_lock_irqsave(&lost_lock, flags);
        unsigned long now = jiffies;
        if (time_after(now, last_lost_report + HZ)) {
            print = 1;
            last_lost_report = now;
        }
        spin_unlock_irqrestore(&lost_lock, flags);
    }
    if (print) {
        if (printk_ratelimit())
            printk(KERN_WARNING "audit: audit_lost=%u audit_rate_limit=%u audit_backlog_limit=%u\n",
                   static_cast<unsigned int>(atomic_read(&audit_lost)), audit_rate_limit, audit_backlog_limit);
        audit_panic(message);
    }
}
EXPORT_SYMBOL(audit_log_lost);

} // extern "C"

void audit_hold_skb(struct sk_buff *skb)
{
    if (audit_default && (!audit_backlog_limit || skb_queue_len(&audit_skb_hold_queue) < audit_backlog_limit))
        skb_queue_tail(&audit_skb_hold_queue, skb);
    else
        kfree_skb(skb);
}

void audit_printk_skb(struct sk_buff *skb)
{
    struct nlmsghdr *nlh = nlmsg_hdr(skb);
    auto *data = static_cast<char *>(nlmsg_data(nlh));
    if (nlh->nlmsg_type != AUDIT_REC_EVENT_END) {
        if (printk_ratelimit())
            printk(KERN_NOTICE "audit: type=%d %s\n", nlh->nlmsg_type, data);
        else
            audit_log_lost("printk limit exceeded");
    }
    audit_hold_skb(skb);
}

void kauditd_send_skb(struct sk_buff *skb)
{
    // The daemon this send was meant for: a new one may register while it
    // fails, and must not be forgotten for the old one's refusal.
    int pid = READ_ONCE(audit_pid);
    int err = send_to_daemon(skb);
    if (!err)
        return;
    if (err == -ENOMEM) {
        // No memory for the copy: the daemon is still there, and the
        // record waits for it as a refused one would.
        audit_hold_skb(skb);
        return;
    }
    bool gone = false;
    spin_lock(&audit_daemon_lock);
    if (pid && audit_pid == pid) {
        audit_pid = 0;
        audit_sock = nullptr;
        gone = true;
    }
    spin_unlock(&audit_daemon_lock);
    if (gone) {
        printk(KERN_ERR "audit: *NO* daemon at audit_pid=%d\n", pid);
        audit_log_lost("auditd disappeared");
    }
    audit_hold_skb(skb);
}

int kauditd_thread(void *)
{
    while (!kthread_should_stop()) {
        if (audit_default && audit_pid) {
            struct sk_buff *skb = skb_dequeue(&audit_skb_hold_queue);
            while (skb && audit_pid) {
                kauditd_send_skb(skb);
                skb = skb_dequeue(&audit_skb_hold_queue);
            }
            // Taken out just as the daemon went: nobody will read it.
            if (skb)
                kfree_skb(skb);
        }

        struct sk_buff *skb = skb_dequeue(&audit_skb_queue);
        if (skb) {
            if (skb_queue_len(&audit_skb_queue) <= audit_backlog_limit)
                wake_up(&audit_backlog_wait);
            if (audit_pid)
                kauditd_send_skb(skb);
            else
                audit_printk_skb(skb);
            continue;
        }
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        prepare_to_wait(&kauditd_wait, &wait, TASK_INTERRUPTIBLE);
        if (!skb_queue_len(&audit_skb_queue) && !kthread_should_stop())
            schedule();
        finish_wait(&kauditd_wait, &wait);
        try_to_freeze();
    }
    return 0;
}
