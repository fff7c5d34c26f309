# ---- Socket filters: the "filter" kernel suite (the PTP classifier on
# crafted frames, ancillary loads on real buffers, trimming and dropping)
# and socket filters on UDP sockets over lo from user space.
tovix_boot_test(kernel.filter APPEND "${TOVIX_TEST_CONSOLE} ktest=filter")
tovix_boot_test(kernel.filter.smp2 APPEND "${TOVIX_TEST_CONSOLE} ktest=filter" SMP 2)

tovix_user_program(t_filter SOURCES ${user_src}/filter_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/filter_user.list ${TOVIX_USER_DIR}/filter_user.list COPYONLY)
tovix_newc_archive(filter_user_archive ${TOVIX_USER_DIR}/filter_user.list
    ${TOVIX_USER_DIR}/filter_user.cpio.gz COMPRESS gzip)
add_dependencies(filter_user_archive user_t_filter)
add_custom_target(filter_user_tests ALL DEPENDS filter_user_archive)
tovix_user_test(user.filter INITRD ${TOVIX_USER_DIR}/filter_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_filter" EXTRA --init-verdict)
tovix_user_test(user.filter.smp2 INITRD ${TOVIX_USER_DIR}/filter_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_filter" EXTRA --init-verdict --smp 2)
