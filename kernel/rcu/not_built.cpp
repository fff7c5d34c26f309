// Grace periods come with the RCU machinery.  Until then a record handed
// to call_rcu is never freed: some reader might still hold it, and nothing
// can say when the last one is done.  Leaking is the one safe answer; the
// report says so once.
#include <tovix/rcupdate.h>
#include <tovix/not_built.h>

extern "C" void call_rcu(struct callback_head *, void (*)(struct callback_head *))
{
    NOT_BUILT("RCU grace periods (call_rcu: the record is leaked)");
}
