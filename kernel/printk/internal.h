// Shared between the emit path and the console registry.
#pragma once

#include <tovix/semaphore.h>

extern "C" {
extern struct semaphore console_sem;

// Takes the console lock for a printk that just stored its record: 1 when
// the caller should print (console_unlock), 0 when somebody else holds the
// lock or this CPU may not print yet.
int console_trylock_for_printk(void);
}
