// What an interrupt handler answers.  The answers of a shared line's chain
// are ORed together, so the values are bits.
#pragma once

enum irqreturn : int {
    IRQ_NONE = 0,        // not this device's interrupt
    IRQ_HANDLED = 1,     // handled
    IRQ_WAKE_THREAD = 2, // wake the handler's thread
};
typedef enum irqreturn irqreturn_t;

#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)
