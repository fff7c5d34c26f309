// The timer interrupt of the PC and the port-I/O delay that the legacy
// timer and other slow devices need after each port write.
#pragma once

#include <tovix/interrupt.h>

struct pt_regs;

// io_delay_type values.
#define CONFIG_IO_DELAY_TYPE_0X80 0
#define CONFIG_IO_DELAY_TYPE_0XED 1
#define CONFIG_IO_DELAY_TYPE_UDELAY 2
#define CONFIG_IO_DELAY_TYPE_NONE 3

extern "C" {

extern struct irqaction irq0;
extern int io_delay_type;

irqreturn_t timer_interrupt(int irq, void *dev_id);
void setup_default_timer_irq(void);
unsigned long profile_pc(struct pt_regs *regs);

void native_io_delay(void);
void io_delay_init(void);

} // extern "C"
