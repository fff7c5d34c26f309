// The entropy pools on the running kernel: crediting, the nonblocking
// pool's initialisation, the input sources (input events, disks, device
// data, the interrupt path's fast pool), transfers and their limits,
// extraction through get_random_bytes and its relatives, get_random_int,
// randomize_range and UUIDs, and the processor's random instructions.
//
// The cases change the pools' counts and flags and put them back
// afterwards.  Where a count must not move under them they stall the root
// stage: the tick's spills from the fast pool wait until they are done.
// Nothing here compares two boots: under instruction counting every boot
// draws the same numbers.
#include <tovix/fips.h>
#include <tovix/genhd.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/percpu.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

#include <tovix/x86/archrandom.h>

#include <initializer_list>

#include "../../../drivers/char/random_pool.h"

namespace {

// Counts and flags of the three pools, put back at the end of the scope.
class saved_pools {
public:
    saved_pools()
    {
        for (int i = 0; i < 3; i++) {
            entropy_store *r = pools[i];
            saved_[i] = {r->entropy_count, r->entropy_total, r->initialized, r->last_data_init, r->last_pulled};
        }
    }
    ~saved_pools()
    {
        unsigned long flags;
        local_irq_save(flags);
        for (int i = 0; i < 3; i++) {
            entropy_store *r = pools[i];
            r->entropy_count = saved_[i].count;
            r->entropy_total = saved_[i].total;
            r->initialized = saved_[i].initialized;
            r->last_data_init = saved_[i].last_data_init;
            r->last_pulled = saved_[i].last_pulled;
        }
        local_irq_restore(flags);
    }
    saved_pools(const saved_pools &) = delete;
    saved_pools &operator=(const saved_pools &) = delete;

    static constexpr entropy_store *pools[3] = {&input_pool, &blocking_pool, &nonblocking_pool};

private:
    struct {
        int count, total;
        unsigned int initialized, last_data_init;
        unsigned long last_pulled;
    } saved_[3];
};

// Where timing samples and interrupt spills go now.
entropy_store *sample_pool() { return nonblocking_pool.initialized ? &input_pool : &nonblocking_pool; }

// How far r's mixing position moved back since `from`: bytes mixed, modulo
// the pool's words.
int mixed_since(const entropy_store *r, unsigned short from)
{
    return (from - r->add_ptr) & (r->poolinfo->poolwords - 1);
}

// Crediting one bit to an empty input pool gives 6 eighths; a huge credit
// stops at the capacity; the same arithmetic as the portable rule.
void credit_is_asymptotic(ktest *t)
{
    saved_pools keep;
    unsigned long flags;
    local_irq_save(flags);
    // Not initialised: no background push starts from these credits.
    input_pool.initialized = 0;
    input_pool.entropy_count = 0;
    credit_entropy_bits(&input_pool, 1);
    int one = input_pool.entropy_count;
    input_pool.entropy_count = 0;
    credit_entropy_bits(&input_pool, 10000);
    int many = input_pool.entropy_count;
    for (int i = 0; i < 40; i++)
        credit_entropy_bits(&input_pool, 10000);
    int full = input_pool.entropy_count;
    blocking_pool.entropy_count = 8000;
    credit_entropy_bits(&blocking_pool, 10000);
    int out_full = blocking_pool.entropy_count;
    local_irq_restore(flags);

    KT_EXPECT_EQ(t, one, 6);
    KT_EXPECT_EQ(t, many, credit_entropy_count(&poolinfo_table[0], 0, 10000));
    KT_EXPECT(t, many <= 32768);
    KT_EXPECT(t, full <= 32768 && full >= 32766);
    KT_EXPECT(t, out_full <= 8192 && out_full >= 8190);
}

// The 129th credited bit initialises the nonblocking pool: the notice, and
// the per-CPU generators reseeded from the pools.
void nonblocking_pool_initialised_by_129th_bit(ktest *t)
{
    saved_pools keep;
    ktest_capture_begin();
    unsigned long flags;
    local_irq_save(flags);
    nonblocking_pool.initialized = 0;
    nonblocking_pool.entropy_total = 0;
    // No transfer from the input pool during the reseed: nothing else is
    // credited meanwhile.
    nonblocking_pool.last_pulled = jiffies;
    struct rnd_state before = *this_cpu_ptr(&net_rand_state);
    credit_entropy_bits(&nonblocking_pool, 100);
    credit_entropy_bits(&nonblocking_pool, 28);
    bool early = nonblocking_pool.initialized;
    struct rnd_state at_128 = *this_cpu_ptr(&net_rand_state);
    credit_entropy_bits(&nonblocking_pool, 1);
    bool late = nonblocking_pool.initialized;
    int total = nonblocking_pool.entropy_total;
    struct rnd_state after = *this_cpu_ptr(&net_rand_state);
    local_irq_restore(flags);
    const char *out = ktest_capture_end();

    KT_EXPECT(t, !early);
    KT_EXPECT(t, !memcmp(&before, &at_128, sizeof(before)));
    KT_EXPECT(t, late);
    KT_EXPECT_EQ(t, total, 0);
    KT_EXPECT(t, memcmp(&before, &after, sizeof(before)) != 0);
    KT_EXPECT(t, strstr(out, "random: nonblocking pool is initialized\n") != nullptr);
    // Once only.
    const char *first = strstr(out, "pool is initialized");
    KT_EXPECT(t, first && !strstr(first + 1, "pool is initialized"));
}

// Only the low byte of an input event's value is remembered, but the whole
// value is compared: 261, 5, 261 samples the first and the last.
void input_event_repeats_are_ignored(ktest *t)
{
    saved_pools keep;
    unsigned long flags;
    local_irq_save(flags);
    entropy_store *r = sample_pool();
    // Far from initialising the pool, which would send later samples
    // elsewhere.
    r->entropy_total = 0;
    const int words = r->poolinfo->poolwords;
    unsigned short p0 = r->add_ptr;
    add_input_randomness(1, 30, 261);
    unsigned short p1 = r->add_ptr;
    add_input_randomness(1, 30, 5);
    unsigned short p2 = r->add_ptr;
    add_input_randomness(1, 30, 261);
    unsigned short p3 = r->add_ptr;
    local_irq_restore(flags);

    // A sample is 12 bytes: tick count, cycle counter, event word.
    KT_EXPECT_EQ(t, (p0 - p1) & (words - 1), 12);
    KT_EXPECT_EQ(t, p2, p1);
    KT_EXPECT_EQ(t, (p2 - p3) & (words - 1), 12);
}

// A disk gets a timing state that starts at the boot tick count; a disk
// without one contributes nothing.
void disk_timings(ktest *t)
{
    saved_pools keep;
    struct gendisk disk{};
    disk.major = 8;
    disk.first_minor = 16;
    unsigned long flags;

    local_irq_save(flags);
    entropy_store *r = sample_pool();
    unsigned short p0 = r->add_ptr;
    add_disk_randomness(&disk);
    add_disk_randomness(nullptr);
    unsigned short p1 = r->add_ptr;
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, p1, p0);

    rand_initialize_disk(&disk);
    KT_EXPECT(t, disk.random != nullptr);
    if (!disk.random)
        return;
    KT_EXPECT_EQ(t, disk.random->last_time, (u64)INITIAL_JIFFIES);
    KT_EXPECT_EQ(t, disk.random->last_delta, 0);

    local_irq_save(flags);
    r = sample_pool();
    r->entropy_total = 0;
    p0 = r->add_ptr;
    unsigned long now = jiffies;
    add_disk_randomness(&disk);
    int mixed = mixed_since(r, p0);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, mixed, 12);
    KT_EXPECT_EQ(t, disk.random->last_time, (u64)(u32)now);
    KT_EXPECT_EQ(t, disk.random->last_delta, (s32)((u32)now - (u32)INITIAL_JIFFIES));
    kfree(disk.random);
}

// Device data goes into the input and the nonblocking pool with a time
// word, and credits nothing.
void device_data_is_mixed_uncredited(ktest *t)
{
    saved_pools keep;
    const u8 serial[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    unsigned long flags;
    local_irq_save(flags);
    unsigned short in0 = input_pool.add_ptr, nb0 = nonblocking_pool.add_ptr, bl0 = blocking_pool.add_ptr;
    int in_count = input_pool.entropy_count, nb_count = nonblocking_pool.entropy_count;
    add_device_randomness(serial, sizeof(serial));
    KT_EXPECT_EQ(t, mixed_since(&input_pool, in0), 10);
    KT_EXPECT_EQ(t, mixed_since(&nonblocking_pool, nb0), 10);
    KT_EXPECT_EQ(t, blocking_pool.add_ptr, bl0);
    KT_EXPECT_EQ(t, input_pool.entropy_count, in_count);
    KT_EXPECT_EQ(t, nonblocking_pool.entropy_count, nb_count);
    local_irq_restore(flags);
}

// The fast pool spills on its 64th interrupt, or when more than a second
// has passed since the last spill; otherwise it only counts.
void interrupts_spill_every_64th_or_each_second(ktest *t)
{
    saved_pools keep;
    unsigned long flags;
    local_irq_save(flags);
    struct fast_pool *f = this_cpu_ptr(&irq_randomness);
    struct fast_pool saved = *f;
    entropy_store *r = sample_pool();
    r->entropy_total = 0;
    // A hardware seed word rides along with each spill, worth 16 bits.
    const int spill_bytes = 16 + (arch_has_random_seed() ? 4 : 0);
    const int spill_bits = 1 + (arch_has_random_seed() ? 16 : 0);

    f->count = 62;
    f->last = jiffies;
    unsigned short p0 = r->add_ptr;
    add_interrupt_randomness(3, 0); // the 63rd
    int after_63 = mixed_since(r, p0);
    int total_63 = r->entropy_total;
    add_interrupt_randomness(3, 0); // the 64th
    int after_64 = mixed_since(r, p0);
    int total_64 = r->entropy_total;

    // Exactly a second since the last spill is not more than a second.
    f->count = 1;
    f->last = jiffies - HZ;
    p0 = r->add_ptr;
    add_interrupt_randomness(3, 0);
    int at_second = mixed_since(r, p0);
    f->last = jiffies - HZ - 1;
    add_interrupt_randomness(3, 0);
    int past_second = mixed_since(r, p0);
    bool last_updated = f->last == jiffies;
    unsigned short count = f->count;

    *f = saved;
    local_irq_restore(flags);

    KT_EXPECT_EQ(t, after_63, 0);
    KT_EXPECT_EQ(t, total_63, 0);
    KT_EXPECT_EQ(t, after_64, spill_bytes);
    KT_EXPECT_EQ(t, total_64, spill_bits);
    KT_EXPECT_EQ(t, at_second, 0);
    KT_EXPECT_EQ(t, past_second, spill_bytes);
    KT_EXPECT(t, last_updated);
    KT_EXPECT_EQ(t, count, 3);
}

// The blocking pool gives no more whole bytes than its estimate, and
// nothing when that is below the caller's minimum.
void blocking_pool_yields_within_its_estimate(ktest *t)
{
    saved_pools keep;
    u8 buf[100];
    unsigned long flags;
    local_irq_save(flags);
    // An empty input pool: the transfers on demand bring nothing.
    input_pool.entropy_count = 0;

    blocking_pool.entropy_count = 5 * 64 + 30;
    ssize_t got = extract_entropy(&blocking_pool, buf, sizeof(buf), 0, 0);
    int left = blocking_pool.entropy_count;

    blocking_pool.entropy_count = 5 * 64;
    ssize_t below_min = extract_entropy(&blocking_pool, buf, sizeof(buf), 6, 0);
    int kept = blocking_pool.entropy_count;

    // Now with 40 bytes' worth in the input pool: a transfer of 8 bytes
    // (a reader wake-up's worth) is credited as 64 bits, 384 eighths.
    input_pool.entropy_count = 40 * 64;
    blocking_pool.entropy_count = 0;
    ssize_t small = extract_entropy(&blocking_pool, buf, 3, 0, 0);
    int input_after = input_pool.entropy_count;
    int blocking_after = blocking_pool.entropy_count;
    local_irq_restore(flags);

    KT_EXPECT_EQ(t, got, 5);
    KT_EXPECT_EQ(t, left, 30);
    KT_EXPECT_EQ(t, below_min, 0);
    KT_EXPECT_EQ(t, kept, 5 * 64);
    KT_EXPECT_EQ(t, small, 3);
    KT_EXPECT_EQ(t, input_after, 32 * 64);
    KT_EXPECT_EQ(t, blocking_after, 384 - 3 * 64);
}

// The nonblocking pool pulls from the input pool at most once per
// random_min_urandom_seed seconds, and leaves a quarter of a reader
// wake-up's bits there.
void nonblocking_transfers_are_rate_limited(ktest *t)
{
    saved_pools keep;
    u8 buf[10];
    unsigned long flags;
    local_irq_save(flags);
    const unsigned long period = (unsigned long)random_min_urandom_seed * HZ;
    input_pool.entropy_count = 40 * 64;
    nonblocking_pool.entropy_count = 0;

    nonblocking_pool.last_pulled = jiffies - period + 1;
    get_random_bytes(buf, sizeof(buf));
    int too_soon = input_pool.entropy_count;

    nonblocking_pool.last_pulled = jiffies - period;
    get_random_bytes(buf, sizeof(buf));
    int pulled = input_pool.entropy_count;
    bool stamped = nonblocking_pool.last_pulled == jiffies;

    // 20 bytes' worth, 16 of them reserved: 4 are fewer than the 8 a
    // transfer must move.
    input_pool.entropy_count = 20 * 64;
    nonblocking_pool.last_pulled = jiffies - period;
    get_random_bytes(buf, sizeof(buf));
    int reserved = input_pool.entropy_count;
    local_irq_restore(flags);

    KT_EXPECT_EQ(t, too_soon, 40 * 64);
    KT_EXPECT_EQ(t, pulled, 30 * 64);
    KT_EXPECT(t, stamped);
    KT_EXPECT_EQ(t, reserved, 20 * 64);
}

// A plentiful, initialised input pool pushes to the output pools in turn,
// in the background.
void input_pool_pushes_to_both_output_pools(ktest *t)
{
    saved_pools keep;
    unsigned long flags;
    // A push that the interrupts' own credits queued before this case must
    // be out of the way, or it would count as one of the case's.
    for (;;) {
        flush_work(&blocking_pool.push_work);
        flush_work(&nonblocking_pool.push_work);
        local_irq_save(flags);
        if (!work_pending(&blocking_pool.push_work) && !work_pending(&nonblocking_pool.push_work))
            break;
        local_irq_restore(flags);
    }
    input_pool.initialized = 1;
    input_pool.entropy_count = 1000 * 8;
    blocking_pool.entropy_count = 0;
    nonblocking_pool.entropy_count = 0;
    // Initialised already: the push's credit must not initialise it, whose
    // reseed of the generators would draw the pool down again.
    nonblocking_pool.initialized = 1;

    input_pool.entropy_total = 2 * random_read_wakeup_bits;
    credit_entropy_bits(&input_pool, 1);
    bool first_blocking = work_pending(&blocking_pool.push_work);
    bool first_nonblocking = work_pending(&nonblocking_pool.push_work);
    int total_after_push = input_pool.entropy_total;

    // Not enough credited since the last push: no second one yet.
    credit_entropy_bits(&input_pool, 1);
    int total_waiting = input_pool.entropy_total;

    input_pool.entropy_total = 2 * random_read_wakeup_bits;
    credit_entropy_bits(&input_pool, 1);
    bool both = work_pending(&blocking_pool.push_work) && work_pending(&nonblocking_pool.push_work);
    int input_before = input_pool.entropy_count;
    local_irq_restore(flags);

    flush_work(&blocking_pool.push_work);
    flush_work(&nonblocking_pool.push_work);

    KT_EXPECT(t, first_blocking != first_nonblocking);
    KT_EXPECT_EQ(t, total_after_push, 0);
    KT_EXPECT_EQ(t, total_waiting, 1);
    KT_EXPECT(t, both);
    // Each push moved 8 bytes; the tick may have spilled a little since.
    int input_after = READ_ONCE(input_pool.entropy_count);
    KT_EXPECT(t, input_after <= input_before - 2 * 8 * 64 + 64);
    KT_EXPECT(t, input_after >= input_before - 2 * 8 * 64);
    KT_EXPECT(t, READ_ONCE(blocking_pool.entropy_count) >= 384);
    KT_EXPECT(t, READ_ONCE(nonblocking_pool.entropy_count) >= 384);
}

bool all_bytes(const u8 *p, size_t n, u8 v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

// Any size, with the root stage stalled (nothing may sleep), exactly the
// bytes asked for; successive calls differ.
void get_random_bytes_fills_exactly(ktest *t)
{
    static u8 buf[4096 + 16];
    for (int n : {0, 1, 10, 11, 4096}) {
        memset(buf, 0xa5, sizeof(buf));
        unsigned long flags;
        local_irq_save(flags);
        get_random_bytes(buf, n);
        local_irq_restore(flags);
        KT_EXPECT(t, all_bytes(buf + n, 16, 0xa5));
        if (n >= 10)
            KT_EXPECT(t, !all_bytes(buf, (size_t)n, 0xa5));
    }

    u8 a[16], b[16];
    get_random_bytes(a, sizeof(a));
    get_random_bytes(b, sizeof(b));
    KT_EXPECT(t, memcmp(a, b, sizeof(a)) != 0);

    // The processor's instruction first, the pool for the rest.
    memset(buf, 0xa5, 32);
    get_random_bytes_arch(buf, 7);
    KT_EXPECT(t, all_bytes(buf + 7, 25, 0xa5));
}

void uuids_are_version_4(ktest *t)
{
    unsigned char prev[16] = {};
    for (int i = 0; i < 32; i++) {
        unsigned char u[16];
        generate_random_uuid(u);
        KT_EXPECT_EQ(t, u[6] >> 4, 4);
        KT_EXPECT_EQ(t, u[8] & 0xc0, 0x80);
        KT_EXPECT(t, memcmp(u, prev, sizeof(u)) != 0);
        memcpy(prev, u, sizeof(u));
    }
}

void randomize_range_edges(ktest *t)
{
    KT_EXPECT_EQ(t, randomize_range(0x1000, 0x2000, 0x1000), 0);
    KT_EXPECT_EQ(t, randomize_range(0x1000, 0x1fff, 0x1000), 0);
    KT_EXPECT_EQ(t, randomize_range(0x5000, 0x1000, 0), 0);
    bool low = false, high = false;
    for (int i = 0; i < 400; i++) {
        unsigned long a = randomize_range(0x1000, 0x10000, 0x1000);
        KT_EXPECT_EQ(t, a & 0xfff, 0);
        KT_EXPECT(t, a >= 0x1000 && a <= 0xf000);
        low |= a < 0x8000;
        high |= a >= 0x8000;
    }
    KT_EXPECT(t, low && high);
}

// get_random_int: the random instruction when the processor has one, else
// one MD5 step of this CPU's hash state keyed with the boot secret.
void get_random_int_takes_the_right_path(ktest *t)
{
    static const u32 zero[16] = {};
    KT_EXPECT(t, memcmp(random_int_secret, zero, sizeof(zero)) != 0);

    unsigned long flags;
    local_irq_save(flags);
    u32 *hash = *this_cpu_ptr(&get_random_int_hash);
    u32 before[4];
    memcpy(before, hash, sizeof(before));
    unsigned int a = get_random_int();
    unsigned int b = get_random_int();
    bool hash_moved = memcmp(before, hash, sizeof(before)) != 0;
    bool second_is_word0 = b == hash[0];
    local_irq_restore(flags);

    KT_EXPECT(t, a != b);
    if (arch_has_random()) {
        KT_EXPECT(t, !hash_moved);
    } else {
        KT_EXPECT(t, hash_moved);
        KT_EXPECT(t, second_is_word0);
    }
}

// The instructions are used exactly when the capability bits say so; a
// boot may demand one answer ("ktest.expect_rdrand", "ktest.expect_no_rdrand").
void arch_random_follows_the_capability_bits(ktest *t)
{
    if (ktest_cmdline_has("ktest.expect_rdrand"))
        KT_EXPECT(t, boot_cpu_has(X86_FEATURE_RDRAND));
    if (ktest_cmdline_has("ktest.expect_no_rdrand"))
        KT_EXPECT(t, !boot_cpu_has(X86_FEATURE_RDRAND) && !boot_cpu_has(X86_FEATURE_RDSEED));

    unsigned long v[4];
    bool ok = true;
    for (unsigned long &x : v)
        ok &= arch_get_random_long(&x);
    if (boot_cpu_has(X86_FEATURE_RDRAND)) {
        KT_EXPECT(t, ok);
        KT_EXPECT(t, v[0] != v[1] || v[1] != v[2] || v[2] != v[3]);
    } else {
        KT_EXPECT(t, !arch_get_random_long(&v[0]));
        unsigned int i;
        KT_EXPECT(t, !arch_get_random_int(&i));
    }
    unsigned long s;
    KT_EXPECT_EQ(t, arch_get_random_seed_long(&s), boot_cpu_has(X86_FEATURE_RDSEED));

    // With the instruction, get_random_bytes_arch leaves the pool alone.
    unsigned long flags;
    local_irq_save(flags);
    unsigned short p0 = nonblocking_pool.add_ptr;
    u8 buf[7];
    get_random_bytes_arch(buf, sizeof(buf));
    bool touched = nonblocking_pool.add_ptr != p0;
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, touched, !boot_cpu_has(X86_FEATURE_RDRAND));
}

// Every task's canary is drawn: the boot task's (now the idle task's,
// drawn again when it entered the idle loop) and PID 1's differ, and
// neither is 0.
void canaries_are_drawn(ktest *t)
{
    unsigned long mine = current->stack_canary, idle = idle_task(0)->stack_canary;
    KT_EXPECT(t, mine != 0);
    KT_EXPECT(t, idle != 0);
    KT_EXPECT(t, mine != idle);
}

KTEST_SUITE(random, KTEST_CASE(credit_is_asymptotic), KTEST_CASE(nonblocking_pool_initialised_by_129th_bit),
            KTEST_CASE(input_event_repeats_are_ignored), KTEST_CASE(disk_timings),
            KTEST_CASE(device_data_is_mixed_uncredited), KTEST_CASE(interrupts_spill_every_64th_or_each_second),
            KTEST_CASE(blocking_pool_yields_within_its_estimate), KTEST_CASE(nonblocking_transfers_are_rate_limited),
            KTEST_CASE(input_pool_pushes_to_both_output_pools), KTEST_CASE(get_random_bytes_fills_exactly),
            KTEST_CASE(uuids_are_version_4), KTEST_CASE(randomize_range_edges),
            KTEST_CASE(get_random_int_takes_the_right_path), KTEST_CASE(arch_random_follows_the_capability_bits),
            KTEST_CASE(canaries_are_drawn));

// FIPS mode ("fips=1"): every block is compared with the one before it and
// kept; the first extraction primes the comparison.  Without it nothing is
// kept.
void fips_keeps_the_last_block(ktest *t)
{
    u8 buf[25];
    unsigned long flags;
    if (!ktest_cmdline_has("fips=1")) {
        KT_EXPECT_EQ(t, fips_enabled, 0);
        u8 kept[EXTRACT_SIZE];
        local_irq_save(flags);
        memcpy(kept, nonblocking_pool.last_data, sizeof(kept));
        get_random_bytes(buf, 10);
        bool primed = nonblocking_pool.last_data_init;
        bool unchanged = !memcmp(kept, nonblocking_pool.last_data, sizeof(kept));
        local_irq_restore(flags);
        KT_EXPECT(t, !primed);
        KT_EXPECT(t, unchanged);
        return;
    }
    KT_EXPECT_EQ(t, fips_enabled, 1);
    local_irq_save(flags);
    get_random_bytes(buf, 10);
    bool primed = nonblocking_pool.last_data_init;
    bool same = !memcmp(nonblocking_pool.last_data, buf, 10);
    get_random_bytes(buf, sizeof(buf));
    // The third block gave the last 5 bytes.
    bool tail = !memcmp(nonblocking_pool.last_data, buf + 20, 5);
    local_irq_restore(flags);
    KT_EXPECT(t, primed);
    KT_EXPECT(t, same);
    KT_EXPECT(t, tail);
}

KTEST_SUITE(random_fips, KTEST_CASE(fips_keeps_the_last_block));

} // namespace
