# ---- Run-time PM (suite "rpm", tests/kernel/power/rpm_ktest.cpp) and PM
# QoS (suite "pm_qos", tests/kernel/power/pm_qos_ktest.cpp) in one boot.
# The guest counts instructions and skips its idle time, so the autosuspend
# timers' jiffies do not depend on how busy the host is.
set(rpm_append "${TOVIX_TEST_CONSOLE} ktest=rpm,pm_qos")
tovix_boot_test(kernel.rpm APPEND "${rpm_append}" RUNNER_ARGS --icount 0 --icount-sleep-off)
tovix_boot_test(kernel.rpm.smp2 SMP 2 APPEND "${rpm_append}" RUNNER_ARGS --icount 0 --icount-sleep-off)
