// The kernel log store (see logbuf.h): storing records with the oldest
// dropped to make room, joining line fragments, rendering records as text,
// and the iterators of the log dumpers.  Nothing here allocates, sleeps or
// prints; the emit path and the console printer call it with logbuf_lock
// held and interrupts off.
#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/kmsg_dump.h>
#include <tovix/kstrtox.h>
#include <tovix/math64.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "logbuf.h"

namespace {

alignas(4) char __log_buf[__LOG_BUF_LEN];

// Text of one message being logged.
char textbuf[LOG_LINE_MAX];

constexpr char kTruncMsg[] = "<truncated>";
constexpr char kDeferredTag[] = "[sched_delayed] ";
constexpr size_t kDeferredTagLen = sizeof(kDeferredTag) - 1;

// The dumpers; readers walk the list under RCU.
LIST_HEAD(dump_list);
DEFINE_SPINLOCK(dump_list_lock);

} // namespace

extern "C" {

DEFINE_RAW_SPINLOCK(logbuf_lock);

char *log_buf = __log_buf;
u32 log_buf_len = __LOG_BUF_LEN;
u32 new_log_buf_len;

u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
u64 clear_seq;
u32 clear_idx;
u64 syslog_seq;
u32 syslog_idx;
enum log_flags syslog_prev;
u64 console_seq;
u32 console_idx;
enum log_flags console_prev;

struct printk_cont log_cont;
bool recursion_bug;

bool printk_time = true;
bool always_kmsg_dump;

int console_printk[4] = {
    CONSOLE_LOGLEVEL_DEFAULT, // console_loglevel
    4,                        // default_message_loglevel
    CONSOLE_LOGLEVEL_MIN,     // minimum_console_loglevel
    CONSOLE_LOGLEVEL_DEFAULT, // default_console_loglevel
};

// ---------------------------------------------------------------- the ring

struct printk_log *log_from_idx(u32 idx)
{
    struct printk_log *msg = (struct printk_log *)(log_buf + idx);
    // A zero length is the wrap marker: the record is at the start.
    if (!msg->len)
        return (struct printk_log *)log_buf;
    return msg;
}

u32 log_next(u32 idx)
{
    struct printk_log *msg = (struct printk_log *)(log_buf + idx);
    if (!msg->len) {
        msg = (struct printk_log *)log_buf;
        return msg->len;
    }
    return idx + msg->len;
}

} // extern "C"

namespace {

// One spare header always stays free, so a wrap marker can be written.
bool logbuf_has_space(u32 msg_size, bool empty)
{
    u32 free;
    if (log_next_idx > log_first_idx || empty) {
        u32 tail = log_buf_len - log_next_idx;
        free = tail > log_first_idx ? tail : log_first_idx;
    } else {
        free = log_first_idx - log_next_idx;
    }
    return free >= msg_size + sizeof(struct printk_log);
}

u32 msg_used_size(u32 text_len, u32 dict_len, u32 *pad_len)
{
    u32 size = sizeof(struct printk_log) + text_len + dict_len;
    *pad_len = (-size) & 3;
    return size + *pad_len;
}

// What msg_print_text needs free behind a record's text when the record
// ends a buffer: room for the terminator, and one byte more when its last
// line has no newline (an open fragment), since the room test counts a
// newline for every line.
size_t dump_room_after(const struct printk_log *msg)
{
    bool open_fragment = (msg->flags & LOG_CONT) && !(msg->flags & LOG_NEWLINE);
    return open_fragment ? 2 : 1;
}

} // namespace

extern "C" int log_make_free_space(u32 size)
{
    while (log_first_seq < log_next_seq) {
        if (logbuf_has_space(size, false))
            return 0;
        // Readers notice the drop by their sequence number; the bytes stay.
        log_first_idx = log_next(log_first_idx);
        log_first_seq++;
    }
    if (logbuf_has_space(size, true))
        return 0;
    return -ENOMEM;
}

extern "C" u32 log_store(int facility, int level, enum log_flags flags, u64 ts_nsec, const char *dict,
                         u16 dict_len, const char *text, u16 text_len)
{
    u32 pad_len, trunc_len = 0;
    u32 size = msg_used_size(text_len, dict_len, &pad_len);

    if (log_make_free_space(size)) {
        // No single message may take more than a quarter of the ring.
        u32 max_text = log_buf_len / 4;
        if (text_len > max_text)
            text_len = (u16)max_text;
        trunc_len = sizeof(kTruncMsg) - 1;
        dict_len = 0;
        size = msg_used_size(text_len + trunc_len, 0, &pad_len);
        if (log_make_free_space(size))
            return 0;
    }

    if (log_next_idx + size + sizeof(struct printk_log) > log_buf_len) {
        // Too close to the end: leave a zero header and start over at 0.
        memset(log_buf + log_next_idx, 0, sizeof(struct printk_log));
        log_next_idx = 0;
    }

    struct printk_log *msg = (struct printk_log *)(log_buf + log_next_idx);
    memcpy(log_text(msg), text, text_len);
    if (trunc_len)
        memcpy(log_text(msg) + text_len, kTruncMsg, trunc_len);
    msg->text_len = (u16)(text_len + trunc_len);
    memcpy(log_dict(msg), dict, dict_len);
    msg->dict_len = dict_len;
    msg->facility = (u8)facility;
    msg->level = level & 7;
    msg->flags = flags & 0x1f;
    msg->ts_nsec = ts_nsec ? ts_nsec : local_clock();
    memset(log_dict(msg) + dict_len, 0, pad_len);
    msg->len = (u16)size;

    log_next_idx += size;
    log_next_seq++;
    return msg->text_len;
}

// ---------------------------------------------------------------- rendering

extern "C" size_t print_time(u64 ts, char *buf)
{
    if (!printk_time)
        return 0;
    u32 rem_nsec = do_div(ts, 1000000000u);
    if (!buf)
        return (size_t)snprintf(nullptr, 0, "[%5lu.000000] ", (unsigned long)ts);
    return (size_t)sprintf(buf, "[%5lu.%06lu] ", (unsigned long)ts, (unsigned long)(rem_nsec / 1000));
}

extern "C" size_t print_prefix(const struct printk_log *msg, bool syslog, char *buf)
{
    size_t len = 0;
    unsigned int prio = ((unsigned int)msg->facility << 3) | msg->level;

    if (syslog) {
        if (buf) {
            len += (size_t)sprintf(buf, "<%u>", prio);
        } else {
            len += 3;
            if (prio > 999)
                len += 3;
            else if (prio > 99)
                len += 2;
            else if (prio > 9)
                len++;
        }
    }
    len += print_time(msg->ts_nsec, buf ? buf + len : nullptr);
    return len;
}

extern "C" size_t msg_print_text(const struct printk_log *msg, enum log_flags prev, bool syslog, char *buf,
                                 size_t size)
{
    const char *text = log_text(msg);
    size_t text_size = msg->text_len;
    bool prefix = true;
    bool newline = true;
    size_t len = 0;

    // A fragment continuing the line the reader printed last gets no new
    // prefix; an unterminated fragment gets no newline.
    if ((prev & LOG_CONT) && !(msg->flags & LOG_PREFIX))
        prefix = false;
    if (msg->flags & LOG_CONT) {
        if ((prev & LOG_CONT) && !(prev & LOG_NEWLINE))
            prefix = false;
        if (!(msg->flags & LOG_NEWLINE))
            newline = false;
    }

    do {
        const char *next = (const char *)memchr(text, '\n', text_size);
        size_t line_len;
        if (next) {
            line_len = (size_t)(next - text);
            next++;
            text_size -= (size_t)(next - text);
        } else {
            line_len = text_size;
        }

        size_t prefix_len = prefix ? print_prefix(msg, syslog, nullptr) : 0;
        if (buf) {
            // Whole lines only, and room for sprintf's terminator.
            if (prefix_len + line_len + 1 >= size - len)
                break;
            if (prefix)
                len += print_prefix(msg, syslog, buf + len);
            memcpy(buf + len, text, line_len);
            len += line_len;
            if (next || newline)
                buf[len++] = '\n';
        } else {
            len += prefix_len + line_len;
            if (next || newline)
                len++;
        }
        prefix = true;
        text = next;
    } while (text);

    return len;
}

// ---------------------------------------------------------------- continuation

bool cont_add(int facility, int level, const char *text, size_t len, const void *owner)
{
    // The flushed line still owes its tail to the consoles.
    if (log_cont.len && log_cont.flushed)
        return false;
    if (log_cont.len + len > sizeof(log_cont.buf)) {
        cont_flush(LOG_CONT);
        return false;
    }
    if (!log_cont.len) {
        log_cont.facility = (u8)facility;
        log_cont.level = (u8)level;
        log_cont.owner = owner;
        log_cont.ts_nsec = local_clock();
        log_cont.flags = (enum log_flags)0;
        log_cont.cons = 0;
        log_cont.flushed = false;
    }
    memcpy(log_cont.buf + log_cont.len, text, len);
    log_cont.len += len;
    if (log_cont.len > CONT_FLUSH_AT)
        cont_flush(LOG_CONT);
    return true;
}

void cont_flush(enum log_flags flags)
{
    if (log_cont.flushed || !log_cont.len)
        return;
    if (log_cont.cons) {
        // Part of the line is on the consoles already: the record must not
        // print again, and the buffer stays until the tail has printed.
        log_store(log_cont.facility, log_cont.level, flags | LOG_NOCONS, log_cont.ts_nsec, nullptr, 0,
                  log_cont.buf, (u16)log_cont.len);
        log_cont.flags = flags;
        log_cont.flushed = true;
    } else {
        log_store(log_cont.facility, log_cont.level, flags, 0, nullptr, 0, log_cont.buf, (u16)log_cont.len);
        log_cont.len = 0;
    }
}

// ---------------------------------------------------------------- formatting

int vprintk_store(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args,
                  const void *owner)
{
    int printed_len = 0;
    bool deferred = level == LOGLEVEL_SCHED;
    if (deferred)
        level = -1;

    if (recursion_bug) {
        static const char recursion_msg[] = "BUG: recent printk recursion!";
        recursion_bug = false;
        printed_len += (int)log_store(0, 2, LOG_PREFIX | LOG_NEWLINE, 0, nullptr, 0, recursion_msg,
                                      (u16)(sizeof(recursion_msg) - 1));
    }

    // A deferred message gets its tag in front; the tag's room is kept
    // free before the text so the message's own level marker can be read
    // first.
    size_t off = deferred ? kDeferredTagLen : 0;
    char *text = textbuf + off;
    const size_t room = sizeof(textbuf) - off;
    int full_len = vsnprintf(text, room, fmt, args);
    size_t text_len = full_len < 0 ? 0 : (size_t)full_len;
    enum log_flags lflags = (enum log_flags)0;
    if (text_len >= room) {
        // Cut short: whatever the lost tail held, this message ends its
        // line, so the next one does not run onto it.
        text_len = room - 1;
        lflags |= LOG_NEWLINE;
    } else if (text_len && text[text_len - 1] == '\n') {
        text_len--;
        lflags |= LOG_NEWLINE;
    }

    bool had_level = false;
    if (facility == 0 && text[0] == KERN_SOH_ASCII && text[1]) {
        char kern_level = text[1];
        bool known = true;
        if (kern_level >= '0' && kern_level <= '7') {
            if (level == -1)
                level = kern_level - '0';
            lflags |= LOG_PREFIX;
            had_level = true;
        } else if (kern_level == 'd') {
            lflags |= LOG_PREFIX;
            had_level = true;
        } else if (kern_level != 'c') {
            known = false;
        }
        if (known) {
            text += 2;
            text_len -= 2;
        }
    }

    if (deferred) {
        // The tag starts a line of its own, at the message's level or, for
        // a message without one, at warning level.
        text -= kDeferredTagLen;
        memcpy(text, kDeferredTag, kDeferredTagLen);
        text_len += kDeferredTagLen;
        lflags |= LOG_PREFIX;
        if (!had_level && level == -1)
            level = 4;
    }

    if (level == -1)
        level = default_message_loglevel;

    if (dict)
        lflags = LOG_PREFIX | LOG_NEWLINE;

    if (!(lflags & LOG_NEWLINE)) {
        // A fragment: a new line or another task's line ends the held one.
        if (log_cont.len && ((lflags & LOG_PREFIX) || log_cont.owner != owner))
            cont_flush(LOG_NEWLINE);
        if (cont_add(facility, level, text, text_len, owner))
            printed_len += (int)text_len;
        else
            printed_len += (int)log_store(facility, level, lflags | LOG_CONT, 0, dict, (u16)dictlen, text,
                                          (u16)text_len);
    } else {
        bool stored = false;
        if (log_cont.len) {
            if (log_cont.owner == owner && !(lflags & LOG_PREFIX))
                stored = cont_add(facility, level, text, text_len, owner);
            cont_flush(LOG_NEWLINE);
        }
        if (stored)
            printed_len += (int)text_len;
        else
            printed_len += (int)log_store(facility, level, lflags, 0, dict, (u16)dictlen, text, (u16)text_len);
    }
    return printed_len;
}

// ---------------------------------------------------------------- console feed

size_t cont_console_text(char *text, size_t size, int *level)
{
    if (!log_cont.len)
        return 0;
    // Records queued before the line come first, unless the line has
    // started printing already.
    if (console_seq < log_next_seq && !log_cont.cons)
        return 0;

    size_t textlen = 0;
    if (log_cont.cons == 0 && (console_prev & LOG_NEWLINE)) {
        textlen += print_time(log_cont.ts_nsec, text);
        size -= textlen;
    }
    size_t len = log_cont.len - log_cont.cons;
    if (len > 0) {
        if (len + 1 > size)
            len = size - 1;
        memcpy(text + textlen, log_cont.buf + log_cont.cons, len);
        textlen += len;
        log_cont.cons = log_cont.len;
    }
    if (log_cont.flushed) {
        if (log_cont.flags & LOG_NEWLINE)
            text[textlen++] = '\n';
        // The record holds the whole line; the buffer is free again.
        log_cont.len = 0;
    }
    *level = log_cont.level;
    return textlen;
}

size_t cont_console_head(char *text, size_t size, int *level)
{
    if (!log_cont.len || !log_cont.cons)
        return 0;
    // Started as the other consoles saw the line start.
    size_t textlen = 0;
    if (console_prev & LOG_NEWLINE) {
        textlen += print_time(log_cont.ts_nsec, text);
        size -= textlen;
    }
    size_t len = log_cont.cons;
    if (len + 1 > size)
        len = size - 1;
    memcpy(text + textlen, log_cont.buf, len);
    *level = log_cont.level;
    return textlen + len;
}

bool console_next_text(char *text, size_t size, size_t *lenp, int *level)
{
    size_t len = 0;
    if (console_seq < log_first_seq) {
        // Lost before the consoles saw them.
        len = (size_t)snprintf(text, size, "** %u printk messages dropped ** ",
                               (unsigned int)(log_first_seq - console_seq));
        console_seq = log_first_seq;
        console_idx = log_first_idx;
        console_prev = (enum log_flags)0;
    }
    for (;;) {
        if (console_seq == log_next_seq)
            return false;
        struct printk_log *msg = log_from_idx(console_idx);
        if (!(msg->flags & LOG_NOCONS))
            break;
        // Already printed through the continuation buffer: skip it once.
        console_idx = log_next(console_idx);
        console_seq++;
        msg->flags &= ~LOG_NOCONS;
        console_prev = (enum log_flags)msg->flags;
    }
    struct printk_log *msg = log_from_idx(console_idx);
    *level = msg->level;
    len += msg_print_text(msg, console_prev, false, text + len, size - len);
    console_idx = log_next(console_idx);
    console_seq++;
    console_prev = (enum log_flags)msg->flags;
    *lenp = len;
    return true;
}

// ---------------------------------------------------------------- boot sizing

int log_buf_len_setup(char *str)
{
    if (!str)
        return 0;
    u64 size = memparse(str, &str);
    if (size && size <= 0x80000000ull) {
        u32 sz = (u32)size;
        // Round up to a power of two.
        if (sz & (sz - 1))
            sz = 1u << (32 - __builtin_clz(sz));
        if (sz > log_buf_len)
            new_log_buf_len = sz;
    }
    return 0;
}

// ---------------------------------------------------------------- dumpers

int kmsg_dump_register(struct kmsg_dumper *dumper)
{
    if (!dumper->dump)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&dump_list_lock, flags);
    int err = -EBUSY;
    if (!dumper->registered) {
        dumper->registered = true;
        // Filled before it is published to the readers.
        dumper->list.next = &dump_list;
        dumper->list.prev = dump_list.prev;
        rcu_assign_pointer(dump_list.prev->next, &dumper->list);
        dump_list.prev = &dumper->list;
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    return err;
}

int kmsg_dump_unregister(struct kmsg_dumper *dumper)
{
    unsigned long flags;
    spin_lock_irqsave(&dump_list_lock, flags);
    int err = -EINVAL;
    if (dumper->registered) {
        dumper->registered = false;
        // A reader standing on it still finds its way on through `next`.
        dumper->list.next->prev = dumper->list.prev;
        WRITE_ONCE(dumper->list.prev->next, dumper->list.next);
        dumper->list.prev = LIST_POISON2;
        err = 0;
    }
    spin_unlock_irqrestore(&dump_list_lock, flags);
    // No kmsg_dump may still be walking through it when we return.
    synchronize_rcu();
    return err;
}

void kmsg_dump(enum kmsg_dump_reason reason)
{
    if (reason > KMSG_DUMP_OOPS && !always_kmsg_dump)
        return;

    rcu_read_lock();
    for (struct list_head *p = rcu_dereference(dump_list.next); p != &dump_list; p = rcu_dereference(p->next)) {
        struct kmsg_dumper *dumper = list_entry(p, struct kmsg_dumper, list);
        if (dumper->max_reason && reason > dumper->max_reason)
            continue;
        dumper->active = true;
        unsigned long flags;
        raw_spin_lock_irqsave(&logbuf_lock, flags);
        dumper->cur_seq = clear_seq;
        dumper->cur_idx = clear_idx;
        dumper->next_seq = log_next_seq;
        dumper->next_idx = log_next_idx;
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        dumper->dump(dumper, reason);
        dumper->active = false;
    }
    rcu_read_unlock();
}

bool kmsg_dump_get_line_nolock(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
    size_t l = 0;
    bool ret = false;

    if (!dumper->active)
        goto out;
    if (dumper->cur_seq < log_first_seq) {
        // Records were dropped meanwhile: go on with the oldest one held.
        dumper->cur_seq = log_first_seq;
        dumper->cur_idx = log_first_idx;
    }
    if (dumper->cur_seq >= log_next_seq)
        goto out;

    {
        struct printk_log *msg = log_from_idx(dumper->cur_idx);
        l = msg_print_text(msg, (enum log_flags)0, syslog, line, size);
    }
    dumper->cur_idx = log_next(dumper->cur_idx);
    dumper->cur_seq++;
    ret = true;
out:
    if (len)
        *len = l;
    return ret;
}

bool kmsg_dump_get_line(struct kmsg_dumper *dumper, bool syslog, char *line, size_t size, size_t *len)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    bool ret = kmsg_dump_get_line_nolock(dumper, syslog, line, size, len);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return ret;
}

bool kmsg_dump_get_buffer(struct kmsg_dumper *dumper, bool syslog, char *buf, size_t size, size_t *len)
{
    unsigned long flags;
    size_t l = 0;
    bool ret = false;

    if (!dumper->active)
        goto out;

    raw_spin_lock_irqsave(&logbuf_lock, flags);
    if (dumper->cur_seq < log_first_seq) {
        dumper->cur_seq = log_first_seq;
        dumper->cur_idx = log_first_idx;
    }
    if (dumper->cur_seq >= dumper->next_seq) {
        raw_spin_unlock_irqrestore(&logbuf_lock, flags);
        goto out;
    }

    {
        // Size of everything left, rendered with the syslog prefix, and
        // where the block ends: after the newest record that fits in buf
        // on its own.  Newer ones that never fit are given up, or every
        // later call would end on them and return nothing.
        u64 seq = dumper->cur_seq;
        u32 idx = dumper->cur_idx;
        enum log_flags prev = (enum log_flags)0;
        u64 end_seq = seq;
        size_t end_len = 0, end_room = 0;
        while (seq < dumper->next_seq) {
            struct printk_log *msg = log_from_idx(idx);
            size_t n = msg_print_text(msg, prev, true, nullptr, 0);
            size_t room = dump_room_after(msg);
            l += n;
            idx = log_next(idx);
            seq++;
            prev = (enum log_flags)msg->flags;
            if (n + room <= size) {
                end_seq = seq;
                end_len = l;
                end_room = room;
            }
        }
        if (end_seq == dumper->cur_seq) {
            // Not one record left fits: the walk back is over.
            dumper->next_seq = dumper->cur_seq;
            dumper->next_idx = dumper->cur_idx;
            raw_spin_unlock_irqrestore(&logbuf_lock, flags);
            l = 0;
            goto out;
        }

        // Drop the oldest records until the rest fits with the room the
        // rendering keeps after the last line.
        l = end_len;
        seq = dumper->cur_seq;
        idx = dumper->cur_idx;
        prev = (enum log_flags)0;
        while (l + end_room > size) {
            struct printk_log *msg = log_from_idx(idx);
            l -= msg_print_text(msg, prev, true, nullptr, 0);
            idx = log_next(idx);
            seq++;
            prev = (enum log_flags)msg->flags;
        }

        // The block's start is where the next call ends.
        u64 next_seq = seq;
        u32 next_idx = idx;

        l = 0;
        while (seq < end_seq) {
            struct printk_log *msg = log_from_idx(idx);
            l += msg_print_text(msg, prev, syslog, buf + l, size - l);
            idx = log_next(idx);
            seq++;
            prev = (enum log_flags)msg->flags;
        }

        dumper->next_seq = next_seq;
        dumper->next_idx = next_idx;
    }
    ret = true;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
out:
    if (len)
        *len = l;
    return ret;
}

void kmsg_dump_rewind_nolock(struct kmsg_dumper *dumper)
{
    dumper->cur_seq = clear_seq;
    dumper->cur_idx = clear_idx;
    dumper->next_seq = log_next_seq;
    dumper->next_idx = log_next_idx;
}

void kmsg_dump_rewind(struct kmsg_dumper *dumper)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    kmsg_dump_rewind_nolock(dumper);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
}
