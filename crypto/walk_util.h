// Pieces the block-cipher and hash walks share.
#pragma once

#include <tovix/bug.h>
#include <tovix/crypto/walk.h>
#include <tovix/errno.h>
#include <tovix/sched.h>

// A spot of `len` bytes at or after `start` that does not straddle a page
// boundary, so that a physical-form user can address it by page and offset.
static inline u8 *crypto_walk_spot(u8 *start, unsigned int len)
{
    u8 *end_page = reinterpret_cast<u8 *>(reinterpret_cast<unsigned long>(start + len - 1) & PAGE_MASK);
    return end_page > start ? end_page : start;
}

static inline u8 *crypto_walk_align(void *p, unsigned int alignmask)
{
    return reinterpret_cast<u8 *>(ALIGN(reinterpret_cast<unsigned long>(p), alignmask + 1UL));
}

// Room for an aligned copy of the IV behind two aligned block spots.
static inline unsigned int crypto_walk_iv_room(unsigned int bsize, unsigned int ivsize, unsigned int alignmask)
{
    unsigned int aligned_bs = ALIGN(bsize, alignmask + 1);
    unsigned int size = aligned_bs * 2 + ivsize + (aligned_bs > ivsize ? aligned_bs : ivsize) - (alignmask + 1);
    return size + (alignmask & ~(CRYPTO_MINALIGN - 1));
}

// Places the IV copy in a buffer of crypto_walk_iv_room bytes.
static inline u8 *crypto_walk_iv_spot(u8 *buffer, unsigned int bsize, unsigned int ivsize, unsigned int alignmask)
{
    unsigned int aligned_bs = ALIGN(bsize, alignmask + 1);
    u8 *iv = crypto_walk_align(buffer, alignmask);
    iv = crypto_walk_spot(iv, bsize) + aligned_bs;
    iv = crypto_walk_spot(iv, bsize) + aligned_bs;
    return crypto_walk_spot(iv, ivsize);
}

// Room for one aligned block spot in front of another, not straddling pages.
static inline unsigned int crypto_walk_slow_room(unsigned int bsize, unsigned int alignmask)
{
    unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
    return aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
}

static inline void crypto_yield(u32 flags)
{
    if (flags & CRYPTO_TFM_REQ_MAY_SLEEP)
        _cond_resched();
}

// The end of a block cipher walk's step: `err` is what the algorithm left
// undone of the step, or its error.  Moves the walk past what was done
// (`done_fast` or `done_slow` as the step was taken; `failed` drops what a
// step ended by an error still holds) and leaves in walk->nbytes what is
// still to walk.  Answers 0, the error, or -EINVAL for a slow step that the
// algorithm left part done.
template <typename Walk, typename DoneFast, typename DoneSlow, typename Failed>
int crypto_walk_step_done(Walk *walk, int err, bool slow, DoneFast done_fast, DoneSlow done_slow, Failed failed)
{
    unsigned int nbytes = 0;

    if (likely(err >= 0)) {
        unsigned int n = walk->nbytes - err;

        if (likely(!slow)) {
            n = done_fast(walk, n);
        } else if (WARN_ON(err)) {
            err = -EINVAL;
            goto out;
        } else {
            n = done_slow(walk, n);
        }

        nbytes = walk->total - n;
        err = 0;
    } else {
        failed(walk);
    }

    scatterwalk_done(&walk->in, 0, nbytes);
    scatterwalk_done(&walk->out, 1, nbytes);

out:
    walk->total = nbytes;
    walk->nbytes = nbytes;
    return err;
}
