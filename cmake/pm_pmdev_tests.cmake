# ---- Device sleep phases and device interrupts around sleep (test images):
# "dpm" walks a tree of logging test devices through every phase (order
# with and without asynchronous devices, callback sources, failures and
# their unwinding, the list's edges); "irq_pm" suspends and resumes lines
# of a fake chip, arms wake-up lines and tries managed requests.  Both run
# the whole machine's devices through the phases, so they boot alone, on
# one CPU and on four (asynchronous devices in parallel).
set(pm_pmdev_append "${TOVIX_TEST_CONSOLE} ktest=dpm,irq_pm")
tovix_boot_test(kernel.pm.dpm APPEND "${pm_pmdev_append}")
tovix_boot_test(kernel.pm.dpm.smp4 SMP 4 APPEND "${pm_pmdev_append}")
