// The pipeline's critical section with real threads as CPUs: an IPI is a
// per-CPU flag that the CPU takes whenever its interrupts are on.  Several
// CPUs enter at once, nest, and answer late enough to make the owner give
// up and ask again; the section must still hold every other CPU and run
// the sync routine once on each per section.
//
// The threads may share a core with many other processes: nothing here
// waits for a length of time, only for the state it needs, so a starved
// run is slow but never fails.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../kernel/oflux/critical.h"

namespace {

constexpr int kMaxCpus = 8;

void (*cpu_sync)(void);
int critical_count;
arch_spinlock_t cpu_barrier;
unsigned long critical_lock, cpu_pass_map, cpu_sync_map, cpu_lock_map;

std::atomic<unsigned long> online_mask;
std::atomic<bool> ipi_pending[kMaxCpus];
// How many more IPIs a CPU answers late, long after the owner gave up.
std::atomic<int> late_answers[kMaxCpus];
std::atomic<int> ipis_taken[kMaxCpus];

thread_local int this_cpu = 0;
thread_local bool irqs_on = true;

struct host_machine {
    static std::atomic<unsigned long> spin_limit;
    static int cpu() { return this_cpu; }
    static unsigned long online() { return online_mask.load(); }
    static void send_ipi(unsigned long mask)
    {
        for (int c = 0; c < kMaxCpus; c++)
            if (mask & (1ul << c))
                ipi_pending[c].store(true);
    }
    static unsigned long hard_save()
    {
        unsigned long f = irqs_on;
        irqs_on = false;
        return f;
    }
    static void hard_restore(unsigned long f)
    {
        irqs_on = f != 0;
        if (irqs_on)
            take_ipi();
    }
    static void hard_enable()
    {
        irqs_on = true;
        take_ipi();
    }
    static void hard_disable() { irqs_on = false; }
    static void relax()
    {
        if (irqs_on)
            take_ipi();
        std::this_thread::yield();
    }
    static oflux::critical_vars &vars()
    {
        static oflux::critical_vars v = {cpu_sync,    critical_count, cpu_barrier, critical_lock,
                                         cpu_pass_map, cpu_sync_map,  cpu_lock_map};
        return v;
    }

    // The interrupt arrives: the CPU runs the critical IPI's handler with
    // its interrupts off, as the pipeline does.
    static void take_ipi();
};
std::atomic<unsigned long> host_machine::spin_limit{999999};

using section = oflux::critical_section<host_machine>;

void host_machine::take_ipi()
{
    if (!ipi_pending[this_cpu].exchange(false))
        return;
    if (late_answers[this_cpu].load() > 0) {
        // Late means after the owner gave this round up (it clears the
        // sync routine then), however long its wait took: a fixed delay
        // can end first when the owner's thread is starved.  The owner
        // does give up, as this CPU is missing from the sync map.
        while (__atomic_load_n(&cpu_sync, __ATOMIC_SEQ_CST) != nullptr)
            std::this_thread::yield();
        // After its last late answer the owner waits as long as it would
        // on a machine: a short limit on a loaded host would keep giving
        // rounds up for ever.  Not before the round is given up, or the
        // owner could read the long limit for it.
        if (--late_answers[this_cpu] == 0)
            spin_limit = 999999;
    }
    ipis_taken[this_cpu]++;
    irqs_on = false;
    section::sync();
    irqs_on = true;
}

// Progress made outside any section, per CPU; and who is inside.
std::atomic<unsigned long> progress[kMaxCpus];
std::atomic<int> owners;
std::atomic<int> sync_runs[kMaxCpus];
std::atomic<int> violations;

void count_sync() { sync_runs[this_cpu]++; }

void reset(int ncpus)
{
    cpu_sync = nullptr;
    critical_count = 0;
    cpu_barrier = {};
    critical_lock = cpu_pass_map = cpu_sync_map = cpu_lock_map = 0;
    online_mask = (1ul << ncpus) - 1;
    owners = 0;
    violations = 0;
    for (int c = 0; c < kMaxCpus; c++) {
        ipi_pending[c] = false;
        late_answers[c] = 0;
        ipis_taken[c] = 0;
        progress[c] = 0;
        sync_runs[c] = 0;
    }
}

// Inside a section: nobody else owns it, every other CPU has arrived and
// not left, and none of them moves.  The owner keeps its core meanwhile:
// handing it to the waiters, which spin, would only slow the run down.
void check_alone(int ncpus)
{
    if (owners.fetch_add(1) != 0)
        violations++;
    unsigned long others = online_mask.load() & ~(1ul << this_cpu);
    unsigned long before[kMaxCpus];
    for (int c = 0; c < ncpus; c++)
        before[c] = progress[c].load();
    if ((__atomic_load_n(&cpu_sync_map, __ATOMIC_SEQ_CST) & 0xff) != others)
        violations++;
    for (int i = 0; i < 1000; i++)
        __builtin_ia32_pause();
    for (int c = 0; c < ncpus; c++)
        if (c != this_cpu && progress[c].load() != before[c])
            violations++;
    if ((__atomic_load_n(&cpu_sync_map, __ATOMIC_SEQ_CST) & 0xff) != others)
        violations++;
    owners.fetch_sub(1);
}

// Everything the CPUs count: it stops moving only when they are stuck.
unsigned long all_counts(int ncpus)
{
    unsigned long sum = 0;
    for (int c = 0; c < ncpus; c++)
        sum += progress[c].load() + sync_runs[c].load() + ipis_taken[c].load();
    return sum;
}

double cpu_seconds() { return (double)std::clock() / CLOCKS_PER_SEC; }

// Each CPU makes progress with its interrupts on and enters `sections`
// critical sections, nesting every third one.
void run_cpus(int ncpus, int sections)
{
    std::atomic<int> done{0};
    std::vector<std::thread> cpus;
    for (int c = 0; c < ncpus; c++) {
        cpus.emplace_back([&, c] {
            this_cpu = c;
            irqs_on = true;
            for (int s = 0; s < sections; s++) {
                for (int i = 0; i < 20; i++) {
                    progress[c]++;
                    host_machine::relax();
                }
                unsigned long f = section::enter(count_sync);
                if (s % 3 == 0) {
                    unsigned long g = section::enter(nullptr);
                    check_alone(ncpus);
                    section::exit(g);
                    if (irqs_on)
                        violations++; // the inner exit must not unmask
                }
                check_alone(ncpus);
                section::exit(f);
            }
            done++;
            // Keep answering until everybody is through.
            while (done.load() < ncpus)
                host_machine::relax();
        });
    }
    // A lost IPI or a barrier never released leaves CPUs spinning for
    // ever without counting anything: fail the run rather than hang it.
    // Stuck is measured in the processor time they burn without moving,
    // not in wall-clock time, which a starved run spends waiting for a core.
    unsigned long last = all_counts(ncpus);
    double still_since = cpu_seconds();
    while (done.load() < ncpus) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        unsigned long now = all_counts(ncpus);
        if (now != last) {
            last = now;
            still_since = cpu_seconds();
        } else if (cpu_seconds() - still_since > 60) {
            std::fprintf(stderr, "critical section: CPUs stuck, %d of %d done\n", done.load(), ncpus);
            std::abort();
        }
    }
    for (auto &t : cpus)
        t.join();
}

TEST(OfluxCriticalTest, EveryOtherCpuIsHeldAndSyncsOncePerSection)
{
    constexpr int kCpus = 4, kSections = 100;
    reset(kCpus);
    run_cpus(kCpus, kSections);
    EXPECT_EQ(violations.load(), 0);
    // Every section of every CPU released each of the other CPUs once.
    for (int c = 0; c < kCpus; c++)
        EXPECT_EQ(sync_runs[c].load(), (kCpus - 1) * kSections) << "cpu " << c;
    EXPECT_EQ(critical_lock, 0ul);
    EXPECT_EQ(cpu_lock_map, 0ul);
    EXPECT_EQ(cpu_sync_map, 0ul);
    EXPECT_EQ(critical_count, 0);
    EXPECT_FALSE(arch_spin_is_locked(&cpu_barrier));
}

// A CPU slower to answer than the owner waits: the owner lets the others
// through (they run nothing for that round) and asks again, as often as
// needed; each finished section still ran the sync routine once per CPU.
TEST(OfluxCriticalTest, LateAnswerMakesTheOwnerAskAgain)
{
    constexpr int kCpus = 3, kSections = 60;
    reset(kCpus);
    host_machine::spin_limit = 20;
    late_answers[2] = 5;
    run_cpus(kCpus, kSections);
    host_machine::spin_limit = 999999;
    EXPECT_EQ(violations.load(), 0);
    int taken = 0, synced = 0;
    for (int c = 0; c < kCpus; c++) {
        EXPECT_EQ(sync_runs[c].load(), (kCpus - 1) * kSections) << "cpu " << c;
        taken += ipis_taken[c].load();
        synced += sync_runs[c].load();
    }
    // Some rounds were given up and asked again: each late answer came
    // after one (more may be given up when a thread is slow).
    EXPECT_GT(taken, synced);
    EXPECT_GE(ipis_taken[2].load() - sync_runs[2].load(), 5);
    EXPECT_EQ(late_answers[2].load(), 0);
    EXPECT_EQ(critical_lock, 0ul);
    EXPECT_EQ(cpu_sync_map, 0ul);
}

// Alone online, the section touches nothing shared and sends nothing.
TEST(OfluxCriticalTest, OneCpuOnlyMasksItself)
{
    reset(1);
    this_cpu = 0;
    irqs_on = true;
    unsigned long f = section::enter(count_sync);
    EXPECT_FALSE(irqs_on);
    EXPECT_EQ(f, 1ul);
    EXPECT_EQ(critical_count, 0);
    EXPECT_EQ(critical_lock, 0ul);
    EXPECT_FALSE(arch_spin_is_locked(&cpu_barrier));
    section::exit(f);
    EXPECT_TRUE(irqs_on);
    EXPECT_EQ(sync_runs[0].load(), 0);
}

} // namespace
