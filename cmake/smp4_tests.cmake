# Every suite a second time with four CPUs online: the kernel suites in one
# boot, the user programs, and the busybox session.  The real programs'
# four-CPU run is in real-programs.cmake.
tovix_boot_test(kernel.all.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=all,${TOVIX_8259_SUITES},${TOVIX_OWN_BOOT_SUITES}"
    TIMEOUT ${TOVIX_QEMU_LIMIT_ALL} EXPECT "x86: Booted up 1 node, 4 CPUs")
tovix_user_test(user.all.smp4 INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz APPEND "${user_append}"
    EXTRA --smp 4 --init-verdict --expect-output "x86: Booted up 1 node, 4 CPUs")
add_test(NAME real.session.smp4
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE} --smp 4
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200")
set_tests_properties(real.session.smp4 PROPERTIES LABELS real TIMEOUT 900)
# The other vendor's processor on four CPUs, for the suites whose checks
# depend on both the processor and the number of CPUs.  Every other suite
# runs on this processor in kernel.all.cpu-max and on four CPUs in
# kernel.all.smp4: run here as well it would only repeat one of the two.
#   tsc, clocksource, timekeeping,  whether the TSC is trusted (the vendor
#   sched_clock, tick_sched         and the CPU count decide: not on four
#                                   of these) and the clock and tick that
#                                   follow from it
#   apic, lapic_timer,              each CPU's local APIC and its timer,
#   tick_broadcast,                 and so whether idle CPUs lean on the
#   tick_broadcast_hotplug          broadcast device, also as CPUs leave
#   cpu_vendor, smp_bringup,        each CPU identified by the vendor's
#   cpu_hotplug                     code, the topology it reports, and the
#                                   same again as a CPU comes back
#   msr                             the registers each CPU set up itself
#   fpu                             the larger FPU state following tasks
#                                   from CPU to CPU
#   alternative                     code patched for the features and for
#                                   more than one CPU (lock prefixes kept)
set(cpu_max_smp4_suites tsc clocksource timekeeping sched_clock tick_sched apic lapic_timer tick_broadcast
    tick_broadcast_hotplug cpu_vendor smp_bringup cpu_hotplug msr fpu alternative)
list(JOIN cpu_max_smp4_suites "," cpu_max_smp4_only)
# A suite renamed away would otherwise leave the list unnoticed.
set(cpu_max_smp4_expect)
foreach(suite IN LISTS cpu_max_smp4_suites)
    list(APPEND cpu_max_smp4_expect "ktest: ok ${suite}\\.")
endforeach()
tovix_boot_test(kernel.all.cpu-max.smp4 SMP 4 CPU max
    APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_PIT_MACHINE} ktest=${cpu_max_smp4_only}"
    TIMEOUT ${TOVIX_QEMU_LIMIT_ALL} EXPECT "x86: Booted up 1 node, 4 CPUs" ${cpu_max_smp4_expect})
# The test programs likewise ("user_only=", read by the archive's /init):
# the others run on this processor in user.all.cpu-max and on four CPUs
# in user.all.smp4.
#   t_entry, t_sigsuspend,   SYSENTER, set up by each CPU for itself (and
#   t_vm86                   changed and put back around virtual-8086 mode)
#   t_signal, t_fpu,         this vendor's FPU paths, with the image saved
#   t_ptrace, t_core         on one CPU and restored or read on another
#   t_prctl_seccomp          the time-stamp counter refused to one task,
#                            a bit of each CPU's control register that
#                            follows the task
#   t_itimer, t_timeadj,     the clock, not the TSC on four of these CPUs
#   t_cputimers
set(user_cpu_max_smp4 t_entry t_sigsuspend t_vm86 t_signal t_fpu t_ptrace t_core t_prctl_seccomp t_itimer t_timeadj
    t_cputimers)
list(JOIN user_cpu_max_smp4 "," user_cpu_max_smp4_only)
tovix_user_test(user.all.cpu-max.smp4 CPU max INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${user_append} user_only=${user_cpu_max_smp4_only}"
    EXTRA --smp 4 --init-verdict --expect-output "x86: Booted up 1 node, 4 CPUs")
