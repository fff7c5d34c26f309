// Wound/wait mutexes: for a caller that takes several locks of one class
// in no fixed order.
//
// Each multi-lock acquisition runs under an acquire context that draws a
// stamp from its class (lower is older).  A context that already holds
// locks and meets one held through another context waits if it is the
// older of the two and otherwise gets -EDEADLK: it must release all it
// holds and start again.  Locking again through the context that holds the
// lock answers -EALREADY.
#pragma once

#include <tovix/compiler.h>
#include <tovix/mutex.h>

struct task_struct;

extern "C" {

struct ww_class {
    unsigned long stamp; // the last stamp handed out
    const char *acquire_name;
    const char *mutex_name;
};

struct ww_acquire_ctx {
    struct task_struct *task;
    unsigned long stamp;
    unsigned int acquired; // locks held through this context
};

struct ww_mutex {
    struct mutex base;
    struct ww_acquire_ctx *ctx; // the holder's context, or NULL
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct ww_class) == 12);
static_assert(sizeof(struct ww_acquire_ctx) == 12);
static_assert(sizeof(struct ww_mutex) == 28);
#endif

extern struct ww_class reservation_ww_class;

// Starts an acquisition by the current task with the class's next stamp.
void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class);
// 0, -EDEADLK (release everything and retry) or -EALREADY.
int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
// The same, or -EINTR on a pending signal.
int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);

int __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);

// What a context that holds locks does on meeting `lock` held: 0 wait,
// -EALREADY (it holds it itself) or -EDEADLK (it is the younger).
int __mutex_lock_check_stamp(struct mutex *lock, struct ww_acquire_ctx *ctx);

} // extern "C"

#define __WW_CLASS_INITIALIZER(ww_class) { 0, #ww_class "_acquire", #ww_class "_mutex" }
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname)

// The acquisition is over: no further lock is taken through the context.
static inline void ww_acquire_fini(struct ww_acquire_ctx *) {}

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
    __mutex_init(&lock->base, ww_class->mutex_name, nullptr);
    lock->ctx = nullptr;
}

static inline int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    if (ctx)
        return __ww_mutex_lock(lock, ctx);
    mutex_lock(&lock->base);
    return 0;
}

static inline int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    if (ctx)
        return __ww_mutex_lock_interruptible(lock, ctx);
    return mutex_lock_interruptible(&lock->base);
}

// Taken without a context: never wounds anybody.
static inline int ww_mutex_trylock(struct ww_mutex *lock) { return mutex_trylock(&lock->base); }
