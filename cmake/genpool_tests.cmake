# The generic pool allocator, the per-CPU references and the tag allocator:
# one boot per suite, on one CPU and on four.  GHES sources notified by
# NMI: QEMU's monitor sends each NMI when the suite asks; the same boot
# then has the polled source's memory errors queued for the memory-failure
# service.  The asynchronous I/O program alone on four CPUs, where
# io_destroy races submitters.
foreach(suite percpu_ref percpu_ida gen_pool)
    tovix_boot_test(kernel.lib.${suite} APPEND "${TOVIX_TEST_CONSOLE} ktest=${suite}")
    tovix_boot_test(kernel.lib.${suite}.smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=${suite}"
        EXPECT "x86: Booted up 1 node, 4 CPUs")
endforeach()

set(ghes_nmi_triggers)
foreach(n 1 2 3)
    list(APPEND ghes_nmi_triggers --monitor-after "ktest: apei_ghes_nmi: waiting for NMI ${n}=nmi")
endforeach()
# The monitor's NMI reaches CPU 0 alone, on four CPUs too: no other CPU
# reports one that nobody claimed.
foreach(smp 1 4)
    set(name kernel.apei.ghes_nmi)
    if(smp EQUAL 4)
        set(name kernel.apei.ghes_nmi.smp4)
    endif()
    add_test(NAME ${name}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout ${TOVIX_QEMU_LIMIT} --smp ${smp}
                --append "${TOVIX_TEST_CONSOLE} ${apei_window} ktest=apei_ghes_nmi"
                "--qemu-arg=-acpitable file=${TOVIX_APEI_DIR}/hest.bin" ${ghes_nmi_triggers}
                --expect-output "Uhhuh\\. NMI received for unknown reason [0-9a-f][0-9a-f] on CPU 0\\."
                --expect-output "MCE 0x[0-9a-f]+: already hardware poisoned"
                --reject-output "not built: GHES" --reject-output "not built: memory_failure_queue")
    set_tests_properties(${name} PROPERTIES LABELS kernel TIMEOUT ${TOVIX_QEMU_CTEST_LIMIT})
endforeach()

tovix_user_test(user.aio.smp4 INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_aio" EXTRA --smp 4 --init-verdict
    --expect-output "x86: Booted up 1 node, 4 CPUs")
