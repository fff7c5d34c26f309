// Random numbers for the kernel.
//
// The entropy pools (drivers/char/random.cpp): interrupt, input-event and
// disk timings and device data are stirred into an input pool whose entropy
// is estimated; two output pools, "blocking" and "nonblocking", are
// refilled from it.  Kernel users draw from the nonblocking pool:
// get_random_bytes never blocks and never fails, and works from the first
// step of start_kernel on (static pools and locks; no allocator, per-CPU
// area or CPU feature needed).  The add_*_randomness sources may be called
// from any context, add_interrupt_randomness only from the interrupt path.
//
// get_random_int is fast and not for cryptographic use: the processor's
// random instruction when there is one, else an MD5 hash of a per-CPU state
// and a secret drawn from the pool once at start-up.
//
// The prandom family (lib/random32*.cpp) is a four-word Tausworthe
// generator, one state per CPU, reseeded from the pools; callers that keep
// their own `rnd_state` get reproducible sequences.
#pragma once

#include <tovix/percpu.h>
#include <tovix/types.h>

struct file_operations;
struct gendisk;

struct rnd_state {
    u32 s1, s2, s3, s4;
};

extern "C" {

// ---- Entropy sources.

// Device-unique data (serial numbers, addresses): mixed, never credited.
void add_device_randomness(const void *buf, unsigned int size);
// An input event's timing; an event whose value repeats the previous one's
// low byte is ignored (auto-repeat).
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// From the interrupt path for every handled interrupt; irq_flags are the
// ORed request flags of the handlers that took it.
void add_interrupt_randomness(int irq, int irq_flags);
// A disk's timing state, and a completion's timing sample on it; a disk
// without a state (its allocation failed) contributes nothing.
void rand_initialize_disk(struct gendisk *disk);
void add_disk_randomness(struct gendisk *disk);
// The earliest initcall: seeds the three pools.
int rand_initialize(void);

// ---- Output.

void get_random_bytes(void *buf, int nbytes);
// As much as possible from the processor's random instruction, the rest
// from the nonblocking pool.
void get_random_bytes_arch(void *buf, int nbytes);
// A random (version 4) UUID.
void generate_random_uuid(unsigned char uuid_out[16]);
unsigned int get_random_int(void);
// A page-aligned address in [start, end - len), or 0 when the range cannot
// hold len bytes.
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
// Fills get_random_int's secret; once at start-up, after the initcalls.
void random_int_secret_init(void);

// ---- The character devices /dev/random and /dev/urandom (the memory
// devices' minors 8 and 9).
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;

// ---- Pseudo-random numbers.

u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
// The same on this CPU's state.
u32 prandom_u32(void);
void prandom_bytes(void *buf, size_t nbytes);
// Mixes a 32-bit value into every CPU's state.
void prandom_seed(u32 entropy);
// Reseeds every CPU's state from the pools: the random driver calls it when
// its nonblocking pool becomes initialised.
void prandom_reseed_late(void);

} // extern "C"

// The per-CPU state behind prandom_u32 and prandom_bytes.
DECLARE_PER_CPU(struct rnd_state, net_rand_state);
