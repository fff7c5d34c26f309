// Shared helpers of the cross-CPU suites: finding another CPU, holding one
// busy with its root stalled, counting the IPIs a case sends, and waiting
// for remote progress with a bound far above any emulator delay.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/tsc.h>

namespace smp_ktest {

// The CPU a case runs its "own" checks against.
inline int caller_cpu;

// The first online CPU from `from` on that is not the caller's; -1 if none.
inline int other_online_cpu(int from)
{
    for (int cpu = from < 0 ? 0 : from; cpu < (int)nr_cpu_ids; cpu++)
        if (cpu != raw_smp_processor_id() && cpu_online((unsigned)cpu))
            return cpu;
    return -1;
}

inline unsigned short csd_flags_of(const call_single_data *csd)
{
    return __atomic_load_n(&csd->flags, __ATOMIC_ACQUIRE);
}

// Up to 20 s in 1 ms steps.
template <typename Pred> bool wait_until(Pred pred)
{
    for (int ms = 0; ms < 20000; ms++) {
        if (pred())
            return true;
        mdelay(1);
    }
    return pred();
}

// Holds a CPU inside a call (root stalled) until released.
class spinner {
public:
    spinner() = default;
    spinner(const spinner &) = delete;
    spinner &operator=(const spinner &) = delete;
    ~spinner()
    {
        release();
        if (cpu_ >= 0)
            wait_until([this] { return !(csd_flags_of(&csd_) & CSD_FLAG_LOCK); });
    }
    bool start(int cpu)
    {
        csd_.func = spin;
        csd_.info = this;
        if (smp_call_function_single_async(cpu, &csd_) != 0)
            return false;
        cpu_ = cpu;
        return wait_until([this] { return __atomic_load_n(&started_, __ATOMIC_SEQ_CST); });
    }
    void release() { __atomic_store_n(&released_, true, __ATOMIC_SEQ_CST); }

private:
    static void spin(void *info)
    {
        spinner *s = (spinner *)info;
        __atomic_store_n(&s->started_, true, __ATOMIC_SEQ_CST);
        // Bounded (10 s), so that a failing case cannot hang the machine.
        u64 end = rdtsc() + (u64)tsc_khz * 10000;
        while (!__atomic_load_n(&s->released_, __ATOMIC_SEQ_CST) && rdtsc() < end)
            cpu_relax();
    }
    call_single_data csd_ = {};
    int cpu_ = -1;
    bool started_ = false;
    bool released_ = false;
};

// Counts the call-function IPIs the current task sends while it lives.
class ipi_counter {
public:
    ipi_counter() : single_(smp_ops.send_call_func_single_ipi), many_(smp_ops.send_call_func_ipi)
    {
        owner = current;
        for (int &n : single_to_)
            n = 0;
        many_n = 0;
        saved_single = single_;
        saved_many = many_;
        smp_ops.send_call_func_single_ipi = count_single;
        smp_ops.send_call_func_ipi = count_many;
    }
    ~ipi_counter()
    {
        smp_ops.send_call_func_single_ipi = single_;
        smp_ops.send_call_func_ipi = many_;
        owner = nullptr;
    }
    ipi_counter(const ipi_counter &) = delete;
    ipi_counter &operator=(const ipi_counter &) = delete;

    int single_to(int cpu) const { return single_to_[cpu]; }
    int single_total() const
    {
        int n = 0;
        for (int v : single_to_)
            n += v;
        return n;
    }
    int many() const { return many_n; }
    int total() const { return single_total() + many_n; }

private:
    static void count_single(int cpu)
    {
        if (current == owner)
            single_to_[cpu]++;
        saved_single(cpu);
    }
    static void count_many(const struct cpumask *mask)
    {
        if (current == owner)
            many_n++;
        saved_many(mask);
    }
    void (*single_)(int);
    void (*many_)(const struct cpumask *);
    static inline struct task_struct *owner;
    static inline int single_to_[NR_CPUS];
    static inline int many_n;
    static inline void (*saved_single)(int);
    static inline void (*saved_many)(const struct cpumask *);
};

} // namespace smp_ktest
