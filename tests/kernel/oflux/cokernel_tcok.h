// tcok, the test co-kernel: a small co-kernel of our own, written from
// what the co-kernel interface expects of one.  It registers itself as the
// head domain, claims IRQs, takes traps with a hook that consumes some and
// declines the rest, and posts work to the root domain.  It reaches the
// kernel only through the interface of oflux.h and the 8259 driver's
// legacy_pic record, as a module would.
#pragma once

#include <tovix/oflux.h>

namespace tcok {

// What one run of a head-domain handler saw.
struct irq_event {
    unsigned int irq;
    bool over_head;   // the head domain was current
    bool hard_off;    // hardware interrupts were off
    bool root_stalled;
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

void reset();

// Runs fn with the head stage current on this CPU, as code of the
// co-kernel would run; hardware interrupts are off meanwhile.
void run_over_head(void (*fn)(void));

} // namespace tcok
