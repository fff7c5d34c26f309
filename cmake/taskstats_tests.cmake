# ---- Delay accounting and the "TASKSTATS" family in the kernel: waits on
# slow disks of the test block driver (block I/O, and a swap-in in its
# own pair), the overflow rule, listener lists, refusals and exit
# messages.  On one CPU and four, and once with "nodelayacct" (no delay
# record, zero delays in a record otherwise filled).
set(taskstats_append "${TOVIX_TEST_CONSOLE} ktest=delayacct,taskstats")
# The family's start-up line shows in the boot log.
tovix_boot_test(kernel.taskstats APPEND "${taskstats_append} tbd.mode=bio"
    EXPECT "registered taskstats version 1")
tovix_boot_test(kernel.taskstats-smp4 SMP 4 APPEND "${taskstats_append} tbd.mode=sq")
tovix_boot_test(kernel.taskstats.nodelayacct APPEND "${taskstats_append} tbd.mode=sq nodelayacct")

# ---- Task statistics from user space (tests/user/taskstats_test.cpp):
# records of threads and processes, exit messages, refusals, the delay of
# a reader of disk 0 (each request 20 ms late) in the record and in
# /proc/PID/stat; at four CPUs a listener per CPU.
tovix_user_program(t_taskstats SOURCES ${user_src}/taskstats_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/taskstats_user.list ${TOVIX_USER_DIR}/taskstats_user.list COPYONLY)
tovix_newc_archive(taskstats_user_archive ${TOVIX_USER_DIR}/taskstats_user.list
    ${TOVIX_USER_DIR}/taskstats_user.cpio.gz COMPRESS gzip)
add_dependencies(taskstats_user_archive user_t_taskstats)
add_custom_target(taskstats_user_tests ALL DEPENDS taskstats_user_archive)
set(taskstats_user_append
    "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_taskstats tbd.nr=1 tbd.size_mb=4 tbd.mode=sq tbd.slow_us=20000")
tovix_user_test(user.taskstats INITRD ${TOVIX_USER_DIR}/taskstats_user.cpio.gz
    APPEND "${taskstats_user_append}" EXTRA --init-verdict)
tovix_user_test(user.taskstats.smp4 INITRD ${TOVIX_USER_DIR}/taskstats_user.cpio.gz
    APPEND "${taskstats_user_append}" EXTRA --init-verdict --smp 4)
