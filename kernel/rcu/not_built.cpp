// Grace periods come with the RCU machinery.  Until then nothing can reach
// call_rcu: the only callers free records that came from the slab
// allocator, which does not exist yet either.
#include <tovix/rcupdate.h>
#include <tovix/not_built.h>

extern "C" void call_rcu(struct callback_head *, void (*)(struct callback_head *))
{
    NOT_BUILT_HALT("RCU grace periods");
}
