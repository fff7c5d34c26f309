# ---- IPv4 fragments from user space on lo: crafted fragments through a
# header-inclusion raw socket (order, overlaps, limits), the reassembly
# settings (ipfrag_time with time exceeded, the memory thresholds,
# ipfrag_max_dist) and datagrams lo cuts up at MTU 1500.  On two CPUs as
# well, where the memory counter's batches and eviction run on both.
tovix_user_program(t_frag SOURCES ${user_src}/ipv4/frag_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/fragu_user.list ${TOVIX_USER_DIR}/fragu_user.list COPYONLY)
tovix_newc_archive(fragu_user_archive ${TOVIX_USER_DIR}/fragu_user.list ${TOVIX_USER_DIR}/fragu_user.cpio.gz
    COMPRESS gzip)
add_dependencies(fragu_user_archive user_t_frag)
add_custom_target(fragu_user_tests ALL DEPENDS fragu_user_archive)
tovix_user_test(user.frag INITRD ${TOVIX_USER_DIR}/fragu_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_frag" EXTRA --init-verdict)
tovix_user_test(user.frag.smp2 INITRD ${TOVIX_USER_DIR}/fragu_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_frag" EXTRA --init-verdict --smp 2)
