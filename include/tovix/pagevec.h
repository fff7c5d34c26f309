// A batch of up to 14 page pointers, on the stack or per CPU: list and
// release operations take a zone's lock once per batch instead of once
// per page.
#pragma once

struct page;
struct address_space;

#define PAGEVEC_SIZE 14

struct pagevec {
    unsigned long nr;
    unsigned long cold; // freed pages go to the cold end of the per-CPU lists
    struct page *pages[PAGEVEC_SIZE];
};

extern "C" {
void __pagevec_release(struct pagevec *pvec);
void __pagevec_lru_add(struct pagevec *pvec);
unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                                unsigned nr_entries, unsigned long *indices);
void pagevec_remove_exceptionals(struct pagevec *pvec);
// Up to nr_pages pages from start / carrying tag from *index (moved past
// the last one found), each with a reference.
unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                        unsigned nr_pages);
unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index, int tag,
                            unsigned nr_pages);
}

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
    pvec->nr = 0;
    pvec->cold = (unsigned long)cold;
}
static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(struct pagevec *pvec) { return (unsigned)pvec->nr; }
static inline unsigned pagevec_space(struct pagevec *pvec) { return PAGEVEC_SIZE - (unsigned)pvec->nr; }
// Adds a page; the room left (0: full).
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
    pvec->pages[pvec->nr++] = page;
    return pagevec_space(pvec);
}
static inline void pagevec_release(struct pagevec *pvec)
{
    if (pagevec_count(pvec))
        __pagevec_release(pvec);
}
