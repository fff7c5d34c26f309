// Clock event programming on a test device that never becomes the tick
// device: the past-expiry rule, clamping to the device's limits, the
// minimum-delta widening of a device that keeps failing, and the tick to
// nanosecond conversion at its edges.
//
// The device runs with mult 1 and shift 0, as a device the co-kernel has
// taken over does: the "ticks" it is handed are nanoseconds, so what it
// records is directly the delta that was programmed.
#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/tick.h>

extern "C" ktime_t ktime_get(void);

namespace {

constexpr unsigned int kMaxRecorded = 128;
unsigned long recorded[kMaxRecorded];
unsigned int nrecorded;
int answer; // what set_next_event returns
enum clock_event_mode modes_seen[8];
unsigned int nmodes;

int record_next_event(unsigned long delta, struct clock_event_device *)
{
    if (nrecorded < kMaxRecorded)
        recorded[nrecorded] = delta;
    nrecorded++;
    return answer;
}

void record_mode(enum clock_event_mode mode, struct clock_event_device *)
{
    if (nmodes < ARRAY_SIZE(modes_seen))
        modes_seen[nmodes] = mode;
    nmodes++;
}

// A fresh one-shot test device in one-shot mode.
struct clock_event_device make_device(u64 min_ns, u64 max_ns)
{
    struct clock_event_device dev;
    memset(&dev, 0, sizeof(dev));
    dev.name = "ktest-ce";
    dev.features = CE_FEAT_ONESHOT | CE_FEAT_PERCPU;
    dev.set_next_event = record_next_event;
    dev.set_mode = record_mode;
    dev.mult = 1;
    dev.shift = 0;
    dev.min_delta_ns = min_ns;
    dev.max_delta_ns = max_ns;
    dev.irq = -1;
    dev.mode = CLOCK_EVT_MODE_ONESHOT;
    nrecorded = 0;
    nmodes = 0;
    answer = 0;
    return dev;
}

void expiry_now_is_refused_unless_forced(ktest *t)
{
    unsigned long flags = arch_local_irq_save();
    struct clock_event_device dev = make_device(10000, 1000000000);

    ktime_t now = ktime_get();
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, now, false), -ETIME);
    KT_EXPECT_EQ(t, nrecorded, 0u);

    now = ktime_get();
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, now, true), 0);
    KT_EXPECT_EQ(t, nrecorded, 1u);
    KT_EXPECT_EQ(t, recorded[0], 10000ul);
    KT_EXPECT(t, dev.next_event >= now + 10000);
    KT_EXPECT_EQ(t, dev.retries, 1ul);

    // A negative expiry is a caller's bug: refused even when forced.
    nrecorded = 0;
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, -1, true), -ETIME);
    KT_EXPECT_EQ(t, nrecorded, 0u);

    // A shut-down device only remembers the expiry.
    dev.mode = CLOCK_EVT_MODE_SHUTDOWN;
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 5000000, false), 0);
    KT_EXPECT_EQ(t, nrecorded, 0u);
    arch_local_irq_restore(flags);
}

void deltas_are_clamped_to_the_device(ktest *t)
{
    unsigned long flags = arch_local_irq_save();
    // 10 ms minimum, 100 ms maximum.
    struct clock_event_device dev = make_device(10000000, 100000000);
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 5000000, false), 0);
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 1000000000, false), 0);
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 50000000, false), 0);
    KT_EXPECT_EQ(t, nrecorded, 3u);
    KT_EXPECT_EQ(t, recorded[0], 10000000ul);
    KT_EXPECT_EQ(t, recorded[1], 100000000ul);
    KT_EXPECT(t, recorded[2] > 10000000ul && recorded[2] <= 50000000ul);

    // The device's answer comes back when not forced; forced, a refusal
    // falls back to the minimum delta.
    nrecorded = 0;
    answer = -ETIME;
    KT_EXPECT_EQ(t, clockevents_program_event(&dev, ktime_get() + 50000000, false), -ETIME);
    KT_EXPECT_EQ(t, nrecorded, 1u);
    arch_local_irq_restore(flags);
}

// A device that refuses every delta: three tries at each minimum, which
// grows to 5000, then by half, capped at one tick; then programming gives
// up, leaving no event.
void failing_device_widens_then_gives_up(ktest *t)
{
    unsigned long flags = arch_local_irq_save();
    struct clock_event_device dev = make_device(1000, 1000000000);
    answer = -ETIME;

    ktest_capture_begin();
    int rc = clockevents_program_event(&dev, ktime_get(), true);
    const char *log = ktest_capture_end();

    KT_EXPECT_EQ(t, rc, -ETIME);
    KT_EXPECT_EQ(t, dev.next_event, KTIME_MAX);
    KT_EXPECT_EQ(t, dev.min_delta_ns, 4000000ull);

    // The expected sequence of minimum deltas, each tried three times.
    unsigned long want[32];
    unsigned int nwant = 0;
    want[nwant++] = 1000;
    for (unsigned long d = 5000;; d += d >> 1) {
        if (d > 4000000)
            d = 4000000;
        want[nwant++] = d;
        if (d == 4000000)
            break;
    }
    KT_EXPECT_EQ(t, nrecorded, nwant * 3);
    KT_EXPECT_EQ(t, dev.retries, nwant * 3);
    for (unsigned int i = 0; i < nrecorded && i < kMaxRecorded && i / 3 < nwant; i++) {
        if (recorded[i] != want[i / 3]) {
            ktest_fail(t, __FILE__, __LINE__, "try %u programmed %lu, not %lu", i, recorded[i], want[i / 3]);
            break;
        }
    }
    KT_EXPECT(t, strstr(log, "CE: ktest-ce increased min_delta_ns to 5000 nsec\n"));
    KT_EXPECT(t, strstr(log, "CE: ktest-ce increased min_delta_ns to 7500 nsec\n"));
    KT_EXPECT(t, strstr(log, "CE: ktest-ce increased min_delta_ns to 4000000 nsec\n"));
    KT_EXPECT(t, strstr(log, "CE: Reprogramming failure. Giving up\n"));
    arch_local_irq_restore(flags);
}

// Ticks to nanoseconds: rounded up, at least 1 µs, and the largest 32-bit
// count of the PIT's rate without overflow; a shift that pushes the count
// past 64 bits saturates.
void delta2ns_edges(ktest *t)
{
    struct clock_event_device dev;
    memset(&dev, 0, sizeof(dev));
    const struct {
        u32 mult, shift;
        unsigned long latch;
        u64 ns;
    } cases[] = {
        // 1,193,182 Hz: ns to ticks is mult 2562339 >> 31.
        {2562339, 31, 0xffffffffUL, 3599590856131ULL},
        {2562339, 31, 0xf, 12572},
        {2562339, 31, 1, 1000}, // 838 ns, raised to 1 µs
        {1, 0, 123456, 123456},
        {3, 0, 3001, 1001}, // 1000.33 rounds up
        {3, 33, 0xffffffffUL, 0xffffffffffffffffULL / 3},
    };
    for (const auto &c : cases) {
        dev.mult = c.mult;
        dev.shift = c.shift;
        u64 ns = clockevent_delta2ns(c.latch, &dev);
        if (ns != c.ns)
            ktest_fail(t, __FILE__, __LINE__, "mult %u shift %u latch %#lx: %llu ns, not %llu", c.mult, c.shift,
                       c.latch, (unsigned long long)ns, (unsigned long long)c.ns);
    }
}

void mode_changes_reach_the_device_once(ktest *t)
{
    struct clock_event_device dev = make_device(10000, 1000000);
    dev.mode = CLOCK_EVT_MODE_UNUSED;
    dev.mult = 0;
    clockevents_set_mode(&dev, CLOCK_EVT_MODE_SHUTDOWN);
    clockevents_set_mode(&dev, CLOCK_EVT_MODE_SHUTDOWN);
    clockevents_set_mode(&dev, CLOCK_EVT_MODE_ONESHOT);
    KT_EXPECT_EQ(t, nmodes, 2u);
    KT_EXPECT_EQ(t, modes_seen[0], CLOCK_EVT_MODE_SHUTDOWN);
    KT_EXPECT_EQ(t, modes_seen[1], CLOCK_EVT_MODE_ONESHOT);
    // One-shot programming divides by nothing: mult never stays 0.
    KT_EXPECT_EQ(t, dev.mult, 1u);
    clockevents_shutdown(&dev);
    KT_EXPECT_EQ(t, dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    KT_EXPECT_EQ(t, dev.next_event, KTIME_MAX);
}

} // namespace

KTEST_SUITE(clockevents, KTEST_CASE(expiry_now_is_refused_unless_forced), KTEST_CASE(deltas_are_clamped_to_the_device),
            KTEST_CASE(failing_device_widens_then_gives_up), KTEST_CASE(delta2ns_edges),
            KTEST_CASE(mode_changes_reach_the_device_once));
