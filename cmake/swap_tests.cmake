# Swap areas on disks the suite makes itself with the test block driver:
# straight from make_request (with rw_page) on one CPU, through a request
# queue on four.
set(swap_append "${TOVIX_TEST_CONSOLE} ktest=swap")
tovix_boot_test(kernel.swap APPEND "${swap_append} tbd.mode=bio")
tovix_boot_test(kernel.swap-smp4 SMP 4 APPEND "${swap_append} tbd.mode=sq")

# ---- Swap areas seen from user space (tests/user/swap): swapon and swapoff
# with what they refuse, /proc/swaps and the totals, on disk 0 of the test
# block driver.
tovix_user_program(t_swap SOURCES ${user_src}/swap/swap_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/swap_user.list ${TOVIX_USER_DIR}/swap_user.list COPYONLY)
tovix_newc_archive(swap_user_archive ${TOVIX_USER_DIR}/swap_user.list ${TOVIX_USER_DIR}/swap_user.cpio.gz COMPRESS gzip)
add_dependencies(swap_user_archive user_t_swap)
add_custom_target(swap_user_tests ALL DEPENDS swap_user_archive)
set(swap_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_swap tbd.nr=1 tbd.size_mb=16")
# The unformatted area's refusal says why in the log.
tovix_user_test(user.swap.bio INITRD ${TOVIX_USER_DIR}/swap_user.cpio.gz
    APPEND "${swap_user_append} tbd.mode=bio" EXTRA --init-verdict
    --expect-output "Unable to find swap-space signature")
tovix_user_test(user.swap.sq INITRD ${TOVIX_USER_DIR}/swap_user.cpio.gz
    APPEND "${swap_user_append} tbd.mode=sq" EXTRA --init-verdict --smp 2
    --expect-output "Unable to find swap-space signature")
