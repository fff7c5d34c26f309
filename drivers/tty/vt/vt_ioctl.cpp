// The console requests of a console terminal, the switching protocol
// between consoles (automatic or acknowledged by a controlling process),
// the VT event queue, console reset and the font operation.
//
// A switch away from a process-controlled console waits for that process
// to answer VT_REQ_RELEASE; a process that has died is found out when its
// signal fails, and its console falls back to automatic text mode so the
// switch is never stuck on a corpse.
#include <tovix/vt_ioctl.h>

#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/console.h>
#include <tovix/consolemap.h>
#include <tovix/console_struct.h>
#include <tovix/consw.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kbd_kern.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/selection.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/tty_ldisc.h>
#include <tovix/uaccess.h>
#include <tovix/vt_kern.h>
#include <tovix/wait.h>

extern "C" long sys_ioperm(unsigned long from, unsigned long num, int turn_on);

extern "C" {
struct vt_spawn_console vt_spawn_con;
bool disable_vt_switch;
int vt_dont_switch;
}

namespace {

LIST_HEAD(vt_events);
spinlock_t vt_event_lock;
DECLARE_WAIT_QUEUE_HEAD(vt_event_waitqueue);

constexpr unsigned int PIT_TICK_RATE = 1193182;
constexpr unsigned int TONE_TICKS_PER_SECOND = 250;

void warn_console_unlocked()
{
    if (!is_console_locked() && !oops_in_progress)
        WARN_ON(1);
}

// Waiting: the waiter is on the list before the condition is checked, so
// an event posted in between is never missed.
void vt_event_wait_on(struct vt_event_wait *vw)
{
    unsigned long flags;
    INIT_LIST_HEAD(&vw->list);
    vw->done = 0;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_add(&vw->list, &vt_events);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

// Sleeps until the waiter is marked or a signal comes.
void vt_event_sleep(struct vt_event_wait *vw)
{
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&vt_event_waitqueue, &wait, (int)TASK_INTERRUPTIBLE);
        if (READ_ONCE(vw->done) || signal_pending(current))
            break;
        schedule();
    }
    finish_wait(&vt_event_waitqueue, &wait);
}

void vt_event_dequeue(struct vt_event_wait *vw)
{
    unsigned long flags;
    spin_lock_irqsave(&vt_event_lock, flags);
    list_del(&vw->list);
    spin_unlock_irqrestore(&vt_event_lock, flags);
}

int vt_event_wait_ioctl(struct vt_event __user *event)
{
    struct vt_event_wait vw;
    if (copy_from_user(&vw.event, event, sizeof(vw.event)))
        return -EFAULT;
    if (vw.event.event & ~VT_MAX_EVENT)
        return -EINVAL;
    vt_event_wait_on(&vw);
    vt_event_sleep(&vw);
    vt_event_dequeue(&vw);
    if (!vw.done)
        return -EINTR;
    if (copy_to_user(event, &vw.event, sizeof(vw.event)))
        return -EFAULT;
    return 0;
}

// A console that cannot be freed: its terminal is open, it is shown, or
// it holds the selection.
bool vt_busy(int i)
{
    struct vc_data *vc = vc_cons[i].d;
    if (!vc)
        return false;
    struct tty_struct *tty = vc->port.tty;
    if (tty && tty->count)
        return true;
    return i == fg_console || vc == sel_cons;
}

bool vt_in_use(int i)
{
    struct vc_data *vc = vc_cons[i].d;
    if (!vc)
        return false;
    struct tty_struct *tty = vc->port.tty;
    return tty && tty->count;
}

void free_detached(struct vc_data *vc)
{
    if (!vc)
        return;
    tty_port_destroy(&vc->port);
    kfree(vc);
}

int vt_disallocate(unsigned int vc_num)
{
    struct vc_data *vc = nullptr;
    int ret = 0;
    console_lock();
    if (vt_busy(static_cast<int>(vc_num)))
        ret = -EBUSY;
    else if (vc_num)
        vc = vc_deallocate(vc_num);
    console_unlock();
    free_detached(vc);
    return ret;
}

void vt_disallocate_all(void)
{
    struct vc_data *vc[MAX_NR_CONSOLES];
    console_lock();
    for (int i = 1; i < MAX_NR_CONSOLES; i++)
        vc[i] = vt_busy(i) ? nullptr : vc_deallocate(static_cast<unsigned int>(i));
    console_unlock();
    for (int i = 1; i < MAX_NR_CONSOLES; i++)
        free_detached(vc[i]);
}

// Signals from the console layer go out as the kernel: a controlling
// process may run under any credentials.
bool vt_signal(struct vc_data *vc, int sig)
{
    return vc->vt_pid && kill_pid(vc->vt_pid, sig, 1) == 0;
}

void blank_or_unblank(int old_mode, struct vc_data *vc)
{
    if (old_mode == vc->vc_mode)
        return;
    if (vc->vc_mode == CON_MODE_TEXT)
        do_unblank_screen(1);
    else
        do_blank_screen(1);
}

int vt_resizex(struct vc_data *vc, struct vt_consize __user *cs)
{
    struct vt_consize v;
    if (copy_from_user(&v, cs, sizeof(v)))
        return -EFAULT;
    if (!v.v_vlin)
        v.v_vlin = static_cast<u16>(vc->vc_scan_lines);
    if (v.v_clin) {
        unsigned int rows = v.v_vlin / v.v_clin;
        if (v.v_rows) {
            if (v.v_rows != rows)
                return -EINVAL;
        } else {
            v.v_rows = static_cast<u16>(rows);
        }
    }
    if (v.v_vcol && v.v_ccol) {
        unsigned int cols = v.v_vcol / v.v_ccol;
        if (v.v_cols) {
            if (v.v_cols != cols)
                return -EINVAL;
        } else {
            v.v_cols = static_cast<u16>(cols);
        }
    }
    if (v.v_clin > 32)
        return -EINVAL;

    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
        console_lock();
        struct vc_data *c = vc_cons[i].d;
        if (c) {
            // v_clin only computed the rows: a font height the driver did
            // not load would have the drawing read past its glyph data.
            if (v.v_vlin)
                c->vc_scan_lines = v.v_vlin;
            c->vc_resize_user = 1;
            vc_resize(c, v.v_cols, v.v_rows);
        }
        console_unlock();
    }
    return 0;
}

int vt_resize_all(struct vt_sizes __user *vs)
{
    struct vt_sizes v;
    if (copy_from_user(&v, vs, sizeof(v)))
        return -EFAULT;
    int ret = 0;
    console_lock();
    for (unsigned int i = 0; i < MAX_NR_CONSOLES; i++) {
        struct vc_data *c = vc_cons[i].d;
        if (!c)
            continue;
        c->vc_resize_user = 1;
        ret = vc_resize(c, v.v_cols, v.v_rows);
        if (ret)
            break;
    }
    console_unlock();
    return ret;
}

// The old-interface height guess: the lowest row any glyph uses.
int guess_font_height(const unsigned char __user *data, unsigned int count, int *height)
{
    for (int h = 32; h > 0; h--) {
        for (unsigned int i = 0; i < count; i++) {
            unsigned char b;
            if (get_user(b, data + 32 * i + h - 1))
                return -EFAULT;
            if (b) {
                *height = h;
                return 0;
            }
        }
    }
    return -EINVAL;
}

int con_font_set(struct vc_data *vc, struct console_font_op *op)
{
    if (vc->vc_mode != CON_MODE_TEXT)
        return -EINVAL;
    if (!op->data)
        return -EINVAL;
    if (op->charcount > MAX_FONT_CHARCOUNT)
        return -EINVAL;
    if (!op->height) {
        if (!(op->flags & KD_FONT_FLAG_OLD))
            return -EINVAL;
        int h;
        int err = guess_font_height(op->data, op->charcount, &h);
        if (err)
            return err;
        op->height = static_cast<unsigned int>(h);
    }
    if (op->width <= 0 || op->width > MAX_FONT_WIDTH || op->height > MAX_FONT_HEIGHT)
        return -EINVAL;
    // At most 4 bytes a row, 32 rows, 512 glyphs: 64 KiB.
    unsigned int size = (op->width + 7) / 8 * 32 * op->charcount;
    void *data = memdup_user(op->data, size);
    if (IS_ERR(data))
        return static_cast<int>(PTR_ERR(data));

    struct console_font font;
    font.width = op->width;
    font.height = op->height;
    font.charcount = op->charcount;
    font.data = static_cast<unsigned char *>(data);
    int rc;
    console_lock();
    if (vc->vc_mode != CON_MODE_TEXT)
        rc = -EINVAL;
    else if (vc->vc_sw->con_font_set)
        rc = vc->vc_sw->con_font_set(vc, &font, op->flags);
    else
        rc = -ENOSYS;
    console_unlock();
    kfree(data);
    return rc;
}

int con_font_get(struct vc_data *vc, struct console_font_op *op)
{
    // A driver that has no font leaves the record as it is: nothing.
    struct console_font font = {0, 0, 0, nullptr};
    if (op->data) {
        font.data = static_cast<unsigned char *>(kmalloc(FONT_GET_BUFFER, GFP_KERNEL_CTX));
        if (!font.data)
            return -ENOMEM;
    }
    int rc;
    console_lock();
    if (vc->vc_mode != CON_MODE_TEXT)
        rc = -EINVAL;
    else if (vc->vc_sw->con_font_get)
        rc = vc->vc_sw->con_font_get(vc, &font);
    else
        rc = -ENOSYS;
    console_unlock();
    if (rc)
        goto out;

    {
        unsigned int c = (font.width + 7) / 8 * 32 * font.charcount;
        if (op->data && font.charcount > op->charcount) {
            rc = -ENOSPC;
        } else if (op->flags & KD_FONT_FLAG_OLD) {
            if (font.width != 8)
                rc = -EIO;
            else if ((op->height && font.height > op->height) || font.height > 32)
                rc = -ENOSPC;
        } else {
            if (font.width > op->width || font.height > op->height)
                rc = -ENOSPC;
        }
        if (rc)
            goto out;
        op->height = font.height;
        op->width = font.width;
        op->charcount = font.charcount;
        if (op->data && c > FONT_GET_BUFFER)
            rc = -ENOSPC;
        else if (op->data && copy_to_user(op->data, font.data, c))
            rc = -EFAULT;
    }
out:
    kfree(font.data);
    return rc;
}

int con_font_default(struct vc_data *vc, struct console_font_op *op)
{
    struct console_font font = {op->width, op->height, 0, nullptr};
    char name[MAX_FONT_NAME];
    char *s = name;
    if (!op->data) {
        s = nullptr;
    } else {
        long n = strncpy_from_user(name, reinterpret_cast<const char __user *>(op->data),
                                   MAX_FONT_NAME - 1);
        if (n < 0)
            return -EFAULT;
        name[n] = 0;
    }
    int rc;
    console_lock();
    if (vc->vc_mode != CON_MODE_TEXT)
        rc = -EINVAL;
    else if (vc->vc_sw->con_font_default)
        rc = vc->vc_sw->con_font_default(vc, &font, s);
    else
        rc = -ENOSYS;
    console_unlock();
    if (!rc) {
        op->width = font.width;
        op->height = font.height;
    }
    return rc;
}

int con_font_copy(struct vc_data *vc, struct console_font_op *op)
{
    unsigned int con = op->height;
    int rc;
    console_lock();
    if (vc->vc_mode != CON_MODE_TEXT)
        rc = -EINVAL;
    else if (!vc->vc_sw->con_font_copy)
        rc = -ENOSYS;
    else if (!vc_cons_allocated(con))
        rc = -ENOTTY;
    else if (con == vc->vc_num)
        rc = 0;
    else
        rc = vc->vc_sw->con_font_copy(vc, static_cast<int>(con));
    console_unlock();
    return rc;
}

// The fixed 8-pixel, old-interface font requests act on the foreground
// console.
int do_fontx_ioctl(unsigned int cmd, struct consolefontdesc __user *user_cfd)
{
    struct consolefontdesc cfdarg;
    if (copy_from_user(&cfdarg, user_cfd, sizeof(cfdarg)))
        return -EFAULT;
    struct console_font_op op;
    op.flags = KD_FONT_FLAG_OLD;
    op.width = 8;
    op.height = cfdarg.charheight;
    op.charcount = cfdarg.charcount;
    op.data = cfdarg.chardata;
    struct vc_data *vc = vc_cons[fg_console].d;
    if (cmd == CON_SET_FONTX) {
        op.op = KD_FONT_OP_SET;
        return con_font_op(vc, &op);
    }
    op.op = KD_FONT_OP_GET;
    int rc = con_font_op(vc, &op);
    if (rc)
        return rc;
    cfdarg.charheight = static_cast<u16>(op.height);
    cfdarg.charcount = static_cast<u16>(op.charcount);
    if (copy_to_user(user_cfd, &cfdarg, sizeof(cfdarg)))
        return -EFAULT;
    return 0;
}

int do_unimap_ioctl(unsigned int cmd, struct unimapdesc __user *user_ud, int perm, struct vc_data *vc)
{
    struct unimapdesc tmp;
    if (copy_from_user(&tmp, user_ud, sizeof(tmp)))
        return -EFAULT;
    switch (cmd) {
    case CON_ADD_UNIMAP:
        if (!perm)
            return -EPERM;
        return con_set_unimap(vc, tmp.entry_ct, tmp.entries);
    case CON_GET_UNIMAP:
        if (!perm && fg_console != vc->vc_num)
            return -EPERM;
        if (tmp.entry_ct && !access_ok(tmp.entries, sizeof(struct unipair) * tmp.entry_ct))
            return -EFAULT;
        return con_get_unimap(vc, tmp.entry_ct, &user_ud->entry_ct, tmp.entries);
    }
    return 0;
}

// The console control request's sub-commands.
int console_control(struct tty_struct *tty, unsigned long arg)
{
    char __user *p = reinterpret_cast<char __user *>(arg);
    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    char type;
    if (get_user(type, p))
        return -EFAULT;
    int ret = 0;
    switch (type) {
    case CONSCTL_SET_SELECTION:
        console_lock();
        ret = set_selection(reinterpret_cast<const struct tioct_selection __user *>(p + 1), tty);
        console_unlock();
        break;
    case CONSCTL_PASTE_SELECTION:
        ret = paste_selection(tty);
        break;
    case CONSCTL_UNBLANK:
        console_lock();
        unblank_screen();
        console_unlock();
        break;
    case CONSCTL_LOAD_WORD_CLASSES:
        console_lock();
        ret = sel_loadlut(p);
        console_unlock();
        break;
    case CONSCTL_GET_SHIFT_STATE: {
        char data = static_cast<char>(vt_get_shift_state());
        ret = put_user(data, p);
        break;
    }
    case CONSCTL_GET_MOUSE_REPORTING: {
        console_lock();
        char data = static_cast<char>(mouse_reporting());
        console_unlock();
        ret = put_user(data, p);
        break;
    }
    case CONSCTL_SET_POWERDOWN_LEVEL: {
        char level;
        if (get_user(level, p + 1))
            return -EFAULT;
        console_lock();
        vesa_blank_mode = (level >= 0 && level <= 3) ? level : 0;
        console_unlock();
        break;
    }
    case CONSCTL_SET_KMSG_CONSOLE: {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        signed char con;
        if (get_user(con, p + 1))
            return -EFAULT;
        vt_kmsg_redirect(con);
        break;
    }
    case CONSCTL_GET_FOREGROUND:
        return fg_console;
    case CONSCTL_SCROLL: {
        s32 lines;
        if (get_user(lines, reinterpret_cast<s32 __user *>(p + 4)))
            return -EFAULT;
        console_lock();
        scrollfront(vc_cons[fg_console].d, lines);
        console_unlock();
        break;
    }
    case CONSCTL_BLANK:
        console_lock();
        ignore_poke = 1;
        vt_blank_now();
        console_unlock();
        break;
    case CONSCTL_GET_BLANKED:
        return console_blanked;
    case CONSCTL_GET_KMSG_CONSOLE: {
        char data = static_cast<char>(vt_kmsg_redirect(-1));
        ret = put_user(data, p);
        break;
    }
    default:
        ret = -EINVAL;
        break;
    }
    return ret;
}

} // namespace

extern "C" {

void vt_event_post(unsigned int event, unsigned int old, unsigned int new_)
{
    unsigned long flags;
    bool wake = false;
    spin_lock_irqsave(&vt_event_lock, flags);
    struct vt_event_wait *ve;
    list_for_each_entry(ve, &vt_events, list)
    {
        // A record once filled is what its waiter returns.
        if (ve->done || !(ve->event.event & event))
            continue;
        ve->event.event = event;
        ve->event.oldev = old + 1;
        ve->event.newev = new_ + 1;
        WRITE_ONCE(ve->done, 1);
        wake = true;
    }
    spin_unlock_irqrestore(&vt_event_lock, flags);
    if (wake)
        wake_up_all(&vt_event_waitqueue);
}

int vt_waitactive(int n)
{
    struct vt_event_wait vw;
    do {
        vw.event.event = VT_EVENT_SWITCH;
        vt_event_wait_on(&vw);
        if (n == fg_console + 1) {
            vt_event_dequeue(&vw);
            break;
        }
        vt_event_sleep(&vw);
        vt_event_dequeue(&vw);
        if (!vw.done)
            return -EINTR;
    } while (vw.event.newev != static_cast<unsigned int>(n));
    return 0;
}

void reset_vc(struct vc_data *vc)
{
    vc->vc_mode = CON_MODE_TEXT;
    vt_reset_unicode(vc->vc_num);
    vc->vt_mode.mode = VT_AUTO;
    vc->vt_mode.waitv = 0;
    vc->vt_mode.relsig = 0;
    vc->vt_mode.acqsig = 0;
    vc->vt_mode.frsig = 0;
    put_pid(vc->vt_pid);
    vc->vt_pid = nullptr;
    vc->vt_newvt = -1;
    if (!in_interrupt())
        reset_palette(vc);
}

void vc_SAK(struct work_struct *work)
{
    struct vc *vc_con = container_of(work, struct vc, SAK_work);
    console_lock();
    struct vc_data *vc = vc_con->d;
    if (vc) {
        struct tty_struct *tty = vc->port.tty;
        if (tty)
            __do_SAK(tty);
        reset_vc(vc);
    }
    console_unlock();
}

void complete_change_console(struct vc_data *vc)
{
    warn_console_unlocked();
    last_console = fg_console;
    int old = fg_console;
    int old_vc_mode = vc_cons[fg_console].d->vc_mode;
    redraw_screen(vc, 1);
    blank_or_unblank(old_vc_mode, vc);

    if (vc->vt_mode.mode == VT_PROCESS) {
        if (!vt_signal(vc, vc->vt_mode.acqsig)) {
            // The acquiring process is gone: the console switches by
            // itself from now on.
            reset_vc(vc);
            blank_or_unblank(old_vc_mode, vc);
        }
    }
    vt_event_post(VT_EVENT_SWITCH, static_cast<unsigned int>(old), vc->vc_num);
}

void change_console(struct vc_data *new_vc)
{
    warn_console_unlocked();
    if (!new_vc || new_vc->vc_num == fg_console || vt_dont_switch)
        return;
    struct vc_data *vc = vc_cons[fg_console].d;
    if (vc->vt_mode.mode == VT_PROCESS) {
        vc->vt_newvt = new_vc->vc_num;
        if (vt_signal(vc, vc->vt_mode.relsig))
            return; // VT_REQ_RELEASE completes it
        reset_vc(vc);
    }
    if (vc->vc_mode == CON_MODE_GRAPHICS)
        return;
    complete_change_console(new_vc);
}

int con_font_op(struct vc_data *vc, struct console_font_op *op)
{
    switch (op->op) {
    case KD_FONT_OP_SET:
        return con_font_set(vc, op);
    case KD_FONT_OP_GET:
        return con_font_get(vc, op);
    case KD_FONT_OP_SET_DEFAULT:
        return con_font_default(vc, op);
    case KD_FONT_OP_COPY:
        return con_font_copy(vc, op);
    }
    return -ENOSYS;
}

int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    struct vc_data *vc = static_cast<struct vc_data *>(tty->driver_data);
    void __user *up = reinterpret_cast<void __user *>(arg);
    int ret = 0;

    console_lock();
    bool allocated = vc && vc_cons_allocated(vc->vc_num);
    console_unlock();
    if (!allocated)
        return -ENOIOCTLCMD;

    unsigned int console = vc->vc_num;
    int perm = current->signal->tty == tty || capable(CAP_SYS_TTY_CONFIG);

    switch (cmd) {
    case TTY_CONSOLE_CONTROL:
        return console_control(tty, arg);
    case CON_SOUND:
        if (!perm)
            return -EPERM;
        kd_mksound(arg ? PIT_TICK_RATE / static_cast<unsigned int>(arg) : 0, 0);
        return 0;
    case CON_TONE: {
        if (!perm)
            return -EPERM;
        unsigned int divisor = arg & 0xffff;
        unsigned int ticks = static_cast<unsigned int>((arg >> 16) & 0xffff) *
                             TONE_TICKS_PER_SECOND / 1000;
        if (divisor && ticks)
            kd_mksound(PIT_TICK_RATE / divisor, ticks);
        else
            kd_mksound(0, 0);
        return 0;
    }
    case CON_KBD_TYPE:
        return put_user(static_cast<char>(KB_101), static_cast<char __user *>(up));
    case CON_ADD_IO:
    case CON_DEL_IO:
        if (arg < GPFIRST || arg > GPLAST)
            return -EINVAL;
        return sys_ioperm(arg, 1, cmd == CON_ADD_IO) ? -ENXIO : 0;
    case CON_ENABLE_IO:
    case CON_DISABLE_IO:
        return sys_ioperm(GPFIRST, GPNUM, cmd == CON_ENABLE_IO) ? -ENXIO : 0;
    case CON_SET_MODE: {
        if (!perm)
            return -EPERM;
        switch (arg) {
        case KD_GRAPHICS:
            break;
        case KD_TEXT0:
        case KD_TEXT1:
            arg = KD_TEXT;
            break;
        case KD_TEXT:
            break;
        default:
            return -EINVAL;
        }
        console_lock();
        if (vc->vc_mode == static_cast<unsigned char>(arg)) {
            console_unlock();
            return 0;
        }
        vc->vc_mode = static_cast<unsigned char>(arg);
        if (console == static_cast<unsigned int>(fg_console)) {
            if (arg == KD_TEXT)
                do_unblank_screen(1);
            else
                do_blank_screen(1);
        }
        console_unlock();
        return 0;
    }
    case CON_GET_MODE:
        return put_user(static_cast<int>(vc->vc_mode), static_cast<int __user *>(up));
    case CON_MAP_DISPLAY:
    case CON_UNMAP_DISPLAY:
        return -EINVAL;
    case CON_SET_KBD_MODE:
        if (!perm)
            return -EPERM;
        ret = vt_do_kdskbmode(static_cast<int>(console), static_cast<unsigned int>(arg));
        if (ret == 0)
            tty_ldisc_flush(tty);
        return ret;
    case CON_GET_KBD_MODE:
        return put_user(vt_do_kdgkbmode(static_cast<int>(console)), static_cast<int __user *>(up));
    case CON_SET_META:
        return vt_do_kdskbmeta(static_cast<int>(console), static_cast<unsigned int>(arg));
    case CON_GET_META:
        return put_user(vt_do_kdgkbmeta(static_cast<int>(console)), static_cast<int __user *>(up));
    case CON_GET_KEYCODE:
    case CON_SET_KEYCODE:
        return vt_do_kbkeycode_ioctl(static_cast<int>(cmd), static_cast<struct kbkeycode *>(up), perm);
    case CON_GET_KEY_ENTRY:
    case CON_SET_KEY_ENTRY:
        return vt_do_kdsk_ioctl(static_cast<int>(cmd), static_cast<struct kbentry *>(up), perm,
                                static_cast<int>(console));
    case CON_GET_KEY_STRING:
    case CON_SET_KEY_STRING:
        return vt_do_kdgkb_ioctl(static_cast<int>(cmd), static_cast<struct kbsentry *>(up), perm);
    case CON_GET_ACCENTS:
    case CON_SET_ACCENTS:
    case CON_GET_ACCENTS_UNI:
    case CON_SET_ACCENTS_UNI:
        return vt_do_diacrit(cmd, up, perm);
    case CON_GET_LIGHTS:
    case CON_SET_LIGHTS:
    case CON_GET_LOCK_FLAGS:
    case CON_SET_LOCK_FLAGS:
        return vt_do_kdskled(static_cast<int>(console), static_cast<int>(cmd), arg, perm);
    case CON_SIGNAL_ACCEPT: {
        if (!perm || !capable(CAP_KILL))
            return -EPERM;
        if (!valid_signal(arg) || arg < 1 || arg == SIGKILL)
            return -EINVAL;
        unsigned long flags;
        spin_lock_irqsave(&vt_spawn_con.lock, flags);
        put_pid(vt_spawn_con.pid);
        vt_spawn_con.pid = get_task_pid(current, PIDTYPE_PID);
        vt_spawn_con.sig = static_cast<int>(arg);
        spin_unlock_irqrestore(&vt_spawn_con.lock, flags);
        return 0;
    }
    case CON_KBD_REPEAT: {
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        struct kbd_repeat kbrep;
        if (copy_from_user(&kbrep, up, sizeof(kbrep)))
            return -EFAULT;
        ret = kbd_rate(&kbrep);
        if (ret)
            return ret;
        if (copy_to_user(up, &kbrep, sizeof(kbrep)))
            return -EFAULT;
        return 0;
    }
    case CON_SET_FONT: {
        if (!perm)
            return -EPERM;
        struct console_font_op op = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 8, 0,
                                     256, static_cast<unsigned char *>(up)};
        return con_font_op(vc_cons[fg_console].d, &op);
    }
    case CON_GET_FONT: {
        struct console_font_op op = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256,
                                     static_cast<unsigned char *>(up)};
        return con_font_op(vc_cons[fg_console].d, &op);
    }
    case CON_SET_FONTX:
    case CON_GET_FONTX:
        if (cmd == CON_SET_FONTX && !perm)
            return -EPERM;
        return do_fontx_ioctl(cmd, static_cast<struct consolefontdesc __user *>(up));
    case CON_RESET_FONT:
        if (!perm)
            return -EPERM;
        return -ENOSYS;
    case CON_FONT_OP: {
        struct console_font_op op;
        if (copy_from_user(&op, up, sizeof(op)))
            return -EFAULT;
        if (!perm && op.op != KD_FONT_OP_GET)
            return -EPERM;
        ret = con_font_op(vc, &op);
        if (ret)
            return ret;
        if (copy_to_user(up, &op, sizeof(op)))
            return -EFAULT;
        return 0;
    }
    case CON_SET_PALETTE:
        if (!perm)
            return -EPERM;
        return con_set_cmap(static_cast<unsigned char __user *>(up));
    case CON_GET_PALETTE:
        return con_get_cmap(static_cast<unsigned char __user *>(up));
    case CON_SET_SCREEN_MAP:
        if (!perm)
            return -EPERM;
        return con_set_trans_old(static_cast<unsigned char __user *>(up));
    case CON_GET_SCREEN_MAP:
        return con_get_trans_old(static_cast<unsigned char __user *>(up));
    case CON_SET_UNI_SCREEN_MAP:
        if (!perm)
            return -EPERM;
        return con_set_trans_new(static_cast<unsigned short __user *>(up));
    case CON_GET_UNI_SCREEN_MAP:
        return con_get_trans_new(static_cast<unsigned short __user *>(up));
    case CON_CLEAR_UNIMAP: {
        if (!perm)
            return -EPERM;
        struct unimapinit ui;
        if (copy_from_user(&ui, up, sizeof(ui)))
            return -EFAULT;
        console_lock();
        ret = con_clear_unimap(vc);
        console_unlock();
        return ret;
    }
    case CON_GET_UNIMAP:
    case CON_ADD_UNIMAP:
        return do_unimap_ioctl(cmd, static_cast<struct unimapdesc __user *>(up), perm, vc);

    case VT_REQ_FIRST_FREE: {
        int i;
        for (i = 0; i < MAX_NR_CONSOLES; ++i)
            if (!vt_in_use(i))
                break;
        int uival = i < MAX_NR_CONSOLES ? i + 1 : -1;
        return put_user(uival, static_cast<int __user *>(up));
    }
    case VT_REQ_GET_MODE: {
        struct vt_mode tmp;
        console_lock();
        tmp = vc->vt_mode;
        console_unlock();
        return copy_to_user(up, &tmp, sizeof(tmp)) ? -EFAULT : 0;
    }
    case VT_REQ_SET_MODE: {
        if (!perm)
            return -EPERM;
        struct vt_mode tmp;
        if (copy_from_user(&tmp, up, sizeof(tmp)))
            return -EFAULT;
        if (tmp.mode != VT_AUTO && tmp.mode != VT_PROCESS)
            return -EINVAL;
        console_lock();
        vc->vt_mode = tmp;
        vc->vt_mode.frsig = 0;
        put_pid(vc->vt_pid);
        vc->vt_pid = get_task_pid(current, PIDTYPE_PID);
        vc->vt_newvt = -1;
        console_unlock();
        return 0;
    }
    case VT_REQ_GET_STATE: {
        struct vt_stat __user *vtstat = static_cast<struct vt_stat __user *>(up);
        unsigned short state = 1, mask = 2;
        if (put_user(static_cast<unsigned short>(fg_console + 1), &vtstat->v_active))
            return -EFAULT;
        for (int i = 0; i < MAX_NR_CONSOLES && mask; ++i, mask <<= 1)
            if (vt_in_use(i))
                state |= mask;
        return put_user(state, &vtstat->v_state);
    }
    case VT_REQ_ACTIVATE:
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        arg--;
        console_lock();
        ret = vc_allocate(static_cast<unsigned int>(arg));
        console_unlock();
        if (ret)
            return ret;
        set_console(static_cast<int>(arg));
        return 0;
    case VT_REQ_SET_ACTIVATE: {
        if (!perm)
            return -EPERM;
        struct vt_setactivate vsa;
        if (copy_from_user(&vsa, up, sizeof(vsa)))
            return -EFAULT;
        if (vsa.console == 0 || vsa.console > MAX_NR_CONSOLES)
            return -ENXIO;
        unsigned int nr = vsa.console - 1;
        console_lock();
        ret = vc_allocate(nr);
        if (!ret) {
            struct vc_data *nvc = vc_cons[nr].d;
            nvc->vt_mode = vsa.mode;
            nvc->vt_mode.frsig = 0;
            put_pid(nvc->vt_pid);
            nvc->vt_pid = get_task_pid(current, PIDTYPE_PID);
        }
        console_unlock();
        if (ret)
            return ret;
        set_console(static_cast<int>(nr));
        return 0;
    }
    case VT_REQ_WAIT_ACTIVE:
        if (!perm)
            return -EPERM;
        if (arg == 0 || arg > MAX_NR_CONSOLES)
            return -ENXIO;
        return vt_waitactive(static_cast<int>(arg));
    case VT_REQ_RELEASE: {
        if (!perm)
            return -EPERM;
        console_lock();
        if (vc->vt_mode.mode != VT_PROCESS) {
            console_unlock();
            return -EINVAL;
        }
        if (vc->vt_newvt >= 0) {
            if (arg == 0) {
                vc->vt_newvt = -1;
            } else {
                int newvt = vc->vt_newvt;
                vc->vt_newvt = -1;
                ret = vc_allocate(static_cast<unsigned int>(newvt));
                if (!ret)
                    complete_change_console(vc_cons[newvt].d);
            }
        } else if (arg != VT_ACKACQ) {
            ret = -EINVAL;
        }
        console_unlock();
        return ret;
    }
    case VT_REQ_DEALLOCATE:
        if (arg > MAX_NR_CONSOLES)
            return -ENXIO;
        if (arg == 0) {
            vt_disallocate_all();
            return 0;
        }
        return vt_disallocate(static_cast<unsigned int>(arg - 1));
    case VT_REQ_RESIZE:
        if (!perm)
            return -EPERM;
        return vt_resize_all(static_cast<struct vt_sizes __user *>(up));
    case VT_REQ_RESIZE_EX:
        if (!perm)
            return -EPERM;
        return vt_resizex(vc, static_cast<struct vt_consize __user *>(up));
    case VT_REQ_LOCK_SWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        vt_dont_switch = 1;
        return 0;
    case VT_REQ_UNLOCK_SWITCH:
        if (!capable(CAP_SYS_TTY_CONFIG))
            return -EPERM;
        vt_dont_switch = 0;
        return 0;
    case VT_REQ_HIGH_FONT_MASK:
        return put_user(vc->vc_hi_font_mask, static_cast<unsigned short __user *>(up));
    case VT_REQ_WAIT_EVENT:
        return vt_event_wait_ioctl(static_cast<struct vt_event __user *>(up));
    }
    return -ENOIOCTLCMD;
}

void pm_set_vt_switch(int do_switch)
{
    console_lock();
    disable_vt_switch = !do_switch;
    console_unlock();
}

int vt_move_to_console(unsigned int vt, int alloc)
{
    console_lock();
    if (disable_vt_switch) {
        console_unlock();
        return 0;
    }
    int prev = fg_console;
    if (alloc && vc_allocate(vt)) {
        console_unlock();
        return -ENOSPC;
    }
    if (set_console(static_cast<int>(vt))) {
        console_unlock();
        return -EIO;
    }
    console_unlock();
    if (vt_waitactive(static_cast<int>(vt) + 1)) {
        pr_debug("Suspend: Can't switch VCs.");
        return -EINTR;
    }
    return prev;
}

} // extern "C"
