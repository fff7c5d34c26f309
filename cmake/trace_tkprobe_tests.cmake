# ---- Kprobes in the kernel: registration checks, aggregates, the step of
# each instruction kind, jprobes, return probes, faults in handlers, and
# probes coming and going while four CPUs run the probed code.
tovix_boot_test(kernel.kprobes SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=kprobes"
    REJECT "Oops" "BUG:" "WARNING:" "Failed to find blacklist")

# ---- Kprobes from user space: kprobe_test.ko's probes on vfs_read in the
# debugfs files, counts growing with reads on every CPU, global disarming
# and re-arming, the never-probed list, nothing left after unloading; and
# probes on another module's text gone when that module unloads.
tovix_module(kprobe_test IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/kprobe_test.cpp)
tovix_module(kprobe_target IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/kprobe_target.cpp)
tovix_user_program(t_kprobe SOURCES ${user_src}/kprobe/kprobe_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/kprobe_user.list ${TOVIX_USER_DIR}/kprobe_user.list COPYONLY)
tovix_newc_archive(kprobe_user_archive ${TOVIX_USER_DIR}/kprobe_user.list ${TOVIX_USER_DIR}/kprobe_user.cpio.gz
    COMPRESS gzip)
add_dependencies(kprobe_user_archive user_t_kprobe kmod_kprobe_test kmod_kprobe_target)
add_custom_target(kprobe_user_tests ALL DEPENDS kprobe_user_archive)
tovix_user_test(user.kprobe.smp4 INITRD ${TOVIX_USER_DIR}/kprobe_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_kprobe" EXTRA --init-verdict --smp 4
    --reject-output "Oops|BUG:|WARNING:|general protection fault|Failed to find blacklist")
