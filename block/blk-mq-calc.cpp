// Layout of the tag bitmaps, fair sharing, the run histogram and the
// processor-to-hardware-queue map: arithmetic only.
#include <tovix/blk-mq-calc.h>

extern "C" {

unsigned int blk_mq_bt_wake_cnt(unsigned int depth)
{
    unsigned int batch = 8;
    if (depth / 4 < batch)
        batch = depth / 4;
    return batch ? batch : 1;
}

struct blk_mq_bt_shape blk_mq_bt_shape_of(unsigned int depth)
{
    struct blk_mq_bt_shape s{};
    unsigned int shift = 5;
    // Small spaces spread over at least four words, so that processors
    // starting at their own hints touch different cache lines.
    if (depth >= 4) {
        while ((4u << shift) > depth)
            shift--;
    }
    s.bits_per_word = shift;
    s.map_nr = (depth + (1u << shift) - 1) >> shift;
    s.wake_cnt = blk_mq_bt_wake_cnt(depth);
    return s;
}

unsigned int blk_mq_fair_share(unsigned int depth, unsigned int users)
{
    if (!users)
        return depth;
    unsigned int share = (depth + users - 1) / users;
    return share < 4 ? 4 : share;
}

int blk_mq_dispatch_bucket(unsigned long n)
{
    if (!n)
        return 0;
    if (n >= 512)
        return -1;
    int k = 0;
    while (n >>= 1)
        k++;
    return k + 1;
}

void blk_mq_compute_map(unsigned int *map, unsigned int nr_cpus, const bool *online, const unsigned int *first_sibling,
                        unsigned int nr_hw_queues)
{
    unsigned int nr_online = 0, nr_cores = 0;
    for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) {
        if (!online[cpu])
            continue;
        nr_online++;
        unsigned int first = first_sibling[cpu];
        // A core counts once, at the processor that heads its siblings.
        if (first == cpu || first >= nr_cpus || !online[first])
            nr_cores++;
    }
    if (!nr_online) {
        for (unsigned int cpu = 0; cpu < nr_cpus; cpu++)
            map[cpu] = 0;
        return;
    }
    unsigned int k = 0;
    for (unsigned int cpu = 0; cpu < nr_cpus; cpu++) {
        if (!online[cpu]) {
            map[cpu] = 0;
            continue;
        }
        if (nr_hw_queues >= nr_online || nr_cores == nr_online) {
            unsigned int per = (nr_online + nr_hw_queues - 1) / nr_hw_queues;
            map[cpu] = k / per;
            k++;
            continue;
        }
        unsigned int first = first_sibling[cpu];
        if (first == cpu || first >= nr_cpus || !online[first]) {
            unsigned int per = (nr_cores + nr_hw_queues - 1) / nr_hw_queues;
            map[cpu] = k / per;
            k++;
        } else {
            // A later sibling shares its core's hardware queue.
            map[cpu] = map[first];
        }
    }
}

int blk_mq_word_next_zero(unsigned long word, unsigned int depth, unsigned int start)
{
    for (unsigned int b = start; b < depth; b++)
        if (!(word & (1ul << b)))
            return (int)b;
    return -1;
}

} // extern "C"
