# Swap areas on disks the suite makes itself with the test block driver:
# straight from make_request (with rw_page) on one CPU, through a request
# queue on four.
set(swap_append "${TOVIX_TEST_CONSOLE} ktest=swap")
tovix_boot_test(kernel.swap APPEND "${swap_append} tbd.mode=bio")
tovix_boot_test(kernel.swap-smp4 SMP 4 APPEND "${swap_append} tbd.mode=sq")
