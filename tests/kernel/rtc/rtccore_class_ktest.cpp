// The RTC class and interface over the test clock: numbering, the timer
// queue on the one hardware alarm, the writes that must not happen, the
// completion of alarms the hardware holds only in part, the event
// switches and their refusals, and a clock unregistered under a client.
// Every clock is the suite's own and is gone again at the end of its case,
// so the suite runs beside the machine's own clocks.
#include "trtc.h"

#include "../capture.h"

#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/platform_device.h>
#include <tovix/kernel.h>
#include <tovix/kthread.h>
#include <tovix/vsprintf.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

namespace {

constexpr s64 NS = 1000000000LL;
// 2030-06-15 12:00:00, a plain day in the middle of a plain year.
constexpr unsigned long T0 = trtc_secs(2030, 6, 15, 12, 0, 0);

ktime_t at(unsigned long secs) { return (ktime_t)secs * NS; }

struct rtc_time tm_of(unsigned long secs)
{
    struct rtc_time tm;
    rtc_time_to_tm(secs, &tm);
    return tm;
}

// ---- Numbering: lowest free number first, reused once freed.
void numbers_are_lowest_free_and_reused(ktest *t)
{
    struct rtc_device *first_free = rtc_class_open("rtc0");
    bool rtc0_taken = first_free != nullptr;
    if (first_free)
        rtc_class_close(first_free);

    ktest_util::capture cap;
    struct trtc *a = trtc_create(TRTC_FULL, T0);
    struct trtc *b = trtc_create(TRTC_FULL, T0);
    const char *log = cap.finish();
    KT_EXPECT(t, a && b);
    if (!a || !b) {
        trtc_destroy(a);
        trtc_destroy(b);
        return;
    }
    if (!rtc0_taken)
        KT_EXPECT_EQ(t, a->rtc->id, 0);
    KT_EXPECT_EQ(t, b->rtc->id, a->rtc->id + 1);
    char name[16];
    snprintf(name, sizeof(name), "rtc%d", b->rtc->id);
    KT_EXPECT_STREQ(t, dev_name(&b->rtc->dev), name);
    KT_EXPECT_STREQ(t, b->rtc->name, "trtc");
    char line[64];
    snprintf(line, sizeof(line), "rtc core: registered trtc as %s\n", name);
    KT_EXPECT(t, strstr(log, line) != nullptr);

    // Finding a clock by its device name pins it; an unknown name finds none.
    struct rtc_device *found = rtc_class_open(name);
    KT_EXPECT(t, found == b->rtc);
    if (found)
        rtc_class_close(found);
    KT_EXPECT(t, rtc_class_open("rtc99") == nullptr);

    int a_id = a->rtc->id;
    trtc_destroy(a);
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (c)
        KT_EXPECT_EQ(t, c->rtc->id, a_id);
    trtc_destroy(c);
    trtc_destroy(b);
}

// ---- The timer queue.
struct fired_log {
    int order[8];
    int n;
};

struct logged_timer {
    struct rtc_timer timer;
    fired_log *log;
    int tag;
};

void log_fired(void *p)
{
    auto *lt = static_cast<logged_timer *>(p);
    if (lt->log->n < 8)
        lt->log->order[lt->log->n++] = lt->tag;
}

void timers_run_in_expiry_order_on_one_alarm(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    fired_log log = {};
    logged_timer timers[4];
    // Started out of order; tag = position in expiry order.
    const struct {
        unsigned long offset;
        int tag;
    } starts[] = {{30, 3}, {10, 1}, {20, 2}, {40, 4}};
    unsigned long earliest = ~0ul;
    for (int i = 0; i < 4; i++) {
        timers[i].log = &log;
        timers[i].tag = starts[i].tag;
        rtc_timer_init(&timers[i].timer, log_fired, &timers[i]);
        KT_EXPECT_EQ(t, rtc_timer_start(c->rtc, &timers[i].timer, at(T0 + starts[i].offset), 0), 0);
        KT_EXPECT_EQ(t, timers[i].timer.enabled, 1);
        if (T0 + starts[i].offset < earliest)
            earliest = T0 + starts[i].offset;
        // The hardware always holds the earliest expiry.
        KT_EXPECT_EQ(t, trtc_alarm_secs(c), earliest);
        KT_EXPECT(t, c->hw_alarm.enabled);
    }
    // Programmed only when the earliest changed: 30, then 10.
    KT_EXPECT_EQ(t, c->set_alarm_calls, 2);

    // The clock passes 10 and 20 (25 exactly): both run, in order, and the
    // hardware moves on to 30.
    trtc_fire(c, T0 + 25);
    KT_EXPECT_EQ(t, log.n, 2);
    KT_EXPECT_EQ(t, log.order[0], 1);
    KT_EXPECT_EQ(t, log.order[1], 2);
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 30);
    KT_EXPECT_EQ(t, timers[1].timer.enabled, 0);

    // An expiry exactly at the clock's second is due.
    trtc_fire(c, T0 + 30);
    KT_EXPECT_EQ(t, log.n, 3);
    KT_EXPECT_EQ(t, log.order[2], 3);

    // Cancelling the earliest moves the hardware on; cancelling the last
    // switches the alarm interrupt off.
    logged_timer late;
    late.log = &log;
    late.tag = 5;
    rtc_timer_init(&late.timer, log_fired, &late);
    KT_EXPECT_EQ(t, rtc_timer_start(c->rtc, &late.timer, at(T0 + 50), 0), 0);
    KT_EXPECT_EQ(t, rtc_timer_cancel(c->rtc, &timers[3].timer), 0);
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 50);
    int irq_calls = c->alarm_irq_calls;
    KT_EXPECT_EQ(t, rtc_timer_cancel(c->rtc, &late.timer), 0);
    KT_EXPECT_EQ(t, c->alarm_irq_calls, irq_calls + 1);
    KT_EXPECT(t, !c->alarm_irq);
    KT_EXPECT(t, timerqueue_getnext(&c->rtc->timerqueue) == nullptr);
    // Cancelling a timer that is not queued is harmless.
    KT_EXPECT_EQ(t, rtc_timer_cancel(c->rtc, &late.timer), 0);
    trtc_destroy(c);
}

void past_and_partial_expiries(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    fired_log log = {};
    logged_timer lt;
    lt.log = &log;
    lt.tag = 1;
    rtc_timer_init(&lt.timer, log_fired, &lt);

    // Past, and at the current second: never programmed (the alarm step
    // says -ETIME), run at once by the queue work, and the start succeeds.
    const unsigned long past[] = {T0 - 5, T0};
    for (unsigned long when : past) {
        int calls = c->set_alarm_calls;
        int before = log.n;
        KT_EXPECT_EQ(t, rtc_timer_start(c->rtc, &lt.timer, at(when), 0), 0);
        flush_work(&c->rtc->irqwork);
        KT_EXPECT_EQ(t, c->set_alarm_calls, calls);
        KT_EXPECT_EQ(t, log.n, before + 1);
        KT_EXPECT_EQ(t, lt.timer.enabled, 0);
    }

    // A partial second is rounded up: the alarm is never early.
    KT_EXPECT_EQ(t, rtc_timer_start(c->rtc, &lt.timer, at(T0) + NS / 2, 0), 0);
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 1);
    rtc_timer_cancel(c->rtc, &lt.timer);

    // A periodic timer is re-queued one period on after each run.
    KT_EXPECT_EQ(t, rtc_timer_start(c->rtc, &lt.timer, at(T0 + 5), 5 * NS), 0);
    int before = log.n;
    trtc_fire(c, T0 + 5);
    KT_EXPECT_EQ(t, log.n, before + 1);
    KT_EXPECT_EQ(t, lt.timer.enabled, 1);
    KT_EXPECT_EQ(t, lt.timer.node.expires, at(T0 + 10));
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 10);
    rtc_timer_cancel(c->rtc, &lt.timer);

    // The user alarm set in the past with enabled set still fires, through
    // the queue: one alarm event in the event word.
    c->rtc->irq_data = 0;
    struct rtc_wkalrm alrm = {};
    alrm.enabled = 1;
    alrm.time = tm_of(T0 - 60);
    KT_EXPECT_EQ(t, rtc_set_alarm(c->rtc, &alrm), 0);
    flush_work(&c->rtc->irqwork);
    KT_EXPECT_EQ(t, c->rtc->irq_data, (1ul << RTC_EVENT_COUNT_SHIFT) | RTC_EVENT_ANY | RTC_EVENT_ALARM);
    KT_EXPECT_EQ(t, c->rtc->aie_timer.enabled, 0);
    trtc_destroy(c);
}

// A failing driver leaves the queue as it was.
void driver_errors_reach_the_caller(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    c->read_error = -EIO;
    struct rtc_time tm;
    KT_EXPECT_EQ(t, rtc_read_time(c->rtc, &tm), -EIO);
    struct rtc_timer timer;
    rtc_timer_init(&timer, nullptr, nullptr);
    KT_EXPECT_EQ(t, rtc_timer_start(c->rtc, &timer, at(T0 + 10), 0), -EIO);
    KT_EXPECT_EQ(t, timer.enabled, 0);
    KT_EXPECT(t, timerqueue_getnext(&c->rtc->timerqueue) == nullptr);
    KT_EXPECT_EQ(t, rtc_update_irq_enable(c->rtc, 1), -EIO);
    KT_EXPECT_EQ(t, c->rtc->uie_rtctimer.enabled, 0);
    c->read_error = 0;
    trtc_destroy(c);

    // A clock without alarm slots: the alarm calls say -EINVAL, and a
    // timer cannot be programmed into it.
    c = trtc_create(TRTC_NO_ALARM, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    struct rtc_wkalrm alrm = {};
    KT_EXPECT_EQ(t, rtc_read_alarm(c->rtc, &alrm), -EINVAL);
    KT_EXPECT_EQ(t, rtc_alarm_irq_enable(c->rtc, 0), -EINVAL);
    KT_EXPECT_EQ(t, rtc_timer_start(c->rtc, &timer, at(T0 + 10), 0), -EINVAL);
    KT_EXPECT_EQ(t, timer.enabled, 0);
    trtc_destroy(c);
}

// ---- Setting the time.
void set_time_validates_and_falls_back_to_seconds(ktest *t)
{
    const struct {
        enum trtc_kind kind;
        int expect;
        int set_time_calls, set_mmss_calls;
    } rows[] = {
        {TRTC_FULL, 0, 1, 0},
        {TRTC_MMSS_ONLY, 0, 0, 1},
        {TRTC_READ_ONLY, -EINVAL, 0, 0},
    };
    const unsigned long target = trtc_secs(2031, 2, 3, 4, 5, 6);
    for (const auto &row : rows) {
        struct trtc *c = trtc_create(row.kind, T0);
        KT_EXPECT(t, c != nullptr);
        if (!c)
            continue;
        struct rtc_time tm = tm_of(target);
        KT_EXPECT_EQ(t, rtc_set_time(c->rtc, &tm), row.expect);
        KT_EXPECT_EQ(t, c->set_time_calls, row.set_time_calls);
        KT_EXPECT_EQ(t, c->set_mmss_calls, row.set_mmss_calls);
        if (!row.expect)
            KT_EXPECT_EQ(t, c->secs, target);

        // Invalid times never reach the driver: 31 April, a leap second,
        // 1969.
        struct rtc_time bad = tm_of(target);
        bad.tm_mon = 3;
        bad.tm_mday = 31;
        KT_EXPECT_EQ(t, rtc_set_time(c->rtc, &bad), -EINVAL);
        bad = tm_of(target);
        bad.tm_sec = 60;
        KT_EXPECT_EQ(t, rtc_set_time(c->rtc, &bad), -EINVAL);
        bad = tm_of(target);
        bad.tm_year = 69;
        KT_EXPECT_EQ(t, rtc_set_time(c->rtc, &bad), -EINVAL);
        KT_EXPECT_EQ(t, c->set_time_calls, row.set_time_calls);
        KT_EXPECT_EQ(t, c->set_mmss_calls, row.set_mmss_calls);
        trtc_destroy(c);
    }
}

// In the last minute of a day the seconds write is dropped, so that it
// cannot land on the wrong day of the month.
void set_mmss_leaves_the_last_minute_alone(ktest *t)
{
    const struct {
        unsigned long clock, secs;
        bool written;
    } rows[] = {
        {trtc_secs(2030, 6, 15, 23, 59, 30), trtc_secs(2030, 6, 16, 0, 0, 5), false},
        {trtc_secs(2030, 6, 15, 12, 0, 0), trtc_secs(2030, 6, 15, 23, 59, 10), false},
        {trtc_secs(2030, 6, 15, 23, 58, 59), trtc_secs(2030, 6, 15, 23, 58, 59), true},
        {trtc_secs(2030, 6, 15, 12, 0, 0), trtc_secs(2030, 6, 15, 12, 0, 1), true},
        {trtc_secs(2030, 6, 15, 0, 0, 0), trtc_secs(2030, 6, 14, 23, 58, 0), true},
    };
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    for (const auto &row : rows) {
        c->secs = row.clock;
        int calls = c->set_time_calls;
        KT_EXPECT_EQ(t, rtc_set_mmss(c->rtc, row.secs), 0);
        KT_EXPECT_EQ(t, c->set_time_calls, calls + (row.written ? 1 : 0));
        KT_EXPECT_EQ(t, c->secs, row.written ? row.secs : row.clock);
    }
    c->read_error = -EIO;
    KT_EXPECT_EQ(t, rtc_set_mmss(c->rtc, T0), -EIO);
    c->read_error = 0;
    trtc_destroy(c);

    // A driver with its own seconds write gets the count as it is; one
    // without either write refuses.
    c = trtc_create(TRTC_MMSS_ONLY, trtc_secs(2030, 6, 15, 23, 59, 30));
    KT_EXPECT(t, c != nullptr);
    if (c) {
        KT_EXPECT_EQ(t, rtc_set_mmss(c->rtc, T0 + 7), 0);
        KT_EXPECT_EQ(t, c->last_mmss, T0 + 7);
        trtc_destroy(c);
    }
    c = trtc_create(TRTC_READ_ONLY, T0);
    KT_EXPECT(t, c != nullptr);
    if (c) {
        KT_EXPECT_EQ(t, rtc_set_mmss(c->rtc, T0), -EINVAL);
        trtc_destroy(c);
    }
}

// ---- Alarms.
void alarm_set_and_read_back(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    // Disarmed: stored, reported with enabled 0, not programmed.
    struct rtc_wkalrm alrm = {};
    alrm.time = tm_of(T0 + 3600);
    KT_EXPECT_EQ(t, rtc_set_alarm(c->rtc, &alrm), 0);
    KT_EXPECT_EQ(t, c->set_alarm_calls, 0);
    struct rtc_wkalrm back;
    memset(&back, 0xff, sizeof(back));
    KT_EXPECT_EQ(t, rtc_read_alarm(c->rtc, &back), 0);
    KT_EXPECT_EQ(t, back.enabled, 0);
    KT_EXPECT_EQ(t, back.pending, 0);
    unsigned long secs;
    rtc_tm_to_time(&back.time, &secs);
    KT_EXPECT_EQ(t, secs, T0 + 3600);

    // Switched on: programmed; switched off again: the interrupt goes off.
    KT_EXPECT_EQ(t, rtc_alarm_irq_enable(c->rtc, 1), 0);
    KT_EXPECT_EQ(t, c->rtc->aie_timer.enabled, 1);
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 3600);
    KT_EXPECT(t, c->alarm_irq);
    KT_EXPECT_EQ(t, rtc_read_alarm(c->rtc, &back), 0);
    KT_EXPECT_EQ(t, back.enabled, 1);
    KT_EXPECT_EQ(t, rtc_alarm_irq_enable(c->rtc, 0), 0);
    KT_EXPECT_EQ(t, c->rtc->aie_timer.enabled, 0);
    KT_EXPECT(t, !c->alarm_irq);

    // Armed directly, then replaced by a later one: the hardware follows.
    alrm.enabled = 1;
    alrm.time = tm_of(T0 + 60);
    KT_EXPECT_EQ(t, rtc_set_alarm(c->rtc, &alrm), 0);
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 60);
    alrm.time = tm_of(T0 + 120);
    KT_EXPECT_EQ(t, rtc_set_alarm(c->rtc, &alrm), 0);
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 120);
    c->rtc->irq_data = 0;
    trtc_fire(c, T0 + 120);
    KT_EXPECT_EQ(t, c->rtc->irq_data, (1ul << RTC_EVENT_COUNT_SHIFT) | RTC_EVENT_ANY | RTC_EVENT_ALARM);

    alrm.time.tm_mday = 0;
    KT_EXPECT_EQ(t, rtc_set_alarm(c->rtc, &alrm), -EINVAL);
    trtc_destroy(c);
}

// The hardware alarm found at registration, with the fields the hardware
// cannot match left -1, is completed to its next occurrence.
void registration_completes_partial_alarms(ktest *t)
{
    struct row {
        const char *what;
        unsigned long now;
        struct rtc_time hw; // sec, min, hour, mday, mon, year
        int expect;
        unsigned long expect_secs;
    };
    const row rows[] = {
        // Time of day only, later today.
        {"later today", trtc_secs(2030, 6, 15, 12, 0, 0), {0, 0, 13, -1, -1, -1, -1, -1, -1}, 0,
         trtc_secs(2030, 6, 15, 13, 0, 0)},
        // Time of day passed: tomorrow, across the year's end.
        {"day across the year", trtc_secs(2030, 12, 31, 23, 0, 0), {0, 0, 22, -1, -1, -1, -1, -1, -1}, 0,
         trtc_secs(2031, 1, 1, 22, 0, 0)},
        // Seconds -1 take the clock's.
        {"seconds", trtc_secs(2030, 6, 15, 12, 0, 17), {-1, 30, 12, -1, -1, -1, -1, -1, -1}, 0,
         trtc_secs(2030, 6, 15, 12, 30, 17)},
        // The 31st, passed this month: months with fewer days are skipped.
        {"the 31st", trtc_secs(2030, 1, 31, 12, 0, 0), {0, 0, 11, 31, -1, -1, -1, -1, -1}, 0,
         trtc_secs(2030, 3, 31, 11, 0, 0)},
        // December's 31st passed: January of the next year.
        {"month across the year", trtc_secs(2030, 12, 31, 12, 0, 0), {0, 0, 11, 31, -1, -1, -1, -1, -1}, 0,
         trtc_secs(2031, 1, 31, 11, 0, 0)},
        // 29 February without a year: the next leap year.
        {"next leap year", trtc_secs(2030, 3, 1, 12, 0, 0), {0, 0, 12, 29, 1, -1, -1, -1, -1}, 0,
         trtc_secs(2032, 2, 29, 12, 0, 0)},
        // A whole date, already valid: taken as it is.
        {"complete", trtc_secs(2030, 6, 15, 12, 0, 0), {5, 4, 3, 2, 0, 131, -1, -1, -1}, 0,
         trtc_secs(2031, 1, 2, 3, 4, 5)},
        // Hours the hardware cannot hold and the class cannot complete.
        {"bad hour", trtc_secs(2030, 6, 15, 12, 0, 0), {0, 0, 25, -1, -1, -1, -1, -1, -1}, -EINVAL, 0},
    };
    for (const auto &r : rows) {
        struct rtc_wkalrm hw = {};
        hw.enabled = 1;
        hw.time = r.hw;
        struct trtc *c = trtc_create(TRTC_FULL, r.now, false, &hw);
        KT_EXPECT(t, c != nullptr);
        if (!c)
            continue;
        struct rtc_wkalrm got;
        int err = __rtc_read_alarm(c->rtc, &got);
        if (err != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", r.what, err, r.expect);
        if (!err) {
            unsigned long secs;
            rtc_tm_to_time(&got.time, &secs);
            if (secs != r.expect_secs)
                ktest_fail(t, __FILE__, __LINE__, "%s: %lu, expected %lu", r.what, secs, r.expect_secs);
            // Registration took the armed future alarm over as the class's.
            KT_EXPECT_EQ(t, c->rtc->aie_timer.enabled, r.expect_secs > r.now);
            KT_EXPECT_EQ(t, c->rtc->aie_timer.node.expires, at(r.expect_secs));
        } else {
            KT_EXPECT_EQ(t, c->rtc->aie_timer.enabled, 0);
        }
        trtc_destroy(c);
    }

    // An armed alarm already past is kept as the time but not armed.
    struct rtc_wkalrm hw = {};
    hw.enabled = 1;
    hw.time = tm_of(T0 - 10);
    struct trtc *c = trtc_create(TRTC_FULL, T0, false, &hw);
    KT_EXPECT(t, c != nullptr);
    if (c) {
        KT_EXPECT_EQ(t, c->rtc->aie_timer.enabled, 0);
        KT_EXPECT_EQ(t, c->rtc->aie_timer.node.expires, at(T0 - 10));
        trtc_destroy(c);
    }
}

// ---- Events.
void update_events_come_from_the_queue(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    KT_EXPECT_EQ(t, rtc_update_irq_enable(c->rtc, 0), 0); // already off
    KT_EXPECT_EQ(t, rtc_update_irq_enable(c->rtc, 1), 0);
    KT_EXPECT_EQ(t, rtc_update_irq_enable(c->rtc, 1), 0); // a no-op
    KT_EXPECT_EQ(t, c->set_alarm_calls, 1);
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 1);
    // Two seconds later: two events, counted in one word.
    c->rtc->irq_data = 0;
    trtc_fire(c, T0 + 1);
    trtc_fire(c, T0 + 2);
    KT_EXPECT_EQ(t, c->rtc->irq_data, (2ul << RTC_EVENT_COUNT_SHIFT) | RTC_EVENT_ANY | RTC_EVENT_UPDATE);
    KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 3);
    KT_EXPECT_EQ(t, rtc_update_irq_enable(c->rtc, 0), 0);
    KT_EXPECT_EQ(t, c->rtc->uie_rtctimer.enabled, 0);
    KT_EXPECT(t, !c->alarm_irq);

    // Hardware without update events: refused on, fine off.
    c->rtc->uie_unsupported = 1;
    KT_EXPECT_EQ(t, rtc_update_irq_enable(c->rtc, 1), -EINVAL);
    KT_EXPECT_EQ(t, rtc_update_irq_enable(c->rtc, 0), 0);
    KT_EXPECT_EQ(t, c->rtc->uie_rtctimer.enabled, 0);
    trtc_destroy(c);
}

struct counting_task {
    struct rtc_task task;
    int calls;
    struct completion enough;
};

void count_periodic(void *p)
{
    auto *ct = static_cast<counting_task *>(p);
    if (++ct->calls == 3)
        complete(&ct->enough);
}

void periodic_frequency_and_the_legacy_client(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    struct rtc_device *rtc = c->rtc;
    KT_EXPECT_EQ(t, rtc->irq_freq, 1);
    KT_EXPECT_EQ(t, rtc->max_user_freq, 64);
    const struct {
        int freq, expect;
    } freqs[] = {{0, -EINVAL}, {-1, -EINVAL}, {8193, -EINVAL}, {8192, 0}, {1, 0}, {64, 0}};
    for (const auto &f : freqs) {
        int before = rtc->irq_freq;
        int err = rtc_irq_set_freq(rtc, nullptr, f.freq);
        if (err != f.expect)
            ktest_fail(t, __FILE__, __LINE__, "%d Hz: %d, expected %d", f.freq, err, f.expect);
        KT_EXPECT_EQ(t, rtc->irq_freq, err ? before : f.freq);
    }

    counting_task ct = {};
    ct.task.func = count_periodic;
    ct.task.private_data = &ct;
    init_completion(&ct.enough);
    struct rtc_task other = {count_periodic, &ct};
    struct rtc_task no_func = {nullptr, nullptr};
    KT_EXPECT_EQ(t, rtc_irq_register(rtc, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, rtc_irq_register(rtc, &no_func), -EINVAL);
    // The open character device holds the busy bit.
    set_bit(RTC_DEV_BUSY, &rtc->flags);
    KT_EXPECT_EQ(t, rtc_irq_register(rtc, &ct.task), -EBUSY);
    clear_bit(RTC_DEV_BUSY, &rtc->flags);
    KT_EXPECT_EQ(t, rtc_irq_register(rtc, &ct.task), 0);
    KT_EXPECT_EQ(t, rtc_irq_register(rtc, &other), -EBUSY);
    // With a client installed, user space and other clients are refused.
    KT_EXPECT_EQ(t, rtc_irq_set_freq(rtc, nullptr, 32), -EBUSY);
    KT_EXPECT_EQ(t, rtc_irq_set_freq(rtc, &other, 32), -EACCES);
    KT_EXPECT_EQ(t, rtc_irq_set_state(rtc, nullptr, 1), -EBUSY);
    KT_EXPECT_EQ(t, rtc_irq_set_state(rtc, &other, 1), -EACCES);
    KT_EXPECT_EQ(t, rtc->pie_enabled, 0);

    // The client's own periodic events reach it and the event word.
    rtc->irq_data = 0;
    KT_EXPECT_EQ(t, rtc_irq_set_freq(rtc, &ct.task, 64), 0);
    KT_EXPECT_EQ(t, rtc_irq_set_state(rtc, &ct.task, 1), 0);
    KT_EXPECT_EQ(t, rtc->pie_enabled, 1);
    wait_for_completion(&ct.enough);
    KT_EXPECT_EQ(t, rtc_irq_set_state(rtc, &ct.task, 0), 0);
    KT_EXPECT_EQ(t, rtc->pie_enabled, 0);
    unsigned long word = rtc->irq_data;
    KT_EXPECT_EQ(t, word & RTC_EVENT_FLAGS, RTC_EVENT_ANY | RTC_EVENT_PERIODIC);
    KT_EXPECT(t, (word >> RTC_EVENT_COUNT_SHIFT) >= 3);

    rtc_irq_unregister(rtc, &other); // not the client: nothing changes
    KT_EXPECT(t, rtc->irq_task == &ct.task);
    rtc_irq_unregister(rtc, &ct.task);
    KT_EXPECT(t, rtc->irq_task == nullptr);
    KT_EXPECT_EQ(t, rtc_irq_set_state(rtc, nullptr, 0), 0);
    trtc_destroy(c);
}

// ---- A client holding the clock while it goes away.
struct sleeping_client {
    const char *name;
    struct completion opened, go, done;
    struct rtc_device *rtc;
    int read, set, alarm, timer, update, mmss;
};

int sleeping_client_fn(void *p)
{
    auto *sc = static_cast<sleeping_client *>(p);
    sc->rtc = rtc_class_open(sc->name);
    complete(&sc->opened);
    if (!sc->rtc) {
        complete(&sc->done);
        return 0;
    }
    wait_for_completion(&sc->go);
    struct rtc_time tm;
    sc->read = rtc_read_time(sc->rtc, &tm);
    tm = tm_of(T0);
    sc->set = rtc_set_time(sc->rtc, &tm);
    struct rtc_wkalrm alrm = {};
    alrm.time = tm_of(T0 + 60);
    sc->alarm = rtc_set_alarm(sc->rtc, &alrm);
    struct rtc_timer timer;
    rtc_timer_init(&timer, nullptr, nullptr);
    sc->timer = rtc_timer_start(sc->rtc, &timer, at(T0 + 60), 0);
    sc->update = rtc_update_irq_enable(sc->rtc, 1);
    sc->mmss = rtc_set_mmss(sc->rtc, T0);
    rtc_class_close(sc->rtc);
    complete(&sc->done);
    return 0;
}

void unregistration_under_a_client_gives_enodev(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    char name[16];
    snprintf(name, sizeof(name), "rtc%d", c->rtc->id);
    int id = c->rtc->id;
    sleeping_client sc = {};
    sc.name = name;
    init_completion(&sc.opened);
    init_completion(&sc.go);
    init_completion(&sc.done);
    struct task_struct *task = kthread_run(sleeping_client_fn, &sc, "rtc-client");
    KT_EXPECT(t, !IS_ERR(task));
    if (IS_ERR(task)) {
        trtc_destroy(c);
        return;
    }
    wait_for_completion(&sc.opened);
    KT_EXPECT(t, sc.rtc == c->rtc);

    int calls = c->set_time_calls + c->set_alarm_calls;
    trtc_unregister(c);
    // The number stays taken while the client holds the record.
    struct trtc *other = trtc_create(TRTC_FULL, T0);
    if (other)
        KT_EXPECT(t, other->rtc->id != id);
    trtc_destroy(other);

    complete(&sc.go);
    wait_for_completion(&sc.done);
    KT_EXPECT_EQ(t, sc.read, -ENODEV);
    KT_EXPECT_EQ(t, sc.set, -ENODEV);
    KT_EXPECT_EQ(t, sc.alarm, -ENODEV);
    KT_EXPECT_EQ(t, sc.timer, -ENODEV);
    KT_EXPECT_EQ(t, sc.update, -ENODEV);
    KT_EXPECT_EQ(t, sc.mmss, -ENODEV);
    KT_EXPECT_EQ(t, c->set_time_calls + c->set_alarm_calls, calls);

    // The client's close freed the record and its number.
    other = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, other != nullptr);
    if (other)
        KT_EXPECT_EQ(t, other->rtc->id, id);
    trtc_destroy(other);
    trtc_destroy(c);
}

// Several CPUs starting and cancelling timers on one clock at once: the
// queue ends up holding exactly the timers left started, in order, and
// the hardware holds the earliest.
struct churn_worker {
    struct rtc_device *rtc;
    struct rtc_timer timers[4];
    unsigned long base; // this worker's expiries: base + 0..3
    struct completion done;
};

constexpr int NWORKERS = 4;
churn_worker workers[NWORKERS];

int churn_fn(void *p)
{
    auto *w = static_cast<churn_worker *>(p);
    for (int round = 0; round < 200; round++) {
        for (int i = 0; i < 4; i++)
            rtc_timer_start(w->rtc, &w->timers[i], at(w->base + (unsigned long)((i + round) % 4)), 0);
        for (int i = 0; i < 4; i += 2)
            rtc_timer_cancel(w->rtc, &w->timers[i]);
    }
    complete(&w->done);
    return 0;
}

void concurrent_starts_and_cancels_keep_the_queue_sound(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    int started = 0;
    for (int n = 0; n < NWORKERS; n++) {
        churn_worker *w = &workers[n];
        w->rtc = c->rtc;
        w->base = T0 + 100 + 10 * (unsigned long)n;
        init_completion(&w->done);
        for (auto &timer : w->timers)
            rtc_timer_init(&timer, nullptr, nullptr);
        struct task_struct *task = kthread_run(churn_fn, w, "rtc-churn/%d", n);
        KT_EXPECT(t, !IS_ERR(task));
        if (IS_ERR(task))
            break;
        started++;
    }
    for (int n = 0; n < started; n++)
        wait_for_completion(&workers[n].done);

    // Left started: timers 1 and 3 of each worker, at base + (i + 199) % 4.
    int queued = 0;
    ktime_t last = 0;
    for (struct timerqueue_node *node = timerqueue_getnext(&c->rtc->timerqueue); node;
         node = timerqueue_iterate_next(node)) {
        KT_EXPECT(t, node->expires >= last);
        last = node->expires;
        queued++;
    }
    KT_EXPECT_EQ(t, queued, 2 * started);
    for (int n = 0; n < started; n++) {
        for (int i = 0; i < 4; i++) {
            KT_EXPECT_EQ(t, workers[n].timers[i].enabled, i % 2);
            if (i % 2)
                KT_EXPECT_EQ(t, workers[n].timers[i].node.expires,
                             at(workers[n].base + (unsigned long)((i + 199) % 4)));
        }
    }
    if (started) {
        // Worker 0's timer 1 expires at base + 0, the earliest of all.
        KT_EXPECT_EQ(t, trtc_alarm_secs(c), T0 + 100);
        KT_EXPECT(t, c->hw_alarm.enabled);
    }
    for (int n = 0; n < started; n++)
        for (auto &timer : workers[n].timers)
            rtc_timer_cancel(c->rtc, &timer);
    KT_EXPECT(t, timerqueue_getnext(&c->rtc->timerqueue) == nullptr);
    KT_EXPECT(t, !c->alarm_irq);
    trtc_destroy(c);
}

// A managed clock goes with its managed record.
void managed_registration(ktest *t)
{
    struct trtc *holder = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, holder != nullptr);
    if (!holder)
        return;
    // A second clock on the holder's device, through its managed records.
    struct device *dev = &holder->pdev->dev;
    KT_EXPECT(t, list_empty(&dev->devres_head));
    struct rtc_device *rtc = devm_rtc_device_register(dev, "trtc-managed", holder->rtc->ops, nullptr);
    KT_EXPECT(t, !IS_ERR(rtc));
    if (IS_ERR(rtc)) {
        trtc_destroy(holder);
        return;
    }
    char name[16];
    snprintf(name, sizeof(name), "rtc%d", rtc->id);
    struct rtc_device *found = rtc_class_open(name);
    KT_EXPECT(t, found == rtc);
    if (found)
        rtc_class_close(found);
    KT_EXPECT_STREQ(t, rtc->name, "trtc-managed");
    devm_rtc_device_unregister(dev, rtc);
    KT_EXPECT(t, rtc_class_open(name) == nullptr);
    // The managed record went with it.
    KT_EXPECT(t, list_empty(&dev->devres_head));
    trtc_destroy(holder);
}

// A driver name longer than the record holds is cut, not overrun.
void long_names_are_cut(ktest *t)
{
    struct trtc *holder = trtc_create(TRTC_FULL, T0);
    KT_EXPECT(t, holder != nullptr);
    if (!holder)
        return;
    struct rtc_device *rtc =
        rtc_device_register("a-clock-name-of-thirty-chars!!", &holder->pdev->dev, holder->rtc->ops, nullptr);
    KT_EXPECT(t, !IS_ERR(rtc));
    if (!IS_ERR(rtc)) {
        KT_EXPECT_STREQ(t, rtc->name, "a-clock-name-of-thi");
        rtc_device_unregister(rtc);
    }
    trtc_destroy(holder);
}

} // namespace

KTEST_SUITE(rtccore_class, KTEST_CASE(numbers_are_lowest_free_and_reused),
            KTEST_CASE(timers_run_in_expiry_order_on_one_alarm), KTEST_CASE(past_and_partial_expiries),
            KTEST_CASE(driver_errors_reach_the_caller), KTEST_CASE(set_time_validates_and_falls_back_to_seconds),
            KTEST_CASE(set_mmss_leaves_the_last_minute_alone), KTEST_CASE(alarm_set_and_read_back),
            KTEST_CASE(registration_completes_partial_alarms), KTEST_CASE(update_events_come_from_the_queue),
            KTEST_CASE(periodic_frequency_and_the_legacy_client),
            KTEST_CASE(unregistration_under_a_client_gives_enodev),
            KTEST_CASE(concurrent_starts_and_cancels_keep_the_queue_sound), KTEST_CASE(managed_registration),
            KTEST_CASE(long_names_are_cut));
