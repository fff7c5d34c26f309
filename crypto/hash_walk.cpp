// The hash walk: a request's data page by page.  A chunk that starts
// misaligned ends at the next aligned position, so that the hash sees
// aligned data after the head; nothing is copied.  The asynchronous-hash
// form may sleep and maps with kmap, the others map atomically.
#include "walk_util.h"

#include <tovix/export.h>
#include <tovix/highmem.h>

namespace {

int hash_walk_next(struct crypto_hash_walk *walk)
{
    unsigned int alignmask = walk->alignmask;
    unsigned int offset = walk->offset;
    unsigned int nbytes = walk->entrylen;

    if (nbytes > PAGE_SIZE - offset)
        nbytes = PAGE_SIZE - offset;

    if (walk->flags & CRYPTO_ALG_HASH_WALK_SLEEP)
        walk->data = static_cast<char *>(kmap(walk->pg));
    else
        walk->data = static_cast<char *>(kmap_atomic(walk->pg));
    walk->data += offset;

    if (offset & alignmask) {
        unsigned int unaligned = alignmask + 1 - (offset & alignmask);
        if (nbytes > unaligned)
            nbytes = unaligned;
    }

    walk->entrylen -= nbytes;
    return int(nbytes);
}

int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
    struct scatterlist *sg = walk->sg;

    walk->offset = sg->offset;
    walk->pg = sg_page(sg) + (walk->offset >> PAGE_SHIFT);
    walk->offset &= PAGE_SIZE - 1;
    walk->entrylen = sg->length;
    if (walk->entrylen > walk->total)
        walk->entrylen = walk->total;
    walk->total -= walk->entrylen;

    return hash_walk_next(walk);
}

int hash_walk_first(struct crypto_hash_walk *walk, struct scatterlist *sg, unsigned int len,
                    unsigned int alignmask, unsigned int flags)
{
    walk->total = len;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }

    walk->alignmask = alignmask;
    walk->sg = sg;
    walk->flags = flags;
    return hash_walk_new_entry(walk);
}

} // namespace

extern "C" {

int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
    unsigned int alignmask = walk->alignmask;
    unsigned int nbytes = walk->entrylen;

    walk->data -= walk->offset;

    // After a misaligned head, the rest of the page from the aligned spot.
    if (nbytes && (walk->offset & alignmask) && !err) {
        unsigned int next = ALIGN(walk->offset, alignmask + 1);
        if (next < PAGE_SIZE) {
            walk->offset = next;
            walk->data += next;
            if (nbytes > PAGE_SIZE - next)
                nbytes = PAGE_SIZE - next;
            walk->entrylen -= nbytes;
            return int(nbytes);
        }
    }

    if (walk->flags & CRYPTO_ALG_HASH_WALK_SLEEP) {
        kunmap(walk->pg);
    } else {
        kunmap_atomic(walk->data);
        crypto_yield(walk->flags);
    }

    if (err)
        return err;

    if (nbytes) {
        walk->offset = 0;
        walk->pg++;
        return hash_walk_next(walk);
    }

    if (!walk->total)
        return 0;

    walk->sg = sg_next(walk->sg);
    return hash_walk_new_entry(walk);
}
EXPORT_SYMBOL(crypto_hash_walk_done);

int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
    return hash_walk_first(walk, req->src, req->nbytes, crypto_ahash_alignmask(crypto_ahash_reqtfm(req)),
                           req->base.flags & CRYPTO_TFM_REQ_MASK);
}
EXPORT_SYMBOL(crypto_hash_walk_first);

int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
    return hash_walk_first(walk, req->src, req->nbytes, crypto_ahash_alignmask(crypto_ahash_reqtfm(req)),
                           (req->base.flags & CRYPTO_TFM_REQ_MASK) | CRYPTO_ALG_HASH_WALK_SLEEP);
}
EXPORT_SYMBOL(crypto_ahash_walk_first);

int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
                                  struct scatterlist *sg, unsigned int len)
{
    return hash_walk_first(walk, sg, len, crypto_hash_alignmask(hdesc->tfm), hdesc->flags & CRYPTO_TFM_REQ_MASK);
}
EXPORT_SYMBOL(crypto_hash_walk_first_compat);

} // extern "C"
