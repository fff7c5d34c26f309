// Services shared by the RCU flavours: a grace period through any
// call_rcu-like function, the stall-timeout clamp and its suppression
// switches, and the panic notifier that silences stall reports.
#define MODULE_PARAM_PREFIX "rcupdate."
#include <tovix/completion.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/moduleparam.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/rcupdate.h>

extern "C" {
int rcu_expedited;
int rcu_cpu_stall_suppress;
int rcu_cpu_stall_timeout = 21;
int rcu_panic(struct notifier_block *nb, unsigned long event, void *ptr);
}
module_param(rcu_expedited, int, 0);
module_param(rcu_cpu_stall_suppress, int, 0644);
module_param(rcu_cpu_stall_timeout, int, 0644);

namespace {

struct rcu_synchronize {
    struct callback_head head;
    struct completion completion;
};

void wakeme_after_rcu(struct callback_head *head)
{
    complete(&container_of(head, struct rcu_synchronize, head)->completion);
}

struct notifier_block rcu_panic_block = {.notifier_call = rcu_panic, .next = nullptr, .priority = 0};

int check_cpu_stall_init(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
    return 0;
}

} // namespace

early_initcall(check_cpu_stall_init);

extern "C" {

void wait_rcu_gp(void (*crf)(struct callback_head *head, rcu_callback_t func))
{
    struct rcu_synchronize rcu;
    init_completion(&rcu.completion);
    crf(&rcu.head, wakeme_after_rcu);
    wait_for_completion(&rcu.completion);
}

int rcu_jiffies_till_stall_check(void)
{
    int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
    if (till_stall_check < 3) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 3);
        till_stall_check = 3;
    } else if (till_stall_check > 300) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 300);
        till_stall_check = 300;
    }
    return till_stall_check * 250;
}

void rcu_sysrq_start(void)
{
    if (!rcu_cpu_stall_suppress)
        rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
    if (rcu_cpu_stall_suppress == 2)
        rcu_cpu_stall_suppress = 0;
}

int rcu_panic(struct notifier_block *, unsigned long, void *)
{
    rcu_cpu_stall_suppress = 1;
    return 0;
}

} // extern "C"
