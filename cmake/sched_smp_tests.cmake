# Scheduler paths that only several CPUs take: the active balance, the
# kick for tickless idle CPUs, the real-time runtime lent between CPUs and
# the push from a remote wake-up (the suite also runs in the one-CPU
# "ktest=all" boot, where its cases return at once).  A warning from a
# lock or preemption check on those paths fails the run too.
tovix_boot_test(kernel.sched.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=sched_smp"
    REJECT "sched: RT throttling activated" "WARNING: ")

# "relax_domain_level=": the domain flags as the sysctl tree shows them,
# with the level just below and just at the one four CPUs build (MC).
tovix_user_test(user.balance.relax0 INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} relax_domain_level=0 rdinit=/bin/t_balance relax_domain_level" EXTRA --init-verdict --smp 4
    --reject-output "relax_domain_level case needs")
tovix_user_test(user.balance.relax1 INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} relax_domain_level=1 rdinit=/bin/t_balance relax_domain_level" EXTRA --init-verdict --smp 4
    --reject-output "relax_domain_level case needs")

# The pipeline on several CPUs: a co-kernel drives CPU 1's APIC timer while
# CPU 0 keeps its own tick.
tovix_boot_test(kernel.oflux.cpu_timer.smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=cokernel_cpu_timer")
tovix_boot_test(kernel.oflux.cpu_timer.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=cokernel_cpu_timer")
