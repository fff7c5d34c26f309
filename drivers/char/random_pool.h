// The entropy pools' records and their arithmetic, shared by the driver
// (random.cpp), its portable half (random_pool.cpp) and the tests.
// Everyone else goes through include/tovix/random.h.
//
// A pool is an array of 32-bit words into which bytes are stirred by a
// twisted feedback shift register; its entropy estimate is kept in eighths
// of a bit.  The arithmetic here takes no lock: the mixing function runs
// under the pool's lock (or on the interrupt path without it, see
// random.cpp), and the count arithmetic is the body of a compare-and-swap
// loop.
#pragma once

#include <tovix/percpu.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

// Counts are in eighths of a bit: a count of 8 is one bit.
constexpr int ENTROPY_SHIFT = 3;
// Bytes produced by one extraction step.
constexpr int EXTRACT_SIZE = 10;

constexpr int INPUT_POOL_SHIFT = 12;
constexpr int INPUT_POOL_WORDS = 1 << (INPUT_POOL_SHIFT - 5);
constexpr int OUTPUT_POOL_SHIFT = 10;
constexpr int OUTPUT_POOL_WORDS = 1 << (OUTPUT_POOL_SHIFT - 5);

// The geometry of one pool size.  The taps are word distances of the
// feedback polynomial x^words + x^tap1 + ... + x^tap4 + x + 1.
struct poolinfo {
    int poolbitshift; // log2 of the pool's bits
    int poolwords;
    int poolbytes;
    int poolbits;
    int poolfracbits; // capacity in eighths of a bit
    int tap1, tap2, tap3, tap4, tap5;
};

constexpr poolinfo make_poolinfo(int shift, int tap1, int tap2, int tap3, int tap4, int tap5)
{
    return poolinfo{shift,        1 << (shift - 5), 1 << (shift - 3), 1 << shift, 1 << (shift + ENTROPY_SHIFT),
                    tap1,         tap2,             tap3,             tap4,       tap5};
}

// Row 0 is the input pool's size, row 1 the output pools'.
inline constexpr poolinfo poolinfo_table[2] = {
    make_poolinfo(INPUT_POOL_SHIFT, 104, 76, 51, 25, 1),
    make_poolinfo(OUTPUT_POOL_SHIFT, 26, 19, 14, 7, 1),
};
static_assert(poolinfo_table[0].poolwords == 128 && poolinfo_table[0].poolfracbits == 32768);
static_assert(poolinfo_table[1].poolbytes == 128 && poolinfo_table[1].poolfracbits == 8192);

// Indexed by the low three bits of a mixed word.
inline constexpr u32 twist_table[8] = {
    0x00000000, 0x3b6e20c8, 0x76dc4190, 0x4db26158, 0xedb88320, 0xd6d6a3e8, 0x9b64c2b0, 0xa00ae278,
};

struct entropy_store {
    const struct poolinfo *poolinfo;
    u32 *pool;
    const char *name;
    // Where this pool is refilled from (output pools only).
    struct entropy_store *pull;
    struct work_struct push_work;
    // Tick count of the last on-demand refill (the reseed rate limit).
    unsigned long last_pulled;
    // Guards the words, add_ptr and input_rotate; taken with the root stage
    // stalled.
    spinlock_t lock;
    unsigned short add_ptr;
    unsigned short input_rotate;
    // 0 to poolfracbits; changed only by compare-and-swap.
    int entropy_count;
    // Bits credited since the pool was initialised or last pushed from.
    int entropy_total;
    unsigned int initialized : 1;
    // Extraction may not exceed the estimate.
    unsigned int limit : 1;
    unsigned int last_data_init : 1;
    u8 last_data[EXTRACT_SIZE];
};

// The timing history of one event source.
struct timer_rand_state {
    u64 last_time; // a tick count
    s32 last_delta, last_delta2;
    unsigned int dont_count_entropy : 1;
};

// A processor's small pool for interrupt timings, spilled into a real pool
// every 64 interrupts or once a second.
struct fast_pool {
    u32 pool[4];
    unsigned long last; // tick count of the last spill
    unsigned short count;
    unsigned char rotate;
    unsigned char last_timer_intr;
};

// Stirs nbytes into r's words, each byte sign-extended to a word.  With
// `out`, fills it with the 16 words just behind the new add_ptr (what
// extraction hashes once more).  The caller holds r->lock, or is the
// interrupt path.
void _mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, u32 out[16]);
// Stirs the four input words into f and counts one more interrupt.
void fast_mix(struct fast_pool *f, const u32 input[4]);
// The count of a pool of geometry `pi` holding `count` after crediting
// nbits (a debit when negative), before it is clamped to the pool's range.
// A credit fills the free space asymptotically: never beyond capacity.
int credit_entropy_count(const struct poolinfo *pi, int count, int nbits);
// The bytes an extraction of nbytes may produce from a pool holding `count`
// (not negative), with `limit` as the pool's flag; fewer than `min` give 0.
// *new_count is what is left of the count afterwards.
size_t debit_entropy_bytes(bool limit, int count, size_t nbytes, int min, int reserved, int *new_count);

// ---- The driver's state (random.cpp), for the driver and its tests.

extern struct entropy_store input_pool;
extern struct entropy_store blocking_pool;
extern struct entropy_store nonblocking_pool;

extern "C" {
// Tunables: wake /dev/random readers at this many bits in the input pool;
// wake writers below this many; refill the nonblocking pool at most once
// per this many seconds.
extern int random_read_wakeup_bits;
extern int random_write_wakeup_bits;
extern int random_min_urandom_seed;
}

void mix_pool_bytes(struct entropy_store *r, const void *in, int nbytes, u32 out[16]);
void credit_entropy_bits(struct entropy_store *r, int nbits);
// Refills r from its pull pool when it holds less than nbytes' worth.
void xfer_secondary_pool(struct entropy_store *r, size_t nbytes);
// Up to nbytes from r; see debit_entropy_bytes for min and reserved.
ssize_t extract_entropy(struct entropy_store *r, void *buf, size_t nbytes, int min, int reserved);
size_t account(struct entropy_store *r, size_t nbytes, int min, int reserved);
void add_timer_randomness(struct timer_rand_state *state, unsigned int num);

// Each processor's pool for interrupt timings; get_random_int's hash state
// and the secret it hashes with.
DECLARE_PER_CPU(struct fast_pool, irq_randomness);
DECLARE_PER_CPU(u32[4], get_random_int_hash);
extern u32 random_int_secret[16];
