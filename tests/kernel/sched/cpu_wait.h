// What the kernel suites that move tasks between CPUs share: picking CPUs
// among those online, and waiting for another CPU to get somewhere.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/jiffies.h>
#include <tovix/sched.h>

namespace cpu_wait {

// Generous: a busy host may hold a vCPU back for a long while.
constexpr unsigned long kPatience = 30 * HZ;

inline cpumask only(unsigned int cpu)
{
    cpumask m;
    cpumask_clear(&m);
    cpumask_set_cpu(cpu, &m);
    return m;
}

// The nth online CPU, or -1.
inline int nth_online(unsigned int n)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (!n--)
            return (int)cpu;
    }
    return -1;
}

// Waits (sleeping a tick at a time) until cond holds or patience runs out.
template <typename F> bool wait_for(F cond)
{
    unsigned long end = jiffies + kPatience;
    while (!cond()) {
        if (time_after(jiffies, end))
            return cond();
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

} // namespace cpu_wait
