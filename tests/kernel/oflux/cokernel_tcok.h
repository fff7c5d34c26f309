// tcok, the test co-kernel: a small co-kernel of our own, written from
// what the co-kernel interface expects of one.  It registers itself as the
// head domain, claims IRQs, takes traps with a hook that consumes some and
// declines the rest, and posts work to the root domain.  It reaches the
// kernel only through the interface of oflux.h and the 8259 driver's
// legacy_pic record, as a module would.
#pragma once

#include <tovix/oflux.h>
#include <tovix/oflux_timer.h>

namespace tcok {

// What one run of a head-domain handler saw.
struct irq_event {
    unsigned int irq;
    bool over_head;   // the head domain was current
    bool hard_off;    // hardware interrupts were off
    bool root_stalled;
};

// Kernel event 0 (schedule) as the hook saw it, in the middle of a switch.
struct schedule_event {
    struct task_struct *next;         // the event's data
    struct task_struct *prev;         // the task being switched out (current)
    struct task_struct *rqlock_owner; // this CPU's record at the time
    bool root_stalled;
    // The outgoing task's switch counts: the switch is counted before the
    // event goes out.
    unsigned long nvcsw, nivcsw;
};

struct trap_event {
    int trap;
    bool over_head;
    struct pt_regs *regs;
};

struct state {
    irq_event irqs[64];
    int nirqs;
    trap_event traps[16];
    int ntraps;
    int nkevents;
    int last_kevent;
    void *last_kevent_data;
    // Per kernel event 0-7: how many came, and the data of the last one.
    // Other CPUs raise events of their own meanwhile (the timekeeping
    // update, 6, from whichever CPU keeps jiffies): a case that raises one
    // itself looks at its own kind.
    int kevents_of[8];
    void *last_data_of[8];
    // Every kernel event 0 seen, the first ones recorded.
    int nschedules;
    schedule_event schedules[8];
    // A copy of the last host real-time record (kernel event 6): the
    // sender's lives on its stack.
    struct oflux_hostrt_data hostrt;
    int nsyscalls;
    // Traps the hook consumes: bit n for trap n (0-63).
    unsigned long long consume;
    int kevent_result;
    int syscall_result;
    // Serves the device behind an IRQ before the action, as the
    // co-kernel's driver of that device would; NULL: nothing to serve.
    void (*serve_device)(unsigned int irq);
};

extern struct oflux_domain domain;
extern state seen;

// Registers tcok as the head domain with its hooks in place.
void start();
// Frees its IRQs, clears its hooks and unregisters.
void stop();
bool running();

// Claims an IRQ for the head domain; its handler records the run and,
// through the cookie, may do more (see the actions below).
enum action : unsigned long {
    RECORD = 0,
    POST_WORK = 1,   // posts a work item counted in work_runs
    PRINTK = 2,      // prints "tcok: irq %u" from the head domain
    UNMASK_PIC = 3,  // ends the IRQ: unmasks its 8259 line (IRQs 0-15) again
    PASS_ON = 4,     // logs the IRQ for the root domain too
};
int claim(unsigned int irq, action what = RECORD);
void release(unsigned int irq);

// Work items posted by the handlers, and how often each ran, in order.
extern int work_runs;
extern int work_order[16];
// Posts one counted work item from the current stage, tagged tag.
void post_work(int tag);

void reset();

// ---- tcok's timer: CPU cpu's pipeline timer taken with tcok's tick
// handler, and this kernel's tick device emulated on it.  The emulation
// follows the mode this kernel sets through the device: periodic, each
// shot programs the next one a tick period of the co-kernel's clock ahead
// and passes the IRQ on to the root domain, whose tick handler then runs;
// one-shot, the delay the root programs (in nanoseconds: the device reads
// mult 1, shift 0) is armed on the timer and its shot passed on once.
struct timer_state {
    int shots;             // timer IRQs the tick handler took
    unsigned int last_irq; // the IRQ of the last one
    int passed_on;         // of which the root domain got
    u64 last_shot_tsc;
    u64 min_interval;      // TSC cycles between two shots, the shortest
    enum clock_event_mode emu_mode; // what this kernel last set
    int mode_calls;
    int emutick_calls;
    unsigned long last_emutick; // the last delay the root programmed
    bool armed;
    u64 period;            // co-kernel clock cycles per tick of this kernel
    u64 hrclock_freq;
};
extern timer_state timer;

// oflux_timer_start with tcok's handler and emulation, then the first shot
// when this kernel's tick runs; its result.
int timer_start(unsigned int cpu);
// oflux_timer_stop.
void timer_stop(unsigned int cpu);

// Runs fn with the head stage current on this CPU, as code of the
// co-kernel would run; hardware interrupts are off meanwhile.
void run_over_head(void (*fn)(void));

} // namespace tcok
