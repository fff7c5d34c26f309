// Page contents that tell what they are, for the swap tests: the owner's
// number (a file, or 0), the page's number and a generation, then words
// that follow from the three, their sum last.  A page that comes back as
// another page, as an older generation or torn no longer matches.
#pragma once

#include "runtime/ulib.h"

constexpr unsigned PAGE_STAMP_WORDS = 4096 / 4;

inline void page_stamp(unsigned *w, unsigned owner, unsigned long page, unsigned gen)
{
    unsigned x = (unsigned)page * 2654435761u ^ gen * 40503u ^ owner * 97u, sum = owner + (unsigned)page + gen;
    w[0] = owner;
    w[1] = (unsigned)page;
    w[2] = gen;
    for (unsigned i = 3; i < PAGE_STAMP_WORDS - 1; i++) {
        x = x * 1103515245u + 12345u;
        w[i] = x;
        sum += x;
    }
    w[PAGE_STAMP_WORDS - 1] = sum;
}

// Each page of an area stamped in order by stamp(page words, index, gen).
template <typename Stamp> void page_stamp_fill(char *a, unsigned long pages, unsigned gen, Stamp stamp)
{
    for (unsigned long i = 0; i < pages; i++)
        stamp((unsigned *)(a + i * 4096), i, gen);
}

// The index of the first page intact() refuses as page i of generation
// gen, or pages when it takes them all.
template <typename Intact> unsigned long page_stamp_first_bad(const char *a, unsigned long pages, unsigned gen, Intact intact)
{
    for (unsigned long i = 0; i < pages; i++)
        if (!intact((const unsigned *)(a + i * 4096), i, gen))
            return i;
    return pages;
}

inline bool page_stamp_intact(const unsigned *w, unsigned owner, unsigned long page, unsigned gen)
{
    if (w[0] != owner || w[1] != (unsigned)page || w[2] != gen)
        return false;
    unsigned x = (unsigned)page * 2654435761u ^ gen * 40503u ^ owner * 97u, sum = owner + (unsigned)page + gen;
    for (unsigned i = 3; i < PAGE_STAMP_WORDS - 1; i++) {
        x = x * 1103515245u + 12345u;
        if (w[i] != x)
            return false;
        sum += x;
    }
    return w[PAGE_STAMP_WORDS - 1] == sum;
}
