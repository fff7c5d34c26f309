// /proc/timer_list and the same dump to the log for the SysRq key: per
// online CPU its high-resolution clock bases with their queued timers,
// the CPU base's counters and its tickless state; then every tick device,
// the broadcast one first.
//
// A queued timer is copied under its CPU base's lock and printed outside
// it, one at a time by position: a queue that changes meanwhile only
// shifts the listing, and printing never holds a timer lock.
#include <tovix/clockchips.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kallsyms.h>
#include <tovix/ktime.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/spinlock.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/timekeeping.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

namespace {

struct timer_list_iter {
    int cpu; // -1: a header
    bool second_pass;
    u64 now;
};

// One printer for both targets: the file when there is one, else the log.
__attribute__((format(printf, 2, 3))) void SEQ(struct seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (m) {
        seq_vprintf(m, fmt, args);
    } else {
        vprintk(fmt, args);
    }
    va_end(args);
}

void print_name_offset(struct seq_file *m, const void *sym)
{
    char symname[KSYM_NAME_LEN];
    if (lookup_symbol_name((unsigned long)sym, symname) < 0)
        SEQ(m, "<%pK>", sym);
    else
        SEQ(m, "%s", symname);
}

void print_timer(struct seq_file *m, const struct hrtimer *taddr, const struct hrtimer *timer, int idx, u64 now)
{
    SEQ(m, " #%d: ", idx);
    print_name_offset(m, taddr);
    SEQ(m, ", ");
    print_name_offset(m, (const void *)timer->function);
    SEQ(m, ", S:%02lx", timer->state);
    SEQ(m, ", ");
    print_name_offset(m, timer->start_site);
    char tmp[sizeof(timer->start_comm) + 1];
    memcpy(tmp, timer->start_comm, sizeof(timer->start_comm));
    tmp[sizeof(timer->start_comm)] = '\0';
    SEQ(m, ", %s/%d", tmp, timer->start_pid);
    SEQ(m, "\n");
    SEQ(m, " # expires at %llu-%llu nsecs [in %lld to %lld nsecs]\n",
        (unsigned long long)hrtimer_get_softexpires(timer), (unsigned long long)hrtimer_get_expires(timer),
        (long long)(hrtimer_get_softexpires(timer) - (s64)now), (long long)(hrtimer_get_expires(timer) - (s64)now));
}

void print_active_timers(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
    for (int i = 0;; i++) {
        struct hrtimer tmp;
        struct hrtimer *timer = nullptr;
        unsigned long flags;
        raw_spin_lock_irqsave(&base->cpu_base->lock, flags);
        struct timerqueue_node *curr = timerqueue_getnext(&base->active);
        for (int n = 0; curr && n < i; n++)
            curr = timerqueue_iterate_next(curr);
        if (curr) {
            timer = container_of(curr, struct hrtimer, node);
            tmp = *timer;
        }
        raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
        if (!timer)
            return;
        print_timer(m, timer, &tmp, i, now);
    }
}

void print_base(struct seq_file *m, struct hrtimer_clock_base *base, u64 now)
{
    SEQ(m, "  .base:       %pK\n", base);
    SEQ(m, "  .index:      %d\n", base->index);
    SEQ(m, "  .resolution: %llu nsecs\n", (unsigned long long)base->resolution);
    SEQ(m, "  .get_time:   ");
    print_name_offset(m, (const void *)base->get_time);
    SEQ(m, "\n");
    SEQ(m, "  .offset:     %llu nsecs\n", (unsigned long long)base->offset);
    SEQ(m, "active timers:\n");
    print_active_timers(m, base, now);
}

void print_cpu(struct seq_file *m, int cpu, u64 now)
{
    struct hrtimer_cpu_base *cpu_base = &per_cpu(hrtimer_bases, cpu);
    SEQ(m, "cpu: %d\n", cpu);
    for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
        SEQ(m, " clock %d:\n", i);
        print_base(m, &cpu_base->clock_base[i], now);
    }
#define P_U(name, val) SEQ(m, "  .%-15s: %llu\n", name, (unsigned long long)(val))
#define P_NS(name, val) SEQ(m, "  .%-15s: %llu nsecs\n", name, (unsigned long long)(val))
    P_NS("expires_next", cpu_base->expires_next);
    P_U("hres_active", cpu_base->hres_active);
    P_U("nr_events", cpu_base->nr_events);
    P_U("nr_retries", cpu_base->nr_retries);
    P_U("nr_hangs", cpu_base->nr_hangs);
    P_NS("max_hang_time", cpu_base->max_hang_time);

    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    P_U("nohz_mode", ts->nohz_mode);
    P_NS("last_tick", ts->last_tick);
    P_U("tick_stopped", ts->tick_stopped);
    P_U("idle_jiffies", ts->idle_jiffies);
    P_U("idle_calls", ts->idle_calls);
    P_U("idle_sleeps", ts->idle_sleeps);
    P_NS("idle_entrytime", ts->idle_entrytime);
    P_NS("idle_waketime", ts->idle_waketime);
    P_NS("idle_exittime", ts->idle_exittime);
    P_NS("idle_sleeptime", ts->idle_sleeptime);
    P_NS("iowait_sleeptime", ts->iowait_sleeptime);
    P_U("last_jiffies", ts->last_jiffies);
    P_U("next_jiffies", ts->next_jiffies);
    P_NS("idle_expires", ts->idle_expires);
#undef P_U
#undef P_NS
    SEQ(m, "jiffies: %llu\n", (unsigned long long)get_jiffies_64());
    SEQ(m, "\n");
}

void print_tickdevice(struct seq_file *m, struct tick_device *td, int cpu)
{
    struct clock_event_device *dev = td->evtdev;
    SEQ(m, "Tick Device: mode:     %d\n", td->mode);
    if (cpu < 0)
        SEQ(m, "Broadcast device\n");
    else
        SEQ(m, "Per CPU device: %d\n", cpu);
    SEQ(m, "Clock Event Device: ");
    if (!dev) {
        SEQ(m, "<NULL>\n");
        return;
    }
    SEQ(m, "%s\n", dev->name);
    SEQ(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
    SEQ(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
    SEQ(m, " mult:           %u\n", dev->mult);
    SEQ(m, " shift:          %u\n", dev->shift);
    SEQ(m, " mode:           %d\n", dev->mode);
    SEQ(m, " next_event:     %lld nsecs\n", (long long)dev->next_event);
    SEQ(m, " set_next_event: ");
    print_name_offset(m, (const void *)dev->set_next_event);
    SEQ(m, "\n");
    SEQ(m, " set_mode:       ");
    print_name_offset(m, (const void *)dev->set_mode);
    SEQ(m, "\n");
    SEQ(m, " event_handler:  ");
    print_name_offset(m, (const void *)dev->event_handler);
    SEQ(m, "\n");
    SEQ(m, " retries:        %lu\n", dev->retries);
    SEQ(m, "\n");
}

unsigned long first_mask_word(const struct cpumask *mask) { return mask ? (unsigned long)cpumask_bits(mask)[0] : 0; }

void timer_list_show_tickdevices_header(struct seq_file *m)
{
    print_tickdevice(m, tick_get_broadcast_device(), -1);
    SEQ(m, "tick_broadcast_mask: %08lx\n", first_mask_word(tick_get_broadcast_mask()));
    SEQ(m, "tick_broadcast_oneshot_mask: %08lx\n", first_mask_word(tick_get_broadcast_oneshot_mask()));
    SEQ(m, "\n");
}

void timer_list_header(struct seq_file *m, u64 now)
{
    SEQ(m, "Timer List Version: v0.7\n");
    SEQ(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", HRTIMER_MAX_CLOCK_BASES);
    SEQ(m, "now at %lld nsecs\n", (long long)now);
    SEQ(m, "\n");
}

int timer_list_show(struct seq_file *m, void *v)
{
    auto *iter = static_cast<timer_list_iter *>(v);
    if (iter->cpu == -1 && !iter->second_pass)
        timer_list_header(m, iter->now);
    else if (!iter->second_pass)
        print_cpu(m, iter->cpu, iter->now);
    else if (iter->cpu == -1)
        timer_list_show_tickdevices_header(m);
    else
        print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
    return 0;
}

// Headers sit at position -1 of each pass; after the last online CPU of
// the first pass comes the second pass's header, after that of the second
// the end.
timer_list_iter *move_iter(timer_list_iter *iter, loff_t offset)
{
    for (; offset; offset--) {
        iter->cpu = (int)cpumask_next(iter->cpu, cpu_online_mask);
        if (iter->cpu >= (int)nr_cpu_ids) {
            if (!iter->second_pass) {
                iter->cpu = -1;
                iter->second_pass = true;
            } else {
                return nullptr;
            }
        }
    }
    return iter;
}

void *timer_list_start(struct seq_file *file, loff_t *offset)
{
    auto *iter = static_cast<timer_list_iter *>(file->private_data);
    if (!*offset)
        iter->now = (u64)ktime_get();
    iter->cpu = -1;
    iter->second_pass = false;
    return move_iter(iter, *offset);
}

void *timer_list_next(struct seq_file *file, void *, loff_t *offset)
{
    ++*offset;
    return move_iter(static_cast<timer_list_iter *>(file->private_data), 1);
}

void timer_list_stop(struct seq_file *, void *) {}

const struct seq_operations timer_list_sops = {
    .start = timer_list_start,
    .stop = timer_list_stop,
    .next = timer_list_next,
    .show = timer_list_show,
};

int timer_list_open(struct inode *, struct file *filp)
{
    return seq_open_private(filp, &timer_list_sops, sizeof(timer_list_iter));
}

const struct file_operations timer_list_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = timer_list_open,
    .release = seq_release_private,
};

int __init init_timer_list_procfs(void)
{
    if (!proc_create("timer_list", 0444, nullptr, &timer_list_fops))
        return -ENOMEM;
    return 0;
}

} // namespace

__initcall(init_timer_list_procfs);

extern "C" void sysrq_timer_list_show(void)
{
    u64 now = (u64)ktime_get();
    timer_list_header(nullptr, now);
    int cpu;
    for_each_online_cpu(cpu)
        print_cpu(nullptr, cpu, now);
    timer_list_show_tickdevices_header(nullptr);
    for_each_online_cpu(cpu)
        print_tickdevice(nullptr, tick_get_device(cpu), cpu);
}
