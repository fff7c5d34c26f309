// The tick layer: one tick device per CPU (a clock event device that
// produces that CPU's scheduling tick, 250 a second), the CPU that
// advances jiffies and the wall clock, and the system-wide broadcast
// device that ticks for CPUs whose own device cannot.  A CPU whose device
// can run one-shot and whose clock source is valid for high resolution
// switches to one-shot mode: high-resolution timers, and a tick that stops
// while the CPU idles (tick_cpu_sched).
//
// Every change of a tick device happens under `clockevents_lock` with
// interrupts disabled, on the CPU concerned.
#pragma once

#include <tovix/clockchips.h>
#include <tovix/hrtimer.h>
#include <tovix/percpu.h>

struct pt_regs;

enum tick_device_mode {
    TICKDEV_MODE_PERIODIC = 0,
    TICKDEV_MODE_ONESHOT = 1,
};

#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

// How a CPU's tick runs once its device is one-shot.
enum tick_nohz_mode {
    NOHZ_MODE_INACTIVE,
    NOHZ_MODE_LOWRES,
    NOHZ_MODE_HIGHRES,
};

// A CPU's scheduling timer and tickless-idle state (tick_cpu_sched).
struct tick_sched {
    struct hrtimer sched_timer;
    unsigned long check_clocks; // bit 0: a clock change may allow one-shot mode
    enum tick_nohz_mode nohz_mode;
    ktime_t last_tick;
    int inidle;
    int tick_stopped;
    unsigned long idle_jiffies;
    unsigned long idle_calls;
    unsigned long idle_sleeps;
    int idle_active;
    ktime_t idle_entrytime;
    ktime_t idle_waketime;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    ktime_t sleep_length;
    unsigned long last_jiffies;
    unsigned long next_jiffies;
    ktime_t idle_expires;
    int do_timer_last;
};

extern "C" {

struct tick_device {
    struct clock_event_device *evtdev;
    enum tick_device_mode mode;
};

DECLARE_PER_CPU(struct tick_device, tick_cpu_device);
DECLARE_PER_CPU(struct tick_sched, tick_cpu_sched);
struct tick_sched *tick_get_tick_sched(int cpu);
extern int tick_do_timer_cpu;
extern ktime_t tick_period;
extern ktime_t tick_next_period;

void tick_init(void);
void tick_check_new_device(struct clock_event_device *dev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handle_periodic(struct clock_event_device *dev);
struct tick_device *tick_get_device(int cpu);
bool tick_is_oneshot_available(void);
int tick_oneshot_mode_active(void);
int tick_check_oneshot_change(int allow_nohz);
void tick_handover_do_timer(int *cpup);
void tick_shutdown(unsigned int *cpup);
void tick_suspend(void);
void tick_resume(void);

// Broadcast (periodic half).
void tick_install_broadcast_device(struct clock_event_device *dev);
int tick_is_broadcast_device(struct clock_event_device *dev);
struct tick_device *tick_get_broadcast_device(void);
struct cpumask *tick_get_broadcast_mask(void);
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu);
void tick_broadcast_on_off(unsigned long reason, int *oncpu);
int tick_broadcast_oneshot_control(unsigned long reason);
void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast);
void tick_shutdown_broadcast(unsigned int *cpup);
void tick_suspend_broadcast(void);
int tick_resume_broadcast(void);
int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq);
int tick_receive_broadcast(void);
bool tick_broadcast_oneshot_available(void);
void tick_broadcast_init(void);

// One-shot mode.
int tick_program_event(ktime_t expires, int force);
void tick_resume_oneshot(void);
void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
                        ktime_t next_event);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
int tick_init_highres(void);

// The scheduling tick in one-shot mode and tickless idle.
extern int tick_nohz_enabled;
extern int tick_nohz_active;
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
void tick_clock_notify(void);
void tick_oneshot_notify(void);
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void tick_nohz_irq_exit(void);
void tick_irq_enter(void);
ktime_t tick_nohz_get_sleep_length(void);
// Accumulated idle (I/O-wait) time in µs; -1 while no CPU is tickless.
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);

// Broadcast, one-shot half: CPUs in deep idle whose local device stops
// get their next event from the broadcast device.
void tick_broadcast_switch_to_oneshot(void);
void tick_broadcast_setup_oneshot(struct clock_event_device *bc);
int tick_broadcast_oneshot_active(void);
struct cpumask *tick_get_broadcast_oneshot_mask(void);
void tick_check_oneshot_broadcast_this_cpu(void);
bool tick_check_broadcast_expired(void);
int tick_resume_broadcast_oneshot(struct clock_event_device *bc);
void tick_shutdown_broadcast_oneshot(unsigned int *cpup);
// The outgoing CPU leaves the one-shot broadcast with the online mask.
void tick_broadcast_cpu_dying(unsigned int *cpup);
// Registers the software broadcast device built on a high-resolution
// timer, for machines without a hardware one.
void tick_setup_hrtimer_broadcast(void);

// Per-tick work of the timer wheel side.
void update_process_times(int user_tick);
void update_root_process_times(struct pt_regs *regs);
void run_local_timers(void);

} // extern "C"
