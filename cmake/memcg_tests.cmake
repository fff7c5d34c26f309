# The memory controller: its arithmetic on the host (in the main host
# program, whose library the parser's helpers live in), its kernel suite at
# one and four CPUs, and the user test of limits, reclaim and swap
# accounting.

# ---- The kernel suite: stocks and their drains, reparenting, account
# moves, the hierarchy walk past a removed group, flat children of real
# groups, soft-limit order; on one CPU and four.
set(memcg_ktest_append "${TOVIX_TEST_CONSOLE} cgroup_enable=memory swapaccount=1 ktest=memcg")
tovix_boot_test(kernel.memcg APPEND "${memcg_ktest_append}" EXPECT "allocated [0-9]+ bytes of page_cgroup"
    "please try 'cgroup_disable=memory' option if you don't want memory cgroups")
tovix_boot_test(kernel.memcg-smp4 SMP 4 APPEND "${memcg_ktest_append}")

# ---- From user space (tests/user/memcg_test.cpp): a 128 MiB kernel with
# the test block driver's disk 0 in the 128 MiB above it that "memmap="
# keeps out (p2 the swap partition), on one CPU and four.
tovix_user_program(t_memcg SOURCES ${user_src}/memcg_test.cpp)
add_custom_command(OUTPUT ${TOVIX_USER_DIR}/memcg.img
    COMMAND $<TARGET_FILE:mkdiskimg> --format tbfs --trim mbr-128m ${TOVIX_USER_DIR}/memcg.img
    DEPENDS mkdiskimg)
configure_file(${CMAKE_SOURCE_DIR}/usr/memcg_user.list ${TOVIX_USER_DIR}/memcg_user.list COPYONLY)
tovix_newc_archive(memcg_user_archive ${TOVIX_USER_DIR}/memcg_user.list ${TOVIX_USER_DIR}/memcg_user.cpio.gz
    COMPRESS gzip)
add_dependencies(memcg_user_archive user_t_memcg)
add_custom_target(memcg_user_tests ALL DEPENDS memcg_user_archive ${TOVIX_USER_DIR}/memcg.img)
set(memcg_user_append "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_memcg cgroup_enable=memory swapaccount=1 memmap=128M$128M tbd.nr=1 tbd.phys=128M,128M tbd.image=/disk.img tbd.mode=bio")
tovix_user_test(user.memcg INITRD ${TOVIX_USER_DIR}/memcg_user.cpio.gz
    APPEND "${memcg_user_append}" EXTRA --init-verdict --memory 256M
    --reject-output "Bad rss-counter state" --reject-output "Oops" --reject-output "BUG:")
tovix_user_test(user.memcg.smp4 INITRD ${TOVIX_USER_DIR}/memcg_user.cpio.gz
    APPEND "${memcg_user_append}" EXTRA --init-verdict --memory 256M --smp 4
    --reject-output "Bad rss-counter state" --reject-output "Oops" --reject-output "BUG:")
