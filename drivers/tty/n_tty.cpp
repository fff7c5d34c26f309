// N_TTY, the default line discipline: line editing, echo, special
// characters, job-control reads and output post-processing.
//
// Input arrives from the flip-buffer work with the termios semaphore held
// for reading and is filed into a 4096-byte read ring; everything that is
// to appear on the terminal because of input (echo, erase sequences,
// caret forms) goes into an echo ring first and is written out under
// `output_lock`, the lock that also serialises the write path, so echoes
// never land inside a post-processed block of program output.
//
// All ring indices run freely and are masked only when the ring is
// touched.  Only the receive path moves `read_head`, `canon_head` and
// `echo_head`; only readers move `read_tail`; only the echo processor
// moves `echo_tail`.
//
// Two limits here are stricter than a plain reading of the ring's size
// suggests.  In canonical mode ordinary bytes are stored only while fewer
// than 4094 bytes (4093 with PARMRK) are unread, so a line end always
// fits and the ring never holds more than 4095 unread bytes; and with
// PARMRK a received byte may take three ring bytes, so the room offered is
// a third of what is free.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/mutex.h>
#include <tovix/pid.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>
#include <tovix/tty_ldisc.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/termbits.h>

namespace {

constexpr size_t RING_MASK = N_TTY_BUF_SIZE - 1;

// Echo ring operations: the escape byte, then one of these.
constexpr unsigned char ECHO_OP_START = 0xff;
constexpr unsigned char ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned char ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned char ECHO_OP_ERASE_TAB = 0x82;

// Echoes go out in blocks of this size while input keeps coming.
constexpr size_t ECHO_COMMIT_WATERMARK = 256;
constexpr size_t ECHO_BLOCK = 256;
// Committed echoes beyond this are dropped, oldest first: a terminal that
// takes no output must not make the echo ring eat its own tail.
constexpr size_t ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

// The driver is throttled below this much room and unthrottled once no
// more than this much input is waiting.
constexpr int TTY_THRESHOLD_THROTTLE = 128;
constexpr size_t TTY_THRESHOLD_UNTHROTTLE = 128;

// A driver holding at least this much output is not reported writable.
constexpr int WAKEUP_CHARS = 256;

// A control character whose value is 0 is switched off.
constexpr unsigned char DISABLED_CHAR = 0;

// Poll bits and the asynchronous-notification reasons (si_code of SIGIO).
constexpr int SIGIO_POLL_IN = (2 << 16) | 1;
constexpr int SIGIO_POLL_OUT = (2 << 16) | 2;

// The first byte of a packet-mode read that carries data.
constexpr unsigned char PKT_DATA = 0;

} // namespace

extern "C" {
void n_tty_set_room(struct tty_struct *tty);
void n_tty_write_wakeup(struct tty_struct *tty);
}

// The per-terminal state, from n_tty_open to n_tty_close.
struct n_tty_data {
    size_t read_head;
    size_t canon_head;
    size_t echo_head;
    size_t echo_commit;
    size_t echo_mark;
    DECLARE_BITMAP(char_map, 256);

    unsigned long overrun_time;
    int num_overrun;

    bool no_room;
    unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
    unsigned char push : 1;

    unsigned char read_buf[N_TTY_BUF_SIZE];
    DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
    unsigned char echo_buf[N_TTY_BUF_SIZE];

    int minimum_to_wake;

    size_t read_tail;
    size_t line_start;

    unsigned int column;
    unsigned int canon_column;
    size_t echo_tail;

    struct mutex atomic_read_lock;
    struct mutex output_lock;
};

namespace {

// ------------------------------------------------------------ settings

inline n_tty_data *ldata_of(const tty_struct *tty) { return static_cast<n_tty_data *>(tty->disc_data); }

inline bool iflag(const tty_struct *tty, tcflag_t f) { return tty->termios.c_iflag & f; }
inline bool oflag(const tty_struct *tty, tcflag_t f) { return tty->termios.c_oflag & f; }
inline bool lflag(const tty_struct *tty, tcflag_t f) { return tty->termios.c_lflag & f; }
inline unsigned char cc(const tty_struct *tty, int i) { return tty->termios.c_cc[i]; }

// The state bits of tty_struct.flags, a one-word bitmap.
inline volatile bitmap_word *tty_flags(tty_struct *tty) { return reinterpret_cast<volatile bitmap_word *>(&tty->flags); }

inline bool is_pty(const tty_struct *tty) { return tty->driver->type == TTY_DRIVER_TYPE_PTY; }

// A control character in the sense of caret echo and column counting.
inline bool is_control(unsigned char c) { return iscntrl(c); }

inline bool is_utf8_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }
inline bool is_continuation(unsigned char c, const tty_struct *tty)
{
    return iflag(tty, IUTF8) && is_utf8_continuation(c);
}

// ------------------------------------------------------------ the rings

inline size_t read_cnt(const n_tty_data *ldata) { return ldata->read_head - ldata->read_tail; }
inline unsigned char read_buf(const n_tty_data *ldata, size_t i) { return ldata->read_buf[i & RING_MASK]; }
inline unsigned char *read_buf_addr(n_tty_data *ldata, size_t i) { return &ldata->read_buf[i & RING_MASK]; }
inline unsigned char echo_buf(const n_tty_data *ldata, size_t i) { return ldata->echo_buf[i & RING_MASK]; }

inline size_t load_acquire(const size_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_release(size_t *p, size_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// The only place a byte enters the read ring.  The ring is never
// overrun: every caller was given room for what it stores, and the
// canonical limits below keep the line end's byte inside it.
inline void put_tty_queue(unsigned char c, n_tty_data *ldata)
{
    *read_buf_addr(ldata, ldata->read_head) = c;
    ldata->read_head++;
}

// Canonical mode: whether `n` more ordinary bytes may be stored.  The
// last places stay free for a line end (two bytes with PARMRK, whose
// escape doubles an EOL of 0xff), so a line can always be finished and
// read, and erase, kill, signal and flow characters keep working.
inline bool canon_store_ok(const tty_struct *tty, const n_tty_data *ldata, size_t n)
{
    if (!ldata->icanon)
        return true;
    size_t limit = N_TTY_BUF_SIZE - 2 - (iflag(tty, PARMRK) ? 1 : 0);
    return read_cnt(ldata) + n <= limit;
}

inline void wake_readers(tty_struct *tty)
{
    __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLIN);
}

inline void wake_writers(tty_struct *tty)
{
    __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)POLLOUT);
}

void reset_buffer_flags(n_tty_data *ldata)
{
    ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
    ldata->echo_head = ldata->echo_tail = ldata->echo_commit = 0;
    ldata->echo_mark = 0;
    ldata->line_start = 0;
    ldata->erasing = 0;
    memset(ldata->read_flags, 0, sizeof(ldata->read_flags));
    ldata->push = 0;
}

// Room for received bytes; see the file comment for the two limits.
int receive_room(const tty_struct *tty)
{
    const n_tty_data *ldata = ldata_of(tty);
    int left;

    if (iflag(tty, PARMRK))
        left = (int)(N_TTY_BUF_SIZE - 1 - read_cnt(ldata)) / 3;
    else
        left = (int)(N_TTY_BUF_SIZE - 1 - read_cnt(ldata));

    // A canonical line that fills the ring must still be able to end
    // (and be erased): one byte at a time goes through, and the
    // character handling decides what is stored.
    if (left <= 0)
        left = ldata->icanon && ldata->canon_head == ldata->read_tail;
    return left;
}

void n_tty_packet_mode_flush(tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    if (tty->link->packet) {
        tty->ctrl_status |= TIOCPKT_FLUSHREAD;
        wake_readers(tty->link);
    }
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
}

void isig(int sig, tty_struct *tty)
{
    struct pid *pgrp = tty_get_pgrp(tty);
    if (pgrp) {
        kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
}

// ------------------------------------------------------------ output

// One character through OPOST, given the driver's room: bytes used at
// the driver, or -1 when it does not fit (nothing is written then).
int do_output_char(unsigned char c, tty_struct *tty, int space)
{
    n_tty_data *ldata = ldata_of(tty);

    if (!space)
        return -1;

    switch (c) {
    case '\n':
        if (oflag(tty, ONLRET))
            ldata->column = 0;
        if (oflag(tty, ONLCR)) {
            if (space < 2)
                return -1;
            ldata->canon_column = ldata->column = 0;
            tty->ops->write(tty, (const unsigned char *)"\r\n", 2);
            return 2;
        }
        ldata->canon_column = ldata->column;
        break;
    case '\r':
        if (oflag(tty, ONOCR) && ldata->column == 0)
            return 0;
        if (oflag(tty, OCRNL)) {
            c = '\n';
            if (oflag(tty, ONLRET))
                ldata->canon_column = ldata->column = 0;
            break;
        }
        ldata->canon_column = ldata->column = 0;
        break;
    case '\t': {
        int spaces = 8 - (ldata->column & 7);
        if ((tty->termios.c_oflag & TABDLY) == XTABS) {
            if (space < spaces)
                return -1;
            ldata->column += spaces;
            tty->ops->write(tty, (const unsigned char *)"        ", spaces);
            return spaces;
        }
        ldata->column += spaces;
        break;
    }
    case '\b':
        if (ldata->column > 0)
            ldata->column--;
        break;
    default:
        if (!is_control(c)) {
            if (oflag(tty, OLCUC))
                c = toupper(c);
            if (!is_continuation(c, tty))
                ldata->column++;
        }
        break;
    }

    tty_put_char(tty, c);
    return 1;
}

// 0 when the character went out (or needed nothing), -1 without room.
int process_output(unsigned char c, tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);

    mutex_lock(&ldata->output_lock);
    int space = tty_write_room(tty);
    int retval = do_output_char(c, tty, space);
    mutex_unlock(&ldata->output_lock);
    return retval < 0 ? -1 : 0;
}

// Writes the longest prefix that needs no translation in one driver
// call; the first byte that needs one is left to process_output.
ssize_t process_output_block(tty_struct *tty, const unsigned char *buf, size_t nr)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t i;

    mutex_lock(&ldata->output_lock);
    int space = tty_write_room(tty);
    if (space <= 0) {
        mutex_unlock(&ldata->output_lock);
        return 0;
    }
    if (nr > (size_t)space)
        nr = space;

    for (i = 0; i < nr; i++) {
        unsigned char c = buf[i];
        bool stop = false;

        switch (c) {
        case '\n':
            if (oflag(tty, ONLRET))
                ldata->column = 0;
            if (oflag(tty, ONLCR)) {
                stop = true;
                break;
            }
            ldata->canon_column = ldata->column;
            break;
        case '\r':
            if ((oflag(tty, ONOCR) && ldata->column == 0) || oflag(tty, OCRNL)) {
                stop = true;
                break;
            }
            ldata->canon_column = ldata->column = 0;
            break;
        case '\t':
            stop = true;
            break;
        case '\b':
            if (ldata->column > 0)
                ldata->column--;
            break;
        default:
            if (!is_control(c)) {
                if (oflag(tty, OLCUC)) {
                    stop = true;
                    break;
                }
                if (!is_continuation(c, tty))
                    ldata->column++;
            }
            break;
        }
        if (stop)
            break;
    }

    ssize_t written = i ? tty->ops->write(tty, buf, i) : 0;
    mutex_unlock(&ldata->output_lock);
    return written;
}

// ------------------------------------------------------------ echo

// Writes committed echoes while the driver has room.  output_lock held.
size_t __process_echoes(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    int space = tty_write_room(tty);
    int old_space = space;
    size_t tail = ldata->echo_tail;

    while ((ldata->echo_commit & RING_MASK) != (tail & RING_MASK)) {
        unsigned char c = echo_buf(ldata, tail);

        if (c == ECHO_OP_START) {
            unsigned char op = echo_buf(ldata, tail + 1);
            bool no_space_left = false;

            switch (op) {
            case ECHO_OP_ERASE_TAB: {
                unsigned int num_chars = echo_buf(ldata, tail + 2);
                // Counted from the line's start: add where it began.
                if (!(num_chars & 0x80))
                    num_chars += ldata->canon_column;
                int num_bs = 8 - (num_chars & 7);
                if (num_bs > space) {
                    no_space_left = true;
                    break;
                }
                space -= num_bs;
                while (num_bs--) {
                    tty_put_char(tty, '\b');
                    if (ldata->column > 0)
                        ldata->column--;
                }
                tail += 3;
                break;
            }
            case ECHO_OP_SET_CANON_COL:
                ldata->canon_column = ldata->column;
                tail += 2;
                break;
            case ECHO_OP_MOVE_BACK_COL:
                if (ldata->column > 0)
                    ldata->column--;
                tail += 2;
                break;
            case ECHO_OP_START:
                // A literal 0xff.
                if (!space) {
                    no_space_left = true;
                    break;
                }
                tty_put_char(tty, ECHO_OP_START);
                ldata->column++;
                space--;
                tail += 2;
                break;
            default:
                // A control character in caret form.
                if (space < 2) {
                    no_space_left = true;
                    break;
                }
                tty_put_char(tty, '^');
                tty_put_char(tty, op ^ 0x40);
                ldata->column += 2;
                space -= 2;
                tail += 2;
                break;
            }
            if (no_space_left)
                break;
        } else {
            if (oflag(tty, OPOST)) {
                int used = do_output_char(c, tty, space);
                if (used < 0)
                    break;
                space -= used;
            } else {
                if (!space)
                    break;
                tty_put_char(tty, c);
                space -= 1;
            }
            tail += 1;
        }
    }

    // A terminal that takes nothing: drop the oldest whole items.
    while (ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
        if (echo_buf(ldata, tail) == ECHO_OP_START) {
            if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
                tail += 3;
            else
                tail += 2;
        } else {
            tail++;
        }
    }

    ldata->echo_tail = tail;
    return old_space - space;
}

// Commits the echoes up to `head` and writes them, pushing the driver
// when anything went out.
void write_echoes_to(tty_struct *tty, size_t head)
{
    n_tty_data *ldata = ldata_of(tty);

    mutex_lock(&ldata->output_lock);
    ldata->echo_commit = head;
    size_t echoed = __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);

    if (echoed && tty->ops->flush_chars)
        tty->ops->flush_chars(tty);
}

// Commits the echoes of the input so far, but writes them only once
// another block of ECHO_BLOCK bytes has gathered; the end of each
// received batch writes the rest (flush_echoes).
void commit_echoes(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t head = ldata->echo_head;

    ldata->echo_mark = head;
    size_t old = ldata->echo_commit - ldata->echo_tail;
    size_t nr = head - ldata->echo_tail;
    if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK))
        return;

    write_echoes_to(tty, head);
}

// Output may have become possible: write everything up to the last
// commit attempt.
void process_echoes(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);

    if (ldata->echo_mark == ldata->echo_tail)
        return;

    write_echoes_to(tty, ldata->echo_mark);
}

// The end of a received batch: everything echoed so far goes out.
void flush_echoes(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);

    if ((!lflag(tty, ECHO) && !lflag(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
        return;

    mutex_lock(&ldata->output_lock);
    ldata->echo_commit = ldata->echo_head;
    __process_echoes(tty);
    mutex_unlock(&ldata->output_lock);
}

inline void add_echo_byte(unsigned char c, n_tty_data *ldata)
{
    ldata->echo_buf[ldata->echo_head & RING_MASK] = c;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    ldata->echo_head++;
}

void echo_move_back_col(n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

void echo_set_canon_col(n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

// `num_chars` columns since the previous tab (after_tab) or the line's
// start; only its value modulo 8 matters.
void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_data *ldata)
{
    add_echo_byte(ECHO_OP_START, ldata);
    add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
    num_chars &= 7;
    if (after_tab)
        num_chars |= 0x80;
    add_echo_byte((unsigned char)num_chars, ldata);
}

void echo_char_raw(unsigned char c, n_tty_data *ldata)
{
    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(ECHO_OP_START, ldata);
    } else {
        add_echo_byte(c, ldata);
    }
}

void echo_char(unsigned char c, tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);

    if (c == ECHO_OP_START) {
        add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(ECHO_OP_START, ldata);
    } else {
        if (lflag(tty, ECHOCTL) && is_control(c) && c != '\t')
            add_echo_byte(ECHO_OP_START, ldata);
        add_echo_byte(c, ldata);
    }
}

// Closes an ECHOPRT erase sequence.
void finish_erasing(n_tty_data *ldata)
{
    if (ldata->erasing) {
        echo_char_raw('/', ldata);
        ldata->erasing = 0;
    }
}

// ------------------------------------------------------------ line editing

void eraser(unsigned char c, tty_struct *tty)
{
    enum { ERASE, WERASE, KILL } kill_type;
    n_tty_data *ldata = ldata_of(tty);

    if (ldata->read_head == ldata->canon_head)
        return;

    if (c == cc(tty, VERASE)) {
        kill_type = ERASE;
    } else if (c == cc(tty, VWERASE)) {
        kill_type = WERASE;
    } else {
        if (!lflag(tty, ECHO)) {
            ldata->read_head = ldata->canon_head;
            return;
        }
        if (!lflag(tty, ECHOK) || !lflag(tty, ECHOKE) || !lflag(tty, ECHOE)) {
            ldata->read_head = ldata->canon_head;
            finish_erasing(ldata);
            echo_char(cc(tty, VKILL), tty);
            if (lflag(tty, ECHOK))
                echo_char_raw('\n', ldata);
            return;
        }
        kill_type = KILL;
    }

    int seen_alnums = 0;
    while ((ldata->read_head & RING_MASK) != (ldata->canon_head & RING_MASK)) {
        size_t head = ldata->read_head;

        // One character back, multibyte ones whole under IUTF8.
        do {
            head--;
            c = read_buf(ldata, head);
        } while (is_continuation(c, tty) && (head & RING_MASK) != (ldata->canon_head & RING_MASK));

        // Its lead byte lies before this line: leave it.
        if (is_continuation(c, tty))
            break;

        if (kill_type == WERASE) {
            if (isalnum(c) || c == '_')
                seen_alnums++;
            else if (seen_alnums)
                break;
        }

        size_t cnt = ldata->read_head - head;
        ldata->read_head = head;

        if (lflag(tty, ECHO)) {
            if (lflag(tty, ECHOPRT)) {
                if (!ldata->erasing) {
                    echo_char_raw('\\', ldata);
                    ldata->erasing = 1;
                }
                echo_char(c, tty);
                while (--cnt > 0) {
                    head++;
                    echo_char_raw(read_buf(ldata, head), ldata);
                    echo_move_back_col(ldata);
                }
            } else if (kill_type == ERASE && !lflag(tty, ECHOE)) {
                echo_char(cc(tty, VERASE), tty);
            } else if (c == '\t') {
                unsigned int num_chars = 0;
                bool after_tab = false;
                size_t tail = ldata->read_head;

                // Columns since the previous tab or the line's start.
                while ((tail & RING_MASK) != (ldata->canon_head & RING_MASK)) {
                    tail--;
                    c = read_buf(ldata, tail);
                    if (c == '\t') {
                        after_tab = true;
                        break;
                    } else if (is_control(c)) {
                        if (lflag(tty, ECHOCTL))
                            num_chars += 2;
                    } else if (!is_continuation(c, tty)) {
                        num_chars++;
                    }
                }
                echo_erase_tab(num_chars, after_tab, ldata);
            } else {
                if (is_control(c) && lflag(tty, ECHOCTL)) {
                    echo_char_raw('\b', ldata);
                    echo_char_raw(' ', ldata);
                    echo_char_raw('\b', ldata);
                }
                if (!is_control(c) || lflag(tty, ECHOCTL)) {
                    echo_char_raw('\b', ldata);
                    echo_char_raw(' ', ldata);
                    echo_char_raw('\b', ldata);
                }
            }
        }
        if (kill_type == ERASE)
            break;
    }
    if (ldata->read_head == ldata->canon_head && lflag(tty, ECHO))
        finish_erasing(ldata);
}

// ------------------------------------------------------------ receiving

void n_tty_flush_buffer_locked(tty_struct *tty);

// The flush a signal character or a break asks for; the caller holds the
// termios semaphore for reading, which the flush needs for writing.
void flush_for_signal(tty_struct *tty)
{
    up_read(&tty->termios_rwsem);
    n_tty_flush_buffer_locked(tty);
    tty_driver_flush_buffer(tty);
    down_read(&tty->termios_rwsem);
}

void n_tty_receive_signal_char(tty_struct *tty, int signal, unsigned char c)
{
    if (!lflag(tty, NOFLSH))
        flush_for_signal(tty);
    if (iflag(tty, IXON))
        start_tty(tty);
    if (lflag(tty, ECHO)) {
        echo_char(c, tty);
        commit_echoes(tty);
    } else {
        process_echoes(tty);
    }
    isig(signal, tty);
}

void n_tty_receive_break(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);

    if (iflag(tty, IGNBRK))
        return;
    if (iflag(tty, BRKINT)) {
        isig(SIGINT, tty);
        if (!lflag(tty, NOFLSH))
            flush_for_signal(tty);
        return;
    }
    if (!canon_store_ok(tty, ldata, iflag(tty, PARMRK) ? 3 : 1))
        return;
    if (iflag(tty, PARMRK)) {
        put_tty_queue(0xff, ldata);
        put_tty_queue(0, ldata);
    }
    put_tty_queue(0, ldata);
    wake_readers(tty);
}

void n_tty_receive_overrun(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);

    ldata->num_overrun++;
    if (time_after(jiffies, ldata->overrun_time + HZ) || time_after(ldata->overrun_time, jiffies)) {
        pr_warn("%s: %d input overrun(s)\n", tty->name, ldata->num_overrun);
        ldata->overrun_time = jiffies;
        ldata->num_overrun = 0;
    }
}

void n_tty_receive_parity_error(tty_struct *tty, unsigned char c)
{
    n_tty_data *ldata = ldata_of(tty);

    if (iflag(tty, INPCK)) {
        if (iflag(tty, IGNPAR))
            return;
        if (iflag(tty, PARMRK)) {
            if (!canon_store_ok(tty, ldata, 3))
                return;
            put_tty_queue(0xff, ldata);
            put_tty_queue(0, ldata);
            put_tty_queue(c, ldata);
        } else {
            if (!canon_store_ok(tty, ldata, 1))
                return;
            put_tty_queue(0, ldata);
        }
    } else {
        if (!canon_store_ok(tty, ldata, 1))
            return;
        put_tty_queue(c, ldata);
    }
    wake_readers(tty);
}

void n_tty_receive_char_flagged(tty_struct *tty, unsigned char c, char flag)
{
    switch (flag) {
    case TTY_BREAK:
        n_tty_receive_break(tty);
        break;
    case TTY_PARITY:
    case TTY_FRAME:
        n_tty_receive_parity_error(tty, c);
        break;
    case TTY_OVERRUN:
        n_tty_receive_overrun(tty);
        break;
    default:
        pr_err("%s: unknown flag %d\n", tty->name, flag);
        break;
    }
}

inline void restart_on_any_char(tty_struct *tty)
{
    if (tty->stopped && !tty->flow_stopped && iflag(tty, IXON) && iflag(tty, IXANY)) {
        start_tty(tty);
        process_echoes(tty);
    }
}

// An ordinary character; `parmrk_double`: a 0xff is stored twice (the
// fast path runs only without PARMRK and leaves the test out).
inline void receive_ordinary(tty_struct *tty, unsigned char c, bool parmrk_double)
{
    n_tty_data *ldata = ldata_of(tty);
    bool twice = parmrk_double && c == 0xff && iflag(tty, PARMRK);

    restart_on_any_char(tty);
    if (!canon_store_ok(tty, ldata, twice ? 2 : 1))
        return;
    if (lflag(tty, ECHO)) {
        finish_erasing(ldata);
        // The first character of a line: remember where it began.
        if (ldata->canon_head == ldata->read_head)
            echo_set_canon_col(ldata);
        echo_char(c, tty);
        commit_echoes(tty);
    }
    if (twice)
        put_tty_queue(c, ldata);
    put_tty_queue(c, ldata);
}

inline void n_tty_receive_char(tty_struct *tty, unsigned char c) { receive_ordinary(tty, c, true); }

void end_line(tty_struct *tty, unsigned char c)
{
    n_tty_data *ldata = ldata_of(tty);

    set_bit(ldata->read_head & RING_MASK, ldata->read_flags);
    put_tty_queue(c, ldata);
    store_release(&ldata->canon_head, ldata->read_head);
    kill_fasync(&tty->fasync, SIGIO, SIGIO_POLL_IN);
    wake_readers(tty);
}

// A character whose bit is set in char_map.  1 for LNEXT: the caller
// takes the next byte literally.
int n_tty_receive_char_special(tty_struct *tty, unsigned char c)
{
    n_tty_data *ldata = ldata_of(tty);

    if (iflag(tty, IXON)) {
        if (c == cc(tty, VSTART)) {
            start_tty(tty);
            process_echoes(tty);
            return 0;
        }
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
            return 0;
        }
    }

    if (lflag(tty, ISIG)) {
        if (c == cc(tty, VINTR)) {
            n_tty_receive_signal_char(tty, SIGINT, c);
            return 0;
        } else if (c == cc(tty, VQUIT)) {
            n_tty_receive_signal_char(tty, SIGQUIT, c);
            return 0;
        } else if (c == cc(tty, VSUSP)) {
            n_tty_receive_signal_char(tty, SIGTSTP, c);
            return 0;
        }
    }

    restart_on_any_char(tty);

    if (c == '\r') {
        if (iflag(tty, IGNCR))
            return 0;
        if (iflag(tty, ICRNL))
            c = '\n';
    } else if (c == '\n' && iflag(tty, INLCR)) {
        c = '\r';
    }

    if (ldata->icanon) {
        if (c == cc(tty, VERASE) || c == cc(tty, VKILL) || (c == cc(tty, VWERASE) && lflag(tty, IEXTEN))) {
            eraser(c, tty);
            commit_echoes(tty);
            return 0;
        }
        if (c == cc(tty, VLNEXT) && lflag(tty, IEXTEN)) {
            ldata->lnext = 1;
            if (lflag(tty, ECHO)) {
                finish_erasing(ldata);
                if (lflag(tty, ECHOCTL)) {
                    echo_char_raw('^', ldata);
                    echo_char_raw('\b', ldata);
                    commit_echoes(tty);
                }
            }
            return 1;
        }
        if (c == cc(tty, VREPRINT) && lflag(tty, ECHO) && lflag(tty, IEXTEN)) {
            size_t tail = ldata->canon_head;

            finish_erasing(ldata);
            echo_char(c, tty);
            echo_char_raw('\n', ldata);
            while ((tail & RING_MASK) != (ldata->read_head & RING_MASK)) {
                echo_char(read_buf(ldata, tail), tty);
                tail++;
            }
            commit_echoes(tty);
            return 0;
        }
        if (c == '\n') {
            if (lflag(tty, ECHO) || lflag(tty, ECHONL)) {
                echo_char_raw('\n', ldata);
                commit_echoes(tty);
            }
            end_line(tty, c);
            return 0;
        }
        if (c == cc(tty, VEOF)) {
            // The end-of-file marker: a line end that reads as nothing.
            end_line(tty, DISABLED_CHAR);
            return 0;
        }
        if (c == cc(tty, VEOL) || (c == cc(tty, VEOL2) && lflag(tty, IEXTEN))) {
            if (lflag(tty, ECHO)) {
                if (ldata->canon_head == ldata->read_head)
                    echo_set_canon_col(ldata);
                echo_char(c, tty);
                commit_echoes(tty);
            }
            if (c == 0xff && iflag(tty, PARMRK))
                put_tty_queue(c, ldata);
            end_line(tty, c);
            return 0;
        }
    }

    // Stored like an ordinary character; a newline is echoed raw.
    bool twice = c == 0xff && iflag(tty, PARMRK);
    if (!canon_store_ok(tty, ldata, twice ? 2 : 1))
        return 0;
    if (lflag(tty, ECHO)) {
        finish_erasing(ldata);
        if (c == '\n') {
            echo_char_raw('\n', ldata);
        } else {
            if (ldata->canon_head == ldata->read_head)
                echo_set_canon_col(ldata);
            echo_char(c, tty);
        }
        commit_echoes(tty);
    }
    if (twice)
        put_tty_queue(c, ldata);
    put_tty_queue(c, ldata);
    return 0;
}

// What every input character goes through before the line discipline looks
// at it: the eighth bit stripped and capitals folded, as the modes ask.
inline unsigned char fold_input(tty_struct *tty, unsigned char c)
{
    if (iflag(tty, ISTRIP))
        c &= 0x7f;
    if (iflag(tty, IUCLC) && lflag(tty, IEXTEN))
        c = tolower(c);
    return c;
}

void n_tty_receive_char_lnext(tty_struct *tty, unsigned char c, char flag)
{
    n_tty_data *ldata = ldata_of(tty);

    ldata->lnext = 0;
    if (flag == TTY_NORMAL) {
        n_tty_receive_char(tty, fold_input(tty, c));
    } else {
        n_tty_receive_char_flagged(tty, c, flag);
    }
}

void n_tty_receive_buf_real_raw(tty_struct *tty, const unsigned char *cp, int count)
{
    n_tty_data *ldata = ldata_of(tty);

    for (int round = 0; round < 2 && count > 0; round++) {
        size_t head = ldata->read_head & RING_MASK;
        size_t n = N_TTY_BUF_SIZE - head;
        if (n > (size_t)count)
            n = count;
        memcpy(read_buf_addr(ldata, head), cp, n);
        ldata->read_head += n;
        cp += n;
        count -= n;
    }
}

void n_tty_receive_buf_raw(tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    n_tty_data *ldata = ldata_of(tty);
    char flag = TTY_NORMAL;

    while (count--) {
        if (fp)
            flag = *fp++;
        if (flag == TTY_NORMAL) {
            // Raw mode is never canonical, but EXTPROC input may be.
            if (canon_store_ok(tty, ldata, 1))
                put_tty_queue(*cp, ldata);
            cp++;
        } else {
            n_tty_receive_char_flagged(tty, *cp++, flag);
        }
    }
}

// The last user is closing: only flow control still acts.
void n_tty_receive_buf_closing(tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    char flag = TTY_NORMAL;

    while (count--) {
        if (fp)
            flag = *fp++;
        unsigned char c = *cp++;
        if (flag != TTY_NORMAL)
            continue;
        c = fold_input(tty, c);
        if (!iflag(tty, IXON))
            continue;
        if (c == cc(tty, VSTOP)) {
            stop_tty(tty);
        } else if (c == cc(tty, VSTART) ||
                   (tty->stopped && !tty->flow_stopped && iflag(tty, IXANY) && c != cc(tty, VINTR) &&
                    c != cc(tty, VQUIT) && c != cc(tty, VSUSP))) {
            start_tty(tty);
            process_echoes(tty);
        }
    }
}

// Cooked input.  `Fast` is the common case __receive_buf picks when no
// mode rewrites characters and PARMRK is off (so EXTPROC is not in force
// either): the per-character tests for those are left out.
template <bool Fast>
void n_tty_receive_buf_cooked(tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    n_tty_data *ldata = ldata_of(tty);
    char flag = TTY_NORMAL;

    while (count--) {
        if (fp)
            flag = *fp++;
        if (flag != TTY_NORMAL) {
            n_tty_receive_char_flagged(tty, *cp++, flag);
            continue;
        }
        unsigned char c = *cp++;
        if constexpr (!Fast) {
            c = fold_input(tty, c);
            if (lflag(tty, EXTPROC)) {
                if (canon_store_ok(tty, ldata, 1))
                    put_tty_queue(c, ldata);
                continue;
            }
        }
        if (!test_bit(c, ldata->char_map)) {
            receive_ordinary(tty, c, !Fast);
        } else if (n_tty_receive_char_special(tty, c) && count) {
            if (fp)
                flag = *fp++;
            n_tty_receive_char_lnext(tty, *cp++, flag);
            count--;
        }
    }
}

void __receive_buf(tty_struct *tty, const unsigned char *cp, const char *fp, int count)
{
    n_tty_data *ldata = ldata_of(tty);
    bool preops = iflag(tty, ISTRIP) || (iflag(tty, IUCLC) && lflag(tty, IEXTEN));

    if (ldata->real_raw) {
        n_tty_receive_buf_real_raw(tty, cp, count);
    } else if (ldata->raw || (lflag(tty, EXTPROC) && !preops)) {
        n_tty_receive_buf_raw(tty, cp, fp, count);
    } else if (tty->closing && !lflag(tty, EXTPROC)) {
        n_tty_receive_buf_closing(tty, cp, fp, count);
    } else {
        if (ldata->lnext) {
            char flag = TTY_NORMAL;
            if (fp)
                flag = *fp++;
            n_tty_receive_char_lnext(tty, *cp++, flag);
            count--;
        }
        if (!preops && !iflag(tty, PARMRK))
            n_tty_receive_buf_cooked<true>(tty, cp, fp, count);
        else
            n_tty_receive_buf_cooked<false>(tty, cp, fp, count);

        flush_echoes(tty);
        if (tty->ops->flush_chars)
            tty->ops->flush_chars(tty);
    }

    if ((!ldata->icanon && read_cnt(ldata) >= (size_t)ldata->minimum_to_wake) || lflag(tty, EXTPROC)) {
        kill_fasync(&tty->fasync, SIGIO, SIGIO_POLL_IN);
        wake_readers(tty);
    }
}

// Throttles the driver while little room is left (not a pty: its peer is
// held back by the write side instead).
void n_tty_check_throttle(tty_struct *tty)
{
    if (is_pty(tty))
        return;
    for (;;) {
        tty->flow_change = TTY_THROTTLE_SAFE;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (receive_room(tty) >= TTY_THRESHOLD_THROTTLE)
            break;
        if (!tty_throttle_safe(tty))
            break;
    }
    tty->flow_change = 0;
}

int n_tty_receive_buf_common(tty_struct *tty, const unsigned char *cp, const char *fp, int count, bool flow)
{
    n_tty_data *ldata = ldata_of(tty);
    int room, rcvd = 0;

    down_read(&tty->termios_rwsem);
    for (;;) {
        room = receive_room(tty);
        int n = count < room ? count : room;
        if (!n) {
            if (flow && !room)
                ldata->no_room = true;
            break;
        }
        __receive_buf(tty, cp, fp, n);
        cp += n;
        if (fp)
            fp += n;
        count -= n;
        rcvd += n;
    }
    tty->receive_room = room;
    n_tty_check_throttle(tty);
    up_read(&tty->termios_rwsem);
    return rcvd;
}

// Complete-line bytes in canonical mode, without end-of-file markers.
size_t inq_canon(const n_tty_data *ldata)
{
    size_t head = ldata->canon_head;
    size_t tail = ldata->read_tail;
    size_t nr = head - tail;

    for (; tail != head; tail++)
        if (test_bit(tail & RING_MASK, ldata->read_flags) && read_buf(ldata, tail) == DISABLED_CHAR)
            nr--;
    return nr;
}

// Input still to be read, for the unthrottle decision: complete lines in
// canonical mode.
size_t chars_for_unthrottle(const n_tty_data *ldata)
{
    return ldata->icanon ? ldata->canon_head - ldata->read_tail : read_cnt(ldata);
}

} // namespace

// ------------------------------------------------------------ the discipline

extern "C" {

void n_tty_set_room(struct tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);

    // The flip-buffer work stopped for lack of room: restart it.
    if (ldata->no_room && receive_room(tty)) {
        static struct ratelimit_state itty_rs = RATELIMIT_STATE_INIT(itty_rs, 5 * HZ, 10);
        static struct ratelimit_state halted_rs = RATELIMIT_STATE_INIT(halted_rs, 5 * HZ, 10);

        ldata->no_room = false;
        if (!tty->port->itty && __ratelimit(&itty_rs))
            pr_warn("scheduling with invalid itty\n");
        if (test_bit(TTY_LDISC_HALTED, tty_flags(tty)) && __ratelimit(&halted_rs))
            pr_warn("scheduling buffer work for halted ldisc\n");
        queue_work(system_unbound_wq, &tty->port->buf.work);
    }
}

} // extern "C"

namespace {

void n_tty_flush_buffer_locked(tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    reset_buffer_flags(ldata_of(tty));
    n_tty_set_room(tty);
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    up_write(&tty->termios_rwsem);
}

void n_tty_flush_buffer(tty_struct *tty) { n_tty_flush_buffer_locked(tty); }

ssize_t n_tty_chars_in_buffer(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);
    static bool warned;

    if (!warned) {
        warned = true;
        pr_warn("%s is deprecated and scheduled for removal.\n", __func__);
    }
    down_write(&tty->termios_rwsem);
    size_t n = chars_for_unthrottle(ldata);
    up_write(&tty->termios_rwsem);
    return n;
}

void n_tty_check_unthrottle(tty_struct *tty)
{
    n_tty_data *ldata = ldata_of(tty);

    if (is_pty(tty) && tty->link && tty->link->ldisc && tty->link->ldisc->ops->write_wakeup == n_tty_write_wakeup) {
        if (chars_for_unthrottle(ldata) > TTY_THRESHOLD_UNTHROTTLE)
            return;
        if (!tty->count)
            return;
        n_tty_set_room(tty);
        n_tty_write_wakeup(tty->link);
        if (waitqueue_active(&tty->link->write_wait))
            wake_writers(tty->link);
        return;
    }

    for (;;) {
        tty->flow_change = TTY_UNTHROTTLE_SAFE;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (chars_for_unthrottle(ldata) > TTY_THRESHOLD_UNTHROTTLE)
            break;
        if (!tty->count)
            break;
        n_tty_set_room(tty);
        if (!tty_unthrottle_safe(tty))
            break;
    }
    tty->flow_change = 0;
}

void n_tty_set_termios(tty_struct *tty, struct ktermios *old)
{
    n_tty_data *ldata = ldata_of(tty);

    if (!old || ((old->c_lflag ^ tty->termios.c_lflag) & ICANON)) {
        memset(ldata->read_flags, 0, sizeof(ldata->read_flags));
        ldata->line_start = ldata->read_tail;
        if (!lflag(tty, ICANON) || !read_cnt(ldata)) {
            ldata->canon_head = ldata->read_tail;
            ldata->push = 0;
        } else {
            // What was typed before becomes one line, readable at once.
            set_bit((ldata->read_head - 1) & RING_MASK, ldata->read_flags);
            ldata->canon_head = ldata->read_head;
            ldata->push = 1;
        }
        ldata->erasing = 0;
        ldata->lnext = 0;
    }

    ldata->icanon = lflag(tty, ICANON);

    if (iflag(tty, ISTRIP) || iflag(tty, IUCLC) || iflag(tty, IGNCR) || iflag(tty, ICRNL) || iflag(tty, INLCR) ||
        lflag(tty, ICANON) || iflag(tty, IXON) || lflag(tty, ISIG) || lflag(tty, ECHO) || iflag(tty, PARMRK)) {
        memset(ldata->char_map, 0, sizeof(ldata->char_map));

        if (iflag(tty, IGNCR) || iflag(tty, ICRNL))
            set_bit('\r', ldata->char_map);
        if (iflag(tty, INLCR))
            set_bit('\n', ldata->char_map);

        if (lflag(tty, ICANON)) {
            set_bit(cc(tty, VERASE), ldata->char_map);
            set_bit(cc(tty, VKILL), ldata->char_map);
            set_bit(cc(tty, VEOF), ldata->char_map);
            set_bit('\n', ldata->char_map);
            set_bit(cc(tty, VEOL), ldata->char_map);
            if (lflag(tty, IEXTEN)) {
                set_bit(cc(tty, VWERASE), ldata->char_map);
                set_bit(cc(tty, VLNEXT), ldata->char_map);
                set_bit(cc(tty, VEOL2), ldata->char_map);
                if (lflag(tty, ECHO))
                    set_bit(cc(tty, VREPRINT), ldata->char_map);
            }
        }
        if (iflag(tty, IXON)) {
            set_bit(cc(tty, VSTART), ldata->char_map);
            set_bit(cc(tty, VSTOP), ldata->char_map);
        }
        if (lflag(tty, ISIG)) {
            set_bit(cc(tty, VINTR), ldata->char_map);
            set_bit(cc(tty, VQUIT), ldata->char_map);
            set_bit(cc(tty, VSUSP), ldata->char_map);
        }
        clear_bit(DISABLED_CHAR, ldata->char_map);
        ldata->raw = 0;
        ldata->real_raw = 0;
    } else {
        ldata->raw = 1;
        if ((iflag(tty, IGNBRK) || (!iflag(tty, BRKINT) && !iflag(tty, PARMRK))) &&
            (iflag(tty, IGNPAR) || !iflag(tty, INPCK)) && (tty->driver->flags & TTY_DRIVER_REAL_RAW))
            ldata->real_raw = 1;
        else
            ldata->real_raw = 0;
    }
    n_tty_set_room(tty);

    // Flow control switched off while output was stopped by a STOP.
    if (old && (old->c_iflag & IXON) && !iflag(tty, IXON) && !tty->flow_stopped) {
        start_tty(tty);
        process_echoes(tty);
    }

    __wake_up(&tty->write_wait, TASK_INTERRUPTIBLE, 1, nullptr);
    __wake_up(&tty->read_wait, TASK_INTERRUPTIBLE, 1, nullptr);
}

void n_tty_close(tty_struct *tty)
{
    if (tty->link)
        n_tty_packet_mode_flush(tty);
    vfree(tty->disc_data);
    tty->disc_data = nullptr;
}

int n_tty_open(tty_struct *tty)
{
    n_tty_data *ldata = static_cast<n_tty_data *>(vzalloc(sizeof(*ldata)));
    if (!ldata)
        return -ENOMEM;

    ldata->overrun_time = jiffies;
    mutex_init(&ldata->atomic_read_lock);
    mutex_init(&ldata->output_lock);

    tty->disc_data = ldata;
    reset_buffer_flags(ldata);
    ldata->column = 0;
    ldata->canon_column = 0;
    ldata->minimum_to_wake = 1;
    ldata->num_overrun = 0;
    ldata->no_room = false;
    ldata->lnext = 0;
    tty->closing = 0;
    clear_bit(TTY_LDISC_HALTED, tty_flags(tty));
    n_tty_set_termios(tty, nullptr);
    tty_unthrottle(tty);
    return 0;
}

bool input_available_p(tty_struct *tty, bool poll)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t amt = poll && !cc(tty, VTIME) && cc(tty, VMIN) ? cc(tty, VMIN) : 1;

    if (ldata->icanon && !lflag(tty, EXTPROC))
        return ldata->canon_head != ldata->read_tail;
    return read_cnt(ldata) >= amt;
}

// Raw copy of what is contiguous in the ring: bytes not copied.
size_t copy_from_read_buf(tty_struct *tty, unsigned char __user **b, size_t *nr)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t tail = ldata->read_tail & RING_MASK;
    size_t n = read_cnt(ldata);
    size_t uncopied = 0;

    if (n > N_TTY_BUF_SIZE - tail)
        n = N_TTY_BUF_SIZE - tail;
    if (n > *nr)
        n = *nr;
    if (n) {
        const unsigned char *from = read_buf_addr(ldata, tail);
        uncopied = copy_to_user(*b, from, n);
        n -= uncopied;
        bool is_eof = n == 1 && *from == cc(tty, VEOF);
        tty_audit_add_data(tty, from, n, ldata->icanon);
        store_release(&ldata->read_tail, ldata->read_tail + n);
        // Under EXTPROC a lone EOF reads as end of file.
        if (lflag(tty, EXTPROC) && ldata->icanon && is_eof && !read_cnt(ldata))
            n = 0;
        *b += n;
        *nr -= n;
    }
    return uncopied;
}

// Copies from the current canonical line, up to and including its end.
// -EFAULT; 1 when all it did was consume an end-of-file marker after a
// line the reader had partly taken already (the read goes on waiting);
// else 0.
int canon_copy_from_read_buf(tty_struct *tty, unsigned char __user **b, size_t *nr)
{
    n_tty_data *ldata = ldata_of(tty);
    size_t n = load_acquire(&ldata->canon_head) - ldata->read_tail;

    if (n > *nr)
        n = *nr;
    if (!n)
        return 0;

    size_t tail = ldata->read_tail & RING_MASK;
    size_t first = N_TTY_BUF_SIZE - tail < n ? N_TTY_BUF_SIZE - tail : n;
    size_t len = n;
    bool found = false;

    size_t pos = find_next_bit(ldata->read_flags, tail + first, tail);
    if (pos < tail + first) {
        found = true;
        len = pos - tail + 1;
    } else if (n > first) {
        pos = find_next_bit(ldata->read_flags, n - first, 0);
        if (pos < n - first) {
            found = true;
            len = first + pos + 1;
        }
    }

    size_t eol = (tail + len - 1) & RING_MASK;
    size_t copy = len;
    bool eof_push = false;
    if (found && !ldata->push && ldata->read_buf[eol] == DISABLED_CHAR) {
        copy--;
        eof_push = !copy && ldata->read_tail != ldata->line_start;
    }

    if (copy) {
        size_t c1 = copy < N_TTY_BUF_SIZE - tail ? copy : N_TTY_BUF_SIZE - tail;
        if (copy_to_user(*b, read_buf_addr(ldata, tail), c1))
            return -EFAULT;
        tty_audit_add_data(tty, read_buf_addr(ldata, tail), c1, 1);
        if (copy > c1) {
            if (copy_to_user(*b + c1, ldata->read_buf, copy - c1))
                return -EFAULT;
            tty_audit_add_data(tty, ldata->read_buf, copy - c1, 1);
        }
        *b += copy;
        *nr -= copy;
    }

    if (found)
        clear_bit(eol, ldata->read_flags);
    store_release(&ldata->read_tail, ldata->read_tail + len);

    if (found) {
        if (!ldata->push)
            ldata->line_start = ldata->read_tail;
        else
            ldata->push = 0;
        tty_audit_push(tty);
    }
    return eof_push ? 1 : 0;
}

// The console file (/dev/console) writes through the console redirect;
// every other terminal file that reaches the discipline writes with the
// ordinary terminal write, which tty_default_fops hands out.
bool is_console_file(struct file *file)
{
    struct file_operations plain;
    tty_default_fops(&plain);
    return file->f_op->write != plain.write;
}

// A background process group may not read its controlling terminal.
int job_control(tty_struct *tty, struct file *file)
{
    if (is_console_file(file))
        return 0;
    if (current->signal->tty != tty)
        return 0;

    spin_lock_irq(&tty->ctrl_lock);
    if (!tty->pgrp) {
        pr_err("n_tty_read: no tty->pgrp!\n");
    } else if (task_pgrp(current) != tty->pgrp) {
        spin_unlock_irq(&tty->ctrl_lock);
        if (is_ignored(SIGTTIN) || is_current_pgrp_orphaned())
            return -EIO;
        kill_pgrp(task_pgrp(current), SIGTTIN, 1);
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTSYS;
    }
    spin_unlock_irq(&tty->ctrl_lock);
    return 0;
}

ssize_t n_tty_read(tty_struct *tty, struct file *file, unsigned char *buf, size_t nr)
{
    n_tty_data *ldata = ldata_of(tty);
    unsigned char __user *b = buf;
    ssize_t retval = 0;
    int minimum = 0;
    long time = 0;
    long timeout = MAX_SCHEDULE_TIMEOUT;

    int c = job_control(tty, file);
    if (c < 0)
        return c;

    if (file->f_flags & O_NONBLOCK) {
        if (!mutex_trylock(&ldata->atomic_read_lock))
            return -EAGAIN;
    } else if (mutex_lock_interruptible(&ldata->atomic_read_lock)) {
        return -ERESTARTSYS;
    }

    down_read(&tty->termios_rwsem);

    if (!ldata->icanon) {
        minimum = cc(tty, VMIN);
        if (minimum) {
            time = (HZ / 10) * cc(tty, VTIME);
            if (time)
                ldata->minimum_to_wake = 1;
            else if (!waitqueue_active(&tty->read_wait) || ldata->minimum_to_wake > minimum)
                ldata->minimum_to_wake = minimum;
        } else {
            timeout = (HZ / 10) * cc(tty, VTIME);
            ldata->minimum_to_wake = minimum = 1;
        }
    }

    bool packet = tty->packet;

    wait_queue_t wait;
    wait.flags = 0;
    wait.private_ = current;
    wait.func = default_wake_function;
    INIT_LIST_HEAD(&wait.task_list);
    add_wait_queue(&tty->read_wait, &wait);

    while (nr) {
        if (packet && tty->link->ctrl_status) {
            if (b != buf)
                break;
            spin_lock_irq(&tty->link->ctrl_lock);
            unsigned char cs = tty->link->ctrl_status;
            tty->link->ctrl_status = 0;
            spin_unlock_irq(&tty->link->ctrl_lock);
            if (put_user(cs, b)) {
                retval = -EFAULT;
                break;
            }
            tty_audit_add_data(tty, &cs, 1, ldata->icanon);
            b++;
            nr--;
            break;
        }

        long still = minimum - (b - buf);
        if (still < ldata->minimum_to_wake && still >= 1)
            ldata->minimum_to_wake = still;

        set_current_state(TASK_INTERRUPTIBLE);
        if (!input_available_p(tty, false)) {
            if (test_bit(TTY_OTHER_CLOSED, tty_flags(tty))) {
                __set_current_state(TASK_RUNNING);
                up_read(&tty->termios_rwsem);
                tty_flush_to_ldisc(tty);
                down_read(&tty->termios_rwsem);
                if (!input_available_p(tty, false)) {
                    retval = -EIO;
                    break;
                }
            } else {
                if (tty_hung_up_p(file))
                    break;
                if (!timeout)
                    break;
                if (file->f_flags & O_NONBLOCK) {
                    retval = -EAGAIN;
                    break;
                }
                if (signal_pending(current)) {
                    retval = -ERESTARTSYS;
                    break;
                }
                n_tty_set_room(tty);
                up_read(&tty->termios_rwsem);
                timeout = schedule_timeout(timeout);
                down_read(&tty->termios_rwsem);
                continue;
            }
        }
        __set_current_state(TASK_RUNNING);

        if (packet && b == buf) {
            unsigned char marker = PKT_DATA;
            if (put_user(marker, b)) {
                retval = -EFAULT;
                break;
            }
            tty_audit_add_data(tty, &marker, 1, ldata->icanon);
            b++;
            nr--;
        }

        if (ldata->icanon && !lflag(tty, EXTPROC)) {
            int r = canon_copy_from_read_buf(tty, &b, &nr);
            if (r < 0) {
                retval = r;
                break;
            }
            if (r > 0) {
                n_tty_check_unthrottle(tty);
                continue;
            }
        } else {
            size_t uncopied = copy_from_read_buf(tty, &b, &nr);
            uncopied += copy_from_read_buf(tty, &b, &nr);
            if (uncopied) {
                retval = -EFAULT;
                break;
            }
        }

        n_tty_check_unthrottle(tty);

        if (b - buf >= minimum)
            break;
        if (time)
            timeout = time;
    }
    __set_current_state(TASK_RUNNING);
    n_tty_set_room(tty);
    up_read(&tty->termios_rwsem);

    remove_wait_queue(&tty->read_wait, &wait);
    if (!waitqueue_active(&tty->read_wait))
        ldata->minimum_to_wake = minimum;

    mutex_unlock(&ldata->atomic_read_lock);

    if (b - buf)
        retval = b - buf;
    return retval;
}

ssize_t n_tty_write(tty_struct *tty, struct file *file, const unsigned char *buf, size_t nr)
{
    const unsigned char *b = buf;
    ssize_t retval = 0;

    if (lflag(tty, TOSTOP) && !is_console_file(file)) {
        retval = tty_check_change(tty);
        if (retval)
            return retval;
    }

    down_read(&tty->termios_rwsem);
    process_echoes(tty);

    wait_queue_t wait;
    wait.flags = 0;
    wait.private_ = current;
    wait.func = default_wake_function;
    INIT_LIST_HEAD(&wait.task_list);
    add_wait_queue(&tty->write_wait, &wait);

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
            retval = -EIO;
            break;
        }
        if (oflag(tty, OPOST)) {
            bool failed = false;
            while (nr > 0) {
                ssize_t num = process_output_block(tty, b, nr);
                if (num < 0) {
                    if (num == -EAGAIN)
                        break;
                    retval = num;
                    failed = true;
                    break;
                }
                b += num;
                nr -= num;
                if (nr == 0)
                    break;
                if (process_output(*b, tty) < 0)
                    break;
                b++;
                nr--;
            }
            if (failed)
                break;
            if (tty->ops->flush_chars)
                tty->ops->flush_chars(tty);
        } else {
            n_tty_data *ldata = ldata_of(tty);
            bool failed = false;
            while (nr > 0) {
                mutex_lock(&ldata->output_lock);
                int c = tty->ops->write(tty, b, nr);
                mutex_unlock(&ldata->output_lock);
                if (c < 0) {
                    retval = c;
                    failed = true;
                    break;
                }
                if (!c)
                    break;
                b += c;
                nr -= c;
            }
            if (failed)
                break;
        }
        if (!nr)
            break;
        if (file->f_flags & O_NONBLOCK) {
            retval = -EAGAIN;
            break;
        }
        up_read(&tty->termios_rwsem);
        schedule();
        down_read(&tty->termios_rwsem);
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&tty->write_wait, &wait);
    if (nr && tty->fasync)
        set_bit(TTY_DO_WRITE_WAKEUP, tty_flags(tty));
    up_read(&tty->termios_rwsem);
    return (b - buf) ? b - buf : retval;
}

unsigned int n_tty_poll(tty_struct *tty, struct file *file, struct poll_table_struct *wait)
{
    n_tty_data *ldata = ldata_of(tty);
    unsigned int mask = 0;

    poll_wait(file, &tty->read_wait, wait);
    poll_wait(file, &tty->write_wait, wait);
    if (input_available_p(tty, true))
        mask |= POLLIN | POLLRDNORM;
    if (tty->packet && tty->link->ctrl_status)
        mask |= POLLPRI | POLLIN | POLLRDNORM;
    if (test_bit(TTY_OTHER_CLOSED, tty_flags(tty)))
        mask |= POLLHUP;
    if (tty_hung_up_p(file))
        mask |= POLLHUP;
    if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
        if (cc(tty, VMIN) && !cc(tty, VTIME))
            ldata->minimum_to_wake = cc(tty, VMIN);
        else
            ldata->minimum_to_wake = 1;
    }
    if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < WAKEUP_CHARS &&
        tty_write_room(tty) > 0)
        mask |= POLLOUT | POLLWRNORM;
    return mask;
}

int n_tty_ioctl(tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    n_tty_data *ldata = ldata_of(tty);

    switch (cmd) {
    case TTY_OUTPUT_QUEUED:
        return put_user(tty_chars_in_buffer(tty), (int __user *)arg);
    case TTY_INPUT_QUEUED: {
        down_write(&tty->termios_rwsem);
        unsigned int n = ldata->icanon ? inq_canon(ldata) : read_cnt(ldata);
        up_write(&tty->termios_rwsem);
        return put_user(n, (unsigned int __user *)arg);
    }
    default:
        return n_tty_ioctl_helper(tty, file, cmd, arg);
    }
}

void n_tty_receive_buf(tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    n_tty_receive_buf_common(tty, cp, fp, count, false);
}

int n_tty_receive_buf2(tty_struct *tty, const unsigned char *cp, char *fp, int count)
{
    return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_fasync(tty_struct *tty, int on)
{
    n_tty_data *ldata = ldata_of(tty);

    if (!waitqueue_active(&tty->read_wait)) {
        if (on)
            ldata->minimum_to_wake = 1;
        else if (!tty->fasync)
            ldata->minimum_to_wake = N_TTY_BUF_SIZE;
    }
}

} // namespace

extern "C" {

void n_tty_write_wakeup(struct tty_struct *tty)
{
    if (tty->fasync && test_and_clear_bit(TTY_DO_WRITE_WAKEUP, tty_flags(tty)))
        kill_fasync(&tty->fasync, SIGIO, SIGIO_POLL_OUT);
}

struct tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .num = 0,
    .flags = 0,
    .open = n_tty_open,
    .close = n_tty_close,
    .flush_buffer = n_tty_flush_buffer,
    .chars_in_buffer = n_tty_chars_in_buffer,
    .read = n_tty_read,
    .write = n_tty_write,
    .ioctl = n_tty_ioctl,
    .compat_ioctl = nullptr,
    .set_termios = n_tty_set_termios,
    .poll = n_tty_poll,
    .hangup = nullptr,
    .receive_buf = n_tty_receive_buf,
    .write_wakeup = n_tty_write_wakeup,
    .dcd_change = nullptr,
    .fasync = n_tty_fasync,
    .receive_buf2 = n_tty_receive_buf2,
    .owner = nullptr,
    .refcount = 0,
};

void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
    *ops = tty_ldisc_N_TTY;
    ops->owner = nullptr;
    ops->refcount = ops->flags = 0;
}

} // extern "C"
