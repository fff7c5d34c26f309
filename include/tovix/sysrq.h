// Magic SysRq: one character picks an emergency operation.  Keys arrive
// from every keyboard (Alt + SysRq + key, seen by an input filter), from
// serial and hypervisor consoles (handle_sysrq) and from
// /proc/sysrq-trigger, which alone bypasses the enable mask.
//
// The operation table is read under RCU; register and unregister wait for
// a grace period, so a replaced operation is not running when they return.
#pragma once

#include <cstddef>

extern "C" {

struct sysrq_key_op {
    void (*handler)(int key);
    const char *help_msg;
    const char *action_msg;
    int enable_mask;
};

// Enable-mask groups.
constexpr int SYSRQ_ENABLE_LOG = 0x0002;
constexpr int SYSRQ_ENABLE_KEYBOARD = 0x0004;
constexpr int SYSRQ_ENABLE_DUMP = 0x0008;
constexpr int SYSRQ_ENABLE_SYNC = 0x0010;
constexpr int SYSRQ_ENABLE_REMOUNT = 0x0020;
constexpr int SYSRQ_ENABLE_SIGNAL = 0x0040;
constexpr int SYSRQ_ENABLE_BOOT = 0x0080;
constexpr int SYSRQ_ENABLE_RTNICE = 0x0100;
constexpr int SYSRQ_DEFAULT_ENABLE = 438;

// Keys from consoles: runs the operation when the facility is on.
void handle_sysrq(int key);
void __handle_sysrq(int key, bool check_mask);
// 0 on success, -1 when the slot holds another operation.
int register_sysrq_key(int key, const struct sysrq_key_op *op);
int unregister_sysrq_key(int key, const struct sysrq_key_op *op);
const struct sysrq_key_op *__sysrq_get_key_op(int key);
// Sets the mask, (un)registering the keyboard filter as the facility
// turns on or off.  Returns 0.
int sysrq_toggle_support(int enable_mask);
// True when the mask is non-zero or SysRq is always enabled.
bool sysrq_on(void);

extern int sysrq_enabled;
extern bool sysrq_always_enabled;

// The reset combination ("sysrq.reset_seq", "sysrq.sysrq_downtime_ms").
constexpr int SYSRQ_KEY_RESET_MAX = 20;
extern unsigned short sysrq_reset_seq[SYSRQ_KEY_RESET_MAX];
extern unsigned int sysrq_reset_seq_len;
extern unsigned int sysrq_reset_seq_version;
extern int sysrq_reset_downtime_ms;

// kernel.sysrq: reads and sets the mask through sysrq_toggle_support.
struct ctl_table;
int sysrq_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, long long *ppos);
}
