# ---- Delay accounting and the "TASKSTATS" family in the kernel: waits on
# slow disks of the test block driver (block I/O, and a swap-in in its
# own pair), the overflow rule, listener lists, refusals and exit
# messages.  On one CPU and four, and once with "nodelayacct" (no delay
# record, zero delays in a record otherwise filled).
set(taskstats_append "${TOVIX_TEST_CONSOLE} ktest=delayacct,taskstats")
tovix_boot_test(kernel.taskstats APPEND "${taskstats_append} tbd.mode=bio")
tovix_boot_test(kernel.taskstats-smp4 SMP 4 APPEND "${taskstats_append} tbd.mode=sq")
tovix_boot_test(kernel.taskstats.nodelayacct APPEND "${taskstats_append} tbd.mode=sq nodelayacct")
