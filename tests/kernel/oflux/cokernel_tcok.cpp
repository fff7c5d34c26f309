// tcok, the test co-kernel (see cokernel_tcok.h).
#include "cokernel_tcok.h"

#include <tovix/irqflags.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/math64.h>
#include <tovix/string.h>
#include <tovix/jiffies.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/i8259.h>

namespace tcok {

struct oflux_domain domain;
state seen;
int work_runs;
int work_order[16];
timer_state timer;

namespace {

bool started;

struct counted_work {
    struct oflux_work_header header;
    int tag;
};

void work_handler(struct oflux_work_header *w)
{
    int tag = reinterpret_cast<counted_work *>(w)->tag;
    if (work_runs < (int)(sizeof(work_order) / sizeof(work_order[0])))
        work_order[work_runs] = tag;
    work_runs++;
}

void head_handler(unsigned int irq, void *cookie)
{
    if (seen.nirqs < (int)(sizeof(seen.irqs) / sizeof(seen.irqs[0])))
        seen.irqs[seen.nirqs++] = {irq, __oflux_current_domain() == &domain, hard_irqs_disabled(),
                                   (__oflux_this_cpu_root_context()->status & OFLUX_STALL_FLAG) != 0};
    if (seen.serve_device)
        seen.serve_device(irq);
    switch ((action)(unsigned long)cookie) {
    case POST_WORK: {
        counted_work w = {{sizeof(counted_work), work_handler}, (int)irq};
        __oflux_post_work_root(&w.header);
        break;
    }
    case PRINTK:
        printk(KERN_INFO "tcok: irq %u\n", irq);
        break;
    case UNMASK_PIC:
        // The early acknowledge masked the line; the co-kernel ends it,
        // through the driver so that its cached mask stays true.
        if (irq < (unsigned int)legacy_pic->nr_legacy_irqs)
            legacy_pic->unmask(irq);
        break;
    case PASS_ON:
        // Into the root log; the pipeline replays it once this domain is
        // done and the root stage is not stalled.
        __oflux_set_irq_pending(&oflux_root, irq);
        break;
    case RECORD:
        break;
    }
}

// The pipeline hands over every IRQ the head domain handles: log it in
// the head stage and play the stage unless it is stalled, then whatever
// the root domain may run now.
void dispatch(unsigned int irq)
{
    __oflux_set_irq_pending(&domain, irq);
    __oflux_sync_pipeline(&domain);
}

int trap_hook(int trap, struct pt_regs *regs)
{
    if (seen.ntraps < (int)(sizeof(seen.traps) / sizeof(seen.traps[0])))
        seen.traps[seen.ntraps++] = {trap, __oflux_current_domain() == &domain, regs};
    return trap >= 0 && trap < 64 && ((seen.consume >> trap) & 1);
}

int kevent_hook(int event, void *data)
{
    seen.nkevents++;
    seen.last_kevent = event;
    seen.last_kevent_data = data;
    if (event >= 0 && event < 8) {
        seen.kevents_of[event]++;
        seen.last_data_of[event] = data;
    }
    if (event == OFLUX_KEVT_SCHEDULE) {
        if (seen.nschedules < (int)(sizeof(seen.schedules) / sizeof(seen.schedules[0])))
            seen.schedules[seen.nschedules] = {static_cast<struct task_struct *>(data), current,
                                               this_cpu_read(oflux_percpu.rqlock_owner),
                                               (__oflux_this_cpu_root_context()->status & OFLUX_STALL_FLAG) != 0,
                                               current->nvcsw, current->nivcsw};
        seen.nschedules++;
    }
    if (event == OFLUX_KEVT_HOSTRT)
        memcpy(&seen.hostrt, data, sizeof(seen.hostrt));
    return seen.kevent_result;
}

int syscall_hook(struct pt_regs *)
{
    seen.nsyscalls++;
    return seen.syscall_result;
}

u64 ns_to_cycles(unsigned long ns)
{
    u64 c = (u64)ns * timer.hrclock_freq;
    do_div(c, 1000000000u);
    return c;
}

void pass_on(unsigned int irq)
{
    timer.passed_on++;
    __oflux_set_irq_pending(&oflux_root, irq);
}

void tick_handler(unsigned int irq, void *)
{
    u64 now = rdtsc();
    if (timer.shots && now - timer.last_shot_tsc < timer.min_interval)
        timer.min_interval = now - timer.last_shot_tsc;
    timer.last_shot_tsc = now;
    timer.last_irq = irq;
    timer.shots++;
    switch (timer.emu_mode) {
    case CLOCK_EVT_MODE_PERIODIC:
        oflux_timer_set(timer.period);
        pass_on(irq);
        break;
    case CLOCK_EVT_MODE_ONESHOT:
        if (timer.armed) {
            timer.armed = false;
            pass_on(irq);
        }
        break;
    default:
        break;
    }
}

void emumode(enum clock_event_mode mode, struct clock_event_device *)
{
    timer.mode_calls++;
    timer.emu_mode = mode;
    timer.armed = false;
    if (mode == CLOCK_EVT_MODE_PERIODIC)
        oflux_timer_set(timer.period);
}

int emutick(unsigned long delta, struct clock_event_device *)
{
    timer.emutick_calls++;
    timer.last_emutick = delta;
    if (timer.emu_mode == CLOCK_EVT_MODE_ONESHOT) {
        timer.armed = true;
        return oflux_timer_set(ns_to_cycles(delta));
    }
    return 0;
}

} // namespace

int timer_start(unsigned int cpu)
{
    oflux_sysinfo info{};
    oflux_get_sysinfo(&info);
    memset(&timer, 0, sizeof(timer));
    timer.hrclock_freq = info.sys_hrclock_freq;
    timer.period = info.sys_hrclock_freq;
    do_div(timer.period, HZ);
    timer.min_interval = ~0ull;
    // No shot may find the emulation without its mode.
    unsigned long flags = hard_local_irq_save();
    int ret = oflux_timer_start(tick_handler, emumode, emutick, cpu);
    if (ret >= 0) {
        timer.emu_mode = (enum clock_event_mode)ret;
        if (ret == CLOCK_EVT_MODE_PERIODIC)
            oflux_timer_set(timer.period);
        // A one-shot device taken over still holds the shot this kernel
        // programmed last: it is this kernel's, and passed on when it comes.
        timer.armed = ret == CLOCK_EVT_MODE_ONESHOT;
    }
    hard_local_irq_restore(flags);
    return ret;
}

void timer_stop(unsigned int cpu) { oflux_timer_stop(cpu); }

void reset()
{
    memset(&seen, 0, sizeof(seen));
    work_runs = 0;
    memset(work_order, 0, sizeof(work_order));
}

void start()
{
    reset();
    dispatch_irq_head = dispatch;
    vesk_trap_hook = trap_hook;
    vesk_kevent_hook = kevent_hook;
    vesk_syscall_hook = syscall_hook;
    oflux_register_head(&domain, "tcok");
    oflux_set_hooks(&domain, OFLUX_SYSCALL_E | OFLUX_TRAP_E);
    started = true;
}

void stop()
{
    for (unsigned int irq = 0; irq < OFLUX_NR_IRQS; irq++)
        if (irq != OFLUX_CRITICAL_IPI && domain.irqs[irq].handler)
            oflux_free_irq(&domain, irq);
    oflux_set_hooks(&domain, 0);
    vesk_syscall_hook = nullptr;
    vesk_kevent_hook = nullptr;
    vesk_trap_hook = nullptr;
    oflux_unregister_head(&domain);
    dispatch_irq_head = nullptr;
    started = false;
}

bool running() { return started; }

void post_work(int tag)
{
    counted_work w = {{sizeof(counted_work), work_handler}, tag};
    __oflux_post_work_root(&w.header);
}

int claim(unsigned int irq, action what) { return oflux_request_irq(&domain, irq, head_handler, (void *)what, nullptr); }

void release(unsigned int irq) { oflux_free_irq(&domain, irq); }

void run_over_head(void (*fn)(void))
{
    unsigned long flags = hard_local_irq_save();
    struct oflux_percpu_domain_data *prev = __oflux_current_context();
    __oflux_set_current_context(__oflux_this_cpu_context(&domain));
    fn();
    __oflux_set_current_context(prev);
    hard_local_irq_restore(flags);
}

} // namespace tcok
