// Delay accounting and the "TASKSTATS" family, from the kernel: waits on
// a disk of the test block driver whose requests complete late (a plain
// read counts as block I/O, a swap-in in its own pair), the overflow rule
// of the sums, and the family's listener lists through real netlink
// sockets (registration per CPU, refusals, exit messages and the pruning
// of a closed socket).  Boots with "nodelayacct" see no delay record and
// zero delays in a record whose other fields are still filled.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/cpumask.h>
#include <tovix/delayacct.h>
#include <tovix/errno.h>
#include <tovix/genhd.h>
#include <tovix/gfp.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/percpu-alloc.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/taskstats.h>

#include "../../../kernel/taskstats_internal.h"
#include "../block/tbd/tbd.h"
#include "../mm/swap_disk_fixture.h"
#include "../mm/vm_fixture.h"
#include "../net/genl_fixture.h"

namespace {

// Each request of the slow disks completes this late, from a timer armed
// before the waiter sleeps that may fire a tick (4 ms) early: half the
// delay is the least wait certain, and it is a whole hundredth.
constexpr unsigned int kSlowUs = 20000;
constexpr u64 kLeastWaitNs = (u64)kSlowUs * 1000 / 2;
static_assert(kLeastWaitNs >= 10000000);

// The totals and counts of a task's delay record, read under its lock.
struct delay_snapshot {
    u64 blkio_delay, swapin_delay, freepages_delay;
    u32 blkio_count, swapin_count, freepages_count;
};

delay_snapshot snapshot(struct task_struct *tsk)
{
    delay_snapshot s = {};
    struct task_delay_info *d = tsk->delays;
    if (!d)
        return s;
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    s = {d->blkio_delay, d->swapin_delay, d->freepages_delay, d->blkio_count, d->swapin_count, d->freepages_count};
    spin_unlock_irqrestore(&d->lock, flags);
    return s;
}

// With "nodelayacct" no task has a record and nothing is counted.
bool expect_record(ktest *t)
{
    KT_EXPECT_EQ(t, delayacct_on, ktest_cmdline_has("nodelayacct") ? 0 : 1);
    KT_EXPECT_EQ(t, current->delays != nullptr, delayacct_on != 0);
    return current->delays != nullptr;
}

// A read of one page from a slow disk sleeps in the I/O wait: one block
// I/O wait of at least the disk's delay, nothing in the other pairs, and
// the process status file's figure grows by at least a hundredth.
void blkio_wait_on_slow_disk(ktest *t)
{
    struct tbd_params p = tbd_default_params();
    p.size_mb = 1;
    p.mode = tbd_mode::sq; // bios of the bio mode complete at once
    p.completion = tbd_completion::inline_done;
    p.slow_us = kSlowUs;
    p.wcache = false;
    struct tbd_device *dev = tbd_create(&p);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct block_device *bdev = blkdev_get_by_dev(disk_devt(dev->disk), FM_READ, nullptr);
    KT_EXPECT(t, !IS_ERR(bdev));
    if (!IS_ERR(bdev)) {
        bool on = expect_record(t);
        delay_snapshot before = snapshot(current);
        u64 ticks_before = delayacct_blkio_ticks(current);

        // Through the device's cache: the reader sleeps on the buffer.
        // A block in the middle: the partition scan read the first and
        // the last ones.
        struct buffer_head *bh = __bread(bdev, (1u << 19) / bdev->bd_block_size, bdev->bd_block_size);
        KT_EXPECT(t, bh != nullptr);
        brelse(bh);

        delay_snapshot after = snapshot(current);
        if (on) {
            KT_EXPECT(t, after.blkio_count >= before.blkio_count + 1);
            KT_EXPECT(t, after.blkio_delay - before.blkio_delay >= kLeastWaitNs);
            KT_EXPECT(t, delayacct_blkio_ticks(current) >= ticks_before + 1);
        } else {
            KT_EXPECT_EQ(t, delayacct_blkio_ticks(current), 0ull);
        }
        KT_EXPECT_EQ(t, after.swapin_count, before.swapin_count);
        KT_EXPECT_EQ(t, after.swapin_delay, before.swapin_delay);
        KT_EXPECT_EQ(t, after.freepages_count, before.freepages_count);
    }
    if (!IS_ERR(bdev))
        blkdev_put(bdev, FM_READ);
    tbd_destroy(dev);
}

// A page swapped out to a slow disk and faulted back in: the wait for it
// counts in the swap-in pair, not in the block I/O one.
void swapin_in_its_own_pair(ktest *t)
{
    swap_disk d;
    if (!d.ready(t, kSlowUs))
        return;
    // A page moved by the driver's own call would never wait.
    tbd_set_rw_page(d.dev, false);
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long a = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT(t, vm_write_user_byte(a, 0x5a));
    swp_entry_t e = swap_out_by_hand(d, s.mm, a);
    KT_EXPECT(t, e.val != 0);
    if (e.val) {
        bool on = expect_record(t);
        delay_snapshot before = snapshot(current);
        KT_EXPECT_EQ(t, vm_read_user_byte(a), 0x5a);
        delay_snapshot after = snapshot(current);
        if (on) {
            KT_EXPECT(t, after.swapin_count >= before.swapin_count + 1);
            KT_EXPECT(t, after.swapin_delay - before.swapin_delay >= kLeastWaitNs);
        } else {
            KT_EXPECT_EQ(t, after.swapin_count, 0u);
        }
        KT_EXPECT_EQ(t, after.blkio_count, before.blkio_count);
        KT_EXPECT_EQ(t, after.blkio_delay, before.blkio_delay);
        // The swap-in mark does not outlive the fault.
        if (current->delays)
            KT_EXPECT_EQ(t, current->delays->flags & DELAYACCT_PF_SWAPIN, 0u);
    }
    vm_space_end(&s);
    lru_add_drain_all();
    KT_EXPECT_EQ(t, d.off(), 0);
}

// A total whose sum wraps becomes 0 while its count still grows; sums
// that fit are plain sums.  The CPU totals wrap as signed numbers.
void overflow_rule(ktest *t)
{
    struct task_delay_info fake = {};
    spin_lock_init(&fake.lock);
    fake.blkio_delay = 10;
    fake.blkio_count = 1;
    fake.swapin_delay = 7;
    fake.swapin_count = 2;
    fake.freepages_delay = 50;
    fake.freepages_count = 3;

    static struct taskstats d;
    memset(&d, 0, sizeof(d));
    d.blkio_delay_total = ~0ull - 5;
    d.blkio_count = 4;
    d.swapin_delay_total = ~0ull - 7;
    d.freepages_delay_total = 100;
    d.cpu_run_virtual_total = ~0ull >> 1; // the largest signed total

    // Only this task stamps its own record: none of its waits can come
    // while the fake one stands in.
    struct task_delay_info *own = current->delays;
    current->delays = &fake;
    KT_EXPECT_EQ(t, __delayacct_add_tsk(&d, current), 0);
    current->delays = own;

    KT_EXPECT_EQ(t, d.blkio_delay_total, 0ull);
    KT_EXPECT_EQ(t, d.blkio_count, 5ull);
    KT_EXPECT_EQ(t, d.swapin_delay_total, ~0ull);
    KT_EXPECT_EQ(t, d.swapin_count, 2ull);
    KT_EXPECT_EQ(t, d.freepages_delay_total, 150ull);
    KT_EXPECT_EQ(t, d.freepages_count, 3ull);
    // This task has run: its execution time pushes the signed sum over.
    KT_EXPECT(t, current->se.sum_exec_runtime > 0);
    KT_EXPECT_EQ(t, d.cpu_run_virtual_total, 0ull);
}

// ---- the netlink family

unsigned char rx[4096];

int ask(nlsock &s, genl_request &r) { return genl_ask(s, r, rx, sizeof(rx)); }

// The family's id, from the controller (0: not found).
u16 family_id(nlsock &s)
{
    genl_request r(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY);
    r.put_str(CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME);
    if (s.send(r.bytes, r.nlh.nlmsg_len) < 0 || s.recv(rx, sizeof(rx)) <= NLMSG_HDRLEN)
        return 0;
    const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(rx);
    struct nlattr *tb[CTRL_ATTR_MAX + 1] = {};
    if (nlh->nlmsg_type != GENL_ID_CTRL || nlmsg_parse(nlh, GENL_HDRLEN, tb, CTRL_ATTR_MAX, nullptr))
        return 0;
    return tb[CTRL_ATTR_FAMILY_ID] ? nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]) : 0;
}

// A reply or exit message taken apart: its groups in order.
struct stats_message {
    u32 len;
    u8 cmd;
    int groups;
    int aggr[2]; // TASKSTATS_TYPE_AGGR_PID or _AGGR_TGID
    u32 id[2];
    struct taskstats stats[2];
};

// The next message of the socket; false for none or a malformed one.
bool next_message(nlsock &s, u16 id, stats_message *m)
{
    memset(m, 0, sizeof(*m));
    int n = s.recv(rx, sizeof(rx));
    if (n < NLMSG_HDRLEN + GENL_HDRLEN)
        return false;
    const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(rx);
    if (nlh->nlmsg_type != id)
        return false;
    m->len = nlh->nlmsg_len;
    m->cmd = static_cast<const struct genlmsghdr *>(nlmsg_data(nlh))->cmd;
    const struct nlattr *nest;
    int rem;
    nla_for_each_attr(nest, nlmsg_attrdata(nlh, GENL_HDRLEN), nlmsg_attrlen(nlh, GENL_HDRLEN), rem) {
        if (m->groups == 2)
            return false;
        struct nlattr *in[TASKSTATS_TYPE_STATS + 1] = {};
        if (nla_parse_nested(in, TASKSTATS_TYPE_STATS, nest, nullptr))
            return false;
        int type = nla_type(nest);
        int id_type = type == TASKSTATS_TYPE_AGGR_PID ? TASKSTATS_TYPE_PID : TASKSTATS_TYPE_TGID;
        if (!in[id_type] || !in[TASKSTATS_TYPE_STATS] || nla_len(in[TASKSTATS_TYPE_STATS]) != sizeof(struct taskstats))
            return false;
        m->aggr[m->groups] = type;
        m->id[m->groups] = nla_get_u32(in[id_type]);
        memcpy(&m->stats[m->groups], nla_data(in[TASKSTATS_TYPE_STATS]), sizeof(struct taskstats));
        m->groups++;
    }
    return true;
}

// The next message about the task pid (other tasks may exit meanwhile);
// false when none is queued.
bool message_about(nlsock &s, u16 id, u32 pid, stats_message *m)
{
    for (;;) {
        if (!next_message(s, id, m))
            return false;
        if (m->groups && m->id[0] == pid)
            return true;
    }
}

// A TASKSTATS_CMD_GET of the family.
struct get_request : genl_request {
    explicit get_request(u16 id) : genl_request(id, 0, TASKSTATS_CMD_GET) {}
};

// Entries of the port on the CPU's listener list.
int entries(unsigned int cpu, u32 port)
{
    struct listener_list *l = &per_cpu(listener_array, cpu);
    int n = 0;
    down_read(&l->sem);
    struct listener *s;
    list_for_each_entry(s, &l->list, list) n += s->pid == port;
    up_read(&l->sem);
    return n;
}

int change(nlsock &s, u16 id, int attr, const char *cpus)
{
    get_request r(id);
    r.put_str((u16)attr, cpus);
    return ask(s, r);
}

// The record of this very task on request: identity and times filled,
// delays there only with delay accounting (the waits of the cases before).
void record_of_this_task(ktest *t)
{
    nlsock s(t);
    u16 id = family_id(s);
    KT_EXPECT(t, id != 0);
    if (!s.ok() || !id)
        return;
    get_request r(id);
    r.put_u32(TASKSTATS_CMD_ATTR_PID, (u32)current->pid);
    KT_EXPECT_EQ(t, s.send(r.bytes, r.nlh.nlmsg_len), (int)r.nlh.nlmsg_len);
    stats_message m;
    KT_EXPECT(t, next_message(s, id, &m));
    KT_EXPECT_EQ(t, m.len, (u32)(NLMSG_HDRLEN + GENL_HDRLEN + 344));
    KT_EXPECT_EQ(t, m.cmd, TASKSTATS_CMD_NEW);
    KT_EXPECT_EQ(t, m.groups, 1);
    KT_EXPECT_EQ(t, m.aggr[0], TASKSTATS_TYPE_AGGR_PID);
    KT_EXPECT_EQ(t, m.id[0], (u32)current->pid);
    const struct taskstats &st = m.stats[0];
    KT_EXPECT_EQ(t, st.version, TASKSTATS_VERSION);
    KT_EXPECT_EQ(t, st.ac_pid, (u32)current->pid);
    KT_EXPECT_STREQ(t, st.ac_comm, current->comm);
    KT_EXPECT(t, st.ac_etime > 0 && st.ac_btime > 0);
    KT_EXPECT_EQ(t, st.nvcsw, (u64)current->nvcsw);
    if (delayacct_on) {
        KT_EXPECT(t, st.blkio_count >= 1 && st.blkio_delay_total >= kLeastWaitNs);
        KT_EXPECT(t, st.swapin_count >= 1 && st.swapin_delay_total >= kLeastWaitNs);
        KT_EXPECT(t, st.cpu_run_virtual_total > 0);
    } else {
        // cpu_count up to cpu_run_virtual_total, and the reclaim pair.
        static const struct taskstats zero = {};
        KT_EXPECT_EQ(t, memcmp(&st.cpu_count, &zero.cpu_count, 8 * sizeof(u64)), 0);
        KT_EXPECT_EQ(t, st.freepages_count | st.freepages_delay_total, 0ull);
    }
    KT_EXPECT_EQ(t, s.recv(rx, sizeof(rx)), -EAGAIN);
}

// One entry per CPU however often a port registers; deregistering a CPU
// takes only that CPU's entry.
void registration_per_cpu(ktest *t)
{
    nlsock s(t);
    u16 id = family_id(s);
    if (!s.ok() || !id)
        return;
    const bool two = cpu_possible(1);
    const char *both = two ? "0-1" : "0";
    KT_EXPECT_EQ(t, change(s, id, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, both), 0);
    KT_EXPECT_EQ(t, change(s, id, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, both), 0);
    KT_EXPECT_EQ(t, entries(0, s.port()), 1);
    if (two)
        KT_EXPECT_EQ(t, entries(1, s.port()), 1);
    KT_EXPECT_EQ(t, change(s, id, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0"), 0);
    KT_EXPECT_EQ(t, entries(0, s.port()), 0);
    if (two) {
        KT_EXPECT_EQ(t, entries(1, s.port()), 1);
        KT_EXPECT_EQ(t, change(s, id, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "1"), 0);
        KT_EXPECT_EQ(t, entries(1, s.port()), 0);
    }
    // A request that also names a thread only registers.
    get_request r(id);
    r.put_str(TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0");
    r.put_u32(TASKSTATS_CMD_ATTR_PID, (u32)current->pid);
    KT_EXPECT_EQ(t, ask(s, r), 0);
    KT_EXPECT_EQ(t, s.recv(rx, sizeof(rx)), -EAGAIN);
    KT_EXPECT_EQ(t, entries(0, s.port()), 1);
    KT_EXPECT_EQ(t, change(s, id, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0"), 0);
    KT_EXPECT_EQ(t, entries(0, s.port()), 0);
}

// Requests the family refuses, and what they leave behind: nothing.
void refused_requests(ktest *t)
{
    nlsock s(t);
    u16 id = family_id(s);
    if (!s.ok() || !id)
        return;
    static char long_list[150];
    memset(long_list, 0, sizeof(long_list));
    for (int i = 0; i < 146; i += 2)
        memcpy(long_list + i, "0,", 2);
    long_list[146] = '0'; // 148 bytes with the NUL: the longest taken
    struct row {
        const char *what;
        int attr;
        const void *data;
        size_t len;
        int error;
    } rows[] = {
        {"CPU 9 of 8", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "9", 2, -EINVAL},
        {"CPU 9 off", TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "9", 2, -EINVAL},
        {"a backward range", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "1-0", 4, -EINVAL},
        // The attribute codec refuses an empty string before the family sees it.
        {"an empty list", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "", 0, -ERANGE},
        {"149 bytes", TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, long_list, 149, -E2BIG},
        {"no such thread", TASKSTATS_CMD_ATTR_PID, "\xf0\xff\xff\x3f", 4, -ESRCH},
        {"no such process", TASKSTATS_CMD_ATTR_TGID, "\xf0\xff\xff\x3f", 4, -ESRCH},
        {"no attribute", 0, nullptr, 0, -EINVAL},
    };
    for (const row &rw : rows) {
        get_request r(id);
        if (rw.data)
            r.put((u16)rw.attr, rw.data, rw.len);
        int err = ask(s, r);
        if (err != rw.error)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", rw.what, err, rw.error);
    }
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible(cpu))
            KT_EXPECT_EQ(t, entries(cpu, s.port()), 0);
    // The longest list is taken (every CPU in it is 0).
    KT_EXPECT_EQ(t, change(s, id, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, long_list), 0);
    KT_EXPECT_EQ(t, entries(0, s.port()), 1);
    KT_EXPECT_EQ(t, change(s, id, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0"), 0);

    // Control-group statistics: a descriptor is needed; one that names
    // no file gets no answer but the acknowledgement.
    genl_request c(id, 0, CGROUPSTATS_CMD_GET);
    KT_EXPECT_EQ(t, ask(s, c), -EINVAL);
    genl_request nofile(id, 0, CGROUPSTATS_CMD_GET);
    nofile.put_u32(CGROUPSTATS_CMD_ATTR_FD, 999);
    KT_EXPECT_EQ(t, ask(s, nofile), 0);
    KT_EXPECT_EQ(t, s.recv(rx, sizeof(rx)), -EAGAIN);
}

int wait_for_stop(void *)
{
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

// Runs a kernel thread on cpu to its end; its pid.
int thread_exit_on(unsigned int cpu)
{
    struct task_struct *k = kthread_create(wait_for_stop, nullptr, "ts_exit%u", cpu);
    if (IS_ERR(k))
        return 0;
    kthread_bind(k, cpu);
    int pid = k->pid;
    wake_up_process(k);
    // It has sent its record when the stop returns.
    kthread_stop(k);
    return pid;
}

// A task exiting on a CPU is reported to that CPU's listeners only, once
// each; a listener whose socket closed is dropped by that delivery.
void exit_messages_and_pruning(ktest *t)
{
    nlsock live(t), gone(t);
    u16 id = family_id(live);
    if (!live.ok() || !gone.ok() || !id)
        return;
    KT_EXPECT_EQ(t, change(live, id, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0"), 0);
    KT_EXPECT_EQ(t, change(gone, id, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, "0"), 0);
    const u32 gone_port = gone.port();
    gone.release();
    KT_EXPECT_EQ(t, entries(0, gone_port), 1);

    int pid = thread_exit_on(0);
    KT_EXPECT(t, pid > 0);
    stats_message m;
    KT_EXPECT(t, message_about(live, id, (u32)pid, &m));
    KT_EXPECT_EQ(t, m.len, (u32)(NLMSG_HDRLEN + GENL_HDRLEN + 344));
    KT_EXPECT_EQ(t, m.cmd, TASKSTATS_CMD_NEW);
    KT_EXPECT_EQ(t, m.groups, 1);
    KT_EXPECT_EQ(t, m.aggr[0], TASKSTATS_TYPE_AGGR_PID);
    KT_EXPECT_EQ(t, m.id[0], (u32)pid);
    KT_EXPECT_EQ(t, m.stats[0].ac_pid, (u32)pid);
    KT_EXPECT_EQ(t, m.stats[0].version, TASKSTATS_VERSION);
    KT_EXPECT_STREQ(t, m.stats[0].ac_comm, "ts_exit0");
    // A kernel thread has no address space to report.
    KT_EXPECT_EQ(t, m.stats[0].hiwater_rss | m.stats[0].hiwater_vm | m.stats[0].coremem, 0ull);
    KT_EXPECT(t, !message_about(live, id, (u32)pid, &m));
    KT_EXPECT_EQ(t, entries(0, gone_port), 0);
    KT_EXPECT_EQ(t, entries(0, live.port()), 1);

    // An exit elsewhere is not this listener's.
    if (cpu_online(1)) {
        int other = thread_exit_on(1);
        KT_EXPECT(t, other > 0);
        KT_EXPECT(t, !message_about(live, id, (u32)other, &m));
    }
    KT_EXPECT_EQ(t, change(live, id, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, "0"), 0);
    KT_EXPECT_EQ(t, entries(0, live.port()), 0);
}

} // namespace

KTEST_SUITE(delayacct, KTEST_CASE(blkio_wait_on_slow_disk), KTEST_CASE(swapin_in_its_own_pair),
            KTEST_CASE(overflow_rule), KTEST_CASE(record_of_this_task));
KTEST_SUITE(taskstats, KTEST_CASE(registration_per_cpu), KTEST_CASE(refused_requests),
            KTEST_CASE(exit_messages_and_pruning));
