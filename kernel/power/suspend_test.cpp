// The test levels of a system-sleep transition: at the chosen depth the
// sequence stops, waits and comes back as if it had slept, so that every
// step down to that depth and back can be tried without the platform.
#include <tovix/delay.h>
#include <tovix/printk.h>
#include <tovix/suspend.h>

extern "C" {

int suspend_test(int level)
{
    if (pm_test_level != level)
        return 0;
    pr_info("suspend debug: Waiting for 5 seconds.\n");
    // A busy wait: at the deepest levels no timer interrupt is left to end
    // a sleep.
    for (int i = 0; i < 5000; i++)
        mdelay(1);
    return 1;
}

} // extern "C"
