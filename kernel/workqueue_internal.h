// The workqueue layer's own records: pools, workers, pool_workqueues and
// workqueues.  Only kernel/workqueue.cpp and the workqueue test suites see
// them; everyone else goes through include/tovix/workqueue.h.
//
// Locking, in order: wq_pool_mutex, a workqueue's mutex, a pool's
// attach_mutex; manager_arb before the pool lock; wq_mayday_lock before a
// pool lock.  A pool lock is always taken with interrupts disabled, since
// queueing and the pool timers take it from interrupt context.
#pragma once

#include <tovix/completion.h>
#include <tovix/idr.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>

struct task_struct;

enum : unsigned int {
    POOL_DISASSOCIATED = 1 << 2, // not bound to a running CPU

    WORKER_DIE = 1 << 1,
    WORKER_IDLE = 1 << 2,
    WORKER_PREP = 1 << 3,
    WORKER_CPU_INTENSIVE = 1 << 6,
    WORKER_UNBOUND = 1 << 7,
    WORKER_REBOUND = 1 << 8,
    // any of these keeps a worker out of concurrency management
    WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};

constexpr int NR_STD_WORKER_POOLS = 2; // index 0 normal, 1 high priority
constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr int UNBOUND_POOL_HASH_ORDER = 6;

static_assert(WORKER_NOT_RUNNING == 0x1c8);

constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 75000; // jiffies: 300 s at 250 Hz
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 2;
constexpr unsigned long MAYDAY_INTERVAL = 25;
constexpr unsigned long CREATE_COOLDOWN = 250;

struct worker_pool {
    spinlock_t lock;
    int cpu;
    int node;
    int id;
    unsigned int flags;

    struct list_head worklist;
    int nr_workers;
    int nr_idle;

    struct list_head idle_list; // newest first
    struct timer_list idle_timer;
    struct timer_list mayday_timer;

    struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];

    struct mutex manager_arb;
    struct mutex attach_mutex;
    struct list_head workers;
    struct completion *detach_completion;

    struct ida worker_ida;

    struct workqueue_attrs *attrs;
    struct hlist_node hash_node;
    int refcnt;

    atomic_t nr_running;

    struct rcu_head rcu;
};

struct pool_workqueue;

struct worker {
    union {
        struct list_head entry;  // in idle_list while idle
        struct hlist_node hentry; // in busy_hash while executing
    };
    struct work_struct *current_work;
    work_func_t current_func;
    struct pool_workqueue *current_pwq;
    bool desc_valid;
    struct list_head scheduled;

    struct task_struct *task;
    struct worker_pool *pool;
    struct list_head node; // in pool->workers
    unsigned long last_active;
    unsigned int flags;
    int id;

    char desc[WORKER_DESC_LEN];

    struct workqueue_struct *rescue_wq;
};

struct __aligned(1 << WORK_STRUCT_FLAG_BITS) pool_workqueue {
    struct worker_pool *pool;
    struct workqueue_struct *wq;
    int work_color;
    int flush_color;
    int refcnt;
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    struct list_head delayed_works;
    struct list_head pwqs_node;
    struct list_head mayday_node;
    struct work_struct unbound_release_work;
    struct rcu_head rcu;
};

static_assert(alignof(struct pool_workqueue) == 256);

struct wq_flusher {
    struct list_head list;
    int flush_color;
    struct completion done;
};

struct wq_device;

struct workqueue_struct {
    struct list_head pwqs;
    struct list_head list;

    struct mutex mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    struct wq_flusher *first_flusher;
    struct list_head flusher_queue;
    struct list_head flusher_overflow;

    struct list_head maydays;
    struct worker *rescuer;

    int nr_drainers;
    int saved_max_active;

    struct workqueue_attrs *unbound_attrs;
    struct pool_workqueue *dfl_pwq;

    struct wq_device *wq_dev;

    char name[WQ_NAME_LEN];

    unsigned int flags;
    struct pool_workqueue *cpu_pwqs; // per-CPU, bound workqueues only
    struct pool_workqueue *numa_pwq_tbl[1];
};

extern "C" {
// The two bound pools of a CPU (index 0 normal, 1 high priority).
struct worker_pool *wq_cpu_pool(int cpu, int highpri);
// The pool an item last ran in or is queued on; NULL if none.
struct worker_pool *wq_get_work_pool(struct work_struct *work);
// The worker record of a task running the worker or rescuer loop, else NULL.
struct worker *wq_task_worker(struct task_struct *task);
// Whether the pool has more idle workers than it needs.
bool wq_too_many_workers(struct worker_pool *pool);
}
