# The profiler's counter index and hit tables, on a boot that profiles
# hypervisor hits (which nothing but the suite reports), on four CPUs.
tovix_boot_test(kernel.profile.hits.smp4 SMP 4
    APPEND "${TOVIX_TEST_CONSOLE} profile=hvq,2 ktest=profile_hits"
    EXPECT "kernel HVQ profiling enabled \\(shift: 2\\)")

# Relay channels from user space: relay_test.ko (a channel with per-CPU
# debugfs files and control files that make every CPU write) and t_relay,
# on four CPUs, where each CPU fills its own buffer.
tovix_module(relay_test IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/relay_test.cpp)
tovix_user_program(t_relay SOURCES ${user_src}/relay/relay_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/relay_user.list ${TOVIX_USER_DIR}/relay_user.list COPYONLY)
tovix_newc_archive(relay_user_archive ${TOVIX_USER_DIR}/relay_user.list ${TOVIX_USER_DIR}/relay_user.cpio.gz
    COMPRESS gzip)
add_dependencies(relay_user_archive user_t_relay kmod_relay_test)
add_custom_target(relay_user_tests ALL DEPENDS relay_user_archive)
tovix_user_test(user.relay.smp4 INITRD ${TOVIX_USER_DIR}/relay_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_relay" EXTRA --init-verdict --smp 4
    --expect-output "x86: Booted up 1 node, 4 CPUs"
    --reject-output "Oops|BUG:|WARNING:|general protection fault")

# The profiler through the distribution's readprofile (the real-programs
# archive's profile.sh), on four CPUs: booted with "profile=2", and booted
# without the option, switched on at run time for the scheduler.
foreach(variant "real.profile.smp4;profile=2" "real.profile-runtime.smp4;")
    list(GET variant 0 name)
    list(LENGTH variant len)
    set(option)
    if(len GREATER 1)
        list(GET variant 1 option)
    endif()
    tovix_user_test(${name} LABEL real TIMEOUT 900 INITRD ${TOVIX_REAL_ARCHIVE}
        APPEND "${TOVIX_TEST_CONSOLE} ${option} real_only=profile.sh real_verbose=1"
        EXTRA --init-verdict --smp 4 --memory 512M --tail 80 --reject-output "segfault at"
              --expect-output "real: ok profile.sh")
endforeach()
# And on one CPU, where every buffer but the first stays unmade.
tovix_user_test(user.relay INITRD ${TOVIX_USER_DIR}/relay_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_relay" EXTRA --init-verdict
    --reject-output "Oops|BUG:|WARNING:|general protection fault")
