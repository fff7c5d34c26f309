# Multiqueue, flush sequencing, soft-interrupt completion, time-outs and
# legacy tags against small RAM drivers kept in the suite.  One, two and
# four CPUs: completion on the submitter and the processor map need more
# than one, hot-plug needs four.  The same runs take the multiqueue cases
# on the test block driver (tests/kernel/block/mq_tbd_ktest.cpp).
tovix_boot_test(kernel.mq APPEND "${TOVIX_TEST_CONSOLE} ktest=mq,mq_tbd")
tovix_boot_test(kernel.mq-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=mq,mq_tbd")
tovix_boot_test(kernel.mq-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=mq,mq_tbd")
