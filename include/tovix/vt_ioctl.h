// Console switching, the VT event queue and the console requests'
// dispatcher.  Switch state, modes and font operations change under the
// console lock; the event list under vt_event_lock with interrupts off.
#pragma once

#include <tovix/types.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <uapi/tovix/vt.h>
#include <uapi/tovix/kd.h>

struct tty_struct;
struct vc_data;
struct work_struct;
struct pid;

// One sleeper of VT_REQ_WAIT_EVENT or vt_waitactive.
struct vt_event_wait {
    struct list_head list;
    struct vt_event event;
    int done;
};

// The process the keyboard's spawn-console key signals.
struct vt_spawn_console {
    spinlock_t lock;
    struct pid *pid;
    int sig;
};

extern "C" {

extern struct vt_spawn_console vt_spawn_con;
// Switching stopped by power management / locked by VT_REQ_LOCK_SWITCH.
extern bool disable_vt_switch;
extern int vt_dont_switch;

// The console terminal driver's ioctl slot.
int vt_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);

void reset_vc(struct vc_data *vc);
void vc_SAK(struct work_struct *work);
void change_console(struct vc_data *new_vc);
void complete_change_console(struct vc_data *vc);
// n is 1-based; 0 once console n - 1 is the foreground console, or -EINTR.
int vt_waitactive(int n);
// old and new are 0-based console numbers.
void vt_event_post(unsigned int event, unsigned int old, unsigned int new_);
int con_font_op(struct vc_data *vc, struct console_font_op *op);

// For power management.
int vt_move_to_console(unsigned int vt, int alloc);
void pm_set_vt_switch(int do_switch);

} // extern "C"
