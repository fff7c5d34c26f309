// The RTNL: one sleeping mutex around all network configuration.  This
// file holds only the lock; the routing netlink protocol comes with the
// netlink sockets.
//
// Releasing it with rtnl_unlock finishes the device unregistrations
// queued under it: the device core's todo runner drops the mutex first
// and then waits for the devices' last references, so that others can
// configure the network meanwhile.
#include <tovix/bug.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>

namespace {

DEFINE_MUTEX(rtnl_mutex);

} // namespace

extern "C" {

void (*rtnl_unlock_todo)(void);

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

void rtnl_unlock(void)
{
    void (*todo)(void) = READ_ONCE(rtnl_unlock_todo);
    if (todo)
        todo(); // releases the mutex itself
    else
        __rtnl_unlock();
}

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

void rtnl_assert_failed(const char *file, int line)
{
    printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
    dump_stack();
}

} // extern "C"
