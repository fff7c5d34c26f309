// The kernel log store: one ring of variable-length records, shared by the
// printk writers, the console printer, the log readers and the dumpers.
// Every field below is guarded by `logbuf_lock`, always taken with
// interrupts off; the functions expect the caller to hold it unless they
// say otherwise.  Built for the host test program too.
#pragma once

#include <tovix/compiler.h>
#include <tovix/spinlock.h>
#include <tovix/stdarg.h>
#include <tovix/types.h>

// The static buffer the log starts in.
#define __LOG_BUF_LEN 131072u

// Room for a rendered prefix ("<191>[12345.123456] " and more) and for the
// text of one message.
#define PREFIX_MAX 32
#define LOG_LINE_MAX (1024 - PREFIX_MAX)

// Fragments held in the continuation buffer are stored once they pass 80%.
#define CONT_FLUSH_AT ((LOG_LINE_MAX * 80) / 100)

// vprintk_store's level for deferred printing (printk_deferred).
#define LOGLEVEL_SCHED (-2)

enum log_flags : u8 {
    LOG_NOCONS = 1,  // already on the consoles through the continuation buffer
    LOG_NEWLINE = 2, // the line was terminated
    LOG_PREFIX = 4,  // the message had a level marker: it starts a new line
    LOG_CONT = 8,    // a fragment of a continued line
};

static constexpr enum log_flags operator|(enum log_flags a, enum log_flags b)
{
    return (enum log_flags)((u8)a | (u8)b);
}
static inline enum log_flags &operator|=(enum log_flags &a, enum log_flags b) { return a = a | b; }

// One record: this header, the text, the dictionary (NUL-separated
// KEY=value strings), then zero padding to a multiple of 4.  Crash-dump
// tools read the layout, so it is fixed and little-endian; the packing
// keeps it 4-aligned on every build, as records are in the ring.
struct __packed __aligned(4) printk_log {
    u64 ts_nsec;   // local_clock() at storing
    u16 len;       // whole record; 0 marks a wrap to index 0
    u16 text_len;  // no NUL, no trailing newline
    u16 dict_len;
    u8 facility;   // syslog facility
    u8 flags : 5;  // log_flags
    u8 level : 3;  // syslog level
};
static_assert(sizeof(printk_log) == 16);

// The continuation buffer: fragments of one line, joined before they
// become a record.
struct printk_cont {
    char buf[LOG_LINE_MAX];
    size_t len;        // bytes held
    size_t cons;       // bytes already sent to the consoles
    const void *owner; // task that started the line
    u64 ts_nsec;       // time of the first fragment
    u8 level;
    u8 facility;
    enum log_flags flags; // given when it was flushed
    bool flushed;         // stored as a record; the consoles still owe its tail
};

extern "C" {

extern raw_spinlock_t logbuf_lock;

extern char *log_buf;
extern u32 log_buf_len;
extern u32 new_log_buf_len;

// Oldest record still held, and where the next one goes.  Empty when the
// two sequence numbers are equal.
extern u64 log_first_seq;
extern u32 log_first_idx;
extern u64 log_next_seq;
extern u32 log_next_idx;

// First record after the last clear; dumpers start there.
extern u64 clear_seq;
extern u32 clear_idx;

// The syslog reader's position (a registering console's replay starts
// there) and the console printer's.
extern u64 syslog_seq;
extern u32 syslog_idx;
extern enum log_flags syslog_prev;
extern u64 console_seq;
extern u32 console_idx;
extern enum log_flags console_prev;

extern struct printk_cont log_cont;

// A printk nested inside the locked section was dropped: the next message
// stores a report first.
extern bool recursion_bug;

extern bool printk_time;
extern bool always_kmsg_dump;

// The scheduler's clock in nanoseconds; records carry it.
u64 local_clock(void);

// Walking the ring.
struct printk_log *log_from_idx(u32 idx);
u32 log_next(u32 idx);

static inline char *log_text(const struct printk_log *msg) { return (char *)msg + sizeof(*msg); }
static inline char *log_dict(const struct printk_log *msg) { return log_text(msg) + msg->text_len; }

// Drops the oldest records until a record of size bytes fits: 0, or
// -ENOMEM when it cannot fit even in the empty ring.
int log_make_free_space(u32 size);

// Stores one record and returns its text length (0: not stored).  A record
// that cannot fit is cut to a quarter of the ring and marked "<truncated>".
// ts_nsec 0 stamps it now.
u32 log_store(int facility, int level, enum log_flags flags, u64 ts_nsec, const char *dict, u16 dict_len,
              const char *text, u16 text_len);

// Renders a record as text lines, each with the prefix; prev is the flags
// of the record the same reader rendered before.  With buf NULL only
// counts.  Returns the bytes written (or counted).
size_t msg_print_text(const struct printk_log *msg, enum log_flags prev, bool syslog, char *buf, size_t size);
// "<facility*8+level>" with syslog, then the time stamp.  buf NULL: length.
size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf);
// "[%5lu.%06lu] " when printk_time is set, else nothing.  buf NULL: length.
size_t print_time(u64 ts, char *buf);

// The continuation buffer.
bool cont_add(int facility, int level, const char *text, size_t len, const void *owner);
void cont_flush(enum log_flags flags);

// Formats a message and logs it: level marker, trailing newline and
// continuation handling.  level -1 takes the message's marker or the
// default; LOGLEVEL_SCHED marks deferred printing.  owner is the calling
// task (continuation lines belong to one task).  Returns the characters
// stored.
int vprintk_store(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args,
                  const void *owner);

// The console printer's two sources.  cont_console_text: the unprinted
// tail of the continuation buffer, when it is its turn; returns its length
// (0: nothing) and sets *level.  console_next_text: the next record after
// the console position, prefixed by a drop report when records were lost;
// false once every record is printed.
size_t cont_console_text(char *text, size_t size, int *level);
bool console_next_text(char *text, size_t size, size_t *len, int *level);
// For a console that joined while a line was open: the part of the line
// the other consoles printed already (0: none), prefixed as they got it.
size_t cont_console_head(char *text, size_t size, int *level);

// The "log_buf_len=" option: keeps a larger power-of-two size for
// setup_log_buf.  Always 0.
int log_buf_len_setup(char *str);

} // extern "C"
