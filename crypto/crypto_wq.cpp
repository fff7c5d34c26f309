// The "crypto" workqueue: asynchronous algorithm code (the asynchronous
// chainiv drains its queue here) runs its deferred work on it.  Usable
// during memory reclaim, CPU-intensive, one item at a time.
#include <tovix/crypto/algapi.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/workqueue.h>

extern "C" {
struct workqueue_struct *kcrypto_wq;
}
EXPORT_SYMBOL(kcrypto_wq);

namespace {

int __init crypto_wq_init(void)
{
    kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
    return kcrypto_wq ? 0 : -ENOMEM;
}

} // namespace

subsys_initcall(crypto_wq_init);
