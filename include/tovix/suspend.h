// The power-management notifier chain: told before and after every system
// sleep, hibernation and restore.  Nothing sends these events until system
// sleep exists; subscribers register now.
#pragma once

#include <tovix/notifier.h>

constexpr unsigned long PM_HIBERNATION_PREPARE = 1;
constexpr unsigned long PM_POST_HIBERNATION = 2;
constexpr unsigned long PM_SUSPEND_PREPARE = 3;
constexpr unsigned long PM_POST_SUSPEND = 4;
constexpr unsigned long PM_RESTORE_PREPARE = 5;
constexpr unsigned long PM_POST_RESTORE = 6;

extern "C" {
int register_pm_notifier(struct notifier_block *nb);
int unregister_pm_notifier(struct notifier_block *nb);
int pm_notifier_call_chain(unsigned long val);
}
