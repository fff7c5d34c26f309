// A crew of test tasks, one bound to each online CPU (one task on a
// one-CPU boot), for the library suites whose objects must be worked on
// from several CPUs at once; and a bounded wait for what they do.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/percpu.h>
#include <tovix/sched.h>
#include <tovix/timer.h>

#include "../sched/ktask.h"

namespace lib_ktest {

// Waits for pred in 1 ms sleeps, for up to five minutes of guest time: far
// beyond any emulator delay, so only a kernel that never gets there fails.
template <typename Pred> bool wait_for(Pred pred)
{
    for (int ms = 0; ms < 300000; ms++) {
        if (pred())
            return true;
        msleep(1);
    }
    return pred();
}

class cpu_crew {
public:
    struct member {
        cpu_crew *crew;
        unsigned cpu;
        int index;
        int result;
    };
    // Runs on member m's CPU; should end soon after crew->stopping().
    typedef int (*body_fn)(member *m);

    explicit cpu_crew(body_fn fn, void *data = nullptr) : fn_(fn), data_(data) {}
    ~cpu_crew() { finish(); }
    cpu_crew(const cpu_crew &) = delete;
    cpu_crew &operator=(const cpu_crew &) = delete;

    // One member per online CPU, at most `most`; the number started.
    int start(int most = NR_CPUS)
    {
        unsigned cpu;
        for_each_online_cpu(cpu) {
            if (n_ == most)
                break;
            members_[n_] = {this, cpu, n_, 0};
            tasks_[n_] = ktask_start(trampoline, &members_[n_], "kt-crew");
            n_++;
        }
        return n_;
    }
    void stop() { __atomic_store_n(&stop_, true, __ATOMIC_SEQ_CST); }
    bool stopping() const { return __atomic_load_n(&stop_, __ATOMIC_SEQ_CST); }
    // Stops every member and waits for it; the number of members whose
    // body failed (nonzero) or that could not run on their CPU.
    int finish()
    {
        stop();
        int failed = 0;
        for (int i = 0; i < n_; i++) {
            ktask_wait_dead(tasks_[i]);
            if (members_[i].result)
                failed++;
        }
        n_ = 0;
        return failed;
    }
    void *data() const { return data_; }
    int size() const { return n_; }
    task_struct *task(int i) const { return tasks_[i]; }
    unsigned cpu(int i) const { return members_[i].cpu; }

private:
    static int trampoline(void *p)
    {
        auto *m = static_cast<member *>(p);
        if (set_cpus_allowed_ptr(current, cpumask_of(m->cpu)) || (unsigned)raw_smp_processor_id() != m->cpu)
            m->result = -1;
        else
            m->result = m->crew->fn_(m);
        return m->result;
    }

    body_fn fn_;
    void *data_;
    bool stop_ = false;
    int n_ = 0;
    member members_[NR_CPUS];
    task_struct *tasks_[NR_CPUS];
};

} // namespace lib_ktest
