// Magic SysRq (suite "sysrq"): the enable mask against the operations'
// groups, the help line, the table's registration rules, the log-level
// keys, /proc/sysrq-trigger (no mask) and kernel.sysrq.
#include <initializer_list>

#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/input.h>
#include <tovix/kbd_kern.h>
#include <tovix/slab.h>
#include <tovix/workqueue.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/sysrq.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/keyboard.h>
#include <tovix/vsprintf.h>

#include "../fs/path_ops.h"
#include "../input/tinput.h"

namespace {

// Runs fn with the mask set to `mask`, capturing what it logs.
template <typename F> const char *with_mask(int mask, F fn)
{
    int saved = sysrq_enabled;
    bool saved_always = sysrq_always_enabled;
    sysrq_enabled = mask;
    sysrq_always_enabled = false;
    ktest_capture_begin();
    fn();
    const char *out = ktest_capture_end();
    sysrq_enabled = saved;
    sysrq_always_enabled = saved_always;
    return out;
}

int count_of(const char *hay, const char *needle)
{
    int n = 0;
    size_t len = strlen(needle);
    for (const char *p = strstr(hay, needle); p; p = strstr(p + len, needle))
        n++;
    return n;
}

int g_test_key_runs;
void test_key_handler(int key) { g_test_key_runs += key; }
const sysrq_key_op test_op = {test_key_handler, "ktest(x)", "Test Op", SYSRQ_ENABLE_DUMP};
const sysrq_key_op test_op2 = {test_key_handler, "ktest2(x)", "Test Op 2", 0};

void mask_against_groups(ktest *t)
{
    // x is a free slot: the test operation (debug-dump group) lives there.
    KT_EXPECT_EQ(t, register_sysrq_key('x', &test_op), 0);
    struct row {
        int mask;
        bool runs;
    } rows[] = {
        {SYSRQ_DEFAULT_ENABLE, false}, // 438 leaves debugging dumps out
        {SYSRQ_ENABLE_DUMP, true},
        {1, true},
        {0x1ff & ~SYSRQ_ENABLE_DUMP, false},
    };
    for (const row &r : rows) {
        g_test_key_runs = 0;
        const char *out = with_mask(r.mask, [] { handle_sysrq('x'); });
        KT_EXPECT_EQ(t, g_test_key_runs, r.runs ? 'x' : 0);
        KT_EXPECT_EQ(t, strstr(out, "This sysrq operation is disabled.") != nullptr, !r.runs);
        KT_EXPECT_EQ(t, strstr(out, "SysRq : Test Op") != nullptr, r.runs);
    }
    // Mask 0: the facility is off and a console key does nothing at all.
    g_test_key_runs = 0;
    const char *out = with_mask(0, [] { handle_sysrq('x'); });
    KT_EXPECT_EQ(t, g_test_key_runs, 0);
    KT_EXPECT(t, strstr(out, "SysRq") == nullptr);
    // Without the mask check (the /proc path) it runs even under 438.
    g_test_key_runs = 0;
    with_mask(SYSRQ_DEFAULT_ENABLE, [] { __handle_sysrq('x', false); });
    KT_EXPECT_EQ(t, g_test_key_runs, 'x');
    // "sysrq_always_enabled" overrides the mask.
    g_test_key_runs = 0;
    int saved = sysrq_enabled;
    sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
    sysrq_always_enabled = true;
    handle_sysrq('x');
    sysrq_always_enabled = false;
    sysrq_enabled = saved;
    KT_EXPECT_EQ(t, g_test_key_runs, 'x');
    KT_EXPECT_EQ(t, unregister_sysrq_key('x', &test_op), 0);
}

void builtin_keys_under_default_mask(ktest *t)
{
    // t (debugging dumps) is off under 438, q (no group) only under 1.
    const char *out = with_mask(SYSRQ_DEFAULT_ENABLE, [] { handle_sysrq('t'); });
    KT_EXPECT(t, strstr(out, "SysRq : This sysrq operation is disabled.") != nullptr);
    out = with_mask(SYSRQ_DEFAULT_ENABLE, [] { handle_sysrq('q'); });
    KT_EXPECT(t, strstr(out, "This sysrq operation is disabled.") != nullptr);
    out = with_mask(2, [] { handle_sysrq('q'); });
    KT_EXPECT(t, strstr(out, "This sysrq operation is disabled.") != nullptr);
    out = with_mask(1, [] { handle_sysrq('q'); });
    KT_EXPECT(t, strstr(out, "Show clockevent devices & pending hrtimers (no others)") != nullptr);
}

void help_line_lists_each_operation_once(ktest *t)
{
    struct row {
        int key;
    } rows[] = {{'a'}, {'h'}, {'!'}, {'Z'}};
    for (const row &r : rows) {
        const char *out = with_mask(1, [&] { handle_sysrq(r.key); });
        KT_EXPECT(t, strstr(out, "SysRq : HELP : ") != nullptr);
        KT_EXPECT_EQ(t, count_of(out, "loglevel(0-9)"), 1);
        KT_EXPECT_EQ(t, count_of(out, "reboot(b) "), 1);
        KT_EXPECT_EQ(t, count_of(out, "show-task-states(t) "), 1);
        KT_EXPECT_EQ(t, count_of(out, "show-blocked-tasks(w) "), 1);
        // Power management's o is registered at start-up.
        KT_EXPECT_EQ(t, count_of(out, "poweroff(o) "), 1);
    }
}

void registration_rules(ktest *t)
{
    struct row {
        const char *what;
        int (*fn)(int, const sysrq_key_op *);
        int key;
        const sysrq_key_op *op;
        int want;
    } rows[] = {
        {"register on a free slot", register_sysrq_key, 'x', &test_op, 0},
        {"register on a taken slot", register_sysrq_key, 'x', &test_op2, -1},
        {"register over a built-in key", register_sysrq_key, 't', &test_op, -1},
        {"unregister another operation", unregister_sysrq_key, 'x', &test_op2, -1},
        {"unregister", unregister_sysrq_key, 'x', &test_op, 0},
        {"unregister again", unregister_sysrq_key, 'x', &test_op, -1},
        {"register a character without a slot", register_sysrq_key, '#', &test_op, 0},
        {"unregister a character without a slot", unregister_sysrq_key, '#', &test_op, -1},
        {"register an upper-case letter", register_sysrq_key, 'X', &test_op, 0},
    };
    for (const row &r : rows) {
        int got = r.fn(r.key, r.op);
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", r.what, got, r.want);
    }
    KT_EXPECT(t, __sysrq_get_key_op('x') == nullptr);
    KT_EXPECT(t, __sysrq_get_key_op('#') == nullptr);
    KT_EXPECT(t, __sysrq_get_key_op('X') == nullptr);
    KT_EXPECT(t, __sysrq_get_key_op('0') == __sysrq_get_key_op('9'));
    KT_EXPECT(t, __sysrq_get_key_op('o') != nullptr);
}

void loglevel_keys(ktest *t)
{
    int saved = console_loglevel;
    const char *out = with_mask(SYSRQ_DEFAULT_ENABLE, [] { handle_sysrq('3'); });
    KT_EXPECT_EQ(t, console_loglevel, 3);
    KT_EXPECT(t, strstr(out, "Changing Loglevel") != nullptr);
    KT_EXPECT(t, strstr(out, "Loglevel set to 3") != nullptr);
    // Under a mask without the log-level group the level stays.
    with_mask(SYSRQ_ENABLE_SYNC, [] { handle_sysrq('8'); });
    KT_EXPECT_EQ(t, console_loglevel, 3);
    console_loglevel = saved;
}

// Writes to a file of a private proc mount as a user program would;
// returns the write's result.
ssize_t write_file(const char *proc_path, const char *buf, size_t len)
{
    const char *dir = "/sysrq_ktest_proc";
    path_ops::kernel_ds_scope ds;
    if (path_ops::do_mkdir(dir) != 0)
        return -1000;
    ssize_t r = -1001;
    if (path_ops::do_mount("proc", dir, "proc", 0) == 0) {
        char path[96];
        snprintf(path, sizeof(path), "%s/%s", dir, proc_path);
        long fd = path_ops::do_open(path, O_WRONLY);
        r = fd;
        if (fd >= 0) {
            r = sys_write((unsigned int)fd, buf, len);
            path_ops::do_close(fd);
        }
        path_ops::settle();
        path_ops::do_umount(dir);
    }
    path_ops::do_rmdir(dir);
    return r;
}

void proc_trigger_bypasses_the_mask(ktest *t)
{
    KT_EXPECT_EQ(t, register_sysrq_key('x', &test_op), 0);
    struct row {
        const char *data;
        size_t len;
        int runs;
    } rows[] = {{"x\n", 2, 'x'}, {"xyz", 3, 'x'}, {"", 0, 0}, {"#", 1, 0}};
    for (const row &r : rows) {
        g_test_key_runs = 0;
        ssize_t got = 0;
        with_mask(SYSRQ_DEFAULT_ENABLE, [&] { got = write_file("sysrq-trigger", r.data, r.len); });
        KT_EXPECT_EQ(t, got, (ssize_t)r.len);
        KT_EXPECT_EQ(t, g_test_key_runs, r.runs);
    }
    // An unreadable first byte: -EFAULT, nothing run.
    g_test_key_runs = 0;
    KT_EXPECT_EQ(t, write_file("sysrq-trigger", reinterpret_cast<const char *>(16), 1), -EFAULT);
    KT_EXPECT_EQ(t, g_test_key_runs, 0);
    KT_EXPECT_EQ(t, unregister_sysrq_key('x', &test_op), 0);
}

void sysctl_sets_the_mask(ktest *t)
{
    int saved = sysrq_enabled;
    KT_EXPECT_EQ(t, write_file("sys/kernel/sysrq", "1\n", 2), 2);
    KT_EXPECT_EQ(t, sysrq_enabled, 1);
    KT_EXPECT(t, sysrq_on());
    KT_EXPECT_EQ(t, write_file("sys/kernel/sysrq", "0\n", 2), 2);
    KT_EXPECT_EQ(t, sysrq_enabled, 0);
    KT_EXPECT(t, !sysrq_on());
    KT_EXPECT_EQ(t, write_file("sys/kernel/sysrq", "438\n", 4), 4);
    KT_EXPECT_EQ(t, sysrq_enabled, 438);
    sysrq_toggle_support(saved);
}

int fg_console_now() { return fg_console; }

// ---- the keyboard filter, on a test keyboard, with a handler behind it
// that records what the filter lets through.

struct seen_event {
    unsigned int type, code;
    int value;
};

struct recorder {
    struct input_dev *target;
    int n;
    seen_event ev[64];
} g_rec;

void rec_event(struct input_handle *, unsigned int type, unsigned int code, int value)
{
    if (type == EV_SYN || g_rec.n >= 64)
        return;
    g_rec.ev[g_rec.n++] = {type, code, value};
}

bool rec_match(struct input_handler *, struct input_dev *dev) { return dev == g_rec.target; }

int rec_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    auto *h = static_cast<struct input_handle *>(kzalloc(sizeof(struct input_handle), GFP_KERNEL_CTX));
    if (!h)
        return -ENOMEM;
    h->dev = dev;
    h->handler = handler;
    h->name = "sysrq-ktest";
    int err = input_register_handle(h);
    if (!err)
        err = input_open_device(h);
    return err;
}

void rec_disconnect(struct input_handle *h)
{
    input_close_device(h);
    input_unregister_handle(h);
    kfree(h);
}

input_device_id rec_ids[2];
struct input_handler rec_handler;

// A keyboard whose events reach the SysRq filter and then the recorder.
struct filter_fixture {
    struct tinput *kbd = nullptr;
    bool ok = false;
    int saved_mode;
    explicit filter_fixture(ktest *t)
    {
        // The keys typed here must not reach the console in front: its
        // keyboard is off for the case.
        saved_mode = vt_do_kdgkbmode(fg_console_now());
        vt_do_kdskbmode(fg_console_now(), K_OFF);
        KT_EXPECT_EQ(t, register_sysrq_key('x', &test_op), 0);
        kbd = tinput_create_keyboard();
        KT_EXPECT(t, kbd != nullptr);
        if (!kbd)
            return;
        g_rec = recorder{};
        g_rec.target = kbd->dev;
        rec_ids[0] = input_device_id{};
        rec_ids[0].flags = INPUT_DEVICE_ID_MATCH_EVBIT;
        rec_ids[0].evbit[0] = 1u << EV_KEY;
        rec_handler = input_handler{};
        rec_handler.event = rec_event;
        rec_handler.match = rec_match;
        rec_handler.connect = rec_connect;
        rec_handler.disconnect = rec_disconnect;
        rec_handler.name = "sysrq-ktest";
        rec_handler.id_table = rec_ids;
        ok = input_register_handler(&rec_handler) == 0;
        KT_EXPECT(t, ok);
    }
    ~filter_fixture()
    {
        if (ok)
            input_unregister_handler(&rec_handler);
        if (kbd)
            tinput_destroy(kbd);
        unregister_sysrq_key('x', &test_op);
        if (saved_mode >= 0)
            vt_do_kdskbmode(fg_console_now(), (unsigned int)saved_mode);
    }
    void key(unsigned int code, int value) { tinput_key(kbd, code, value); }
};

void expect_seen(ktest *t, const seen_event *want, int n)
{
    KT_EXPECT_EQ(t, g_rec.n, n);
    for (int i = 0; i < n && i < g_rec.n; i++) {
        if (g_rec.ev[i].code != want[i].code || g_rec.ev[i].value != want[i].value)
            ktest_fail(t, __FILE__, __LINE__, "event %d: key %u value %d, want key %u value %d", i,
                       g_rec.ev[i].code, g_rec.ev[i].value, want[i].code, want[i].value);
    }
}

void filter_runs_the_key_and_hides_the_combination(ktest *t)
{
    filter_fixture f(t);
    if (!f.ok)
        return;
    g_test_key_runs = 0;
    const char *out = with_mask(SYSRQ_ENABLE_DUMP, [&] {
        f.key(KEY_LEFTALT, 1);
        f.key(KEY_SYSRQ, 1);
        f.key(KEY_X, 1);
        f.key(KEY_X, 0);
        f.key(KEY_SYSRQ, 0);
        f.key(KEY_LEFTALT, 0);
        flush_scheduled_work();
    });
    KT_EXPECT_EQ(t, g_test_key_runs, 'x');
    KT_EXPECT(t, strstr(out, "SysRq : Test Op") != nullptr);
    // Alt before SysRq mode and Alt's release after it pass; nothing is
    // re-injected since an operation key was pressed.
    const seen_event want[] = {{EV_KEY, KEY_LEFTALT, 1}, {EV_KEY, KEY_LEFTALT, 0}};
    expect_seen(t, want, 2);
}

void filter_mask_438_refuses_dumps(ktest *t)
{
    filter_fixture f(t);
    if (!f.ok)
        return;
    g_test_key_runs = 0;
    const char *out = with_mask(SYSRQ_DEFAULT_ENABLE, [&] {
        f.key(KEY_LEFTALT, 1);
        f.key(KEY_SYSRQ, 1);
        f.key(KEY_X, 1);
        f.key(KEY_X, 0);
        f.key(KEY_SYSRQ, 0);
        f.key(KEY_LEFTALT, 0);
        flush_scheduled_work();
    });
    KT_EXPECT_EQ(t, g_test_key_runs, 0);
    KT_EXPECT(t, strstr(out, "This sysrq operation is disabled.") != nullptr);
}

void filter_reinjects_a_bare_alt_sysrq(ktest *t)
{
    filter_fixture f(t);
    if (!f.ok)
        return;
    g_test_key_runs = 0;
    with_mask(SYSRQ_DEFAULT_ENABLE, [&] {
        f.key(KEY_LEFTALT, 1);
        f.key(KEY_SYSRQ, 1);
        f.key(KEY_SYSRQ, 0);
        f.key(KEY_LEFTALT, 0);
        // The re-injection is work on the system queue: wait for it.
        flush_scheduled_work();
    });
    KT_EXPECT_EQ(t, g_test_key_runs, 0);
    const seen_event want[] = {
        {EV_KEY, KEY_LEFTALT, 1}, {EV_KEY, KEY_LEFTALT, 0}, // the real ones around SysRq mode
        {EV_KEY, KEY_LEFTALT, 1}, {EV_KEY, KEY_SYSRQ, 1},   // re-injected
        {EV_KEY, KEY_SYSRQ, 0},   {EV_KEY, KEY_LEFTALT, 0},
    };
    expect_seen(t, want, 6);
}

void filter_other_alt_release_keeps_sysrq_mode(ktest *t)
{
    filter_fixture f(t);
    if (!f.ok)
        return;
    g_test_key_runs = 0;
    with_mask(1, [&] {
        f.key(KEY_LEFTALT, 1);
        f.key(KEY_SYSRQ, 1);
        f.key(KEY_RIGHTALT, 1);
        f.key(KEY_RIGHTALT, 0); // not the Alt that began SysRq mode
        f.key(KEY_X, 1);
        f.key(KEY_X, 0);
        f.key(KEY_LEFTALT, 0);  // this one ends it
        f.key(KEY_X, 1);
        f.key(KEY_X, 0);
        flush_scheduled_work();
    });
    KT_EXPECT_EQ(t, g_test_key_runs, 'x');
    // SysRq mode ended with the left Alt's release: the x after it
    // reaches the other handlers.
    bool x_after = false;
    for (int i = 0; i < g_rec.n; i++)
        x_after |= g_rec.ev[i].code == KEY_X && g_rec.ev[i].value == 1;
    KT_EXPECT(t, x_after);
}

void filter_passes_releases_of_keys_held_before(ktest *t)
{
    filter_fixture f(t);
    if (!f.ok)
        return;
    with_mask(1, [&] {
        f.key(KEY_A, 1);
        f.key(KEY_LEFTALT, 1);
        f.key(KEY_SYSRQ, 1);
        f.key(KEY_A, 0); // held before SysRq mode: its release goes through
        f.key(KEY_X, 1);
        f.key(KEY_X, 0);
        f.key(KEY_SYSRQ, 0);
        f.key(KEY_LEFTALT, 0);
        flush_scheduled_work();
    });
    const seen_event want[] = {
        {EV_KEY, KEY_A, 1}, {EV_KEY, KEY_LEFTALT, 1}, {EV_KEY, KEY_A, 0}, {EV_KEY, KEY_LEFTALT, 0}};
    expect_seen(t, want, 4);
}

// A reset combination (both Shift keys and q: nothing the keyboard itself
// acts on, unlike Control-Alt-Delete) with no down time restarts at once
// when pressed: these cases only take paths that must not restart, so a
// fault shows as the machine going away.
constexpr unsigned short RESET_K1 = KEY_LEFTSHIFT, RESET_K2 = KEY_RIGHTSHIFT, RESET_K3 = KEY_Q;

struct reset_seq_scope {
    explicit reset_seq_scope(std::initializer_list<unsigned short> keys)
    {
        unsigned int n = 0;
        for (unsigned short k : keys)
            sysrq_reset_seq[n++] = k;
        sysrq_reset_seq_len = n;
        sysrq_reset_downtime_ms = 0;
        sysrq_reset_seq_version++;
    }
    ~reset_seq_scope()
    {
        sysrq_reset_seq_len = 0;
        sysrq_reset_seq_version++;
    }
};

void reset_sequence_cancelled_by_another_key(ktest *t)
{
    filter_fixture f(t);
    if (!f.ok)
        return;
    reset_seq_scope seq({RESET_K1, RESET_K2, RESET_K3});
    with_mask(SYSRQ_DEFAULT_ENABLE, [&] {
        f.key(KEY_A, 1); // a key event outside the set lets the filter read the sequence
        f.key(KEY_A, 0);
        f.key(RESET_K1, 1);
        f.key(RESET_K2, 1);
        f.key(KEY_A, 1); // another key in between: cancelled
        f.key(RESET_K3, 1);
        f.key(RESET_K3, 0);
        f.key(RESET_K3, 1); // still cancelled: not all released yet
        f.key(RESET_K3, 0);
        f.key(KEY_A, 0);
        f.key(RESET_K2, 0);
        f.key(RESET_K1, 0);
    });
    KT_EXPECT(t, true); // still running
}

void reset_sequence_held_when_set_is_cancelled(ktest *t)
{
    filter_fixture f(t);
    if (!f.ok)
        return;
    with_mask(SYSRQ_DEFAULT_ENABLE, [&] {
        f.key(RESET_K1, 1);
        f.key(RESET_K2, 1);
        f.key(RESET_K3, 1);
        {
            // The sequence arrives while its keys are held: disabled until
            // they are all released.
            reset_seq_scope seq({RESET_K1, RESET_K2, RESET_K3});
            f.key(RESET_K3, 0);
            f.key(RESET_K3, 1);
            f.key(RESET_K3, 0);
            f.key(RESET_K2, 0);
            f.key(RESET_K1, 0);
        }
    });
    KT_EXPECT(t, true);
}

} // namespace

KTEST_SUITE(sysrq, KTEST_CASE(mask_against_groups), KTEST_CASE(builtin_keys_under_default_mask),
            KTEST_CASE(help_line_lists_each_operation_once), KTEST_CASE(registration_rules),
            KTEST_CASE(loglevel_keys), KTEST_CASE(proc_trigger_bypasses_the_mask),
            KTEST_CASE(sysctl_sets_the_mask), KTEST_CASE(filter_runs_the_key_and_hides_the_combination),
            KTEST_CASE(filter_mask_438_refuses_dumps), KTEST_CASE(filter_reinjects_a_bare_alt_sysrq),
            KTEST_CASE(filter_other_alt_release_keeps_sysrq_mode),
            KTEST_CASE(filter_passes_releases_of_keys_held_before),
            KTEST_CASE(reset_sequence_cancelled_by_another_key), KTEST_CASE(reset_sequence_held_when_set_is_cancelled));
