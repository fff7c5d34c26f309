// The RTNL: the one mutex that serialises all network configuration
// (device registration, state changes, namespace moves).  Releasing it
// with `rtnl_unlock` also finishes the device unregistrations queued
// under it (`netdev_run_todo`, after the mutex is dropped); code that
// must not do that work uses `__rtnl_unlock`.
//
// Lock order: net_mutex before the RTNL.
#pragma once

#include <tovix/compiler.h>

struct mutex;

extern "C" {

void rtnl_lock(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
// 1 when taken, 0 when busy.
int rtnl_trylock(void);
// Whether anybody holds the RTNL.
int rtnl_is_locked(void);

// The device core finishes queued unregistrations in `netdev_run_todo`:
// rtnl_unlock calls it with the RTNL held, and it drops the RTNL (with
// __rtnl_unlock) first.  The device core installs it in
// `rtnl_unlock_todo` at start-up; until then rtnl_unlock only releases.
void netdev_run_todo(void);
extern void (*rtnl_unlock_todo)(void);

// Logs "RTNL: assertion failed at FILE (LINE)" with a stack dump when the
// RTNL is not held, and goes on.
void rtnl_assert_failed(const char *file, int line);

} // extern "C"

#define ASSERT_RTNL()                                   \
    do {                                                \
        if (unlikely(!rtnl_is_locked()))                \
            rtnl_assert_failed(__FILE__, __LINE__);     \
    } while (0)
