// PID numbers: each namespace's bitmap of used numbers and the search for
// the next free one.  Allocators share no lock: bits are claimed with an
// atomic test-and-set, and `last_pid` is only a hint, moved forward by
// compare-and-exchange.  pidmap_lock is taken only to install a page.
#include <tovix/bitops.h>
#include <tovix/gfp.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

extern "C" {

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

spinlock_t pidmap_lock = {};

} // extern "C"

namespace {

int mk_pid(struct pid_namespace *pid_ns, struct pidmap *map, int off)
{
    return (int)(map - pid_ns->pidmap) * BITS_PER_PAGE + off;
}

int find_next_offset(struct pidmap *map, int off)
{
    return (int)find_next_zero_bit(static_cast<const bitmap_word *>(map->page), BITS_PER_PAGE,
                                   (unsigned long)off);
}

// Whether a comes before b in the circular order that starts at base.
bool pid_before(int base, int a, int b)
{
    return (unsigned)(a - base) < (unsigned)(b - base);
}

// Publishes `pid` as the hint unless another allocator has already moved
// it further on from `base` (the value this search started from).
void set_last_pid(struct pid_namespace *pid_ns, int base, int pid)
{
    int prev;
    int last = base;
    do {
        prev = last;
        last = __sync_val_compare_and_swap(&pid_ns->last_pid, prev, pid);
    } while (prev != last && pid_before(base, last, pid));
}

} // namespace

extern "C" {

int alloc_pidmap(struct pid_namespace *pid_ns)
{
    int last = READ_ONCE(pid_ns->last_pid);
    int pid = last + 1;
    if (pid >= pid_max)
        pid = RESERVED_PIDS;
    int offset = pid & BITS_PER_PAGE_MASK;
    struct pidmap *map = &pid_ns->pidmap[pid / BITS_PER_PAGE];
    // A page entered in the middle is scanned again from its start at the
    // end of the circle.
    int max_scan = (pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE - !offset;

    for (int i = 0; i <= max_scan; ++i) {
        if (unlikely(!map->page)) {
            void *page = kzalloc(4096, GFP_KERNEL_CTX);
            spin_lock_irq(&pidmap_lock);
            if (!map->page) {
                map->page = page;
                page = nullptr;
            }
            spin_unlock_irq(&pidmap_lock);
            kfree(page);
            if (unlikely(!map->page))
                break;
        }
        if (likely(atomic_read(&map->nr_free))) {
            for (;;) {
                if (!test_and_set_bit((unsigned long)offset, static_cast<bitmap_word *>(map->page))) {
                    atomic_dec(&map->nr_free);
                    set_last_pid(pid_ns, last, pid);
                    return pid;
                }
                offset = find_next_offset(map, offset);
                if (offset >= BITS_PER_PAGE)
                    break;
                pid = mk_pid(pid_ns, map, offset);
                if (pid >= pid_max)
                    break;
            }
        }
        if (map < &pid_ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
            ++map;
            offset = 0;
        } else {
            map = &pid_ns->pidmap[0];
            offset = RESERVED_PIDS;
            if (unlikely(last == offset))
                break;
        }
        pid = mk_pid(pid_ns, map, offset);
    }
    return -1;
}

void free_pidmap(struct upid *upid)
{
    int nr = upid->nr;
    struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
    clear_bit((unsigned long)(nr & BITS_PER_PAGE_MASK), static_cast<bitmap_word *>(map->page));
    atomic_inc(&map->nr_free);
}

int next_pidmap(struct pid_namespace *pid_ns, unsigned int last)
{
    if (last >= (unsigned)PID_MAX_LIMIT)
        return -1;
    int offset = (int)((last + 1) & BITS_PER_PAGE_MASK);
    struct pidmap *map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
    struct pidmap *end = &pid_ns->pidmap[PIDMAP_ENTRIES];
    for (; map < end; map++, offset = 0) {
        if (unlikely(!map->page))
            continue;
        offset = (int)find_next_bit(static_cast<const bitmap_word *>(map->page), BITS_PER_PAGE,
                                    (unsigned long)offset);
        if (offset < BITS_PER_PAGE)
            return mk_pid(pid_ns, map, offset);
    }
    return -1;
}

} // extern "C"
