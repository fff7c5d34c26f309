// /proc/timer_stats: while switched on, how often each timer expired,
// grouped by (timer, start site, expiry function, starting pid).
//
// Entries come from a fixed table and are never removed while collection
// runs, so lookups walk the hash chains without a lock: a new entry is
// filled completely and published at its chain's end behind a release
// fence.  Each updater holds only its own CPU's lookup lock (interrupts
// disabled); switching off takes every online CPU's lock once, after which
// no update is still in flight and the table may be cleared at the next
// start.  The file's read and write are serialised by one mutex.
#include <tovix/atomic.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kallsyms.h>
#include <tovix/ktime.h>
#include <tovix/math64.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>

#include "timer_stats.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

int timer_stats_active;

namespace {

constexpr int MAX_ENTRIES = 1024;
constexpr int TSTAT_HASH_BITS = 9;
constexpr unsigned long TSTAT_HASH_MASK = (1ul << TSTAT_HASH_BITS) - 1;

struct alignas(64) entry {
    entry *next; // hash chain
    void *timer;
    void *start_func;
    void *expire_func;
    pid_t pid;
    unsigned long count;
    u32 timer_flag;
    char comm[16];
};
static_assert(sizeof(entry) == 64);

entry entries[MAX_ENTRIES];
entry *tstat_hash_table[1u << TSTAT_HASH_BITS];
unsigned long nr_entries;
atomic_t overflow_count;
ktime_t time_start, time_stop;
DEFINE_RAW_SPINLOCK(table_lock);
DEFINE_PER_CPU(raw_spinlock_t, tstats_lookup_lock);
DEFINE_MUTEX(show_mutex);

unsigned long tstat_hash(const entry *e)
{
    return ((unsigned long)e->timer ^ (unsigned long)e->start_func ^ (unsigned long)e->expire_func ^
            (unsigned long)e->pid) &
           TSTAT_HASH_MASK;
}

bool match_entries(const entry *a, const entry *b)
{
    return a->timer == b->timer && a->start_func == b->start_func && a->expire_func == b->expire_func &&
           a->pid == b->pid;
}

entry *chain_walk(entry *e, const entry *key)
{
    for (; e; e = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE))
        if (match_entries(e, key))
            return e;
    return nullptr;
}

// Only while collection is off, with no updater left.
void reset_entries(void)
{
    nr_entries = 0;
    memset(entries, 0, sizeof(entries));
    memset(tstat_hash_table, 0, sizeof(tstat_hash_table));
    atomic_set(&overflow_count, 0);
}

// The entry of the key, added when missing; null once the table is full.
entry *tstat_lookup(const entry *key, const char *comm)
{
    entry **head = &tstat_hash_table[tstat_hash(key)];
    entry *curr = chain_walk(__atomic_load_n(head, __ATOMIC_ACQUIRE), key);
    if (curr)
        return curr;

    raw_spin_lock(&table_lock);
    // Another CPU may have added it since the lock-free walk.
    curr = chain_walk(*head, key);
    if (!curr && nr_entries < MAX_ENTRIES) {
        curr = &entries[nr_entries++];
        curr->timer = key->timer;
        curr->start_func = key->start_func;
        curr->expire_func = key->expire_func;
        curr->pid = key->pid;
        curr->timer_flag = key->timer_flag;
        curr->count = 0;
        curr->next = nullptr;
        memcpy(curr->comm, comm, sizeof(curr->comm));
        curr->comm[sizeof(curr->comm) - 1] = '\0';
        // Readers walk the chain unlocked: the entry is whole before it
        // becomes reachable.
        entry **tail = head;
        while (*tail)
            tail = &(*tail)->next;
        __atomic_store_n(tail, curr, __ATOMIC_RELEASE);
    }
    raw_spin_unlock(&table_lock);
    return curr;
}

void print_name_offset(struct seq_file *m, void *addr)
{
    char symname[KSYM_NAME_LEN];
    if (lookup_symbol_name((unsigned long)addr, symname) < 0)
        seq_printf(m, "<%p>", addr);
    else
        seq_printf(m, "%s", symname);
}

void timer_stats_start(void)
{
    if (timer_stats_active)
        return;
    reset_entries();
    time_start = ktime_get();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&timer_stats_active, 1, __ATOMIC_RELEASE);
}

void timer_stats_stop(void)
{
    if (!timer_stats_active)
        return;
    __atomic_store_n(&timer_stats_active, 0, __ATOMIC_RELEASE);
    time_stop = ktime_get();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // An update that saw collection still on finishes under its CPU's lock.
    int cpu;
    for_each_online_cpu(cpu) {
        raw_spinlock_t *lock = &per_cpu(tstats_lookup_lock, cpu);
        unsigned long flags;
        raw_spin_lock_irqsave(lock, flags);
        raw_spin_unlock_irqrestore(lock, flags);
    }
}

int tstats_open(struct inode *, struct file *filp) { return single_open(filp, tstats_show, nullptr); }

const struct file_operations tstats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = tstats_write,
    .open = tstats_open,
    .release = single_release,
};

int __init init_tstats_procfs(void)
{
    if (!proc_create("timer_stats", 0644, nullptr, &tstats_fops))
        return -ENOMEM;
    return 0;
}

} // namespace

__initcall(init_tstats_procfs);

int tstats_show(struct seq_file *m, void *)
{
    mutex_lock(&show_mutex);
    if (timer_stats_active)
        time_stop = ktime_get();
    s64 period = ktime_sub(time_stop, time_start);
    if (period < 0)
        period = 0;
    s32 rem;
    s64 secs = div_s64_rem(period, NSEC_PER_SEC, &rem);
    long ms = rem / 1000000;

    seq_puts(m, "Timer Stats Version: v0.3\n");
    seq_printf(m, "Sample period: %ld.%03ld s\n", (long)secs, ms);
    if (atomic_read(&overflow_count))
        seq_printf(m, "Overflow: %d entries\n", atomic_read(&overflow_count));
    seq_printf(m, "Collection: %s\n", timer_stats_active ? "active" : "inactive");

    unsigned long events = 0;
    for (unsigned long i = 0; i < nr_entries; i++) {
        entry *e = &entries[i];
        if (e->timer_flag & TIMER_DEFERRABLE)
            seq_printf(m, "%4luD, %5d %-16s ", e->count, e->pid, e->comm);
        else
            seq_printf(m, " %4lu, %5d %-16s ", e->count, e->pid, e->comm);
        print_name_offset(m, e->start_func);
        seq_puts(m, " (");
        print_name_offset(m, e->expire_func);
        seq_puts(m, ")\n");
        events += e->count;
    }

    long whole_ms = (long)(secs * 1000 + ms);
    if (events && secs) {
        if (!whole_ms)
            whole_ms = 1;
        u64 per_sec = (u64)events * 1000;
        u64 frac = (u64)events * 1000000;
        do_div(per_sec, (u32)whole_ms);
        do_div(frac, (u32)whole_ms);
        seq_printf(m, "%ld total events, %ld.%03ld events/sec\n", (long)events, (long)per_sec,
                   (long)(frac % 1000));
    } else {
        seq_printf(m, "%ld total events\n", (long)events);
    }
    mutex_unlock(&show_mutex);
    return 0;
}

ssize_t tstats_write(struct file *, const char __user *buf, size_t count, loff_t *offs)
{
    char ctl[2];
    if (count != 2 || *offs)
        return -EINVAL;
    if (_copy_from_user(ctl, buf, count))
        return -EFAULT;
    mutex_lock(&show_mutex);
    ssize_t ret = (ssize_t)count;
    switch (ctl[0]) {
    case '0':
        timer_stats_stop();
        break;
    case '1':
        timer_stats_start();
        break;
    default:
        ret = -EINVAL;
    }
    mutex_unlock(&show_mutex);
    return ret;
}

extern "C" {

void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *comm, u32 timer_flag)
{
    if (!__atomic_load_n(&timer_stats_active, __ATOMIC_ACQUIRE))
        return;
    raw_spinlock_t *lock = this_cpu_ptr(&tstats_lookup_lock);
    unsigned long flags;
    raw_spin_lock_irqsave(lock, flags);
    if (timer_stats_active) {
        entry key = {};
        key.timer = timer;
        key.start_func = startf;
        key.expire_func = timerf;
        key.pid = pid;
        key.timer_flag = timer_flag;
        entry *e = tstat_lookup(&key, comm);
        if (e)
            __atomic_fetch_add(&e->count, 1, __ATOMIC_RELAXED);
        else
            atomic_inc(&overflow_count);
    }
    raw_spin_unlock_irqrestore(lock, flags);
}

void init_timer_stats(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        raw_spin_lock_init(&per_cpu(tstats_lookup_lock, cpu));
}

} // extern "C"
