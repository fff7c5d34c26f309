// The scatter walk: a cursor over a scatterlist that maps one page at a
// time with the atomic mapping, and copies between a walk and a linear
// buffer.  Entries may span several pages; the offset then passes 4096.
#include <tovix/crypto/walk.h>
#include <tovix/export.h>
#include <tovix/highmem.h>
#include <tovix/string.h>

namespace {

void memcpy_dir(void *buf, void *sgdata, size_t nbytes, int out)
{
    void *src = out ? buf : sgdata;
    void *dst = out ? sgdata : buf;

    memcpy(dst, src, nbytes);
}

// Moves past the current page; past the entry's end, to the next entry.
void scatterwalk_pagedone(struct scatter_walk *walk, int more)
{
    if (!more)
        return;
    walk->offset = (walk->offset + PAGE_SIZE - 1) & PAGE_MASK;
    if (walk->offset >= walk->sg->offset + walk->sg->length)
        scatterwalk_start(walk, sg_next(walk->sg));
}

} // namespace

extern "C" {

void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
    walk->sg = sg;
    BUG_ON(!sg->length);
    walk->offset = sg->offset;
}
EXPORT_SYMBOL(scatterwalk_start);

void *scatterwalk_map(struct scatter_walk *walk)
{
    return static_cast<char *>(kmap_atomic(scatterwalk_page(walk))) + (walk->offset & (PAGE_SIZE - 1));
}
EXPORT_SYMBOL(scatterwalk_map);

void scatterwalk_done(struct scatter_walk *walk, int, int more)
{
    // A step that ended at a page boundary (or the entry's end) moves on.
    if (!(scatterwalk_pagelen(walk) & (PAGE_SIZE - 1)) || !more)
        scatterwalk_pagedone(walk, more);
}
EXPORT_SYMBOL(scatterwalk_done);

void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
    auto *p = static_cast<u8 *>(buf);

    for (;;) {
        unsigned int len_this_page = scatterwalk_pagelen(walk);
        if (len_this_page > nbytes)
            len_this_page = unsigned(nbytes);

        void *vaddr = scatterwalk_map(walk);
        memcpy_dir(p, vaddr, len_this_page, out);
        scatterwalk_unmap(vaddr);

        scatterwalk_advance(walk, len_this_page);
        if (nbytes == len_this_page)
            break;

        p += len_this_page;
        nbytes -= len_this_page;
        scatterwalk_pagedone(walk, 1);
    }
}
EXPORT_SYMBOL(scatterwalk_copychunks);

void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start, unsigned int nbytes, int out)
{
    struct scatter_walk walk;
    unsigned int offset = 0;

    if (!nbytes)
        return;

    for (;;) {
        scatterwalk_start(&walk, sg);
        if (start < offset + sg->length)
            break;
        offset += sg->length;
        sg = sg_next(sg);
    }

    scatterwalk_advance(&walk, start - offset);
    scatterwalk_copychunks(buf, &walk, nbytes, out);
    scatterwalk_done(&walk, out, 0);
}
EXPORT_SYMBOL(scatterwalk_map_and_copy);

int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes)
{
    int offset = 0, n = 0;

    // A request shorter than the first entry is no whole number of entries.
    if (num_bytes < int(sg->length))
        return -1;

    do {
        offset += sg->length;
        n++;
        sg = sg_next(sg);
        if (unlikely(!sg && num_bytes > offset))
            return -1;
    } while (sg && num_bytes > offset);

    return n;
}
EXPORT_SYMBOL(scatterwalk_bytes_sglen);

} // extern "C"
