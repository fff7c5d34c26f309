// The per-CPU LED trigger "cpu<n>": lit while its CPU runs, dark while it
// idles, is down or halted.  Bring-up and tear-down come from the CPU
// notifier on the CPU concerned; suspend, resume and shutdown from the
// system-core hooks, which run on the last CPU standing.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/export.h>
#include <tovix/notifier.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/syscore_ops.h>
#include <tovix/vsprintf.h>

#include "leds.h"

namespace {

constexpr size_t MAX_NAME_LEN = 8; // "cpu%d" with its terminator

struct led_trigger_cpu {
    char name[MAX_NAME_LEN];
    struct led_trigger *_trig;
};

led_trigger_cpu cpu_trig[NR_CPUS];

int ledtrig_cpu_syscore_suspend(void)
{
    ledtrig_cpu(CPU_LED_STOP);
    return 0;
}

void ledtrig_cpu_syscore_resume(void) { ledtrig_cpu(CPU_LED_START); }

void ledtrig_cpu_syscore_shutdown(void) { ledtrig_cpu(CPU_LED_HALTED); }

struct syscore_ops ledtrig_cpu_syscore_ops = {
    .node = LIST_HEAD_INIT(ledtrig_cpu_syscore_ops.node),
    .suspend = ledtrig_cpu_syscore_suspend,
    .resume = ledtrig_cpu_syscore_resume,
    .shutdown = ledtrig_cpu_syscore_shutdown,
};

int ledtrig_cpu_notify(struct notifier_block *, unsigned long action, void *)
{
    switch (action & ~static_cast<unsigned long>(CPU_TASKS_FROZEN)) {
    case CPU_STARTING:
        ledtrig_cpu(CPU_LED_START);
        break;
    case CPU_DYING:
        ledtrig_cpu(CPU_LED_STOP);
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block ledtrig_cpu_nb = {.notifier_call = ledtrig_cpu_notify, .next = nullptr, .priority = 0};

int __init ledtrig_cpu_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
    {
        led_trigger_cpu &t = cpu_trig[cpu];
        snprintf(t.name, MAX_NAME_LEN, "cpu%u", cpu);
        led_trigger_register_simple(t.name, &t._trig);
    }
    register_syscore_ops(&ledtrig_cpu_syscore_ops);
    register_cpu_notifier(&ledtrig_cpu_nb);
    pr_info("ledtrig-cpu: registered to indicate activity on CPUs\n");
    return 0;
}

} // namespace

// Late, so its line follows the device probes that print from their own threads.
late_initcall(ledtrig_cpu_init);

extern "C" void ledtrig_cpu(enum cpu_led_event event)
{
    led_trigger_cpu &t = cpu_trig[raw_smp_processor_id()];
    switch (event) {
    case CPU_LED_IDLE_END:
    case CPU_LED_START:
        led_trigger_event(t._trig, LED_FULL);
        break;
    case CPU_LED_IDLE_START:
    case CPU_LED_STOP:
    case CPU_LED_HALTED:
        led_trigger_event(t._trig, LED_OFF);
        break;
    default:
        break;
    }
}
EXPORT_SYMBOL(ledtrig_cpu);
