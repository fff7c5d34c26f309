// The system's one text selection on the virtual consoles: the highlight
// on the foreground console, the text copied out of it, and pasting that
// text into a console's input as if typed.
//
// The selection's position and highlight live under console_lock, which
// set_selection, sel_loadlut and clear_selection expect their caller to
// hold.  The copied text does not: it is a reference-counted block whose
// pointer only changes under sel_text_lock.  A paste takes a reference
// under that lock and delivers from its own reference with no lock held,
// so it may sleep on a throttled reader (and its echo may take
// console_lock) while a new selection replaces the text; the old block is
// freed by whichever of the two lets go of it last.
#include <tovix/selection.h>
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/vt_kern.h>
#include <tovix/kbd_kern.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/gfp.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/tty_flip.h>
#include <tovix/tty_ldisc.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <uapi/tovix/vt.h>

extern "C" {
struct vc_data *sel_cons;
}

namespace {

// The copied text; refs counts the selection itself and every paste
// delivering from it.
struct sel_text {
    int refs;
    int len;
    unsigned char data[];
};

DEFINE_SPINLOCK(sel_text_lock);
struct sel_text *sel_buffer; // under sel_text_lock; none before the first selection

int sel_start = -1; // byte offset of the first selected cell; -1: none
int sel_end;
int use_unicode;

// Word characters: digits, letters, the underscore, and the Latin-1
// letters (0xC0..0xFF without the multiplication and division signs).
u32 inwordLut[8] = {
    0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
    0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF,
};

bool inword(u16 c)
{
    return c > 0xFF || ((inwordLut[c >> 5] >> (c & 31)) & 1);
}

bool isspace_cell(u16 c) { return c == ' '; }

bool atedge(int p, int size_row) { return !(p % size_row) || !((p + 2) % size_row); }

u16 sel_pos(int n)
{
    return inverse_translate(sel_cons, screen_glyph(sel_cons, n), use_unicode);
}

void highlight(int s, int e) { invert_screen(sel_cons, s, e - s + 2, 1); }

void highlight_pointer(int where) { complement_pos(sel_cons, where); }

int store_utf8(u32 c, unsigned char *p)
{
    if (c < 0x80) {
        p[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        p[0] = static_cast<unsigned char>(0xc0 | (c >> 6));
        p[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
        return 2;
    }
    p[0] = static_cast<unsigned char>(0xe0 | (c >> 12));
    p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
    p[2] = static_cast<unsigned char>(0x80 | (c & 0x3f));
    return 3;
}

void put_text(struct sel_text *t)
{
    if (!t)
        return;
    unsigned long flags;
    spin_lock_irqsave(&sel_text_lock, flags);
    bool last = --t->refs == 0;
    spin_unlock_irqrestore(&sel_text_lock, flags);
    if (last)
        kfree(t);
}

struct sel_text *get_text()
{
    unsigned long flags;
    spin_lock_irqsave(&sel_text_lock, flags);
    struct sel_text *t = sel_buffer;
    if (t)
        t->refs++;
    spin_unlock_irqrestore(&sel_text_lock, flags);
    return t;
}

void replace_text(struct sel_text *t)
{
    unsigned long flags;
    spin_lock_irqsave(&sel_text_lock, flags);
    struct sel_text *old = sel_buffer;
    sel_buffer = t;
    spin_unlock_irqrestore(&sel_text_lock, flags);
    put_text(old);
}

unsigned int clamp_coord(unsigned short v, unsigned int last)
{
    // 1-based on the wire; 0 wraps to the largest value and so to the edge.
    unsigned int z = static_cast<unsigned short>(v - 1);
    return z > last ? last : z;
}

} // namespace

extern "C" {

void clear_selection(void)
{
    if (!sel_cons)
        return;
    highlight_pointer(-1);
    if (sel_start != -1) {
        highlight(sel_start, sel_end);
        sel_start = -1;
    }
}

int set_selection(const struct tioct_selection __user *sel, struct tty_struct *tty)
{
    struct tioct_selection v;
    if (copy_from_user(&v, sel, sizeof(v)))
        return -EFAULT;

    poke_blanked_console();
    struct vc_data *vc = vc_cons[fg_console].d;
    const int size_row = static_cast<int>(vc->vc_size_row);
    unsigned int xs = clamp_coord(v.xs, vc->vc_cols - 1);
    unsigned int ys = clamp_coord(v.ys, vc->vc_rows - 1);
    unsigned int xe = clamp_coord(v.xe, vc->vc_cols - 1);
    unsigned int ye = clamp_coord(v.ye, vc->vc_rows - 1);
    int ps = static_cast<int>(ys * vc->vc_size_row + (xs << 1));
    int pe = static_cast<int>(ye * vc->vc_size_row + (xe << 1));
    int mode = v.sel_mode;

    if (mode == TIOCL_SELCLEAR) {
        clear_selection();
        return 0;
    }
    if ((mode & TIOCL_SELMOUSEREPORT) && mouse_reporting()) {
        mouse_report(tty, mode & TIOCL_SELBUTTONMASK, static_cast<int>(xs), static_cast<int>(ys));
        return 0;
    }

    if (ps > pe) {
        int t = ps;
        ps = pe;
        pe = t;
    }
    if (sel_cons != vc) {
        clear_selection();
        sel_cons = vc;
    }
    use_unicode = kbd_table[fg_console].kbdmode == VC_UNICODE;

    int new_sel_start, new_sel_end;
    switch (mode) {
    case TIOCL_SELCHAR:
        new_sel_start = ps;
        new_sel_end = pe;
        break;
    case TIOCL_SELWORD: {
        bool spc = isspace_cell(sel_pos(ps));
        for (new_sel_start = ps;; ps -= 2) {
            u16 c = sel_pos(ps);
            if ((spc && !isspace_cell(c)) || (!spc && !inword(c)))
                break;
            new_sel_start = ps;
            if (!(ps % size_row))
                break;
        }
        spc = isspace_cell(sel_pos(pe));
        for (new_sel_end = pe;; pe += 2) {
            u16 c = sel_pos(pe);
            if ((spc && !isspace_cell(c)) || (!spc && !inword(c)))
                break;
            new_sel_end = pe;
            if (!((pe + 2) % size_row))
                break;
        }
        break;
    }
    case TIOCL_SELLINE:
        new_sel_start = ps - ps % size_row;
        new_sel_end = pe + size_row - pe % size_row - 2;
        break;
    case TIOCL_SELPOINTER:
        highlight_pointer(pe);
        return 0;
    default:
        return -EINVAL;
    }

    highlight_pointer(-1);

    // Blanks up to the end of the row are taken with the span.
    if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) && isspace_cell(sel_pos(new_sel_end))) {
        for (pe = new_sel_end + 2;; pe += 2)
            if (!isspace_cell(sel_pos(pe)) || atedge(pe, size_row))
                break;
        if (isspace_cell(sel_pos(pe)))
            new_sel_end = pe;
    }

    if (sel_start == -1) {
        highlight(new_sel_start, new_sel_end);
    } else if (new_sel_start == sel_start) {
        if (new_sel_end == sel_end)
            return 0; // the same span: the text is already copied
        if (new_sel_end > sel_end)
            highlight(sel_end + 2, new_sel_end);
        else
            highlight(new_sel_end + 2, sel_end);
    } else if (new_sel_end == sel_end) {
        if (new_sel_start < sel_start)
            highlight(new_sel_start, sel_start - 2);
        else
            highlight(sel_start, new_sel_start - 2);
    } else {
        clear_selection();
        highlight(new_sel_start, new_sel_end);
    }
    sel_start = new_sel_start;
    sel_end = new_sel_end;

    int multiplier = use_unicode ? 3 : 1;
    int cells = (sel_end - sel_start) / 2 + 1;
    auto *t = static_cast<struct sel_text *>(
        kmalloc(sizeof(struct sel_text) + static_cast<size_t>(cells * multiplier), GFP_KERNEL_CTX));
    if (!t) {
        printk(KERN_WARNING "selection: kmalloc() failed\n");
        clear_selection();
        return -ENOMEM;
    }
    t->refs = 1;

    unsigned char *bp = t->data, *obp = t->data;
    for (int i = sel_start; i <= sel_end; i += 2) {
        u16 c = sel_pos(i);
        if (use_unicode)
            bp += store_utf8(c, bp);
        else
            *bp++ = static_cast<unsigned char>(c);
        if (!isspace_cell(c))
            obp = bp;
        if (!((i + 2) % size_row)) {
            // A row ending in blanks ends the line; one ending in text
            // runs on into the next row.
            if (obp != bp) {
                bp = obp;
                *bp++ = '\r';
            }
            obp = bp;
        }
    }
    t->len = static_cast<int>(bp - t->data);
    replace_text(t);
    return 0;
}

int sel_loadlut(char __user *arg)
{
    u32 tmp[8];
    if (copy_from_user(tmp, arg + 4, sizeof(tmp)))
        return -EFAULT;
    memcpy(inwordLut, tmp, sizeof(tmp));
    return 0;
}

int paste_selection(struct tty_struct *tty)
{
    struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);

    console_lock();
    poke_blanked_console();
    console_unlock();

    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO; // hung up: nothing to deliver to
    tty_buffer_lock_exclusive(tty->port);

    wait_queue_t wait;
    wait.flags = 0;
    wait.private_ = current;
    wait.func = default_wake_function;
    INIT_LIST_HEAD(&wait.task_list);
    add_wait_queue(&vc->paste_wait, &wait);

    int ret = 0;
    struct sel_text *t = get_text();
    int pasted = 0;
    while (t && pasted < t->len) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (test_bit(TTY_THROTTLED, &tty->flags)) {
            // A signal ends the wait for a reader that may never read.
            if (signal_pending(current)) {
                ret = -EINTR;
                break;
            }
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        int count = t->len - pasted;
        unsigned char *p = t->data + pasted;
        if (ld->ops->receive_buf2) {
            count = ld->ops->receive_buf2(tty, p, nullptr, count);
        } else if (ld->ops->receive_buf) {
            if (count > static_cast<int>(tty->receive_room))
                count = static_cast<int>(tty->receive_room);
            if (count)
                ld->ops->receive_buf(tty, p, nullptr, count);
        } else {
            break;
        }
        if (count <= 0) {
            // Took nothing: the discipline throttles as it fills, so this
            // is normally seen as throttled above; back off a tick if not.
            set_current_state(TASK_INTERRUPTIBLE);
            if (signal_pending(current)) {
                ret = -EINTR;
                break;
            }
            if (!test_bit(TTY_THROTTLED, &tty->flags))
                schedule_timeout(1);
            continue;
        }
        pasted += count;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&vc->paste_wait, &wait);
    put_text(t);

    tty_buffer_unlock_exclusive(tty->port);
    tty_ldisc_deref(ld);
    return ret;
}

} // extern "C"
