# /proc/crypto and /proc/sys/crypto/fips_enabled from user space, in a boot
# of its own (t_crypto_proc rides in the user-test archive as the first
# program): the blocks of the built-in algorithms after their start-up
# tests, and the FIPS switch a normal boot leaves off.
tovix_user_program(t_crypto_proc SOURCES ${user_src}/crypto/crypto_proc_test.cpp)
add_dependencies(user_archive user_t_crypto_proc)
tovix_user_test(user.crypto_proc INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_crypto_proc" EXTRA --init-verdict --reject-output "alg: [a-z]+: ")
