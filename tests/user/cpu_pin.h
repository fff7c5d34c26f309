// Placing test threads on CPUs of their own, for the programs that race
// one CPU's translations against another CPU's changes.
#pragma once

#include "runtime/ulib.h"

// The CPUs this thread may run on, lowest first, into cpus[0..31]; their
// number (0 if the mask cannot be read).
inline int online_cpus(int *cpus)
{
    unsigned long mask = 0;
    if (sys(__NR_sched_getaffinity, 0, sizeof(mask), L(&mask)) < 0)
        return 0;
    int n = 0;
    for (int c = 0; c < 32; c++)
        if (mask & (1ul << c))
            cpus[n++] = c;
    return n;
}

// Pins the calling thread to cpu; true once it runs there.  A sleep puts
// the thread on a CPU of its new mask when it wakes, if the affinity change
// did not move it at once.
inline bool pin_to(int cpu)
{
    unsigned long mask = 1ul << cpu;
    if (sys(__NR_sched_setaffinity, 0, sizeof(mask), L(&mask)) != 0)
        return false;
    for (int i = 0; i < 100; i++) {
        unsigned now = ~0u;
        sys(__NR_getcpu, L(&now), 0, 0);
        if ((int)now == cpu)
            return true;
        sleep_ms(1);
    }
    return false;
}
