// Shared between the emit path and the console registry.
#pragma once

#include <tovix/types.h>
#include <tovix/wait.h>

extern "C" {

// The log readers sleep here; the emit path wakes them (wake_up_klogd).
extern wait_queue_head_t log_wait;

// Takes the console lock for a printk that just stored its record: 1 when
// the caller should print (console_unlock), 0 when somebody else holds the
// lock or this CPU may not print yet.
int console_trylock_for_printk(void);

// printk's oops path.  zap_console_sem frees the console lock, whoever
// holds it.  console_print_for_oops: when this CPU holds the lock (a
// printer that the fault being reported interrupted, which will never
// release it), prints what is pending in its place and returns true.
void zap_console_sem(void);
bool console_print_for_oops(void);
}
