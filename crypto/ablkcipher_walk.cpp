// The asynchronous block-cipher walk, physical form only.  A step whose
// run is shorter than a block or starts misaligned gathers one block into
// a queued buffer that remembers where in the output it belongs; the
// queue is written out in order by __ablkcipher_walk_complete once the
// operation is done.  There is no bounce page.
#include "walk_util.h"

#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/mm.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk);

unsigned int ablkcipher_done_slow(struct ablkcipher_walk *walk, unsigned int bsize)
{
    unsigned int n = bsize;

    // The block's bytes are written later; the output walk only moves on.
    for (;;) {
        unsigned int len_this_page = scatterwalk_pagelen(&walk->out);
        if (len_this_page > n)
            len_this_page = n;
        scatterwalk_advance(&walk->out, len_this_page);
        if (n == len_this_page)
            break;
        n -= len_this_page;
        scatterwalk_done(&walk->out, 1, 1);
    }
    return bsize;
}

unsigned int ablkcipher_done_fast(struct ablkcipher_walk *walk, unsigned int n)
{
    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
    return n;
}

int ablkcipher_next_slow(struct ablkcipher_request *req, struct ablkcipher_walk *walk, unsigned int bsize,
                         unsigned int alignmask, u8 **src_p, u8 **dst_p)
{
    unsigned int n = ALIGN(sizeof(struct ablkcipher_buffer), alignmask + 1) + crypto_walk_slow_room(bsize, alignmask);
    auto *p = static_cast<struct ablkcipher_buffer *>(kmalloc(n, GFP_ATOMIC_CTX));
    if (!p) {
        walk->nbytes = 0;
        return ablkcipher_walk_done(req, walk, -ENOMEM);
    }

    u8 *dst = crypto_walk_spot(crypto_walk_align(p + 1, alignmask), bsize);
    p->len = bsize;
    p->data = dst;

    scatterwalk_copychunks(dst, &walk->in, bsize, 0);

    p->dst = walk->out;
    list_add_tail(&p->entry, &walk->buffers);

    walk->nbytes = bsize;
    walk->flags |= ABLKCIPHER_WALK_SLOW;
    *src_p = dst;
    *dst_p = dst;
    return 0;
}

int ablkcipher_next_fast(struct ablkcipher_walk *walk)
{
    walk->src.page = scatterwalk_page(&walk->in);
    walk->src.offset = walk->in.offset & (PAGE_SIZE - 1);
    walk->dst.page = scatterwalk_page(&walk->out);
    walk->dst.offset = walk->out.offset & (PAGE_SIZE - 1);
    return 0;
}

int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
    struct crypto_tfm *tfm = req->base.tfm;
    unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int n = walk->total;

    if (unlikely(n < crypto_tfm_alg_blocksize(tfm))) {
        req->base.flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
        walk->nbytes = 0;
        return ablkcipher_walk_done(req, walk, -EINVAL);
    }

    walk->flags &= ~ABLKCIPHER_WALK_SLOW;
    unsigned int bsize = walk->blocksize < n ? walk->blocksize : n;
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    if (n < bsize || !scatterwalk_aligned(&walk->in, alignmask) || !scatterwalk_aligned(&walk->out, alignmask)) {
        u8 *src = nullptr, *dst = nullptr;
        int err = ablkcipher_next_slow(req, walk, bsize, alignmask, &src, &dst);
        if (!err && (walk->flags & ABLKCIPHER_WALK_SLOW)) {
            walk->src.page = virt_to_page(src);
            walk->dst.page = virt_to_page(dst);
            walk->src.offset = reinterpret_cast<unsigned long>(src) & (PAGE_SIZE - 1);
            walk->dst.offset = reinterpret_cast<unsigned long>(dst) & (PAGE_SIZE - 1);
        }
        return err;
    }

    walk->nbytes = n;
    return ablkcipher_next_fast(walk);
}

int ablkcipher_copy_iv(struct ablkcipher_walk *walk, struct crypto_tfm *tfm, unsigned int alignmask)
{
    unsigned int bs = walk->blocksize;
    unsigned int ivsize = tfm->crt_ablkcipher.ivsize;

    walk->iv_buffer = static_cast<u8 *>(kmalloc(crypto_walk_iv_room(bs, ivsize, alignmask), GFP_ATOMIC_CTX));
    if (!walk->iv_buffer)
        return -ENOMEM;

    u8 *iv = crypto_walk_iv_spot(walk->iv_buffer, bs, ivsize, alignmask);
    walk->iv = static_cast<u8 *>(memcpy(iv, walk->iv, ivsize));
    return 0;
}

} // namespace

extern "C" {

void __ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
    struct ablkcipher_buffer *p, *tmp;

    list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
        scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
        list_del(&p->entry);
        kfree(p);
    }
}
EXPORT_SYMBOL(__ablkcipher_walk_complete);

int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err)
{
    struct crypto_tfm *tfm = req->base.tfm;

    // A step queues no mappings: nothing to drop when it fails.
    err = crypto_walk_step_done(walk, err, walk->flags & ABLKCIPHER_WALK_SLOW, ablkcipher_done_fast,
                                ablkcipher_done_slow, [](struct ablkcipher_walk *) {});
    if (walk->nbytes) {
        crypto_yield(req->base.flags);
        return ablkcipher_walk_next(req, walk);
    }

    if (walk->iv != req->info)
        memcpy(req->info, walk->iv, tfm->crt_ablkcipher.ivsize);
    kfree(walk->iv_buffer);
    walk->iv_buffer = nullptr;
    return err;
}
EXPORT_SYMBOL(ablkcipher_walk_done);

int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
    struct crypto_tfm *tfm = req->base.tfm;
    unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);

    if (WARN_ON_ONCE(in_irq()))
        return -EDEADLK;

    walk->blocksize = crypto_tfm_alg_blocksize(tfm);
    walk->flags = 0;
    walk->iv = static_cast<u8 *>(req->info);
    walk->nbytes = walk->total;
    walk->iv_buffer = nullptr;
    if (unlikely(!walk->total))
        return 0;

    if (unlikely(reinterpret_cast<unsigned long>(walk->iv) & alignmask)) {
        int err = ablkcipher_copy_iv(walk, tfm, alignmask);
        if (err)
            return err;
    }

    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    return ablkcipher_walk_next(req, walk);
}
EXPORT_SYMBOL(ablkcipher_walk_phys);

} // extern "C"
