// NTP clock discipline: turns the daemon's frequency and phase corrections
// into the length of each tick (scaled ns: ns << 32), runs the leap-second
// machine once a second, and applies and reports adjtimex requests.
// Callers hold the timekeeper lock; nothing here locks, sleeps or reads a
// clock.
#include <tovix/ktime.h>
#include <tovix/printk.h>
#include <tovix/time.h>
#include <tovix/timex.h>

namespace {

int time_state = TIME_OK;
int time_status = STA_UNSYNC;
s64 time_offset;
long time_constant = 2;
long time_maxerror = MAXERROR_LIMIT;
long time_esterror = MAXERROR_LIMIT;
s64 time_freq;
long time_reftime;
long time_adjust;
s64 ntp_tick_adj;
u64 tick_length;
u64 tick_length_base;

// Arithmetic right shift of a signed value, whatever the sign.
s64 shift_right(s64 v, int s) { return v < 0 ? -((-v) >> s) : v >> s; }

s64 clamp64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Frequency part of a phase update: the FLL share for long intervals, the
// PLL share scaled by the time constant.
s64 ntp_update_offset_fll(s64 offset64, long secs)
{
    time_status &= ~STA_MODE;
    if (secs < MINSEC)
        return 0;
    if (!(time_status & STA_FLL) && secs <= MAXSEC)
        return 0;
    time_status |= STA_MODE;
    return (offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL)) / secs;
}

void ntp_update_offset(long offset, long now_sec)
{
    if (!(time_status & STA_PLL))
        return;
    if (!(time_status & STA_NANO))
        offset *= NSEC_PER_USEC;
    if (offset > MAXPHASE)
        offset = MAXPHASE;
    if (offset < -MAXPHASE)
        offset = -MAXPHASE;

    long secs = now_sec - time_reftime;
    if (time_status & STA_FREQHOLD)
        secs = 0;
    time_reftime = now_sec;

    s64 offset64 = offset;
    s64 freq_adj = ntp_update_offset_fll(offset64, secs);
    if (secs > (1L << (SHIFT_PLL + 1 + time_constant)))
        secs = 1L << (SHIFT_PLL + 1 + time_constant);
    freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2) - 2 * time_constant);
    freq_adj = clamp64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    time_freq = freq_adj;
    time_offset = (offset64 << NTP_SCALE_SHIFT) / HZ;
}

void process_adj_status(struct timex *txc, long now_sec)
{
    if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
    }
    if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
        time_reftime = now_sec;
    time_status &= STA_RONLY;
    time_status |= txc->status & ~STA_RONLY;
}

void process_adjtimex_modes(struct timex *txc, struct timespec *ts, s32 *time_tai)
{
    if (txc->modes & ADJ_STATUS)
        process_adj_status(txc, ts->tv_sec);
    if (txc->modes & ADJ_NANO)
        time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        time_status &= ~STA_NANO;
    if (txc->modes & ADJ_FREQUENCY) {
        time_freq = clamp64((s64)txc->freq * PPM_SCALE, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    }
    if (txc->modes & ADJ_MAXERROR)
        time_maxerror = txc->maxerror;
    if (txc->modes & ADJ_ESTERROR)
        time_esterror = txc->esterror;
    if (txc->modes & ADJ_TIMECONST) {
        long c = txc->constant;
        if (!(time_status & STA_NANO))
            c += 4;
        time_constant = c < 0 ? 0 : c > MAXTC ? MAXTC : c;
    }
    if ((txc->modes & ADJ_TAI) && txc->constant > 0)
        *time_tai = (s32)txc->constant;
    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset(txc->offset, ts->tv_sec);
    if (txc->modes & ADJ_TICK)
        tick_usec = (unsigned long)txc->tick;
    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency();
}

} // namespace

extern "C" {

unsigned long tick_usec = 1000000 / USER_HZ;
unsigned long tick_nsec;

void ntp_update_frequency(void)
{
    u64 second_length = (u64)(tick_usec * NSEC_PER_USEC * USER_HZ) << NTP_SCALE_SHIFT;
    second_length += (u64)ntp_tick_adj;
    second_length += (u64)time_freq;
    tick_nsec = (unsigned long)((second_length / HZ) >> NTP_SCALE_SHIFT);
    u64 new_base = second_length / HZ;
    tick_length += new_base - tick_length_base;
    tick_length_base = new_base;
}

void ntp_clear(void)
{
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = MAXERROR_LIMIT;
    time_esterror = MAXERROR_LIMIT;
    ntp_update_frequency();
    tick_length = tick_length_base;
    time_offset = 0;
}

void ntp_init(void) { ntp_clear(); }

u64 ntp_tick_length(void) { return tick_length; }

int second_overflow(u64 secs)
{
    int leap = 0;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        if (!(time_status & STA_INS))
            time_state = TIME_OK;
        else if (secs % 86400 == 0) {
            leap = -1;
            time_state = TIME_OOP;
            printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL))
            time_state = TIME_OK;
        else if ((secs + 1) % 86400 == 0) {
            leap = 1;
            time_state = TIME_WAIT;
            printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }

    time_maxerror += MAX_TICKADJ;
    if (time_maxerror > MAXERROR_LIMIT) {
        time_maxerror = MAXERROR_LIMIT;
        time_status |= STA_UNSYNC;
    }

    tick_length = tick_length_base;
    s64 delta = shift_right(time_offset, SHIFT_PLL + time_constant);
    time_offset -= delta;
    tick_length += (u64)delta;

    if (time_adjust > MAX_TICKADJ) {
        time_adjust -= MAX_TICKADJ;
        tick_length += (u64)MAX_TICKADJ_SCALED;
    } else if (time_adjust < -MAX_TICKADJ) {
        time_adjust += MAX_TICKADJ;
        tick_length -= (u64)MAX_TICKADJ_SCALED;
    } else {
        tick_length += (u64)((((s64)time_adjust * NSEC_PER_USEC) << NTP_SCALE_SHIFT) / HZ);
        time_adjust = 0;
    }
    return leap;
}

int __do_adjtimex(struct timex *txc, struct timespec *ts, s32 *time_tai)
{
    if ((txc->modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
        long save_adjust = time_adjust;
        if (!(txc->modes & ADJ_OFFSET_SS_READ & ~ADJ_OFFSET_SINGLESHOT)) {
            time_adjust = txc->offset;
            ntp_update_frequency();
        }
        txc->offset = save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, ts, time_tai);
        txc->offset = (long)shift_right(time_offset * HZ, NTP_SCALE_SHIFT);
        if (!(time_status & STA_NANO))
            txc->offset /= NSEC_PER_USEC;
    }

    int result = time_state;
    if (time_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;

    txc->freq = (long)shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
    txc->maxerror = time_maxerror;
    txc->esterror = time_esterror;
    txc->status = time_status;
    txc->constant = time_constant;
    txc->precision = 1;
    txc->tolerance = MAXFREQ_SCALED / PPM_SCALE;
    txc->tick = (long)tick_usec;
    txc->tai = *time_tai;
    txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
    txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
    txc->time.tv_sec = ts->tv_sec;
    txc->time.tv_usec = ts->tv_nsec;
    if (!(time_status & STA_NANO))
        txc->time.tv_usec /= NSEC_PER_USEC;
    return result;
}

bool ntp_synced(void) { return !(time_status & STA_UNSYNC); }

} // extern "C"
