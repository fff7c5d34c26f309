// Socket-buffer micro-benchmarks, run in the kernel by "ktest=bench_skb"
// (`make bench`, under -icount shift=0: the time-stamp counter counts guest
// instructions).  Each figure stands beside its floor from the same run:
// a 1500-byte buffer's allocation and freeing against a kmalloc/kfree of
// that size, and a fast clone and its freeing against the allocation and
// freeing of a whole buffer.
#include "kernel_bench.h"

#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/x86/processor.h>

namespace {

using bench::per_op;
using bench::report;
using bench::ROUNDS;
constexpr unsigned int MTU_BYTES = 1500;

unsigned long skb_alloc_free_ticks(bool &failed)
{
    return per_op([&] {
        struct sk_buff *skb = alloc_skb(MTU_BYTES, GFP_ATOMIC_CTX);
        if (!skb) {
            failed = true;
            return;
        }
        kfree_skb(skb);
    }, "skb_alloc_free");
}

void skb_alloc_free(ktest *t)
{
    bool failed = false;
    unsigned long floor = per_op([&] {
        void *p = kmalloc(MTU_BYTES, GFP_ATOMIC_CTX);
        if (!p) {
            failed = true;
            return;
        }
        kfree(p);
    }, "kmalloc1500");
    unsigned long ticks = skb_alloc_free_ticks(failed);
    KT_EXPECT(t, !failed);
    report("alloc_skb(1500)+kfree_skb", "skb_alloc_free", ticks, floor);
}

// The clone lives in the original's companion: no allocation at all.
void skb_fclone_free(ktest *t)
{
    bool failed = false;
    unsigned long floor = skb_alloc_free_ticks(failed);
    struct sk_buff *orig = alloc_skb_fclone(MTU_BYTES, GFP_ATOMIC_CTX);
    KT_EXPECT(t, orig != nullptr);
    if (!orig)
        return;
    skb_put(orig, MTU_BYTES);
    unsigned long ticks = per_op([&] {
        struct sk_buff *c = skb_clone(orig, GFP_ATOMIC_CTX);
        if (!c || c != orig + 1) {
            failed = true;
            kfree_skb(c);
            return;
        }
        kfree_skb(c);
    }, "skb_fclone");
    kfree_skb(orig);
    KT_EXPECT(t, !failed);
    report("skb_clone (fast)+kfree_skb", "skb_fclone", ticks, floor);
}

} // namespace

KTEST_SUITE(bench_skb, KTEST_CASE(skb_alloc_free), KTEST_CASE(skb_fclone_free));
