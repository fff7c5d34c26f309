// The cpuset memory-pressure meter's arithmetic: a decaying rate of
// direct-reclaim events.  It owns no clock: every caller passes the time
// in whole seconds, so the host tests drive it through the same code.
//
// Each quiet second multiplies the rate by 0.933, a half-life of about ten
// seconds; an update adds 0.067 for every event counted since the last
// one.  Only integers, and at most 99 decay steps however long the meter
// slept: by then the rate has decayed to nothing anyway.
#include <tovix/cpuset.h>

namespace {

constexpr int FM_COEF = 933;         // the per-second decay, in thousandths
constexpr int FM_MAXTICKS = 99;      // decay steps worth computing
constexpr int FM_MAXCNT = 1000000;   // the pending-event bound
constexpr int FM_SCALE = 1000;       // fixed-point unit of cnt and val

} // namespace

extern "C" {

void fmeter_init(struct fmeter *fmp)
{
    fmp->cnt = 0;
    fmp->val = 0;
    fmp->time = 0;
    spin_lock_init(&fmp->lock);
}

void fmeter_update(struct fmeter *fmp, long long now)
{
    long long ticks = now - fmp->time;
    if (ticks == 0)
        return;
    // A clock set back decays nothing; the events still count.
    if (ticks > FM_MAXTICKS)
        ticks = FM_MAXTICKS;
    while (ticks-- > 0)
        fmp->val = (FM_COEF * fmp->val) / FM_SCALE;
    fmp->time = now;
    fmp->val += ((FM_SCALE - FM_COEF) * fmp->cnt) / FM_SCALE;
    fmp->cnt = 0;
}

void fmeter_markevent(struct fmeter *fmp, long long now)
{
    spin_lock(&fmp->lock);
    fmeter_update(fmp, now);
    fmp->cnt = fmp->cnt + FM_SCALE > FM_MAXCNT ? FM_MAXCNT : fmp->cnt + FM_SCALE;
    spin_unlock(&fmp->lock);
}

int fmeter_getrate(struct fmeter *fmp, long long now)
{
    spin_lock(&fmp->lock);
    fmeter_update(fmp, now);
    int val = fmp->val;
    spin_unlock(&fmp->lock);
    return val;
}

} // extern "C"
