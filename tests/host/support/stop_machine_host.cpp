// stop_machine for the host program: one thread, no interrupts, so the
// function simply runs.
#include <tovix/stop_machine.h>

extern "C" int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *) { return fn(data); }
