// Parallel processing with an ordered finish.  A user embeds a
// padata_priv in each object and submits it to an instance: the object's
// parallel step runs on one CPU of the instance's parallel set (CPUs taken
// round-robin by submission number), and once it has called
// padata_do_serial the object's serial step runs on the CPU the submitter
// chose, strictly in submission order, however the parallel steps ended.
//
// Both steps run from work items of the user's workqueue, which must be a
// per-CPU one (not WQ_UNBOUND), with soft interrupts disabled, so neither
// may sleep.  padata_do_serial must be
// called once per object, on the CPU that ran its parallel step (process
// or soft-interrupt context), and on each CPU in the order the parallel
// steps ran there: a CPU's objects wait in one queue, first come first
// out, and only the objects of different CPUs may finish out of order.  At most PADATA_MAX_IN_FLIGHT objects are
// between submission and the end of their serial step; more are refused
// with -EBUSY, as are objects submitted while the CPU sets are being
// replaced: the caller tries again later.
//
// The CPU sets change through padata_set_cpumask(s), padata_add_cpu and
// padata_remove_cpu, the instance's "serial_cpumask" and
// "parallel_cpumask" files, and CPU hot plug.  A change builds a fresh
// parallel_data and switches to it under RCU, after every object of the
// old one has finished.  The configuration calls may sleep.
#pragma once

#include <tovix/atomic.h>
#include <tovix/cpumask.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/spinlock_types.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

// Which set a call or a notification concerns.
constexpr int PADATA_CPU_SERIAL = 0x01;
constexpr int PADATA_CPU_PARALLEL = 0x02;

// padata_instance.flags
constexpr unsigned char PADATA_INIT = 1;    // started
constexpr unsigned char PADATA_RESET = 2;   // queues being replaced: submissions refused
constexpr unsigned char PADATA_INVALID = 4; // a requested set has no online CPU

constexpr int PADATA_MAX_IN_FLIGHT = 1000;
// How long objects may wait in reorder queues before a retry (1 s).
constexpr unsigned long PADATA_REORDER_RETRY = 250;

extern "C" {

struct parallel_data;

// Embedded in each submitted object.
struct padata_priv {
    struct list_head list;
    struct parallel_data *pd;
    int cb_cpu;
    int info; // the user's
    void (*parallel)(struct padata_priv *padata);
    void (*serial)(struct padata_priv *padata);
};

struct padata_list {
    struct list_head list;
    spinlock_t lock;
};

// Per CPU of the serial set.
struct padata_serial_queue {
    struct padata_list serial;
    struct work_struct work;
    struct parallel_data *pd;
};

// Per CPU of the parallel set.  cpu_index is the CPU's position in the set
// the queues were built for.
struct padata_parallel_queue {
    struct padata_list parallel;
    struct padata_list reorder;
    struct parallel_data *pd;
    struct work_struct work;
    atomic_t num_obj;
    int cpu_index;
};

struct padata_cpumask {
    struct cpumask pcpu;
    struct cpumask cbcpu;
};

// One generation of queues; its masks are the requested sets as far as
// they were online when it was built.
struct parallel_data {
    struct padata_instance *pinst;
    struct padata_parallel_queue *pqueue; // per-CPU
    struct padata_serial_queue *squeue;   // per-CPU
    atomic_t reorder_objects;
    atomic_t refcnt;
    atomic_t seq_nr;
    struct padata_cpumask cpumask;
    spinlock_t lock; // one CPU reorders at a time
    unsigned int processed;
    struct timer_list timer;
};

struct padata_instance {
    struct notifier_block cpu_notifier;
    struct workqueue_struct *wq;
    struct parallel_data *pd; // RCU
    struct padata_cpumask cpumask; // as requested
    struct blocking_notifier_head cpumask_change_notifier;
    struct kobject kobj;
    struct mutex lock;
    unsigned char flags;
};

// NULL unless both sets hold an online CPU (and on any failure).  The
// instance starts stopped; the caller may add its kobject to sysfs.
struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
                                     const struct cpumask *cbcpumask);
struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq);
// Drops the instance's reference; the last one stops and frees it.
void padata_free(struct padata_instance *pinst);
// 0, or -EINVAL while a set has no online CPU (started all the same, so
// that the instance runs once the set has one).
int padata_start(struct padata_instance *pinst);
// Refuses new objects and waits until every submitted one has finished.
void padata_stop(struct padata_instance *pinst);

// With soft interrupts disabled.  0; -EINVAL when stopped, invalid or
// cb_cpu is not in the serial set; -EBUSY (try later).
int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu);
void padata_do_serial(struct padata_priv *padata);

// kind: PADATA_CPU_SERIAL or PADATA_CPU_PARALLEL.
int padata_set_cpumask(struct padata_instance *pinst, int kind, const struct cpumask *cpumask);
int padata_set_cpumasks(struct padata_instance *pinst, const struct cpumask *pcpumask,
                        const struct cpumask *cbcpumask);
// mask: PADATA_CPU_SERIAL and/or PADATA_CPU_PARALLEL.
int padata_add_cpu(struct padata_instance *pinst, int cpu, int mask);
int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask);

// Callbacks get the changed kinds (1, 2 or 3) and the new padata_cpumask.
int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);
int padata_unregister_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock);

// The instance's CPU hot-plug callback.
int padata_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu);
}
