// The generic pool allocator under contention: a task on every online CPU
// allocates blocks of random size from one small pool of two chunks,
// fills each with its own mark and checks the mark before freeing, while
// self-NMIs allocate, check and free from the same pool inside the NMI
// handler.  A run claimed twice shows as an overwritten mark; a bit lost
// or left behind shows in the free count and the bitmaps at the end.
#include <tovix/gfp.h>
#include <tovix/genalloc.h>
#include <tovix/hardirq.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/nmi.h>

#include "cpu_crew.h"

namespace {

using lib_ktest::cpu_crew;
using lib_ktest::wait_for;

constexpr size_t CHUNK = PAGE_SIZE;
constexpr size_t MAX_BLOCK = 200;
constexpr int HELD = 24; // blocks each task keeps out at once

struct shared {
    struct gen_pool *pool;
    int broken;              // marks found overwritten, blocks outside the pool
    unsigned long allocs;    // by the tasks
    unsigned long failures;  // of those, none free (four CPUs fill the small pool)
    int nmi_pending;         // self-NMIs sent and not yet handled
    unsigned long nmi_allocs;
    int nmi_broken;
};

shared s;

struct block {
    unsigned long addr;
    size_t size;
    unsigned char mark;
};

bool inside_pool(unsigned long addr, size_t size)
{
    // Chunks never go before the pool does: walking them needs no lock.
    struct gen_pool_chunk *chunk;
    list_for_each_entry(chunk, &s.pool->chunks, next_chunk)
    {
        if (addr >= chunk->start_addr && addr + size - 1 <= chunk->end_addr)
            return true;
    }
    return false;
}

bool mark_intact(const block &b)
{
    const auto *p = reinterpret_cast<const unsigned char *>(b.addr);
    for (size_t i = 0; i < b.size; i++)
        if (p[i] != b.mark)
            return false;
    return true;
}

bool take(block &b, size_t size, unsigned char mark)
{
    b.addr = gen_pool_alloc(s.pool, size);
    if (!b.addr)
        return false;
    b.size = size;
    b.mark = mark;
    memset(reinterpret_cast<void *>(b.addr), mark, size);
    return true;
}

int nmi_alloc(unsigned int, struct pt_regs *)
{
    int pending = __atomic_load_n(&s.nmi_pending, __ATOMIC_SEQ_CST);
    if (pending <= 0 ||
        !__atomic_compare_exchange_n(&s.nmi_pending, &pending, pending - 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return NMI_DONE;
    block b;
    // A mark of its own: 0xee.  The pool may be full: nothing then.
    if (take(b, 40, 0xee)) {
        if (!inside_pool(b.addr, b.size) || !in_nmi())
            __atomic_fetch_add(&s.nmi_broken, 1, __ATOMIC_SEQ_CST);
        if (!mark_intact(b))
            __atomic_fetch_add(&s.nmi_broken, 1, __ATOMIC_SEQ_CST);
        gen_pool_free(s.pool, b.addr, b.size);
        __atomic_fetch_add(&s.nmi_allocs, 1, __ATOMIC_SEQ_CST);
    }
    return NMI_HANDLED;
}

int churn(cpu_crew::member *m)
{
    block held[HELD] = {};
    unsigned seed = 2654435761u * (unsigned)(m->index + 7);
    unsigned long round = 0;
    // Each task's marks differ from every other task's and from the NMI's.
    const unsigned char base = (unsigned char)(0x10 + 0x20 * m->index);
    while (!m->crew->stopping()) {
        const int slot = (int)(round % HELD);
        block &b = held[slot];
        if (b.addr) {
            if (!mark_intact(b) || !inside_pool(b.addr, b.size))
                __atomic_fetch_add(&s.broken, 1, __ATOMIC_SEQ_CST);
            gen_pool_free(s.pool, b.addr, b.size);
            b.addr = 0;
        }
        seed = seed * 1103515245u + 12345u;
        const size_t size = 1 + (seed >> 8) % MAX_BLOCK;
        __atomic_fetch_add(&s.allocs, 1, __ATOMIC_SEQ_CST);
        if (!take(b, size, (unsigned char)(base + (round & 0xf))))
            __atomic_fetch_add(&s.failures, 1, __ATOMIC_SEQ_CST);
        // The first task sends itself an NMI now and then, the last one
        // handled.
        if (m->index == 0 && round % 16 == 0 && __atomic_load_n(&s.nmi_pending, __ATOMIC_SEQ_CST) == 0) {
            __atomic_store_n(&s.nmi_pending, 1, __ATOMIC_SEQ_CST);
            apic->send_IPI_self(NMI_VECTOR);
        }
        if (++round % 64 == 0)
            cond_resched();
    }
    for (block &b : held) {
        if (!b.addr)
            continue;
        if (!mark_intact(b))
            __atomic_fetch_add(&s.broken, 1, __ATOMIC_SEQ_CST);
        gen_pool_free(s.pool, b.addr, b.size);
    }
    return 0;
}

struct bit_count {
    unsigned long set;
    int order;
};

void count_set_bits(struct gen_pool *, struct gen_pool_chunk *chunk, void *data)
{
    auto *c = static_cast<bit_count *>(data);
    const unsigned long nbits = (chunk->end_addr - chunk->start_addr + 1) >> c->order;
    for (unsigned long bit = find_next_bit(chunk->bits, nbits, 0); bit < nbits;
         bit = find_next_bit(chunk->bits, nbits, bit + 1))
        c->set++;
}

void cpus_and_nmis_share_one_pool(ktest *t)
{
    KT_EXPECT(t, apic != &apic_noop);
    memset(&s, 0, sizeof(s));
    s.pool = gen_pool_create(4, -1);
    KT_EXPECT(t, s.pool != nullptr);
    if (!s.pool)
        return;
    void *mem[2] = {alloc_pages_exact(CHUNK, GFP_KERNEL_CTX), alloc_pages_exact(CHUNK, GFP_KERNEL_CTX)};
    for (void *m : mem) {
        KT_EXPECT(t, m != nullptr);
        if (m)
            KT_EXPECT_EQ(t, gen_pool_add_virt(s.pool, (unsigned long)m, __pa(m), CHUNK, -1), 0);
    }
    const size_t size = gen_pool_size(s.pool);
    KT_EXPECT_EQ(t, size, 2 * CHUNK);

    KT_EXPECT_EQ(t, register_nmi_handler(NMI_LOCAL, nmi_alloc, 0, "ktest_genpool"), 0);
    {
        cpu_crew crew(churn);
        KT_EXPECT_EQ(t, crew.start(), (int)num_online_cpus());
        KT_EXPECT(t, wait_for([] {
            return __atomic_load_n(&s.allocs, __ATOMIC_SEQ_CST) > 200000 &&
                   __atomic_load_n(&s.nmi_allocs, __ATOMIC_SEQ_CST) > 500;
        }));
        KT_EXPECT_EQ(t, crew.finish(), 0);
    }
    KT_EXPECT(t, wait_for([] { return __atomic_load_n(&s.nmi_pending, __ATOMIC_SEQ_CST) == 0; }));
    unregister_nmi_handler(NMI_LOCAL, "ktest_genpool");

    KT_EXPECT_EQ(t, s.broken, 0);
    KT_EXPECT_EQ(t, s.nmi_broken, 0);
    // Every bit came back, and only once.
    KT_EXPECT_EQ(t, gen_pool_avail(s.pool), size);
    bit_count bits = {0, s.pool->min_alloc_order};
    gen_pool_for_each_chunk(s.pool, count_set_bits, &bits);
    KT_EXPECT_EQ(t, bits.set, 0ul);

    gen_pool_destroy(s.pool);
    for (void *m : mem)
        if (m)
            free_pages_exact(m, CHUNK);
}

} // namespace

KTEST_SUITE(gen_pool, KTEST_CASE(cpus_and_nmis_share_one_pool));
