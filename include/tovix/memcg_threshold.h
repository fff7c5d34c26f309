// The walk of a memory cgroup's usage thresholds, free of kernel state.
// The thresholds lie in ascending order; `current` is the index of the
// largest one at or below the usage seen at the last check (-1: none).
// A check signals each threshold the usage crossed since, down or up,
// once; a threshold equal to the usage counts as reached.  Entries are
// any record with a 64-bit `threshold` field.
#pragma once

#include <tovix/types.h>

// Runs the check for `usage` over entries[0..size), calling signal(entry)
// for each crossing from the current index cur; returns the new one.
template <typename Entry, typename Signal>
int memcg_threshold_walk(Entry *entries, unsigned int size, int cur, u64 usage, Signal &&signal)
{
    int i = cur;
    // Usage fell below thresholds it had reached.
    for (; i >= 0 && entries[i].threshold > usage; i--)
        signal(entries[i]);
    // Usage reached thresholds above it.
    for (i++; i < int(size) && entries[i].threshold <= usage; i++)
        signal(entries[i]);
    return i - 1;
}

// The current index of a sorted array for `usage`: the number of
// thresholds at or below it, minus one.
template <typename Entry>
int memcg_threshold_current(const Entry *entries, unsigned int size, u64 usage)
{
    int n = 0;
    while (n < int(size) && entries[n].threshold <= usage)
        n++;
    return n - 1;
}
