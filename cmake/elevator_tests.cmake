# The I/O schedulers' suite: a request_fn RAM disk whose driver can hold
# requests; also run with a scheduler chosen on the command line.
tovix_boot_test(kernel.elevator APPEND "${TOVIX_TEST_CONSOLE} ktest=elevator")
tovix_boot_test(kernel.elevator-smp4 SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=elevator")
tovix_boot_test(kernel.elevator-boot-option APPEND "${TOVIX_TEST_CONSOLE} ktest=elevator elevator=deadline")
