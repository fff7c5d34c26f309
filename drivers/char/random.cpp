// The kernel's entropy pools and what draws on them: the input sources
// (device data, input events, disk completions, interrupts), the seeding at
// start-up, the transfers from the input pool into the output pools, the
// extraction of random bytes, and the kernel's interfaces to them.  The
// mixing and the count arithmetic are in random_pool.cpp.
//
// Everything here works on static pools and locks: get_random_bytes runs at
// the first step of start_kernel, before CPU identification, per-CPU areas
// or any allocator.  Pool words change under the pool's lock with the root
// stage stalled, except on the interrupt path, which spills its fast pool
// without the lock (no mixer on the same CPU can be holding it then).
// Entropy counts change only by compare-and-swap, so credits from
// interrupts and debits from readers never lose each other.
//
// The character devices /dev/random and /dev/urandom (their nodes are the
// memory devices' minors 8 and 9) read from the blocking and nonblocking
// pools; readers of /dev/random sleep on random_read_wait until the input
// pool holds enough to refill the blocking pool, and the credit and debit
// rules wake them and signal the SIGIO subscribers.  The files under
// /proc/sys/kernel/random show the counts and thresholds and hand out
// UUIDs.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cryptohash.h>
#include <tovix/fips.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/mm.h>
#include <tovix/panic.h>
#include <tovix/percpu.h>
#include <tovix/poll.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/utsname.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/random.h>
#include <uapi/tovix/signal.h>

#include <tovix/x86/archrandom.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/processor.h>
#include <tovix/export.h>

#include <bit>
#include <initializer_list>

#include "random_pool.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

void push_to_pool(struct work_struct *work);

u32 input_pool_data[INPUT_POOL_WORDS];
u32 blocking_pool_data[OUTPUT_POOL_WORDS];
u32 nonblocking_pool_data[OUTPUT_POOL_WORDS];

// The subscribers to SIGIO on the random devices.
struct fasync_struct *fasync;

DECLARE_WAIT_QUEUE_HEAD(random_read_wait);
DECLARE_WAIT_QUEUE_HEAD(random_write_wait);

// The reasons a SIGIO gives its subscribers: data to read, room to write.
constexpr int band_in = (2 << 16) | 1;
constexpr int band_out = (2 << 16) | 2;

// Holds a pool's lock with the root stage stalled until the end of the
// scope.
class pool_lock_guard {
public:
    explicit pool_lock_guard(struct entropy_store *r) : r_(r) { spin_lock_irqsave(&r->lock, flags_); }
    ~pool_lock_guard() { spin_unlock_irqrestore(&r_->lock, flags_); }
    pool_lock_guard(const pool_lock_guard &) = delete;
    pool_lock_guard &operator=(const pool_lock_guard &) = delete;

private:
    struct entropy_store *r_;
    unsigned long flags_;
};

// The cycle counter: every processor this kernel runs on has one.
inline u64 random_get_entropy() { return rdtsc(); }

// Clears secrets the compiler would otherwise see as dead stores.
void wipe(void *p, size_t n)
{
    memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void wake_interruptible(wait_queue_head_t *q) { __wake_up(q, TASK_INTERRUPTIBLE, 1, nullptr); }

void signal_subscribers(int band) { kill_fasync(&fasync, SIGIO, band); }

bool count_cmpxchg(int *count, int old, int n)
{
    return __atomic_compare_exchange_n(count, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The input devices' shared timing history; the state is updated without a
// lock, like the value byte of add_input_randomness.
struct timer_rand_state input_timer_state = {INITIAL_JIFFIES, 0, 0, 0};
unsigned char last_value;

} // namespace

extern "C" {
int random_read_wakeup_bits = 64;
int random_write_wakeup_bits = 28 * OUTPUT_POOL_WORDS;
int random_min_urandom_seed = 60;
}

constinit struct entropy_store input_pool = {
    .poolinfo = &poolinfo_table[0],
    .pool = input_pool_data,
    .name = "input",
    .pull = nullptr,
    .push_work = {},
    .last_pulled = 0,
    .lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = 0,
    .limit = 1,
    .last_data_init = 0,
    .last_data = {},
};

constinit struct entropy_store blocking_pool = {
    .poolinfo = &poolinfo_table[1],
    .pool = blocking_pool_data,
    .name = "blocking",
    .pull = &input_pool,
    .push_work = __WORK_INITIALIZER(blocking_pool.push_work, push_to_pool),
    .last_pulled = 0,
    .lock = __SPIN_LOCK_UNLOCKED(blocking_pool.lock),
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = 0,
    .limit = 1,
    .last_data_init = 0,
    .last_data = {},
};

constinit struct entropy_store nonblocking_pool = {
    .poolinfo = &poolinfo_table[1],
    .pool = nonblocking_pool_data,
    .name = "nonblocking",
    .pull = &input_pool,
    .push_work = __WORK_INITIALIZER(nonblocking_pool.push_work, push_to_pool),
    .last_pulled = 0,
    .lock = __SPIN_LOCK_UNLOCKED(nonblocking_pool.lock),
    .add_ptr = 0,
    .input_rotate = 0,
    .entropy_count = 0,
    .entropy_total = 0,
    .initialized = 0,
    .limit = 0,
    .last_data_init = 0,
    .last_data = {},
};

DEFINE_PER_CPU(struct fast_pool, irq_randomness);
DEFINE_PER_CPU(u32[4], get_random_int_hash);
u32 random_int_secret[16];

// ---------------------------------------------------------------- the pools

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, u32 out[16])
{
    pool_lock_guard guard(r);
    _mix_pool_bytes(r, in, nbytes, out);
}

void credit_entropy_bits(struct entropy_store *r, int nbits)
{
    const int pool_size = r->poolinfo->poolfracbits;
    int orig, entropy_count;

    if (!nbits)
        return;

    do {
        orig = READ_ONCE(r->entropy_count);
        entropy_count = credit_entropy_count(r->poolinfo, orig, nbits);
        if (entropy_count < 0) {
            pr_warn("random: negative entropy/overflow: pool %s count %d\n", r->name, entropy_count);
            WARN_ON(1);
            entropy_count = 0;
        } else if (entropy_count > pool_size) {
            entropy_count = pool_size;
        }
    } while (!count_cmpxchg(&r->entropy_count, orig, entropy_count));

    r->entropy_total += nbits;
    if (!r->initialized && r->entropy_total > 128) {
        r->initialized = 1;
        r->entropy_total = 0;
        if (r == &nonblocking_pool) {
            prandom_reseed_late();
            pr_notice("random: %s pool is initialized\n", r->name);
        }
    }

    if (r != &input_pool)
        return;

    int entropy_bits = entropy_count >> ENTROPY_SHIFT;
    if (entropy_bits >= random_read_wakeup_bits) {
        wake_interruptible(&random_read_wait);
        signal_subscribers(band_in);
    }
    // Plenty in the input pool: push some of it into an output pool that
    // is at most three quarters full, the two taking turns.
    if (entropy_bits > random_write_wakeup_bits && r->initialized &&
        r->entropy_total >= 2 * random_read_wakeup_bits) {
        static struct entropy_store *last = &blocking_pool;
        struct entropy_store *other = last == &blocking_pool ? &nonblocking_pool : &blocking_pool;
        if (READ_ONCE(other->entropy_count) <= 3 * other->poolinfo->poolfracbits / 4)
            last = other;
        if (READ_ONCE(last->entropy_count) <= 3 * last->poolinfo->poolfracbits / 4) {
            schedule_work(&last->push_work);
            r->entropy_total = 0;
        }
    }
}

// ---------------------------------------------------------------- input sources

void add_timer_randomness(struct timer_rand_state *state, unsigned int num)
{
    struct {
        u32 jiffies;
        u32 cycles;
        u32 num;
    } sample;

    preempt_disable();
    sample.jiffies = (u32)jiffies;
    sample.cycles = (u32)random_get_entropy();
    sample.num = num;
    // The nonblocking pool is seeded first, directly; afterwards it is fed
    // only through transfers from the input pool.
    struct entropy_store *r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
    mix_pool_bytes(r, &sample, sizeof(sample), nullptr);

    // Credit what the timing's first, second and third differences leave
    // unpredictable: the smallest of them, halved, in bits of magnitude.
    if (!state->dont_count_entropy) {
        s32 delta = (s32)(sample.jiffies - (u32)state->last_time);
        state->last_time = sample.jiffies;
        s32 delta2 = delta - state->last_delta;
        state->last_delta = delta;
        s32 delta3 = delta2 - state->last_delta2;
        state->last_delta2 = delta2;

        if (delta < 0)
            delta = -delta;
        if (delta2 < 0)
            delta2 = -delta2;
        if (delta3 < 0)
            delta3 = -delta3;
        if (delta > delta2)
            delta = delta2;
        if (delta > delta3)
            delta = delta3;

        int bits = (int)std::bit_width((u32)delta >> 1);
        credit_entropy_bits(r, bits < 11 ? bits : 11);
    }
    preempt_enable();
}

extern "C" {

void add_device_randomness(const void *buf, unsigned int size)
{
    u32 time = (u32)random_get_entropy() ^ (u32)jiffies;
    for (struct entropy_store *r : {&input_pool, &nonblocking_pool}) {
        pool_lock_guard guard(r);
        _mix_pool_bytes(r, buf, (int)size, nullptr);
        _mix_pool_bytes(r, &time, sizeof(time), nullptr);
    }
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    // Only the low byte is remembered, but the whole value is compared.
    if (value == last_value)
        return;
    last_value = (unsigned char)value;
    add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void add_interrupt_randomness(int irq, int irq_flags)
{
    struct fast_pool *fast_pool = this_cpu_ptr(&irq_randomness);
    struct pt_regs *regs = get_irq_regs();
    unsigned long now = jiffies;
    u64 cycles = random_get_entropy();
    u32 input[4];

    input[0] = (u32)cycles ^ (u32)irq;
    input[1] = (u32)now ^ (u32)(cycles >> 32);
    input[2] = regs ? (u32)regs->ip : (u32)(unsigned long)__builtin_return_address(0);
    input[3] = 0;

    fast_mix(fast_pool, input);

    if ((fast_pool->count & 63) && !time_after(now, fast_pool->last + HZ))
        return;

    fast_pool->last = now;

    struct entropy_store *r = nonblocking_pool.initialized ? &input_pool : &nonblocking_pool;
    _mix_pool_bytes(r, fast_pool->pool, sizeof(fast_pool->pool), nullptr);

    // Without a cycle counter, back-to-back timer interrupts tell nothing.
    int credit = 1;
    if (cycles == 0) {
        if (irq_flags & IRQ_REQ_TIMER) {
            if (fast_pool->last_timer_intr)
                credit = 0;
            fast_pool->last_timer_intr = 1;
        } else {
            fast_pool->last_timer_intr = 0;
        }
    }

    // A hardware seed word, counted as half entropy.
    unsigned long seed;
    if (arch_get_random_seed_long(&seed)) {
        _mix_pool_bytes(r, &seed, sizeof(seed), nullptr);
        credit += sizeof(seed) * 4;
    }

    credit_entropy_bits(r, credit);
}

void rand_initialize_disk(struct gendisk *disk)
{
    auto *state = static_cast<struct timer_rand_state *>(kzalloc(sizeof(struct timer_rand_state), GFP_KERNEL_CTX));
    if (state) {
        state->last_time = INITIAL_JIFFIES;
        disk->random = state;
    }
}

void add_disk_randomness(struct gendisk *disk)
{
    if (!disk || !disk->random)
        return;
    add_timer_randomness(disk->random, 0x100 + disk_devt(disk));
}

} // extern "C"

namespace {

// The real time, then one word per pool word from the seed instruction,
// the random instruction or the cycle counter, then the system's name.
// Nothing is credited.
__init void init_std_data(struct entropy_store *r)
{
    ktime_t now = ktime_get_real();

    r->last_pulled = jiffies;
    mix_pool_bytes(r, &now, sizeof(now), nullptr);
    for (int i = r->poolinfo->poolbytes; i > 0; i -= (int)sizeof(unsigned long)) {
        unsigned long rv;
        if (!arch_get_random_seed_long(&rv) && !arch_get_random_long(&rv))
            rv = (unsigned long)random_get_entropy();
        mix_pool_bytes(r, &rv, sizeof(rv), nullptr);
    }
    mix_pool_bytes(r, &init_uts_ns.name, sizeof(init_uts_ns.name), nullptr);
}

} // namespace

extern "C" __init int rand_initialize(void)
{
    init_std_data(&input_pool);
    init_std_data(&blocking_pool);
    init_std_data(&nonblocking_pool);
    return 0;
}
early_initcall(rand_initialize);

// ---------------------------------------------------------------- transfers

namespace {

// Moves bytes' worth of entropy from r's pull pool into r.  The nonblocking
// pool leaves two reader wake-ups' worth in the input pool.
void _xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
    u32 tmp[OUTPUT_POOL_WORDS];
    int rsvd_bytes = r->limit ? 0 : random_read_wakeup_bits / 4;
    int bytes = (int)nbytes;

    if (bytes < random_read_wakeup_bits / 8)
        bytes = random_read_wakeup_bits / 8;
    if (bytes > (int)sizeof(tmp))
        bytes = (int)sizeof(tmp);

    bytes = (int)extract_entropy(r->pull, tmp, (size_t)bytes, random_read_wakeup_bits / 8, rsvd_bytes);
    mix_pool_bytes(r, tmp, bytes, nullptr);
    credit_entropy_bits(r, bytes * 8);
    wipe(tmp, sizeof(tmp));
}

void push_to_pool(struct work_struct *work)
{
    struct entropy_store *r = container_of(work, struct entropy_store, push_work);
    _xfer_secondary_pool(r, (size_t)(random_read_wakeup_bits / 8));
}

} // namespace

void xfer_secondary_pool(struct entropy_store *r, size_t nbytes)
{
    if (!r->limit && random_min_urandom_seed) {
        unsigned long now = jiffies;
        if (time_before(now, r->last_pulled + (unsigned long)random_min_urandom_seed * HZ))
            return;
        r->last_pulled = now;
    }
    if (r->pull && r->entropy_count < (int)(nbytes << (ENTROPY_SHIFT + 3)) &&
        r->entropy_count < r->poolinfo->poolfracbits)
        _xfer_secondary_pool(r, nbytes);
}

// ---------------------------------------------------------------- extraction

size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved)
{
    int orig, entropy_count;
    size_t ibytes;

    do {
        orig = READ_ONCE(r->entropy_count);
        int count = orig;
        if (count < 0) {
            pr_warn("random: negative entropy count: pool %s count %d\n", r->name, count);
            WARN_ON(1);
            count = 0;
        }
        ibytes = debit_entropy_bytes(r->limit, count, nbytes, min, reserved, &entropy_count);
    } while (!count_cmpxchg(&r->entropy_count, orig, entropy_count));

    if (ibytes && (entropy_count >> ENTROPY_SHIFT) < random_write_wakeup_bits) {
        wake_interruptible(&random_write_wait);
        signal_subscribers(band_out);
    }
    return ibytes;
}

namespace {

// One block of output: the pool hashed whole, the hash stirred back in (so
// that the pool this block came from is gone), the words stirred past
// hashed once more, and the hash folded in half.
void extract_buf(struct entropy_store *r, u8 out[EXTRACT_SIZE])
{
    u32 hash[SHA_DIGEST_WORDS];
    u32 workspace[SHA_WORKSPACE_WORDS];
    u32 extract[16];

    sha_init(hash);
    for (u32 &word : hash) {
        unsigned long v;
        if (!arch_get_random_long(&v))
            break;
        word = (u32)v;
    }

    {
        pool_lock_guard guard(r);
        for (int i = 0; i < r->poolinfo->poolwords; i += 16)
            sha_transform(hash, reinterpret_cast<const char *>(r->pool + i), workspace);
        _mix_pool_bytes(r, hash, sizeof(hash), extract);
    }

    sha_transform(hash, reinterpret_cast<const char *>(extract), workspace);
    wipe(extract, sizeof(extract));
    wipe(workspace, sizeof(workspace));

    hash[0] ^= hash[3];
    hash[1] ^= hash[4];
    hash[2] ^= std::rotl(hash[2], 16);
    memcpy(out, hash, EXTRACT_SIZE);
    wipe(hash, sizeof(hash));
}

} // namespace

ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved)
{
    ssize_t ret = 0;
    u8 tmp[EXTRACT_SIZE];
    u8 *out = static_cast<u8 *>(buf);

    // FIPS mode compares each block with the one before: prime the first.
    if (fips_enabled) {
        unsigned long flags;
        spin_lock_irqsave(&r->lock, flags);
        if (!r->last_data_init) {
            r->last_data_init = 1;
            spin_unlock_irqrestore(&r->lock, flags);
            xfer_secondary_pool(r, EXTRACT_SIZE);
            extract_buf(r, tmp);
            spin_lock_irqsave(&r->lock, flags);
            memcpy(r->last_data, tmp, EXTRACT_SIZE);
        }
        spin_unlock_irqrestore(&r->lock, flags);
    }

    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, min, reserved);

    while (nbytes) {
        extract_buf(r, tmp);
        if (fips_enabled) {
            pool_lock_guard guard(r);
            if (!memcmp(tmp, r->last_data, EXTRACT_SIZE))
                panic("Hardware RNG duplicated output!\n");
            memcpy(r->last_data, tmp, EXTRACT_SIZE);
        }
        size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
        memcpy(out, tmp, i);
        nbytes -= i;
        out += i;
        ret += (ssize_t)i;
    }

    wipe(tmp, sizeof(tmp));
    return ret;
}

// ---------------------------------------------------------------- kernel interfaces

extern "C" {

void get_random_bytes(void *buf, int nbytes)
{
    extract_entropy(&nonblocking_pool, buf, (size_t)nbytes, 0, 0);
}
EXPORT_SYMBOL(get_random_bytes);

void get_random_bytes_arch(void *buf, int nbytes)
{
    u8 *p = static_cast<u8 *>(buf);
    while (nbytes) {
        unsigned long v;
        int chunk = nbytes < (int)sizeof(v) ? nbytes : (int)sizeof(v);
        if (!arch_get_random_long(&v))
            break;
        memcpy(p, &v, (size_t)chunk);
        p += chunk;
        nbytes -= chunk;
    }
    if (nbytes)
        extract_entropy(&nonblocking_pool, p, (size_t)nbytes, 0, 0);
}

void generate_random_uuid(unsigned char uuid_out[16])
{
    get_random_bytes(uuid_out, 16);
    // Version 4, variant 10.
    uuid_out[6] = (unsigned char)((uuid_out[6] & 0x0F) | 0x40);
    uuid_out[8] = (unsigned char)((uuid_out[8] & 0x3F) | 0x80);
}

void random_int_secret_init(void) { get_random_bytes(random_int_secret, sizeof(random_int_secret)); }

unsigned int get_random_int(void)
{
    unsigned int ret;
    if (arch_get_random_int(&ret))
        return ret;

    preempt_disable();
    u32 *hash = *this_cpu_ptr(&get_random_int_hash);
    hash[0] += (u32)current->pid + (u32)jiffies + (u32)random_get_entropy();
    md5_transform(hash, random_int_secret);
    ret = hash[0];
    preempt_enable();
    return ret;
}

unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len)
{
    if (end <= start + len)
        return 0;
    unsigned long range = end - len - start;
    return PAGE_ALIGN(get_random_int() % range + start);
}

} // extern "C"

// ---------------------------------------------------------------- the character devices

namespace {

// Largest read of /dev/random at a time.
constexpr size_t SEC_XFER_SIZE = 512;

// Whole bits in the input pool.
int input_pool_bits() { return READ_ONCE(input_pool.entropy_count) >> ENTROPY_SHIFT; }

// Up to nbytes for user space: the count left to produce is debited first,
// then produced a block at a time, giving way between blocks when another
// task should run.  A copy fault ends it with -EFAULT.
ssize_t extract_entropy_user(struct entropy_store *r, char __user *buf, size_t nbytes)
{
    ssize_t ret = 0;
    u8 tmp[EXTRACT_SIZE];

    xfer_secondary_pool(r, nbytes);
    nbytes = account(r, nbytes, 0, 0);

    while (nbytes) {
        if (need_resched()) {
            if (signal_pending(current)) {
                if (ret == 0)
                    ret = -ERESTARTSYS;
                break;
            }
            schedule();
        }
        extract_buf(r, tmp);
        size_t i = nbytes < EXTRACT_SIZE ? nbytes : EXTRACT_SIZE;
        if (copy_to_user(buf, tmp, i)) {
            ret = -EFAULT;
            break;
        }
        nbytes -= i;
        buf += i;
        ret += (ssize_t)i;
    }

    wipe(tmp, sizeof(tmp));
    return ret;
}

// Sleeps until the input pool holds a reader's wake-up worth of bits:
// 0, or -ERESTARTSYS for a signal.
long wait_for_input_entropy(void)
{
    wait_queue_t wait = {0, nullptr, nullptr, LIST_HEAD_INIT(wait.task_list)};
    long ret = 0;
    for (;;) {
        ret = prepare_to_wait_event(&random_read_wait, &wait, TASK_INTERRUPTIBLE);
        if (ret || input_pool_bits() >= random_read_wakeup_bits)
            break;
        schedule();
    }
    finish_wait(&random_read_wait, &wait);
    return ret;
}

ssize_t random_read(struct file *file, char __user *buf, size_t nbytes, loff_t *)
{
    if (nbytes == 0)
        return 0;
    if (nbytes > SEC_XFER_SIZE)
        nbytes = SEC_XFER_SIZE;

    for (;;) {
        ssize_t n = extract_entropy_user(&blocking_pool, buf, nbytes);
        if (n != 0)
            return n;
        if (file->f_flags & O_NONBLOCK)
            return -EAGAIN;
        if (wait_for_input_entropy())
            return -ERESTARTSYS;
    }
}

ssize_t urandom_read(struct file *, char __user *buf, size_t nbytes, loff_t *)
{
    static bool warned;
    if (!nonblocking_pool.initialized && !warned) {
        warned = true;
        pr_notice("random: %s urandom read with %d bits of entropy available\n", current->comm,
                  nonblocking_pool.entropy_total);
    }
    // The count must stay a whole number of bits in an int of eighths.
    constexpr size_t max_bytes = 0x7FFFFFFF >> (ENTROPY_SHIFT + 3);
    if (nbytes > max_bytes)
        nbytes = max_bytes;
    return extract_entropy_user(&nonblocking_pool, buf, nbytes);
}

// Mixes user bytes into a pool, 64 at a time: 0 or -EFAULT.
int write_pool(struct entropy_store *r, const char __user *buffer, size_t count)
{
    u32 buf[16];
    while (count > 0) {
        size_t bytes = count < sizeof(buf) ? count : sizeof(buf);
        if (copy_from_user(buf, buffer, bytes))
            return -EFAULT;
        count -= bytes;
        buffer += bytes;
        mix_pool_bytes(r, buf, (int)bytes, nullptr);
        cond_resched();
    }
    return 0;
}

ssize_t random_write(struct file *, const char __user *buffer, size_t count, loff_t *)
{
    int ret = write_pool(&blocking_pool, buffer, count);
    if (ret)
        return ret;
    ret = write_pool(&nonblocking_pool, buffer, count);
    if (ret)
        return ret;
    return (ssize_t)count;
}

// A credit from user space, kept within what the count's arithmetic holds.
void credit_entropy_bits_safe(struct entropy_store *r, int nbits)
{
    constexpr int nbits_max = (int)(~0U >> (ENTROPY_SHIFT + 1));
    if (nbits > nbits_max)
        nbits = nbits_max;
    if (nbits < -nbits_max)
        nbits = -nbits_max;
    credit_entropy_bits(r, nbits);
}

long random_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    int __user *p = reinterpret_cast<int __user *>(arg);
    int ent_count, size;

    switch (cmd) {
    case RANDOM_GET_ENTROPY_COUNT:
        return put_user(input_pool_bits(), p) ? -EFAULT : 0;
    case RANDOM_ADD_TO_ENTROPY_COUNT:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        credit_entropy_bits_safe(&input_pool, ent_count);
        return 0;
    case RANDOM_ADD_ENTROPY: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (get_user(ent_count, p))
            return -EFAULT;
        if (ent_count < 0)
            return -EINVAL;
        if (get_user(size, p + 1))
            return -EFAULT;
        if (size < 0)
            return -EINVAL;
        int ret = write_pool(&input_pool, reinterpret_cast<const char __user *>(p + 2), (size_t)size);
        if (ret < 0)
            return ret;
        credit_entropy_bits_safe(&input_pool, ent_count);
        return 0;
    }
    case RANDOM_ZAP_ENTROPY_COUNT:
    case RANDOM_CLEAR_POOL:
        // The pools' contents stay; only the estimates go.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        for (struct entropy_store *r : {&input_pool, &blocking_pool, &nonblocking_pool})
            WRITE_ONCE(r->entropy_count, 0);
        return 0;
    default:
        return -EINVAL;
    }
}

unsigned int random_poll(struct file *file, struct poll_table_struct *wait)
{
    // A poller sleeps on both queues: the credit rule wakes readers, the
    // debit rule writers.
    poll_wait(file, &random_read_wait, wait);
    poll_wait(file, &random_write_wait, wait);

    int bits = input_pool_bits();
    unsigned int mask = 0;
    if (bits >= random_read_wakeup_bits)
        mask |= POLLIN | POLLRDNORM;
    if (bits < random_write_wakeup_bits)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

int random_fasync(int fd, struct file *filp, int on) { return fasync_helper(fd, filp, on, &fasync); }

} // namespace

constinit const struct file_operations random_fops = {
    .llseek = noop_llseek,
    .read = random_read,
    .write = random_write,
    .poll = random_poll,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

constinit const struct file_operations urandom_fops = {
    .llseek = noop_llseek,
    .read = urandom_read,
    .write = random_write,
    .unlocked_ioctl = random_ioctl,
    .fasync = random_fasync,
};

// ---- /proc/sys/kernel/random

namespace {

int sysctl_poolsize = INPUT_POOL_WORDS * 32;
int min_read_thresh = 8;
int max_read_thresh = OUTPUT_POOL_WORDS * 32;
int min_write_thresh = 0;
int max_write_thresh = INPUT_POOL_WORDS * 32;

unsigned char sysctl_bootid[16];
DEFINE_SPINLOCK(bootid_spinlock);

// boot_id is made at its first read and kept until reboot; uuid is new at
// every read.  Both read as 36 characters of text.
int proc_do_uuid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned char buf[64], tmp_uuid[16], *uuid = (unsigned char *)table->data;
    if (!uuid) {
        uuid = tmp_uuid;
        generate_random_uuid(uuid);
    } else {
        // Byte 8 always has bit 7 set once made.
        spin_lock(&bootid_spinlock);
        if (!uuid[8])
            generate_random_uuid(uuid);
        spin_unlock(&bootid_spinlock);
    }
    scnprintf((char *)buf, sizeof(buf), "%pU", uuid);

    struct ctl_table fake_table = {};
    fake_table.data = buf;
    fake_table.maxlen = sizeof(buf);
    return proc_dostring(&fake_table, write, buffer, lenp, ppos);
}

// The input pool's count in bits.
int proc_do_entropy(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int entropy_count = *(int *)table->data >> ENTROPY_SHIFT;
    struct ctl_table fake_table = {};
    fake_table.data = &entropy_count;
    fake_table.maxlen = sizeof(entropy_count);
    return proc_dointvec(&fake_table, write, buffer, lenp, ppos);
}

} // namespace

extern "C" {

struct ctl_table random_table[] = {
    {.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "entropy_avail", .data = &input_pool.entropy_count, .maxlen = sizeof(int), .mode = 0444,
     .proc_handler = proc_do_entropy},
    {.procname = "read_wakeup_threshold", .data = &random_read_wakeup_bits, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &min_read_thresh, .extra2 = &max_read_thresh},
    {.procname = "write_wakeup_threshold", .data = &random_write_wakeup_bits, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &min_write_thresh,
     .extra2 = &max_write_thresh},
    {.procname = "urandom_min_reseed_secs", .data = &random_min_urandom_seed, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "boot_id", .data = &sysctl_bootid, .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {.procname = "uuid", .maxlen = 16, .mode = 0444, .proc_handler = proc_do_uuid},
    {},
};

} // extern "C"
