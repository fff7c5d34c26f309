# How tasks spread over several CPUs: t_balance alone as the first program
# on four CPUs, and once more with CPU 3 isolated ("isolcpus=3", the case
# of its own name).  The program rides in the user-test archive but is not
# one of /init's programs: it needs the CPUs these boots give it.
tovix_user_program(t_balance SOURCES ${user_src}/balance_test.cpp)
add_dependencies(user_archive user_t_balance)

tovix_user_test(user.balance.smp4 INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_balance" EXTRA --init-verdict --smp 4)
tovix_user_test(user.balance.isolcpus INITRD ${TOVIX_USER_DIR}/user_tests.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} isolcpus=3 rdinit=/bin/t_balance isolcpus" EXTRA --init-verdict --smp 4
    --reject-output "isolcpus case needs")

# The domains themselves, built and rebuilt on four CPUs, with the attach
# listing of "sched_debug".
tovix_boot_test(kernel.sched.domains SMP 4 APPEND "${TOVIX_TEST_CONSOLE} loglevel=8 sched_debug ktest=sched_domains")
