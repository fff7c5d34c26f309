// The trace ring buffer: a per-CPU store of variable-length, time-stamped
// records that writers in any context (task, soft and hard interrupt, NMI,
// nested on one CPU in stack order) fill without taking a lock.  Nothing in
// the image writes one; modules are its users.  Not the performance-event
// output buffer, which has another record of the same name.
//
// A writer stays on its CPU and does not sleep between reserve and commit:
// ring_buffer_lock_reserve disables preemption, ring_buffer_unlock_commit
// or ring_buffer_discard_commit enables it again.  Readers may run on any
// CPU and in any context; one in NMI context takes no lock and switches
// every buffer off for good (tracing_off_permanent).
//
// Record format (little-endian 32-bit words): a header word, bits 0-4
// type_len, bits 5-31 time_delta; type_len 1-28 carries type_len * 4 bytes
// of payload at array[0]; 0 carries array[0] - 4 bytes at array[1]; 29 is
// padding (delta 0: the rest of the page; else a discarded record whose
// array[0] is its length less 4); 30 a time extend of 8 bytes that always
// precedes its data record; 31 a time stamp of 16 bytes, never written.
#pragma once

#include <tovix/types.h>

struct ring_buffer;
struct ring_buffer_iter;
struct lock_class_key;
struct file;
struct poll_table_struct;

struct ring_buffer_event {
    u32 type_len : 5, time_delta : 27;
    u32 array[];
};
static_assert(sizeof(ring_buffer_event) == 4);

enum ring_buffer_type {
    RINGBUF_TYPE_DATA_TYPE_LEN_MAX = 28,
    RINGBUF_TYPE_PADDING = 29,
    RINGBUF_TYPE_TIME_EXTEND = 30,
    RINGBUF_TYPE_TIME_STAMP = 31,
};

// The data page as page extraction hands it out: the absolute time of the
// first record, the committed bytes (bit 31: records were lost before this
// page; bit 30: their count follows the data as a 32-bit word), then the
// records from byte 12.
typedef u64 rb_time_stamp_t __attribute__((aligned(4))); // the header is 12 bytes
struct buffer_data_page {
    rb_time_stamp_t time_stamp;
    u32 commit;
    unsigned char data[];
};
static_assert(sizeof(buffer_data_page) == 12);

constexpr unsigned RB_BUFFER_PAGE_SIZE = 4096;
constexpr unsigned BUF_PAGE_HDR_SIZE = 12;
constexpr unsigned BUF_PAGE_SIZE = RB_BUFFER_PAGE_SIZE - BUF_PAGE_HDR_SIZE; // 4084
constexpr unsigned BUF_MAX_DATA_SIZE = BUF_PAGE_SIZE - 2 * 4;              // 4076
constexpr unsigned RB_LEN_TIME_EXTEND = 8;
constexpr unsigned RB_LEN_TIME_STAMP = 16;
constexpr unsigned RB_MAX_SMALL_DATA = 4 * RINGBUF_TYPE_DATA_TYPE_LEN_MAX; // 112
constexpr unsigned TS_SHIFT = 27;
constexpr u64 TS_DELTA_TEST = ~((1ULL << TS_SHIFT) - 1);
constexpr u32 RB_MISSED_EVENTS = 1U << 31;
constexpr u32 RB_MISSED_STORED = 1U << 30;

// Buffer flags.
constexpr unsigned RB_FL_OVERWRITE = 1;

// Bits of ring_buffer_flags: recording needs the word to be exactly ON.
enum { RB_BUFFERS_ON = 1, RB_BUFFERS_DISABLED = 2 };

extern "C" {
extern unsigned long ring_buffer_flags;

struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key);
void ring_buffer_free(struct ring_buffer *buffer);

void ring_buffer_record_disable(struct ring_buffer *buffer);
void ring_buffer_record_enable(struct ring_buffer *buffer);
void ring_buffer_record_off(struct ring_buffer *buffer);
void ring_buffer_record_on(struct ring_buffer *buffer);
int ring_buffer_record_is_on(struct ring_buffer *buffer);
void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu);
void tracing_off_permanent(void);
void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val);
void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void));
u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu);
void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts);

struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length);
void *ring_buffer_event_data(struct ring_buffer_event *event);
unsigned ring_buffer_event_length(struct ring_buffer_event *event);
int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event);
int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data);
int ring_buffer_swap_cpu(struct ring_buffer *buffer_a, struct ring_buffer *buffer_b, int cpu);

struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
                                           unsigned long *lost_events);
struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
                                              unsigned long *lost_events);

void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu);
void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data);
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full);
size_t ring_buffer_page_len(void *page);

struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu);
void ring_buffer_read_prepare_sync(void);
void ring_buffer_read_start(struct ring_buffer_iter *iter);
void ring_buffer_read_finish(struct ring_buffer_iter *iter);
struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts);
struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts);
void ring_buffer_iter_reset(struct ring_buffer_iter *iter);
int ring_buffer_iter_empty(struct ring_buffer_iter *iter);

int ring_buffer_empty(struct ring_buffer *buffer);
int ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu);
int ring_buffer_wait(struct ring_buffer *buffer, int cpu);
int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
                          struct poll_table_struct *poll_table);

int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu_id);
void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu);
void ring_buffer_reset(struct ring_buffer *buffer);
unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu);
u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_bytes_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_commit_overrun_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_dropped_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_read_events_cpu(struct ring_buffer *buffer, int cpu);
unsigned long ring_buffer_entries(struct ring_buffer *buffer);
unsigned long ring_buffer_overruns(struct ring_buffer *buffer);
}

// The length a record takes for a payload of `length` bytes (0 counts as
// one); no time extend counted.
constexpr unsigned rb_calculate_event_length(unsigned length)
{
    if (!length)
        length = 1;
    if (length > RB_MAX_SMALL_DATA)
        length += 4;
    return (length + 4 + 3) & ~3U;
}
