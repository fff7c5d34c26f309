// The arithmetic of the three anti-replay windows, apart from states,
// packets, audit and notification so that the host tests run the same code
// the kernel runs.  Sequence numbers here are in host order.  Nothing here
// locks: the callers hold the state's lock.
//
// Every function treats a window of 0 as "no replay protection": checks
// pass and nothing advances.  The legacy bitmap is one 32-bit word, so a
// legacy window above 32 is used as 32 (key managers refuse larger ones;
// the clamp keeps a bad one from shifting past the word).
#pragma once

#include <tovix/errno.h>
#include <tovix/types.h>
#include <uapi/tovix/xfrm.h>

namespace xfrm_replay_calc {

// Why a check failed: the caller counts and audits.
enum class miss { none, zero, window, replay };

inline int fail(miss m, struct xfrm_stats *st)
{
    if (m == miss::window)
        st->replay_window++;
    else if (m == miss::replay)
        st->replay++;
    return -EINVAL;
}

constexpr u32 legacy_width(u32 window) { return window > 32 ? 32 : window; }

inline miss legacy_check(const struct xfrm_replay_state &r, u32 window, u32 seq)
{
    window = legacy_width(window);
    if (!window)
        return miss::none;
    if (seq == 0)
        return miss::zero;
    if (seq > r.seq)
        return miss::none;
    u32 d = r.seq - seq;
    if (d >= window)
        return miss::window;
    if (r.bitmap & (1u << d))
        return miss::replay;
    return miss::none;
}

inline void legacy_advance(struct xfrm_replay_state &r, u32 window, u32 seq)
{
    window = legacy_width(window);
    if (!window)
        return;
    if (seq > r.seq) {
        u32 d = seq - r.seq;
        r.bitmap = d < window ? (r.bitmap << d) | 1 : 1;
        r.seq = seq;
    } else {
        u32 d = r.seq - seq;
        if (d < 32)
            r.bitmap |= 1u << d;
    }
}

// The next output number; -EOVERFLOW (number left at all ones) on wrap.
inline int legacy_overflow(u32 &oseq)
{
    if (++oseq == 0) {
        oseq--;
        return -EOVERFLOW;
    }
    return 0;
}

// ---- the ring of `replay_window` bits of an extended record

inline bool test_bit(const struct xfrm_replay_state_esn &r, u32 pos) { return r.bmp[pos >> 5] & (1u << (pos & 31)); }
inline void set_bit(struct xfrm_replay_state_esn &r, u32 pos) { r.bmp[pos >> 5] |= 1u << (pos & 31); }
inline void clear_bit(struct xfrm_replay_state_esn &r, u32 pos) { r.bmp[pos >> 5] &= ~(1u << (pos & 31)); }

// Position of the highest number received.  Nothing received yet stands
// just before position 0, where the first number lands.
inline u32 top_pos(u32 seq, u32 window) { return seq ? (seq - 1) % window : window - 1; }

// Position of the number `d` below the highest (d < window).
inline u32 pos_below(u32 p, u32 d, u32 window) { return p >= d ? p - d : window - (d - p); }

inline miss ring_test(const struct xfrm_replay_state_esn &r, u32 d)
{
    u32 window = r.replay_window;
    if (d >= window)
        return miss::window;
    if (test_bit(r, pos_below(top_pos(r.seq, window), d, window)))
        return miss::replay;
    return miss::none;
}

// Moves the top `d` numbers up to `seq`, clearing what was skipped.
inline void ring_move_up(struct xfrm_replay_state_esn &r, u32 seq, u32 d)
{
    u32 window = r.replay_window;
    u32 p = top_pos(r.seq, window);
    if (d < window) {
        for (u32 i = 1; i < d; i++)
            clear_bit(r, (p + i) % window);
    } else {
        for (u32 w = 0; w <= (window - 1) / 32; w++)
            r.bmp[w] = 0;
    }
    set_bit(r, (p + d % window) % window);
    r.seq = seq;
}

inline void ring_mark_below(struct xfrm_replay_state_esn &r, u32 d)
{
    u32 window = r.replay_window;
    if (d < window)
        set_bit(r, pos_below(top_pos(r.seq, window), d, window));
}

inline miss bmp_check(const struct xfrm_replay_state_esn &r, u32 seq)
{
    if (!r.replay_window)
        return miss::none;
    if (seq == 0)
        return miss::zero;
    if (seq > r.seq)
        return miss::none;
    return ring_test(r, r.seq - seq);
}

inline void bmp_advance(struct xfrm_replay_state_esn &r, u32 seq)
{
    if (!r.replay_window)
        return;
    if (seq > r.seq)
        ring_move_up(r, seq, seq - r.seq);
    else
        ring_mark_below(r, r.seq - seq);
}

// ---- extended sequence numbers

// The high half a received low half most likely belongs to.
inline u32 esn_seqhi(const struct xfrm_replay_state_esn &r, u32 seq)
{
    u32 window = r.replay_window;
    u32 bottom = r.seq - window + 1;
    if (r.seq >= window - 1)
        return seq < bottom ? r.seq_hi + 1 : r.seq_hi;
    return seq >= bottom ? r.seq_hi - 1 : r.seq_hi;
}

inline miss esn_check(const struct xfrm_replay_state_esn &r, u32 seq)
{
    u32 window = r.replay_window;
    if (!window)
        return miss::none;
    u32 top = r.seq;
    u32 bottom = top - window + 1;
    if (seq == 0 && r.seq_hi == 0 && r.seq < window - 1)
        return miss::zero;
    if (top >= window - 1) {
        if (seq > top || seq < bottom)
            return miss::none;
    } else if (seq > top && seq < bottom) {
        return miss::none;
    }
    return ring_test(r, top - seq);
}

inline void esn_advance(struct xfrm_replay_state_esn &r, u32 seq)
{
    if (!r.replay_window)
        return;
    int wrap = (int)(esn_seqhi(r, seq) - r.seq_hi);
    if ((wrap == 0 && seq > r.seq) || wrap > 0) {
        ring_move_up(r, seq, seq - r.seq);
        if (wrap > 0)
            r.seq_hi++;
    } else {
        ring_mark_below(r, r.seq - seq);
    }
}

// The next output number as (lo, hi); -EOVERFLOW leaves both at all ones.
inline int esn_overflow(struct xfrm_replay_state_esn &r, u32 &lo, u32 &hi)
{
    lo = ++r.oseq;
    hi = r.oseq_hi;
    if (r.oseq == 0) {
        hi = ++r.oseq_hi;
        if (r.oseq_hi == 0) {
            r.oseq--;
            r.oseq_hi--;
            return -EOVERFLOW;
        }
    }
    return 0;
}

} // namespace xfrm_replay_calc
