// The machine-check log: 32 records appended without a lock, from the
// exception handler on several CPUs at once, from polls and from the
// thermal interrupt, and handed on to the decoders registered later.
//
// A writer reserves an index by advancing `next` with compare-and-swap and
// publishes the record by setting its `finished` byte last; readers (the
// device's read and the drain below) only copy complete entries and reset
// `next` to 0.  Nothing here sleeps, allocates or takes a lock: the
// decoder chain is walked under RCU.
#include <tovix/jiffies.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/mce.h>

extern "C" {

constinit struct mce_log mcelog = {
    .signature = {'M', 'A', 'C', 'H', 'I', 'N', 'E', 'C', 'H', 'E', 'C', 'K'},
    .len = MCE_LOG_LEN,
    .next = 0,
    .flags = 0,
    .recordlen = sizeof(struct mce),
    .entry = {},
};

ATOMIC_NOTIFIER_HEAD(x86_mce_decoder_chain);

constinit bitmap_word mce_need_notify = 0;

} // extern "C"

namespace {

inline void full_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

inline u32 log_next() { return __atomic_load_n(&mcelog.next, __ATOMIC_ACQUIRE); }

inline bool log_next_cas(u32 expect, u32 desired)
{
    return __atomic_compare_exchange_n(&mcelog.next, &expect, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

inline bool entry_finished(unsigned int i) { return __atomic_load_n(&mcelog.entry[i].finished, __ATOMIC_ACQUIRE) != 0; }

// The decoder drain waits up to about 6 ticks for a writer that reserved
// an entry to finish it; a writer that never finishes (it was interrupted
// for good) must not hold the registration forever.
void wait_for_entry(unsigned int i)
{
    unsigned long start = jiffies;
    unsigned int retries = 1;
    while (!entry_finished(i)) {
        if (time_after_eq(jiffies, start + 2 * retries))
            retries++;
        if (retries >= 4) {
            pr_err("mce: skipping error being logged currently!\n");
            return;
        }
        arch_cpu_relax();
    }
}

// Every record logged before the first decoder existed reaches it once and
// leaves the log.
void drain_mcelog_buffer()
{
    u32 prev = 0;
    u32 next = log_next();
    do {
        for (u32 i = prev; i < next && i < MCE_LOG_LEN; i++) {
            wait_for_entry(i);
            atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, &mcelog.entry[i]);
        }
        u32 end = next < MCE_LOG_LEN ? next : MCE_LOG_LEN;
        memset(mcelog.entry + prev, 0, (end - prev) * sizeof(struct mce));
        prev = next;
        u32 seen = prev;
        __atomic_compare_exchange_n(&mcelog.next, &seen, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        next = seen;
    } while (next != prev);
}

} // namespace

extern "C" {

void mce_log(struct mce *m)
{
    if (atomic_notifier_call_chain(&x86_mce_decoder_chain, 0, m) == NOTIFY_STOP)
        return;

    m->finished = 0;
    full_barrier();
    u32 entry;
    for (;;) {
        u32 seen = log_next();
        entry = seen;
        // An entry left finished past `next` belongs to a writer that
        // completed after a reader's reset; it is still unread.
        while (entry < MCE_LOG_LEN && entry_finished(entry))
            entry++;
        if (entry >= MCE_LOG_LEN) {
            set_bit(MCE_OVERFLOW, &mcelog.flags);
            return;
        }
        // The swap starts from the index read, not the one found past
        // finished leftovers: from the found one it could never succeed
        // while such leftovers sit at `next`, and the writer would spin.
        if (log_next_cas(seen, entry + 1))
            break;
    }
    memcpy(&mcelog.entry[entry], m, sizeof(*m));
    full_barrier();
    __atomic_store_n(&mcelog.entry[entry].finished, 1, __ATOMIC_RELEASE);
    full_barrier();
    m->finished = 1;
    set_bit(0, &mce_need_notify);
}

void mce_register_decode_chain(struct notifier_block *nb)
{
    atomic_notifier_chain_register(&x86_mce_decoder_chain, nb);
    drain_mcelog_buffer();
}

void mce_unregister_decode_chain(struct notifier_block *nb)
{
    atomic_notifier_chain_unregister(&x86_mce_decoder_chain, nb);
}

} // extern "C"
