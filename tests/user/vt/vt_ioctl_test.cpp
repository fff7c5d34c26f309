// The console requests from user space, on whichever console driver the
// boot has (the VGA text console or the dummy console): every bad number,
// bad record and bad address gets its error and changes nothing, and the
// switching protocol with a controlling process runs to the end even when
// that process is gone.
//
// Waits are for conditions (a signal that came, a sleeping waiter, the
// switch itself); nothing sleeps for a guessed time.
#include "runtime/ulib.h"

#include <initializer_list>

#include <uapi/tovix/capability.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/kd.h>
#include <uapi/tovix/termbits.h>
#include <uapi/tovix/vt.h>

namespace {

long ioctl(long fd, unsigned cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }
long ioctl(long fd, unsigned cmd, int arg) { return ioctl(fd, cmd, (long)arg); }
long ioctl(long fd, unsigned cmd, const void *arg) { return ioctl(fd, cmd, L(arg)); }

long open_tty(int n)
{
    char path[16] = "/dev/tty";
    char num[8];
    join_into(path, sizeof path, "/dev/tty", utoa((unsigned long)n, num));
    return sys_open(path, O_RDWR | O_NOCTTY);
}

int active(long fd)
{
    struct vt_stat st = {};
    if (ioctl(fd, VT_REQ_GET_STATE, &st))
        return -1;
    return st.v_active;
}

// Switch and wait for it; true when it is the foreground afterwards.
bool switch_to(long fd, int n)
{
    return ioctl(fd, VT_REQ_ACTIVATE, n) == 0 && ioctl(fd, VT_REQ_WAIT_ACTIVE, n) == 0 && active(fd) == n;
}

// The driver bound to console 0: the VGA text console or the dummy one.
bool on_vga()
{
    char buf[128];
    if (!sysfs_ready() || read_file("/tmp/sys/class/vtconsole/vtcon0/name", buf, sizeof buf) <= 0)
        return false;
    return contains(buf, "VGA");
}

void *map_pages(int n, int prot = PROT_READ | PROT_WRITE)
{
    void *p = sys_mmap(nullptr, (size_t)n * 4096, prot, MAP_PRIVATE | MAP_ANONYMOUS);
    return (long)p < 0 && (long)p > -4096 ? nullptr : p;
}

// An address with nothing mapped behind it.
void *unmapped_page()
{
    void *p = map_pages(1);
    sys_munmap(p, 4096);
    return p;
}

// A page whose last byte is followed by an unmapped page.
unsigned char *page_before_hole()
{
    auto *p = static_cast<unsigned char *>(map_pages(2));
    sys_munmap(p + 4096, 4096);
    return p;
}

int numbers_out_of_range()
{
    long fd = open_tty(1);
    CHECK(fd >= 0);
    struct row {
        unsigned cmd;
        long arg;
    };
    const row rows[] = {
        {VT_REQ_ACTIVATE, 0},     {VT_REQ_ACTIVATE, 64},   {VT_REQ_ACTIVATE, -1},
        {VT_REQ_WAIT_ACTIVE, 0},  {VT_REQ_WAIT_ACTIVE, 64}, {VT_REQ_DEALLOCATE, 64},
        {VT_REQ_DEALLOCATE, -1},
    };
    for (const row &r : rows)
        CHECK(ioctl(fd, r.cmd, r.arg) == -ENXIO);
    for (unsigned c : {0u, 64u, 0xffffffffu}) {
        struct vt_setactivate sa = {c, {VT_AUTO, 0, 0, 0, 0}};
        CHECK(ioctl(fd, VT_REQ_SET_ACTIVATE, &sa) == -ENXIO);
    }
    CHECK(ioctl(fd, VT_REQ_SET_ACTIVATE, unmapped_page()) == -EFAULT);
    // The current console: nothing to do.
    CHECK(ioctl(fd, VT_REQ_ACTIVATE, 1) == 0);
    CHECK(ioctl(fd, VT_REQ_WAIT_ACTIVE, 1) == 0);
    CHECK(active(fd) == 1);
    int first = 0;
    CHECK(ioctl(fd, VT_REQ_FIRST_FREE, &first) == 0);
    CHECK(first >= 2 && first <= 63);
    // Modes other than automatic and process-controlled.
    for (signed char m : {2, 3, -1}) {
        struct vt_mode vm = {m, 0, 0, 0, 0};
        CHECK(ioctl(fd, VT_REQ_SET_MODE, &vm) == -EINVAL);
    }
    struct vt_mode vm = {};
    CHECK(ioctl(fd, VT_REQ_GET_MODE, &vm) == 0);
    CHECK(vm.mode == VT_AUTO);
    CHECK(ioctl(fd, VT_REQ_GET_MODE, unmapped_page()) == -EFAULT);
    // Not process-controlled: nothing to release or acknowledge.
    for (long a : {0L, 1L, 2L})
        CHECK(ioctl(fd, VT_REQ_RELEASE, a) == -EINVAL);
    sys_close(fd);
    return 0;
}

// A controller that has exited loses control at the next switch: its
// console goes back to automatic mode and the switch completes.
int dead_controller()
{
    long fd = open_tty(1);
    CHECK(fd >= 0);
    CHECK(switch_to(fd, 2));
    long child = sys_fork();
    if (child == 0) {
        long t2 = open_tty(2);
        struct vt_mode vm = {VT_PROCESS, 0, SIGUSR1, SIGUSR2, 5};
        sys(__NR_exit, t2 >= 0 && ioctl(t2, VT_REQ_SET_MODE, &vm) == 0 ? 0 : 1);
    }
    CHECK(exited_with(reap(child), 0));
    long t2 = open_tty(2);
    CHECK(t2 >= 0);
    struct vt_mode vm = {};
    CHECK(ioctl(t2, VT_REQ_GET_MODE, &vm) == 0);
    CHECK(vm.mode == VT_PROCESS && vm.relsig == SIGUSR1 && vm.frsig == 0);
    CHECK(switch_to(fd, 1));
    CHECK(ioctl(t2, VT_REQ_GET_MODE, &vm) == 0);
    CHECK(vm.mode == VT_AUTO && vm.relsig == 0 && vm.acqsig == 0);
    int mode = -1;
    CHECK(ioctl(t2, CON_GET_MODE, &mode) == 0);
    CHECK(mode == KD_TEXT);
    sys_close(t2);
    sys_close(fd);
    return 0;
}

volatile int release_signals;
void on_release(int) { release_signals = release_signals + 1; }

// Waits for the n-th release signal with it blocked outside the wait.
bool await_release(int n)
{
    sigset_t none = {};
    for (int i = 0; i < 1000 && release_signals < n; i++)
        sys_rt_sigsuspend(&none);
    return release_signals == n;
}

int release_protocol()
{
    long fd = open_tty(1);
    long t2 = open_tty(2);
    CHECK(fd >= 0 && t2 >= 0);
    CHECK(set_handler(SIGUSR1, (void *)on_release, 0) == 0);
    sigset_t usr1 = sigset_of(SIGUSR1);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &usr1, nullptr) == 0);
    CHECK(switch_to(fd, 2));
    struct vt_mode vm = {VT_PROCESS, 0, SIGUSR1, SIGUSR2, 0};
    CHECK(ioctl(t2, VT_REQ_SET_MODE, &vm) == 0);

    // Nothing pending: only the acknowledgement of an acquisition.
    CHECK(ioctl(t2, VT_REQ_RELEASE, 1) == -EINVAL);
    CHECK(ioctl(t2, VT_REQ_RELEASE, 2) == 0);

    // Asked to release, and refusing.
    CHECK(ioctl(fd, VT_REQ_ACTIVATE, 3) == 0);
    CHECK(await_release(1));
    CHECK(active(fd) == 2);
    CHECK(ioctl(t2, VT_REQ_RELEASE, 0) == 0);
    CHECK(active(fd) == 2);
    CHECK(ioctl(t2, VT_REQ_RELEASE, 1) == -EINVAL);

    // Asked again, and releasing: the switch is done by the answer.
    CHECK(ioctl(fd, VT_REQ_ACTIVATE, 3) == 0);
    CHECK(await_release(2));
    CHECK(ioctl(t2, VT_REQ_RELEASE, 1) == 0);
    CHECK(active(fd) == 3);

    vm = {VT_AUTO, 0, 0, 0, 0};
    CHECK(ioctl(t2, VT_REQ_SET_MODE, &vm) == 0);
    CHECK(switch_to(fd, 1));
    sys_close(t2);
    sys_close(fd);
    return 0;
}

volatile int acquire_signals;
void on_acquire(int) { acquire_signals = acquire_signals + 1; }

// Activation with a mode: the target is process-controlled by the caller
// before the switch, so the switch itself sends the acquire signal.
int set_activate()
{
    long fd = open_tty(1);
    CHECK(fd >= 0);
    CHECK(set_handler(SIGUSR2, (void *)on_acquire, 0) == 0);
    sigset_t usr2 = sigset_of(SIGUSR2);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &usr2, nullptr) == 0);
    struct vt_setactivate sa = {3, {VT_PROCESS, 0, SIGUSR1, SIGUSR2, 9}};
    CHECK(ioctl(fd, VT_REQ_SET_ACTIVATE, &sa) == 0);
    CHECK(ioctl(fd, VT_REQ_WAIT_ACTIVE, 3) == 0);
    sigset_t none = {};
    for (int i = 0; i < 1000 && acquire_signals < 1; i++)
        sys_rt_sigsuspend(&none);
    CHECK(acquire_signals == 1);
    long t3 = open_tty(3);
    CHECK(t3 >= 0);
    struct vt_mode vm = {};
    CHECK(ioctl(t3, VT_REQ_GET_MODE, &vm) == 0);
    CHECK(vm.mode == VT_PROCESS && vm.relsig == SIGUSR1 && vm.acqsig == SIGUSR2 && vm.frsig == 0);
    // The acquisition acknowledged; back to automatic and home.
    CHECK(ioctl(t3, VT_REQ_RELEASE, VT_ACKACQ) == 0);
    vm = {VT_AUTO, 0, 0, 0, 0};
    CHECK(ioctl(t3, VT_REQ_SET_MODE, &vm) == 0);
    CHECK(switch_to(fd, 1));
    sys_close(t3);
    sys_close(fd);
    return 0;
}

struct shared_event {
    long result;
    struct vt_event ev;
};

int wait_event()
{
    long fd = open_tty(1);
    CHECK(fd >= 0);
    for (unsigned mask : {16u, 0x11u, 0x80000000u}) {
        struct vt_event ev = {mask, 0, 0, {}};
        CHECK(ioctl(fd, VT_REQ_WAIT_EVENT, &ev) == -EINVAL);
    }
    CHECK(ioctl(fd, VT_REQ_WAIT_EVENT, unmapped_page()) == -EFAULT);

    auto *sh = static_cast<shared_event *>(sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS));
    sh->result = 1;
    long child = sys_fork();
    if (child == 0) {
        sh->ev = {VT_EVENT_SWITCH, 0, 0, {}};
        sh->result = ioctl(fd, VT_REQ_WAIT_EVENT, &sh->ev);
        sys(__NR_exit, 0);
    }
    CHECK(proc_ready());
    CHECK(wait_task_sleeping(child));
    CHECK(switch_to(fd, 2));
    CHECK(exited_with(reap(child), 0));
    CHECK(sh->result == 0);
    CHECK(sh->ev.event == VT_EVENT_SWITCH && sh->ev.oldev == 1 && sh->ev.newev == 2);
    CHECK(switch_to(fd, 1));
    sys_close(fd);
    return 0;
}

struct font_reading {
    long result;
    unsigned width, height, charcount;
};

font_reading get_font(long fd, unsigned char *buf)
{
    struct console_font_op op = {KD_FONT_OP_GET, 0, 32, 32, 512, buf};
    font_reading r = {ioctl(fd, CON_FONT_OP, &op), 0, 0, 0};
    if (!r.result) {
        r.width = op.width;
        r.height = op.height;
        r.charcount = op.charcount;
    }
    return r;
}

int resize()
{
    long fd = open_tty(1);
    CHECK(fd >= 0);
    struct winsize ws0 = {};
    CHECK(ioctl(fd, TTY_GET_WINSIZE, &ws0) == 0);
    auto *buf = static_cast<unsigned char *>(map_pages(16));
    font_reading font0 = get_font(fd, buf);

    struct vt_sizes big = {32768, 32768, 0};
    CHECK(ioctl(fd, VT_REQ_RESIZE, &big) < 0);
    CHECK(ioctl(fd, VT_REQ_RESIZE, unmapped_page()) == -EFAULT);

    struct row {
        struct vt_consize cs;
        long result;
    };
    const row rows[] = {
        {{24, 0, 400, 16, 0, 0}, -EINVAL},  // 400 / 16 is 25
        {{0, 0, 660, 33, 0, 0}, -EINVAL},   // font height above 32
        {{0, 79, 400, 16, 640, 8}, -EINVAL}, // 640 / 8 is 80
    };
    for (const row &r : rows)
        CHECK(ioctl(fd, VT_REQ_RESIZE_EX, &r.cs) == r.result);
    struct winsize ws = {};
    CHECK(ioctl(fd, TTY_GET_WINSIZE, &ws) == 0);
    CHECK(ws.ws_row == ws0.ws_row && ws.ws_col == ws0.ws_col);
    CHECK(ioctl(fd, VT_REQ_RESIZE_EX, unmapped_page()) == -EFAULT);

    // Rows from the pixel lines; the font height given only computes them.
    struct vt_consize cs = {0, 0, 400, 16, 0, 0};
    CHECK(ioctl(fd, VT_REQ_RESIZE_EX, &cs) == 0);
    CHECK(ioctl(fd, TTY_GET_WINSIZE, &ws) == 0);
    CHECK(ws.ws_row == 25 && ws.ws_col == ws0.ws_col);
    cs = {0, 0, 200, 8, 0, 0};
    CHECK(ioctl(fd, VT_REQ_RESIZE_EX, &cs) == 0);
    font_reading font1 = get_font(fd, buf);
    CHECK(font1.result == font0.result);
    CHECK(font1.height == font0.height && font1.width == font0.width);
    sys_close(fd);
    return 0;
}

int deallocate_busy()
{
    long fd = open_tty(1);
    CHECK(fd >= 0);
    CHECK(switch_to(fd, 4));
    CHECK(ioctl(fd, VT_REQ_DEALLOCATE, 4) == -EBUSY); // the foreground
    long t5 = open_tty(5);
    CHECK(t5 >= 0);
    CHECK(ioctl(fd, VT_REQ_DEALLOCATE, 5) == -EBUSY); // open
    struct vt_stat st = {};
    CHECK(ioctl(fd, VT_REQ_GET_STATE, &st) == 0);
    CHECK((st.v_state & (1 << 5)) && (st.v_state & 1));
    sys_close(t5);
    CHECK(ioctl(fd, VT_REQ_DEALLOCATE, 5) == 0);
    CHECK(switch_to(fd, 1));
    CHECK(ioctl(fd, VT_REQ_DEALLOCATE, 1) == -EBUSY); // console 0 shown
    CHECK(ioctl(fd, VT_REQ_DEALLOCATE, 4) == 0);
    // All unused ones; the shown one and the open tty1 stay.
    CHECK(ioctl(fd, VT_REQ_DEALLOCATE, 0) == 0);
    CHECK(active(fd) == 1);
    CHECK(ioctl(fd, VT_REQ_GET_STATE, unmapped_page()) == -EFAULT);
    sys_close(fd);
    return 0;
}

int font_op()
{
    long fd = open_tty(1);
    CHECK(fd >= 0);
    bool vga = on_vga();
    auto *buf = static_cast<unsigned char *>(map_pages(16));
    auto *hole = static_cast<unsigned char *>(unmapped_page());
    font_reading orig = get_font(fd, buf);
    if (vga) {
        CHECK(orig.result == 0 && orig.width == 8 && orig.height == 16);
        CHECK(orig.charcount == 256 || orig.charcount == 512);
    } else {
        CHECK(orig.result == 0 && orig.charcount == 0);
    }
    static unsigned char saved[512 * 32];
    memcpy(saved, buf, sizeof saved);

    struct row {
        console_font_op op;
        long vga, dummy;
    };
    const unsigned OLD = KD_FONT_FLAG_OLD;
    const row rows[] = {
        {{KD_FONT_OP_SET, 0, 8, 16, 513, buf}, -EINVAL, -EINVAL},
        {{KD_FONT_OP_SET, 0, 33, 16, 256, buf}, -EINVAL, -EINVAL},
        {{KD_FONT_OP_SET, 0, 0, 16, 256, buf}, -EINVAL, -EINVAL},
        {{KD_FONT_OP_SET, 0, 8, 33, 256, buf}, -EINVAL, -EINVAL},
        {{KD_FONT_OP_SET, 0, 8, 0, 256, buf}, -EINVAL, -EINVAL}, // guessing needs the old flag
        {{KD_FONT_OP_SET, 0, 8, 16, 256, nullptr}, -EINVAL, -EINVAL},
        {{KD_FONT_OP_SET, 0, 8, 16, 256, hole}, -EFAULT, -EFAULT},
        {{KD_FONT_OP_SET, OLD, 8, 0, 256, hole}, -EFAULT, -EFAULT},
        {{4, 0, 8, 16, 256, buf}, -ENOSYS, -ENOSYS},
        {{0xffffffffu, 0, 8, 16, 256, buf}, -ENOSYS, -ENOSYS},
        // Gets that the font does not fit.
        {{KD_FONT_OP_GET, 0, 32, 32, 1, buf}, -ENOSPC, 0},
        {{KD_FONT_OP_GET, 0, 8, 8, 512, buf}, -ENOSPC, 0},
        {{KD_FONT_OP_GET, 0, 4, 32, 512, buf}, -ENOSPC, 0},
        {{KD_FONT_OP_GET, OLD, 8, 8, 512, buf}, -ENOSPC, -EIO}, // no font: width 0, not 8
        {{KD_FONT_OP_GET, 0, 32, 32, 512, hole}, -EFAULT, 0},
        // The VGA console has no copy; the dummy console's source, tty63,
        // is not allocated.
        {{KD_FONT_OP_COPY, 0, 0, 62, 0, nullptr}, -ENOSYS, -ENOTTY},
    };
    for (const row &r : rows) {
        console_font_op op = r.op;
        long want = vga ? r.vga : r.dummy;
        long got = ioctl(fd, CON_FONT_OP, &op);
        if (got != want) {
            print_num("font op", (long)r.op.op);
            print_num("got", got);
        }
        CHECK(got == want);
    }
    CHECK(ioctl(fd, CON_FONT_OP, hole) == -EFAULT);
    // Nothing above changed the font.
    font_reading now = get_font(fd, buf);
    CHECK(now.result == orig.result && now.height == orig.height && now.charcount == orig.charcount);
    CHECK(!memcmp(buf, saved, sizeof saved));

    // The old interface guesses the height from the lowest row in use
    // (the guess itself reaches only the driver: the binding suite sees
    // it); the load keeps the screen's cell height.
    static unsigned char f14[256 * 32];
    memset(f14, 0, sizeof f14);
    for (int c = 0; c < 256; c++)
        for (int r = 0; r < 14; r += 13)
            f14[c * 32 + r] = (unsigned char)(c | 1);
    CHECK(ioctl(fd, CON_SET_FONT, f14) == 0);
    now = get_font(fd, buf);
    CHECK(now.result == 0);
    if (vga)
        CHECK(now.height == orig.height && now.width == 8 && now.charcount == 256);
    else
        CHECK(now.charcount == 0);
    static unsigned char blank[256 * 32];
    memset(blank, 0, sizeof blank);
    CHECK(ioctl(fd, CON_SET_FONT, blank) == -EINVAL); // no row in use
    CHECK(ioctl(fd, CON_SET_FONT, hole) == -EFAULT);
    if (vga) {
        // The old get: width 8, at most 32 rows, written back into 8 KiB.
        static unsigned char got[256 * 32];
        CHECK(ioctl(fd, CON_GET_FONT, got) == 0);
        for (int c = 0; c < 256; c++)
            CHECK(!memcmp(got + c * 32, f14 + c * 32, 14));
        console_font_op op = {KD_FONT_OP_SET, 0, orig.width, orig.height, orig.charcount, saved};
        CHECK(ioctl(fd, CON_FONT_OP, &op) == 0);
        CHECK(get_font(fd, buf).height == orig.height);
    }
    sys_close(fd);
    return 0;
}

int console_control()
{
    long fd = open_tty(1);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, unmapped_page()) == -EFAULT);
    CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, 0L) == -EFAULT);

    // The sub-command is readable, what follows it is not.
    unsigned char *edge = page_before_hole();
    for (unsigned char sub : {CONSCTL_SET_SELECTION, CONSCTL_LOAD_WORD_CLASSES, CONSCTL_SET_POWERDOWN_LEVEL,
                              CONSCTL_SET_KMSG_CONSOLE, CONSCTL_SCROLL}) {
        edge[4095] = sub;
        long got = ioctl(fd, TTY_CONSOLE_CONTROL, edge + 4095);
        if (got != -EFAULT)
            print_num("sub-command", sub);
        CHECK(got == -EFAULT);
    }
    // Answers into a page that cannot be written.
    auto *ro = static_cast<unsigned char *>(map_pages(1));
    for (unsigned char sub : {CONSCTL_GET_SHIFT_STATE, CONSCTL_GET_MOUSE_REPORTING, CONSCTL_GET_KMSG_CONSOLE}) {
        ro[0] = sub;
        CHECK(sys(__NR_mprotect, L(ro), 4096, PROT_READ) == 0);
        CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, ro) == -EFAULT);
        CHECK(sys(__NR_mprotect, L(ro), 4096, PROT_READ | PROT_WRITE) == 0);
    }
    for (int sub : {0, 1, 8, 9, 16, 18, 127, 255}) {
        unsigned char b = (unsigned char)sub;
        CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, &b) == -EINVAL);
    }
    unsigned char b = CONSCTL_GET_FOREGROUND;
    CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, &b) == 0);
    b = CONSCTL_GET_BLANKED;
    CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, &b) == 0);
    // -1 leaves the kernel-message console as it is.
    unsigned char kmsg[2] = {CONSCTL_GET_KMSG_CONSOLE, 0};
    CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, kmsg) == 0);
    unsigned char before = kmsg[0];
    unsigned char set[2] = {CONSCTL_SET_KMSG_CONSOLE, 0xff};
    CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, set) == 0);
    kmsg[0] = CONSCTL_GET_KMSG_CONSOLE;
    CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, kmsg) == 0);
    CHECK(kmsg[0] == before);
    unsigned char level[2] = {CONSCTL_SET_POWERDOWN_LEVEL, 7};
    CHECK(ioctl(fd, TTY_CONSOLE_CONTROL, level) == 0);
    sys_close(fd);
    return 0;
}

// Without the terminal as controlling terminal and without capabilities,
// every request that changes something is refused and changes nothing;
// the reading requests still answer.
int without_permission()
{
    long child = sys_fork();
    if (child == 0) {
        __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (sys(__NR_capset, L(&hdr), L(data)) != 0)
            sys(__NR_exit, 2);
        long fd = open_tty(1);
        if (fd < 0)
            sys(__NR_exit, 3);
        static unsigned char font[256 * 32];
        struct vt_mode vm = {VT_PROCESS, 0, SIGUSR1, SIGUSR2, 0};
        struct vt_sizes vs = {25, 80, 0};
        struct vt_consize cs = {25, 80, 0, 0, 0, 0};
        struct kbd_repeat rep = {250, 33};
        struct console_font_op set = {KD_FONT_OP_SET, 0, 8, 16, 256, font};
        unsigned char sub = CONSCTL_GET_FOREGROUND;
        struct row {
            unsigned cmd;
            long arg;
        };
        const row refused[] = {
            {VT_REQ_ACTIVATE, 2},          {VT_REQ_WAIT_ACTIVE, 1},     {VT_REQ_SET_MODE, L(&vm)},
            {VT_REQ_RELEASE, 2},           {VT_REQ_RESIZE, L(&vs)},     {VT_REQ_RESIZE_EX, L(&cs)},
            {VT_REQ_LOCK_SWITCH, 0},       {VT_REQ_UNLOCK_SWITCH, 0},   {CON_SET_MODE, KD_GRAPHICS},
            {CON_SOUND, 0},                {CON_TONE, 0},               {CON_SET_KBD_MODE, 0},
            {CON_SIGNAL_ACCEPT, SIGUSR1},  {CON_KBD_REPEAT, L(&rep)},   {CON_SET_FONT, L(font)},
            {CON_RESET_FONT, 0},           {CON_FONT_OP, L(&set)},      {TTY_CONSOLE_CONTROL, L(&sub)},
        };
        int line = 10;
        for (const row &r : refused) {
            if (ioctl(fd, r.cmd, r.arg) != -EPERM)
                sys(__NR_exit, line);
            line++;
        }
        struct vt_stat st = {};
        char type = 0;
        int mode = -1;
        if (ioctl(fd, VT_REQ_GET_STATE, &st) != 0 || st.v_active != 1)
            sys(__NR_exit, 40);
        if (ioctl(fd, VT_REQ_GET_MODE, &vm) != 0 || vm.mode != VT_AUTO)
            sys(__NR_exit, 41);
        if (ioctl(fd, CON_KBD_TYPE, &type) != 0 || type != KB_101)
            sys(__NR_exit, 42);
        if (ioctl(fd, CON_GET_MODE, &mode) != 0 || mode != KD_TEXT)
            sys(__NR_exit, 43);
        sys(__NR_exit, 0);
    }
    int st = reap(child);
    if (!exited_with(st, 0))
        print_num("without_permission exit", exit_code(st));
    CHECK(exited_with(st, 0));
    return 0;
}

} // namespace

CASES({"numbers_out_of_range", numbers_out_of_range}, {"dead_controller", dead_controller},
      {"release_protocol", release_protocol}, {"set_activate", set_activate}, {"wait_event", wait_event}, {"resize", resize},
      {"deallocate_busy", deallocate_busy}, {"font_op", font_op}, {"console_control", console_control},
      {"without_permission", without_permission})
