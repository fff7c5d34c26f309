// The indexes that find a CPU to push a real-time or deadline task to
// without scanning run queues: the CPUs by the level of their most urgent
// real-time work, and a heap of the CPUs running deadline tasks by their
// earliest deadline.  Both arrays are sized for every possible CPU.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/string.h>

namespace {

// Task priority to map level: 140 idle 0, 100..139 normal 1, p < 100 real
// time 101 - p; -1 stays invalid.
int convert_prio(int prio)
{
    if (prio == CPUPRI_INVALID)
        return CPUPRI_INVALID;
    if (prio == MAX_PRIO)
        return CPUPRI_IDLE;
    if (prio >= MAX_RT_PRIO)
        return CPUPRI_NORMAL;
    return MAX_RT_PRIO - prio + 1;
}

inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

inline int parent(int i) { return (i - 1) >> 1; }
inline int left_child(int i) { return (i << 1) + 1; }
inline int right_child(int i) { return (i << 1) + 2; }

void cpudl_exchange(struct cpudl *cp, int a, int b)
{
    int cpu_a = cp->elements[a].cpu, cpu_b = cp->elements[b].cpu;
    u64 dl = cp->elements[a].dl;
    cp->elements[a].dl = cp->elements[b].dl;
    cp->elements[b].dl = dl;
    cp->elements[a].cpu = cpu_b;
    cp->elements[b].cpu = cpu_a;
    int idx = cp->elements[cpu_a].idx;
    cp->elements[cpu_a].idx = cp->elements[cpu_b].idx;
    cp->elements[cpu_b].idx = idx;
}

// Sift down: the later of the two children moves up while it is later.
void cpudl_heapify(struct cpudl *cp, int idx)
{
    for (;;) {
        int l = left_child(idx), r = right_child(idx), largest = idx;
        if (l < cp->size && dl_time_before(cp->elements[idx].dl, cp->elements[l].dl))
            largest = l;
        if (r < cp->size && dl_time_before(cp->elements[largest].dl, cp->elements[r].dl))
            largest = r;
        if (largest == idx)
            break;
        cpudl_exchange(cp, largest, idx);
        idx = largest;
    }
}

void cpudl_sift_up(struct cpudl *cp, int idx)
{
    while (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl)) {
        cpudl_exchange(cp, idx, parent(idx));
        idx = parent(idx);
    }
}

void cpudl_change_key(struct cpudl *cp, int idx, u64 new_dl)
{
    WARN_ON(idx < 0 || idx >= (int)nr_cpu_ids);
    if (idx < 0 || idx >= (int)nr_cpu_ids)
        return;
    if (dl_time_before(new_dl, cp->elements[idx].dl)) {
        cp->elements[idx].dl = new_dl;
        cpudl_heapify(cp, idx);
    } else {
        cp->elements[idx].dl = new_dl;
        cpudl_sift_up(cp, idx);
    }
}

} // namespace

extern "C" {

int cpupri_init(struct cpupri *cp)
{
    memset(cp, 0, sizeof(*cp));
    for (int i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
        atomic_set(&cp->pri_to_cpu[i].count, 0);
        cpumask_clear(&cp->pri_to_cpu[i].mask);
    }
    for (int i = 0; i < NR_CPUS; i++)
        cp->cpu_to_pri[i] = CPUPRI_INVALID;
    return 0;
}

void cpupri_cleanup(struct cpupri *) {}

// Each CPU writes only its own entry, under its run-queue lock; readers on
// other CPUs see the CPU in the mask before the count says so, and at one
// of the two levels while it moves.
void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
    int oldpri = cp->cpu_to_pri[cpu];
    newpri = convert_prio(newpri);
    BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
    if (newpri == oldpri)
        return;
    if (newpri != CPUPRI_INVALID) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
        cpumask_set_cpu((unsigned)cpu, &vec->mask);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        atomic_inc(&vec->count);
    }
    if (oldpri != CPUPRI_INVALID) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        atomic_dec(&vec->count);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        cpumask_clear_cpu((unsigned)cpu, &vec->mask);
    }
    cp->cpu_to_pri[cpu] = newpri;
}

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
    int task_pri = convert_prio(p->prio);
    BUG_ON(task_pri >= CPUPRI_NR_PRIORITIES);
    for (int idx = 0; idx < task_pri; idx++) {
        struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
        if (!atomic_read(&vec->count))
            continue;
        __atomic_thread_fence(__ATOMIC_ACQUIRE); // count before mask
        if (!cpumask_intersects(&p->cpus_allowed, &vec->mask))
            continue;
        if (lowest_mask) {
            cpumask_and(lowest_mask, &p->cpus_allowed, &vec->mask);
            // The mask may have emptied since the count was read.
            if (cpumask_empty(lowest_mask))
                continue;
        }
        return 1;
    }
    return 0;
}

int cpudl_init(struct cpudl *cp)
{
    memset(cp, 0, sizeof(*cp));
    raw_spin_lock_init(&cp->lock);
    cp->size = 0;
    for (int i = 0; i < NR_CPUS; i++)
        cp->elements[i].idx = -1;
    cpumask_setall(&cp->free_cpus);
    return 0;
}

void cpudl_cleanup(struct cpudl *) {}

void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid)
{
    WARN_ON(!cpu_present((unsigned)cpu));
    unsigned long flags;
    raw_spin_lock_irqsave(&cp->lock, flags);
    int old_idx = cp->elements[cpu].idx;
    if (!is_valid) {
        if (old_idx == -1)
            goto out; // not in the heap
        int new_cpu = cp->elements[cp->size - 1].cpu;
        cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
        cp->elements[old_idx].cpu = new_cpu;
        cp->size--;
        cp->elements[new_cpu].idx = old_idx;
        cp->elements[cpu].idx = -1;
        while (old_idx > 0 && dl_time_before(cp->elements[parent(old_idx)].dl, cp->elements[old_idx].dl)) {
            cpudl_exchange(cp, old_idx, parent(old_idx));
            old_idx = parent(old_idx);
        }
        cpumask_set_cpu((unsigned)cpu, &cp->free_cpus);
        cpudl_heapify(cp, old_idx);
        goto out;
    }
    if (old_idx == -1) {
        cp->size++;
        cp->elements[cp->size - 1].dl = 0;
        cp->elements[cp->size - 1].cpu = cpu;
        cp->elements[cpu].idx = cp->size - 1;
        cpudl_change_key(cp, cp->size - 1, dl);
        cpumask_clear_cpu((unsigned)cpu, &cp->free_cpus);
    } else {
        cpudl_change_key(cp, old_idx, dl);
    }
out:
    raw_spin_unlock_irqrestore(&cp->lock, flags);
}

int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
    int best_cpu = -1;
    const struct sched_dl_entity *dl_se = &p->dl;
    if (later_mask && cpumask_and(later_mask, &cp->free_cpus, &p->cpus_allowed) &&
        cpumask_and(later_mask, later_mask, cpu_active_mask)) {
        best_cpu = (int)cpumask_any(later_mask);
        goto out;
    } else if (cp->size > 0 && cpumask_test_cpu((unsigned)cp->elements[0].cpu, &p->cpus_allowed) &&
               dl_time_before(dl_se->deadline, cp->elements[0].dl)) {
        best_cpu = cp->elements[0].cpu;
        if (later_mask)
            cpumask_set_cpu((unsigned)best_cpu, later_mask);
        goto out;
    }
out:
    WARN_ON(best_cpu != -1 && !cpu_present((unsigned)best_cpu));
    return best_cpu;
}

} // extern "C"
