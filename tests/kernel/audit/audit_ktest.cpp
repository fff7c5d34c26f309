// The audit record path in the kernel: the backlog's reserve for writers
// that may not sleep, the rate limit, the hold queue of a boot with and
// without "audit=1", the failure modes, delivery through kauditd to a
// daemon socket (the hold queue first, nothing lost under four writers)
// and the one report of a daemon whose socket closed.
//
// Each case saves and restores the settings it changes and leaves both
// queues empty.  A "daemon" here is either a pid no task has (records
// then stay in the queue, where the case counts them) or a netlink socket
// of protocol 9 the case reads itself.
#include <tovix/err.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/sched.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/vsprintf.h>
#include <tovix/timer.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>

#include "../../../kernel/audit/audit.h"

namespace {

constexpr int kNoSuchPid = 0x7ffff000; // never a task's id
constexpr int kTestType = AUDIT_MSG_USER_FIRST + 42; // a type nothing else writes

// Saves the settings a case changes and empties the queues on both ends.
class audit_settings {
public:
    audit_settings()
        : pid_(audit_pid), portid_(audit_nlk_portid), sock_(audit_sock), backlog_(audit_backlog_limit),
          rate_(audit_rate_limit), failure_(audit_failure), wait_(audit_backlog_wait_time)
    {
        skb_queue_purge(&audit_skb_queue);
        skb_queue_purge(&audit_skb_hold_queue);
    }
    ~audit_settings()
    {
        audit_pid = pid_;
        audit_nlk_portid = portid_;
        audit_sock = sock_;
        audit_backlog_limit = backlog_;
        audit_rate_limit = rate_;
        audit_failure = failure_;
        audit_backlog_wait_time = wait_;
        skb_queue_purge(&audit_skb_queue);
        skb_queue_purge(&audit_skb_hold_queue);
    }
    audit_settings(const audit_settings &) = delete;
    audit_settings &operator=(const audit_settings &) = delete;

private:
    int pid_;
    u32 portid_;
    struct sock *sock_;
    u32 backlog_, rate_, failure_, wait_;
};

void fill_queue(unsigned int n)
{
    while (skb_queue_len(&audit_skb_queue) < n)
        skb_queue_tail(&audit_skb_queue, alloc_skb(64, GFP_KERNEL_CTX));
}

u32 lost() { return static_cast<u32>(atomic_read(&audit_lost)); }

void backlog_reserve_for_writers_that_may_not_sleep(ktest *t)
{
    audit_settings saved;
    audit_pid = kNoSuchPid; // records stay queued: nobody takes them out
    audit_backlog_limit = 64;

    fill_queue(69);
    struct audit_buffer *ab = audit_log_start(nullptr, GFP_ATOMIC_CTX, kTestType);
    KT_EXPECT(t, ab != nullptr);
    audit_log_end(ab);
    KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_queue), 70u);

    u32 before = lost();
    KT_EXPECT(t, audit_log_start(nullptr, GFP_ATOMIC_CTX, kTestType) == nullptr);
    KT_EXPECT_EQ(t, lost(), before + 1);
    // The overflow stops later sleepers from waiting at all.
    KT_EXPECT_EQ(t, audit_backlog_wait_time, 0u);
    KT_EXPECT(t, audit_log_start(nullptr, GFP_KERNEL_CTX, kTestType) == nullptr);

    // The daemon's own writer never sleeps: it gets the reserve too.
    skb_queue_purge(&audit_skb_queue);
    fill_queue(69);
    audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME_DEFAULT;
    audit_pid = current->pid;
    ab = audit_log_start(nullptr, GFP_KERNEL_CTX, kTestType);
    KT_EXPECT(t, ab != nullptr);
    audit_pid = kNoSuchPid;
    audit_log_end(ab);
    // A record that passes the backlog test restores the wait.
    KT_EXPECT_EQ(t, audit_backlog_wait_time, AUDIT_BACKLOG_WAIT_TIME_DEFAULT);
}

volatile bool waiter_done;

int backlog_waiter(void *)
{
    audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "waited");
    waiter_done = true;
    return 0;
}

// A writer that may sleep waits while the queue is over the limit and
// goes on once delivery takes a record out.
void sleeping_writer_waits_for_room(ktest *t)
{
    audit_settings saved;
    audit_pid = kNoSuchPid;
    audit_backlog_limit = 64;
    audit_backlog_wait_time = AUDIT_BACKLOG_WAIT_TIME_DEFAULT;
    fill_queue(65);
    waiter_done = false;
    struct task_struct *w = kthread_run(backlog_waiter, nullptr, "audit-waiter");
    if (IS_ERR(w)) {
        KT_EXPECT(t, false);
        return;
    }
    get_task_struct(w);
    for (int i = 0; i < 60000 && w->state != TASK_UNINTERRUPTIBLE && !waiter_done; i++)
        msleep(1);
    KT_EXPECT(t, !waiter_done);
    KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_queue), 65u);
    // What kauditd does for each record it takes out.
    kfree_skb(skb_dequeue(&audit_skb_queue));
    wake_up(&audit_backlog_wait);
    for (int i = 0; i < 60000 && !waiter_done; i++)
        msleep(1);
    KT_EXPECT(t, waiter_done);
    KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_queue), 65u);
    struct sk_buff *skb = skb_peek_tail(&audit_skb_queue);
    KT_EXPECT(t, strstr(static_cast<char *>(nlmsg_data(nlmsg_hdr(skb))), "): waited") != nullptr);
    put_task_struct(w);
}

void rate_limit_one(ktest *t)
{
    audit_settings saved;
    audit_pid = kNoSuchPid;
    audit_backlog_limit = 0;
    audit_rate_limit = 1;

    // More than a second since the last record that passed.
    audit_rate_last_check = jiffies - HZ - 1;
    audit_rate_messages = 0;
    unsigned long start = jiffies;
    audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "first");
    KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_queue), 1u);
    u32 before = lost();
    audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "second");
    // Only meaningful when no second passed between the two.
    if (!time_after(jiffies, start + HZ)) {
        KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_queue), 1u);
        KT_EXPECT_EQ(t, lost(), before + 1);
    }
    audit_rate_last_check = jiffies - HZ - 1;
    audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "third");
    KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_queue), 2u);
    struct sk_buff *skb = skb_peek_tail(&audit_skb_queue);
    KT_EXPECT(t, strstr(static_cast<char *>(nlmsg_data(nlmsg_hdr(skb))), "): third") != nullptr);
}

// Records printed while no daemon is registered: kept (oldest first, at
// most the backlog limit) only when audit was switched on at boot.
void hold_queue_follows_the_boot_option(ktest *t)
{
    audit_settings saved;
    audit_pid = 0;
    audit_backlog_limit = 3;
    for (int i = 0; i < 5; i++)
        audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "held=%d", i);
    if (!audit_default) {
        KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_hold_queue), 0u);
        return;
    }
    KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_hold_queue), 3u);
    struct sk_buff *skb = skb_peek(&audit_skb_hold_queue);
    KT_EXPECT(t, strstr(static_cast<char *>(nlmsg_data(nlmsg_hdr(skb))), "): held=0") != nullptr);
    // The event end is kept but never printed.
    audit_backlog_limit = 0;
    audit_log(nullptr, GFP_KERNEL_CTX, AUDIT_REC_EVENT_END, "ktest-event-end");
    KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_hold_queue), 4u);
}

// The console shows mode 1's report and never mode 0's (the ctest looks).
void failure_modes_zero_and_one(ktest *t)
{
    audit_settings saved;
    audit_rate_limit = 0; // every loss is reported
    audit_failure = AUDIT_FAIL_SILENT;
    u32 before = lost();
    audit_log_lost("ktest failure mode zero");
    KT_EXPECT_EQ(t, lost(), before + 1);
    audit_failure = AUDIT_FAIL_PRINTK;
    audit_log_lost("ktest failure mode one");
    KT_EXPECT_EQ(t, lost(), before + 2);
    // Halting needs a registered daemon: without one mode 2 only counts.
    audit_pid = 0;
    audit_failure = AUDIT_FAIL_PANIC;
    audit_log_lost("ktest failure mode two");
    KT_EXPECT_EQ(t, lost(), before + 3);
}

// A daemon's socket in the kernel: protocol 9, bound, with a receive
// timeout so that a lost record fails the case instead of the boot.
class daemon_socket {
public:
    explicit daemon_socket(ktest *t)
    {
        if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_AUDIT, &sock_)) {
            KT_EXPECT(t, false);
            sock_ = nullptr;
            return;
        }
        struct sockaddr_nl a = {AF_NETLINK, 0, 0, 0};
        KT_EXPECT_EQ(t, kernel_bind(sock_, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        int len = sizeof(a);
        KT_EXPECT_EQ(t, kernel_getsockname(sock_, reinterpret_cast<struct sockaddr *>(&a), &len), 0);
        portid_ = a.nl_pid;
        sock_->sk->sk_rcvtimeo = 60 * HZ;
    }
    ~daemon_socket() { close(); }
    daemon_socket(const daemon_socket &) = delete;
    daemon_socket &operator=(const daemon_socket &) = delete;

    void register_as(int pid)
    {
        audit_nlk_portid = portid_;
        audit_sock = audit_get_sk(&init_net);
        audit_pid = pid;
        if (!kauditd_task) {
            struct task_struct *k = kthread_run(kauditd_thread, nullptr, "kauditd");
            if (!IS_ERR(k))
                kauditd_task = k;
        }
    }
    // The next record's type and text into buf; the message length it
    // carried in *nlmsg_len.  -errno when none came.
    int receive(char *buf, size_t size, u32 *nlmsg_len)
    {
        struct kvec vec = {raw_, sizeof(raw_)};
        struct msghdr msg = {};
        int n = kernel_recvmsg(sock_, &msg, &vec, 1, sizeof(raw_), 0);
        if (n < 0)
            return n;
        auto *nlh = reinterpret_cast<struct nlmsghdr *>(raw_);
        *nlmsg_len = nlh->nlmsg_len;
        size_t text = static_cast<size_t>(n) - NLMSG_HDRLEN;
        if (text >= size)
            text = size - 1;
        memcpy(buf, raw_ + NLMSG_HDRLEN, text);
        buf[text] = 0;
        return nlh->nlmsg_type;
    }
    void close()
    {
        if (sock_)
            sock_release(sock_);
        sock_ = nullptr;
    }

private:
    struct socket *sock_ = nullptr;
    u32 portid_ = 0;
    char raw_[2048];
};

bool wait_until(bool (*cond)())
{
    for (int i = 0; i < 60000 && !cond(); i++)
        msleep(1);
    return cond();
}

// Registered, the daemon gets the held records first, oldest first, then
// the new ones, each with the length of its text; once its socket is
// closed, one report and the registration ends.
void daemon_delivery_and_disappearance(ktest *t)
{
    audit_settings saved;
    audit_backlog_limit = 64;
    audit_pid = 0;
    if (audit_default) {
        for (int i = 0; i < 2; i++)
            audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "before-daemon=%d", i);
        KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_hold_queue), 2u);
    }

    daemon_socket d(t);
    d.register_as(kNoSuchPid);
    audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "to-daemon");
    char text[256];
    u32 len = 0;
    if (audit_default) {
        for (int i = 0; i < 2; i++) {
            KT_EXPECT_EQ(t, d.receive(text, sizeof(text), &len), kTestType);
            char want[32];
            snprintf(want, sizeof(want), "): before-daemon=%d", i);
            KT_EXPECT(t, strstr(text, want) != nullptr);
        }
    }
    KT_EXPECT_EQ(t, d.receive(text, sizeof(text), &len), kTestType);
    KT_EXPECT(t, strstr(text, "): to-daemon") != nullptr);
    KT_EXPECT_EQ(t, len, static_cast<u32>(strlen(text)));

    d.close();
    audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "to-nobody");
    KT_EXPECT(t, wait_until([] { return audit_pid == 0; }));
    KT_EXPECT(t, audit_sock == nullptr);
    // The refused record is kept for the next daemon when audit was on at
    // boot: the daemon thread forgets the daemon first, then keeps it.
    if (audit_default)
        KT_EXPECT(t, wait_until([] { return skb_queue_len(&audit_skb_hold_queue) == 1u; }));
    KT_EXPECT_EQ(t, skb_queue_len(&audit_skb_hold_queue), audit_default ? 1u : 0u);
    audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "after-daemon");
}

constexpr int kWriters = 4;
constexpr int kPerWriter = 100;

int writer(void *)
{
    for (int i = 0; i < kPerWriter; i++)
        audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "writer=%d", i);
    return 0;
}

// Four writers at once, the backlog never full: every record arrives.
void four_writers_lose_nothing(ktest *t)
{
    audit_settings saved;
    audit_backlog_limit = kWriters * kPerWriter + 10;
    audit_rate_limit = 0;
    daemon_socket d(t);
    d.register_as(kNoSuchPid);
    // The daemon thread finishes the earlier cases' records (a failed send
    // counted lost, a printed one over the rate limit) after they return:
    // once a record logged now has come through, it is done with them.
    audit_log(nullptr, GFP_KERNEL_CTX, kTestType, "settled");
    char text[256];
    u32 len;
    int r;
    while ((r = d.receive(text, sizeof(text), &len)) > 0 && !(r == kTestType && strstr(text, "): settled")))
        ;
    KT_EXPECT_EQ(t, r, kTestType);
    u32 before = lost();
    for (int w = 0; w < kWriters; w++) {
        struct task_struct *k = kthread_create(writer, nullptr, "audit-writer/%d", w);
        if (IS_ERR(k)) {
            KT_EXPECT(t, false);
            return;
        }
        if (w < static_cast<int>(num_online_cpus()))
            kthread_bind(k, static_cast<unsigned int>(w));
        wake_up_process(k);
    }
    int got = 0;
    while (got < kWriters * kPerWriter && d.receive(text, sizeof(text), &len) == kTestType)
        got++;
    KT_EXPECT_EQ(t, got, kWriters * kPerWriter);
    KT_EXPECT_EQ(t, lost(), before);
}

} // namespace

// The failure modes come first: the kernel log's rate limit, which the
// printed records of the later cases use up, must still let mode 1 speak.
KTEST_SUITE(audit, KTEST_CASE(failure_modes_zero_and_one), KTEST_CASE(backlog_reserve_for_writers_that_may_not_sleep),
            KTEST_CASE(sleeping_writer_waits_for_room),
            KTEST_CASE(rate_limit_one), KTEST_CASE(hold_queue_follows_the_boot_option),
            KTEST_CASE(daemon_delivery_and_disappearance), KTEST_CASE(four_writers_lose_nothing));
