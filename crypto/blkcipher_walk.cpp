// The synchronous block-cipher walk.  Each step hands the algorithm the
// longest run that the current pages of source and destination both hold:
// mapped in place when both are aligned (the fast path), through the
// bounce page when either is misaligned, and through `buffer` one block at
// a time when a block straddles a segment or page boundary (the slow
// path).  Allocation is atomic; the walk may run in soft-interrupt context.
#include "walk_util.h"

#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk);

inline void blkcipher_map_src(struct blkcipher_walk *walk)
{
    walk->src.virt.addr = static_cast<u8 *>(scatterwalk_map(&walk->in));
}
inline void blkcipher_map_dst(struct blkcipher_walk *walk)
{
    walk->dst.virt.addr = static_cast<u8 *>(scatterwalk_map(&walk->out));
}
inline void blkcipher_unmap_src(struct blkcipher_walk *walk) { scatterwalk_unmap(walk->src.virt.addr); }
inline void blkcipher_unmap_dst(struct blkcipher_walk *walk) { scatterwalk_unmap(walk->dst.virt.addr); }

// A step in place holds the mappings of its preparation until its finish.
inline bool blkcipher_step_mapped(const struct blkcipher_walk *walk)
{
    return walk->nbytes && !(walk->flags & (BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_PHYS));
}

unsigned int blkcipher_done_slow(struct blkcipher_walk *walk, unsigned int bsize)
{
    u8 *addr = crypto_walk_spot(crypto_walk_align(walk->buffer, walk->alignmask), bsize);

    scatterwalk_copychunks(addr, &walk->out, bsize, 1);
    return bsize;
}

unsigned int blkcipher_done_fast(struct blkcipher_walk *walk, unsigned int n)
{
    if (walk->flags & BLKCIPHER_WALK_COPY) {
        blkcipher_map_dst(walk);
        memcpy(walk->dst.virt.addr, walk->page, n);
        blkcipher_unmap_dst(walk);
    } else if (!(walk->flags & BLKCIPHER_WALK_PHYS)) {
        if (walk->flags & BLKCIPHER_WALK_DIFF)
            blkcipher_unmap_dst(walk);
        blkcipher_unmap_src(walk);
    }

    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
    return n;
}

int blkcipher_next_slow(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int bsize,
                        unsigned int alignmask)
{
    unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);

    if (!walk->buffer)
        walk->buffer = static_cast<u8 *>(walk->page);
    if (!walk->buffer) {
        walk->buffer = static_cast<u8 *>(kmalloc(crypto_walk_slow_room(bsize, alignmask), GFP_ATOMIC_CTX));
        if (!walk->buffer) {
            walk->nbytes = 0;
            return blkcipher_walk_done(desc, walk, -ENOMEM);
        }
    }

    walk->dst.virt.addr = crypto_walk_spot(crypto_walk_align(walk->buffer, alignmask), bsize);
    walk->src.virt.addr = crypto_walk_spot(walk->dst.virt.addr + aligned_bsize, bsize);

    scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);

    walk->nbytes = bsize;
    walk->flags |= BLKCIPHER_WALK_SLOW;
    return 0;
}

int blkcipher_next_copy(struct blkcipher_walk *walk)
{
    u8 *tmp = static_cast<u8 *>(walk->page);

    blkcipher_map_src(walk);
    memcpy(tmp, walk->src.virt.addr, walk->nbytes);
    blkcipher_unmap_src(walk);

    walk->src.virt.addr = tmp;
    walk->dst.virt.addr = tmp;
    return 0;
}

int blkcipher_next_fast(struct blkcipher_walk *walk)
{
    walk->src.phys.page = scatterwalk_page(&walk->in);
    walk->src.phys.offset = walk->in.offset & (PAGE_SIZE - 1);
    walk->dst.phys.page = scatterwalk_page(&walk->out);
    walk->dst.phys.offset = walk->out.offset & (PAGE_SIZE - 1);

    if (walk->flags & BLKCIPHER_WALK_PHYS)
        return 0;

    unsigned long diff = walk->src.phys.offset - walk->dst.phys.offset;
    diff |= reinterpret_cast<unsigned long>(walk->src.virt.page) ^ reinterpret_cast<unsigned long>(walk->dst.virt.page);

    blkcipher_map_src(walk);
    walk->dst.virt.addr = walk->src.virt.addr;
    if (diff) {
        walk->flags |= BLKCIPHER_WALK_DIFF;
        blkcipher_map_dst(walk);
    }
    return 0;
}

int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    unsigned int n = walk->total;
    int err;

    if (unlikely(n < walk->cipher_blocksize)) {
        desc->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
        walk->nbytes = 0;
        return blkcipher_walk_done(desc, walk, -EINVAL);
    }

    unsigned int bsize = walk->walk_blocksize < n ? walk->walk_blocksize : n;

    walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
    if (!scatterwalk_aligned(&walk->in, walk->alignmask) || !scatterwalk_aligned(&walk->out, walk->alignmask)) {
        walk->flags |= BLKCIPHER_WALK_COPY;
        if (!walk->page) {
            walk->page = reinterpret_cast<void *>(__get_free_page(GFP_ATOMIC_CTX));
            if (!walk->page)
                n = 0; // no bounce page: one block at a time
        }
    }

    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    if (unlikely(n < bsize)) {
        err = blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
        goto set_phys_lowmem;
    }

    walk->nbytes = n;
    if (walk->flags & BLKCIPHER_WALK_COPY) {
        err = blkcipher_next_copy(walk);
        goto set_phys_lowmem;
    }
    return blkcipher_next_fast(walk);

set_phys_lowmem:
    if (!err && (walk->flags & BLKCIPHER_WALK_PHYS)) {
        walk->src.phys.page = virt_to_page(walk->src.virt.addr);
        walk->dst.phys.page = virt_to_page(walk->dst.virt.addr);
        walk->src.phys.offset &= PAGE_SIZE - 1;
        walk->dst.phys.offset &= PAGE_SIZE - 1;
    }
    return err;
}

int blkcipher_copy_iv(struct blkcipher_walk *walk)
{
    unsigned int bs = walk->walk_blocksize;

    walk->buffer = static_cast<u8 *>(
        kmalloc(crypto_walk_iv_room(bs, walk->ivsize, walk->alignmask), GFP_ATOMIC_CTX));
    if (!walk->buffer)
        return -ENOMEM;

    u8 *iv = crypto_walk_iv_spot(walk->buffer, bs, walk->ivsize, walk->alignmask);
    walk->iv = static_cast<u8 *>(memcpy(iv, walk->iv, walk->ivsize));
    return 0;
}

int blkcipher_walk_first(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;

    walk->iv = static_cast<u8 *>(desc->info);
    walk->nbytes = walk->total;
    walk->buffer = nullptr;
    walk->page = nullptr;
    if (unlikely(!walk->total))
        return 0;

    if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & walk->alignmask)) {
        int err = blkcipher_copy_iv(walk);
        if (err)
            return err;
    }

    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    walk->nbytes = 0; // nothing mapped yet
    return blkcipher_walk_next(desc, walk);
}

void blkcipher_walk_setup(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int flags, unsigned int bsize)
{
    walk->flags = flags;
    walk->walk_blocksize = bsize;
    walk->cipher_blocksize = crypto_blkcipher_blocksize(desc->tfm);
    walk->ivsize = crypto_blkcipher_ivsize(desc->tfm);
    walk->alignmask = crypto_blkcipher_alignmask(desc->tfm);
}

} // namespace

extern "C" {

int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
    err = crypto_walk_step_done(walk, err, walk->flags & BLKCIPHER_WALK_SLOW, blkcipher_done_fast, blkcipher_done_slow,
                                [](struct blkcipher_walk *w) {
                                    // The algorithm gave up inside a step: drop its mappings.
                                    if (!blkcipher_step_mapped(w))
                                        return;
                                    if (w->flags & BLKCIPHER_WALK_DIFF)
                                        blkcipher_unmap_dst(w);
                                    blkcipher_unmap_src(w);
                                });
    if (walk->nbytes) {
        crypto_yield(desc->flags);
        return blkcipher_walk_next(desc, walk);
    }

    if (walk->iv != desc->info)
        memcpy(desc->info, walk->iv, walk->ivsize);
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    if (walk->page)
        free_page(reinterpret_cast<unsigned long>(walk->page));
    walk->buffer = nullptr;
    walk->page = nullptr;
    return err;
}
EXPORT_SYMBOL(blkcipher_walk_done);

int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    blkcipher_walk_setup(desc, walk, 0, crypto_blkcipher_blocksize(desc->tfm));
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_virt);

int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    blkcipher_walk_setup(desc, walk, BLKCIPHER_WALK_PHYS, crypto_blkcipher_blocksize(desc->tfm));
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_phys);

int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk, unsigned int blocksize)
{
    blkcipher_walk_setup(desc, walk, 0, blocksize);
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_walk_virt_block);

int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                                   struct crypto_aead *tfm, unsigned int blocksize)
{
    walk->flags = 0;
    walk->walk_blocksize = blocksize;
    walk->cipher_blocksize = crypto_aead_blocksize(tfm);
    walk->ivsize = crypto_aead_ivsize(tfm);
    walk->alignmask = crypto_aead_alignmask(tfm);
    return blkcipher_walk_first(desc, walk);
}
EXPORT_SYMBOL(blkcipher_aead_walk_virt_block);

} // extern "C"
