// Magic SysRq: the operation table, its runner, /proc/sysrq-trigger, the
// enable mask behind kernel.sysrq, and the input filter that sees
// Alt + SysRq + key and the reset key combination on every keyboard.
//
// The filter runs in the input core's event path with the device's event
// lock held and interrupts off: it never sleeps, and what sleeps (SAK, the
// OOM kill, re-injecting hidden keys, power-off) is queued as work.
#define MODULE_PARAM_PREFIX "sysrq."

#include <cstddef>
#include <cstdint>

#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/input.h>
#include <tovix/jiffies.h>
#include <tovix/kbd_kern.h>
#include <tovix/kstrtox.h>
#include <tovix/moduleparam.h>
#include <tovix/oom.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/reboot.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/sysctl.h>
#include <tovix/sysrq.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/tty.h>
#include <tovix/uaccess.h>
#include <tovix/workqueue.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/perf_event.h>
#include <tovix/x86/stacktrace.h>

extern "C" void sysrq_timer_list_show(void);

extern "C" {
int sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
bool sysrq_always_enabled;
}

namespace {

int __init sysrq_always_enabled_setup(char *)
{
    sysrq_always_enabled = true;
    pr_info("sysrq: sysrq always enabled.\n");
    return 1;
}

} // namespace

__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

extern "C" bool sysrq_on(void) { return sysrq_enabled || sysrq_always_enabled; }

namespace {

bool sysrq_on_mask(int mask)
{
    return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask);
}

// ---- the operations

void sysrq_handle_loglevel(int key)
{
    int i = key - '0';
    console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
    pr_info("Loglevel set to %d\n", i);
    console_loglevel = i;
}
const sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
                                        SYSRQ_ENABLE_LOG};

void sysrq_handle_reboot(int)
{
    local_irq_enable();
    emergency_restart();
}
const sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};

void sysrq_handle_crash(int)
{
    panic_on_oops = 1;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    volatile char *killer = nullptr;
    *killer = 1;
}
const sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};

// Every process but kernel threads and PID 1 gets the signal, forced.
void send_sig_all(int sig)
{
    read_lock(&tasklist_lock);
    struct task_struct *p;
    for_each_process(p) {
        if ((p->flags & PF_KTHREAD) || p->tgid == 1)
            continue;
        do_send_sig_info(sig, SIGINFO_FORCED, p, true);
    }
    read_unlock(&tasklist_lock);
}

void sysrq_handle_term(int)
{
    send_sig_all(SIGTERM);
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
const sysrq_key_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks",
                                    SYSRQ_ENABLE_SIGNAL};

void moom_callback(struct work_struct *)
{
    out_of_memory(node_zonelist(0, GFP_KERNEL_CTX), GFP_KERNEL_CTX, 0, nullptr, true);
}
DECLARE_WORK(moom_work, moom_callback);
void sysrq_handle_moom(int) { schedule_work(&moom_work); }
const sysrq_key_op sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution",
                                    SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_kill(int)
{
    send_sig_all(SIGKILL);
    console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
const sysrq_key_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks", SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_thaw(int) { emergency_thaw_all(); }
const sysrq_key_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
                                    "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_SAK(int) { kbd_sak_foreground(); }
const sysrq_key_op sysrq_SAK_op = {sysrq_handle_SAK, "sak(k)", "SAK", SYSRQ_ENABLE_KEYBOARD};

void sysrq_handle_showallcpus(int) { trigger_all_cpu_backtrace(); }
const sysrq_key_op sysrq_showallcpus_op = {sysrq_handle_showallcpus, "show-backtrace-all-active-cpus(l)",
                                           "Show backtrace of all active CPUs", SYSRQ_ENABLE_DUMP};

void sysrq_handle_showmem(int) { show_mem(0); }
const sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory",
                                       SYSRQ_ENABLE_DUMP};

void sysrq_handle_unrt(int) { normalize_rt_tasks(); }
const sysrq_key_op sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
                                    SYSRQ_ENABLE_RTNICE};

void sysrq_handle_showregs(int)
{
    struct pt_regs *regs = get_irq_regs();
    if (regs)
        show_regs(regs);
    perf_event_print_debug();
}
const sysrq_key_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs",
                                        SYSRQ_ENABLE_DUMP};

void sysrq_handle_show_timers(int) { sysrq_timer_list_show(); }
const sysrq_key_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(q)",
                                           "Show clockevent devices & pending hrtimers (no others)", 0};


void sysrq_handle_unraw(int) { kbd_reset_foreground_unicode(); }
const sysrq_key_op sysrq_unraw_op = {sysrq_handle_unraw, "unraw(r)", "Keyboard mode set to system default",
                                     SYSRQ_ENABLE_KEYBOARD};

void sysrq_handle_sync(int) { emergency_sync(); }
const sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};

void sysrq_handle_showstate(int) { show_state_filter(0); }
const sysrq_key_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State",
                                         SYSRQ_ENABLE_DUMP};

void sysrq_handle_mountro(int) { emergency_remount(); }
const sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O",
                                       SYSRQ_ENABLE_REMOUNT};

void sysrq_handle_showstate_blocked(int) { show_state_filter(TASK_UNINTERRUPTIBLE); }
const sysrq_key_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(w)",
                                                 "Show Blocked State", SYSRQ_ENABLE_DUMP};

// Slots 0-9 the digits, 10-35 the letters.
const sysrq_key_op *sysrq_key_table[36] = {
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op,
    nullptr,                     // a
    &sysrq_reboot_op,            // b
    &sysrq_crash_op,             // c
    nullptr,                     // d
    &sysrq_term_op,              // e
    &sysrq_moom_op,              // f
    nullptr,                     // g
    nullptr,                     // h
    &sysrq_kill_op,              // i
    &sysrq_thaw_op,              // j
    &sysrq_SAK_op,               // k
    &sysrq_showallcpus_op,       // l
    &sysrq_showmem_op,           // m
    &sysrq_unrt_op,              // n
    nullptr,                     // o: power management registers it
    &sysrq_showregs_op,          // p
    &sysrq_show_timers_op,       // q
    &sysrq_unraw_op,             // r
    &sysrq_sync_op,              // s
    &sysrq_showstate_op,         // t
    &sysrq_mountro_op,           // u
    nullptr,                     // v
    &sysrq_showstate_blocked_op, // w
    nullptr, nullptr, nullptr,   // x, y, z
};

DEFINE_SPINLOCK(sysrq_key_table_lock);

int sysrq_key_table_key2index(int key)
{
    if (key >= '0' && key <= '9')
        return key - '0';
    if (key >= 'a' && key <= 'z')
        return key + 10 - 'a';
    return -1;
}

int __sysrq_swap_key_ops(int key, const sysrq_key_op *insert, const sysrq_key_op *expected)
{
    int retval;
    int i = sysrq_key_table_key2index(key);
    unsigned long flags;
    spin_lock_irqsave(&sysrq_key_table_lock, flags);
    if (i < 0) {
        // No slot: registering changes nothing, unregistering fails.
        retval = insert ? 0 : -1;
    } else if (sysrq_key_table[i] == expected) {
        rcu_assign_pointer(sysrq_key_table[i], insert);
        retval = 0;
    } else {
        retval = -1;
    }
    spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
    synchronize_rcu();
    return retval;
}

} // namespace

extern "C" {

const struct sysrq_key_op *__sysrq_get_key_op(int key)
{
    int i = sysrq_key_table_key2index(key);
    return i < 0 ? nullptr : rcu_dereference(sysrq_key_table[i]);
}

void __handle_sysrq(int key, bool check_mask)
{
    rcu_sysrq_start();
    rcu_read_lock();
    // The header shows whatever the log level; the action message too.
    int orig_log_level = console_loglevel;
    console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
    pr_info("SysRq : ");

    // An operation that ran keeps what it did to the log level (the
    // digit keys set it); every other path restores the saved level.
    bool ran = false;
    const sysrq_key_op *op_p = __sysrq_get_key_op(key);
    if (op_p) {
        if (!check_mask || sysrq_on_mask(op_p->enable_mask)) {
            pr_cont("%s\n", op_p->action_msg);
            console_loglevel = orig_log_level;
            ran = true;
            op_p->handler(key);
        } else {
            pr_cont("This sysrq operation is disabled.\n");
        }
    } else {
        pr_cont("HELP : ");
        for (int i = 0; i < 36; i++) {
            const sysrq_key_op *op = sysrq_key_table[i];
            if (!op)
                continue;
            bool first = true;
            for (int j = 0; j < i; j++)
                if (sysrq_key_table[j] == op)
                    first = false;
            if (first)
                pr_cont("%s ", op->help_msg);
        }
        pr_cont("\n");
    }
    if (!ran)
        console_loglevel = orig_log_level;
    rcu_read_unlock();
    rcu_sysrq_end();
}

void handle_sysrq(int key)
{
    if (sysrq_on())
        __handle_sysrq(key, true);
}

int register_sysrq_key(int key, const struct sysrq_key_op *op_p)
{
    return __sysrq_swap_key_ops(key, op_p, nullptr);
}

int unregister_sysrq_key(int key, const struct sysrq_key_op *op_p)
{
    return __sysrq_swap_key_ops(key, nullptr, op_p);
}

} // extern "C"

// ---- the keyboard filter

namespace {

// One byte per key code: the character SysRq + that key stands for.
constexpr unsigned char make_xlate_entry(int k)
{
    constexpr const char main_block[] =
        "\0" "\033" "1234567890-=" "\177" "\t"       // 0-15
        "qwertyuiop[]\r" "\0" "asdfghjkl;'`" "\0"    // 16-42
        "\\zxcvbnm,./" "\0" "*" "\0" " ";            // 43-57
    if (k < (int)sizeof(main_block) - 1)
        return (unsigned char)main_block[k];
    if (k >= 59 && k <= 68)
        return (unsigned char)(0x81 + (k - 59)); // F1-F10
    switch (k) {
    case 71: return '7';
    case 72: return '8';
    case 73: return '9';
    case 74: return '-';
    case 75: return '4';
    case 76: return '5';
    case 77: return '6';
    case 78: return '+';
    case 79: return '1';
    case 80: return '2';
    case 81: return '3';
    case 82: return '0';
    case 83: return '.';
    case 87: return 0x8B; // F11
    case 88: return 0x8C; // F12
    case 96: return '\r'; // keypad Enter
    case 98: return '/';  // keypad slash
    case 100: return '/';
    }
    return 0;
}

struct sysrq_xlate_table {
    unsigned char v[KEY_CODE_SPACE];
    constexpr sysrq_xlate_table() : v{}
    {
        for (int k = 0; k < (int)KEY_CODE_SPACE; k++)
            v[k] = make_xlate_entry(k);
    }
};
constexpr sysrq_xlate_table sysrq_xlate{};
static_assert(sysrq_xlate.v[20] == 't' && sysrq_xlate.v[31] == 's' && sysrq_xlate.v[2] == '1' &&
              sysrq_xlate.v[14] == 0x7f && sysrq_xlate.v[57] == ' ' && sysrq_xlate.v[28] == '\r' &&
              sysrq_xlate.v[43] == '\\' && sysrq_xlate.v[53] == '/' && sysrq_xlate.v[55] == '*' &&
              sysrq_xlate.v[68] == 0x8a);

} // namespace

extern "C" {
unsigned short sysrq_reset_seq[SYSRQ_KEY_RESET_MAX];
unsigned int sysrq_reset_seq_len;
unsigned int sysrq_reset_seq_version = 1;
int sysrq_reset_downtime_ms;
}

namespace {

struct sysrq_state {
    struct input_handle handle;
    struct work_struct reinject_work;
    DECLARE_BITMAP(key_down, KEY_CODE_SPACE);
    unsigned int alt;
    unsigned int alt_use;
    bool active;
    bool need_reinject;
    bool reinjecting;
    bool reset_canceled;
    bool reset_requested;
    DECLARE_BITMAP(reset_keybit, KEY_CODE_SPACE);
    int reset_seq_len;
    int reset_seq_cnt;
    unsigned int reset_seq_version;
    struct timer_list keyreset_timer;
};

constexpr unsigned int ALT_NONE = KEY_CODE_SPACE; // no Alt held

void sysrq_do_reset(unsigned long data)
{
    auto *state = reinterpret_cast<sysrq_state *>(data);
    state->reset_requested = true;
    emergency_sync();
    kernel_restart(nullptr);
}

void sysrq_handle_reset_request(sysrq_state *state)
{
    if (state->reset_requested)
        __handle_sysrq(sysrq_xlate.v[KEY_B], false);
    if (sysrq_reset_downtime_ms)
        mod_timer(&state->keyreset_timer, jiffies + msecs_to_jiffies(sysrq_reset_downtime_ms));
    else
        sysrq_do_reset(reinterpret_cast<unsigned long>(state));
}

void sysrq_parse_reset_sequence(sysrq_state *state)
{
    state->reset_seq_cnt = 0;
    state->reset_seq_len = 0;
    for (bitmap_word &w : state->reset_keybit)
        w = 0;
    for (unsigned int i = 0; i < sysrq_reset_seq_len; i++) {
        unsigned short key = sysrq_reset_seq[i];
        if (key == 0 || key >= KEY_CODE_SPACE)
            break;
        __set_bit(key, state->reset_keybit);
        state->reset_seq_len++;
        if (test_bit(key, state->key_down))
            state->reset_seq_cnt++;
    }
    // Reset keys already held: disabled until they are released.
    state->reset_canceled = state->reset_seq_cnt != 0;
    state->reset_seq_version = sysrq_reset_seq_version;
}

void sysrq_detect_reset_sequence(sysrq_state *state, unsigned int code, int value)
{
    if (!test_bit(code, state->reset_keybit)) {
        if (value && state->reset_seq_cnt) {
            state->reset_canceled = true;
            del_timer(&state->keyreset_timer);
        }
    } else if (value == 0) {
        del_timer(&state->keyreset_timer);
        if (--state->reset_seq_cnt == 0)
            state->reset_canceled = false;
    } else if (value == 1) {
        if (++state->reset_seq_cnt == state->reset_seq_len && !state->reset_canceled)
            sysrq_handle_reset_request(state);
    }
}

void sysrq_reinject_alt_sysrq(struct work_struct *work)
{
    sysrq_state *sysrq = container_of(work, sysrq_state, reinject_work);
    struct input_handle *handle = &sysrq->handle;
    unsigned int alt_code = sysrq->alt_use;

    if (sysrq->need_reinject) {
        // Let the events pass our own filter.
        sysrq->reinjecting = true;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        input_inject_event(handle, EV_KEY, alt_code, 1);
        input_inject_event(handle, EV_KEY, KEY_SYSRQ, 1);
        input_inject_event(handle, EV_SYN, SYN_REPORT, 1);
        input_inject_event(handle, EV_KEY, KEY_SYSRQ, 0);
        input_inject_event(handle, EV_KEY, alt_code, 0);
        input_inject_event(handle, EV_SYN, SYN_REPORT, 1);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        sysrq->reinjecting = false;
    }
}

bool sysrq_handle_keypress(sysrq_state *sysrq, unsigned int code, int value)
{
    bool was_active = sysrq->active;
    bool suppress;

    switch (code) {
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        if (!value) {
            if (sysrq->active && code == sysrq->alt_use)
                sysrq->active = false;
            sysrq->alt = ALT_NONE;
        } else if (value != 2) {
            sysrq->alt = code;
            sysrq->need_reinject = false;
        }
        break;
    case KEY_SYSRQ:
        if (value == 1 && sysrq->alt != ALT_NONE) {
            sysrq->active = true;
            sysrq->alt_use = sysrq->alt;
            sysrq->need_reinject = true;
        }
        // As if SysRq had never been pressed, for the other handlers.
        if (sysrq->active)
            clear_bit(KEY_SYSRQ, sysrq->handle.dev->key);
        break;
    default:
        if (sysrq->active && value && value != 2) {
            sysrq->need_reinject = false;
            __handle_sysrq(sysrq_xlate.v[code], true);
        }
        break;
    }

    suppress = sysrq->active;
    if (!sysrq->active) {
        if (sysrq->reset_seq_version != sysrq_reset_seq_version)
            sysrq_parse_reset_sequence(sysrq);
        if (value)
            set_bit(code, sysrq->key_down);
        else
            clear_bit(code, sysrq->key_down);
        if (was_active)
            schedule_work(&sysrq->reinject_work);
        sysrq_detect_reset_sequence(sysrq, code, value);
    } else if (value == 0 && test_and_clear_bit(code, sysrq->key_down)) {
        // A key held before SysRq mode began: its release goes through.
        suppress = false;
    }
    return suppress;
}

bool sysrq_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
    auto *sysrq = static_cast<sysrq_state *>(handle->private_);
    if (sysrq->reinjecting)
        return false;
    switch (type) {
    case EV_SYN:
        return false;
    case EV_KEY:
        if (code >= KEY_CODE_SPACE)
            return sysrq->active;
        return sysrq_handle_keypress(sysrq, code, value);
    default:
        return sysrq->active;
    }
}

int sysrq_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    auto *sysrq = static_cast<sysrq_state *>(kzalloc(sizeof(sysrq_state), GFP_KERNEL_CTX));
    if (!sysrq)
        return -ENOMEM;
    INIT_WORK(&sysrq->reinject_work, sysrq_reinject_alt_sysrq);
    sysrq->alt = sysrq->alt_use = ALT_NONE;
    sysrq->handle.dev = dev;
    sysrq->handle.handler = handler;
    sysrq->handle.name = "sysrq";
    sysrq->handle.private_ = sysrq;
    setup_timer(&sysrq->keyreset_timer, sysrq_do_reset, reinterpret_cast<unsigned long>(sysrq));

    int error = input_register_handle(&sysrq->handle);
    if (error) {
        pr_err("sysrq: Failed to register input sysrq handler, error %d\n", error);
        kfree(sysrq);
        return error;
    }
    error = input_open_device(&sysrq->handle);
    if (error) {
        pr_err("sysrq: Failed to open input device, error %d\n", error);
        input_unregister_handle(&sysrq->handle);
        kfree(sysrq);
        return error;
    }
    return 0;
}

void sysrq_disconnect(struct input_handle *handle)
{
    auto *sysrq = static_cast<sysrq_state *>(handle->private_);
    input_close_device(handle);
    cancel_work_sync(&sysrq->reinject_work);
    del_timer_sync(&sysrq->keyreset_timer);
    input_unregister_handle(handle);
    kfree(sysrq);
}

// Keyboards: devices with key events and the left Alt key.
constexpr input_device_id make_sysrq_id()
{
    input_device_id id{};
    id.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT;
    id.evbit[EV_KEY / BITMAP_WORD_BITS] = (bitmap_word)1 << (EV_KEY % BITMAP_WORD_BITS);
    id.keybit[KEY_LEFTALT / BITMAP_WORD_BITS] = (bitmap_word)1 << (KEY_LEFTALT % BITMAP_WORD_BITS);
    return id;
}
const input_device_id sysrq_ids[] = {make_sysrq_id(), {}};

struct input_handler make_sysrq_handler()
{
    struct input_handler h{};
    h.filter = sysrq_filter;
    h.connect = sysrq_connect;
    h.disconnect = sysrq_disconnect;
    h.name = "sysrq";
    h.id_table = sysrq_ids;
    return h;
}
struct input_handler sysrq_handler;
bool sysrq_handler_made;

bool sysrq_handler_registered;

void sysrq_register_handler(void)
{
    if (!sysrq_handler_made) {
        sysrq_handler = make_sysrq_handler();
        sysrq_handler_made = true;
    }
    int error = input_register_handler(&sysrq_handler);
    if (error)
        pr_err("sysrq: Failed to register input handler, error %d", error);
    else
        sysrq_handler_registered = true;
}

void sysrq_unregister_handler(void)
{
    if (sysrq_handler_registered) {
        input_unregister_handler(&sysrq_handler);
        sysrq_handler_registered = false;
    }
}

// "sysrq.reset_seq": each accepted key code moves the version on, so every
// keyboard re-reads the sequence at its next key.
int sysrq_reset_seq_param_set(const char *buffer, const struct kernel_param *kp)
{
    unsigned short val;
    int error = kstrtou16(buffer, 0, &val);
    if (error < 0)
        return error;
    if (val >= KEY_CODE_SPACE)
        return -EINVAL;
    *static_cast<unsigned short *>(kp->arg) = val;
    sysrq_reset_seq_version++;
    return 0;
}

const struct kernel_param_ops param_ops_sysrq_reset_seq = {
    .flags = 0,
    .set = sysrq_reset_seq_param_set,
    .get = param_get_ushort,
    .free = nullptr,
};

#define param_check_sysrq_reset_seq(name, p) __param_check(name, p, unsigned short)

} // namespace

module_param_array_named(reset_seq, sysrq_reset_seq, sysrq_reset_seq, &sysrq_reset_seq_len, 0644);
module_param_named(sysrq_downtime_ms, sysrq_reset_downtime_ms, int, 0644);

extern "C" int sysrq_toggle_support(int enable_mask)
{
    bool was_enabled = sysrq_on();
    sysrq_enabled = enable_mask;
    if (was_enabled != sysrq_on()) {
        if (sysrq_on())
            sysrq_register_handler();
        else
            sysrq_unregister_handler();
    }
    return 0;
}

extern "C" int sysrq_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                    loff_t *ppos)
{
    int tmp = sysrq_enabled;
    struct ctl_table t = *table;
    t.data = &tmp;
    int error = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (error || !write)
        return error;
    sysrq_toggle_support(tmp);
    return 0;
}

// ---- /proc/sysrq-trigger

namespace {

ssize_t write_sysrq_trigger(struct file *, const char __user *buf, size_t count, loff_t *)
{
    if (count) {
        char c;
        if (get_user(c, buf))
            return -EFAULT;
        __handle_sysrq(c, false);
    }
    return (ssize_t)count;
}

struct file_operations proc_sysrq_trigger_operations;

int __init sysrq_init(void)
{
    proc_sysrq_trigger_operations.llseek = noop_llseek;
    proc_sysrq_trigger_operations.write = write_sysrq_trigger;
    if (!proc_create("sysrq-trigger", S_IWUSR, nullptr, &proc_sysrq_trigger_operations))
        pr_err("sysrq: Failed to register proc interface\n");
    if (sysrq_on())
        sysrq_register_handler();
    return 0;
}

} // namespace

device_initcall(sysrq_init);
