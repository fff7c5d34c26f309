# ---- The memory controller's events: the pressure and threshold
# arithmetic on the host.
if(TOVIX_HOST_TESTS)
    add_executable(memcg_ev_host_tests ${CMAKE_SOURCE_DIR}/tests/host/memcg_ev_test.cpp)
    target_link_libraries(memcg_ev_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(memcg_ev_host_tests)
endif()

# ---- Out-of-memory handling and events of memory groups from user space
# (tests/user/memcg_ev_test.cpp): a 128 MiB kernel swapping to partition 2
# of the test block driver's disk 0, which lies in the 128 MiB "memmap="
# keeps out of it (the swap round trips' image).  One CPU and four.
tovix_user_program(t_memcg_ev SOURCES ${user_src}/memcg_ev_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/memcg_ev_user.list ${TOVIX_USER_DIR}/memcg_ev_user.list COPYONLY)
tovix_newc_archive(memcg_ev_user_archive ${TOVIX_USER_DIR}/memcg_ev_user.list
    ${TOVIX_USER_DIR}/memcg_ev_user.cpio.gz COMPRESS gzip)
add_dependencies(memcg_ev_user_archive user_t_memcg_ev swap_rt_user_tests)
add_custom_target(memcg_ev_user_tests ALL DEPENDS memcg_ev_user_archive)
set(memcg_ev_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_memcg_ev cgroup_enable=memory swapaccount=1 memmap=128M$128M tbd.nr=1 tbd.phys=128M,128M tbd.image=/disk.img")
# No global OOM kill, no oops, no counter left unbalanced at exit.
set(memcg_ev_rejects --reject-output "Out of memory" --reject-output "Bad rss-counter" --reject-output "Oops"
    --reject-output "BUG: ")
tovix_user_test(user.memcg_ev INITRD ${TOVIX_USER_DIR}/memcg_ev_user.cpio.gz
    APPEND "${memcg_ev_append}" EXTRA --init-verdict --memory 256M ${memcg_ev_rejects})
tovix_user_test(user.memcg_ev.smp4 INITRD ${TOVIX_USER_DIR}/memcg_ev_user.cpio.gz
    APPEND "${memcg_ev_append}" EXTRA --init-verdict --memory 256M --smp 4 ${memcg_ev_rejects})
