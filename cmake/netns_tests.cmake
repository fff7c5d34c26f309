# Network namespaces: pernet record order and undo, per-namespace state,
# destruction by the "netns" work; on two and four CPUs as well, where the
# work runs beside the test.
tovix_boot_test(kernel.netns APPEND "${TOVIX_TEST_CONSOLE} ktest=netns")
tovix_boot_test(kernel.netns-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=netns")
tovix_boot_test(kernel.netns-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=netns")
# The namespace program alone (network namespaces: links, setns back,
# per-namespace somaxconn, the net.core table), as the first program.
tovix_user_test(user.ns INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_ns" EXTRA --init-verdict)
