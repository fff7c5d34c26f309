// The arithmetic of multiqueue tag bitmaps, the processor map and the run
// histogram: pure functions, shared by the kernel and the host tests.
#pragma once

#include <tovix/types.h>

// How a bitmap of `depth` tags is laid out: tags per word as a power of
// two, the number of words, and how many frees make one wake-up.
struct blk_mq_bt_shape {
    unsigned int bits_per_word; // log2 of the tags per word
    unsigned int map_nr;
    unsigned int wake_cnt;
};

extern "C" {
struct blk_mq_bt_shape blk_mq_bt_shape_of(unsigned int depth);
// Wake batch alone (used again when the depth changes).
unsigned int blk_mq_bt_wake_cnt(unsigned int depth);
// The most tags one active user of a shared space may hold.
unsigned int blk_mq_fair_share(unsigned int depth, unsigned int users);
// Index into the run histogram for a run that handed `n` requests to the
// driver; -1 for runs that are not counted.
int blk_mq_dispatch_bucket(unsigned long n);
// Fills map[cpu] for cpu < nr_cpus.  online[cpu] says whether it is
// online, first_sibling[cpu] is the first processor of its thread-sibling
// mask (itself when it has none).
void blk_mq_compute_map(unsigned int *map, unsigned int nr_cpus, const bool *online, const unsigned int *first_sibling,
                        unsigned int nr_hw_queues);
// Next clear bit at or after `start` below `depth` in `word`, or -1.
int blk_mq_word_next_zero(unsigned long word, unsigned int depth, unsigned int start);
}
