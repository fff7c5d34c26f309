// The power-management notifier chain (see include/tovix/suspend.h).
#include <tovix/notifier.h>
#include <tovix/suspend.h>

namespace {

BLOCKING_NOTIFIER_HEAD(pm_chain_head);

} // namespace

extern "C" {

int register_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&pm_chain_head, nb); }

int unregister_pm_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&pm_chain_head, nb);
}

int pm_notifier_call_chain(unsigned long val)
{
    int ret = blocking_notifier_call_chain(&pm_chain_head, val, nullptr);
    return notifier_to_errno(ret);
}

} // extern "C"
