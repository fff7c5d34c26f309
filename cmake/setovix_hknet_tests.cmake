# SETovix socket hooks from user space (policy/setovix/test/net.tp holds
# the domains): t_stx_net for the class table, binds and connects, Unix
# connect and send, SO_PEERSEC, SCM_SECURITY, the Netlink tables and
# labelled IPsec through the test key manager, and,
# after loading net.pol (the test policy with "always_check_network"),
# datagrams on lo refused by the interface, node and peer rules; also on
# four CPUs.
if(COMMAND setovix_compile_policy)
    setovix_compile_policy(OUTPUT ${TOVIX_USER_DIR}/net.pol
        SOURCES ${SETOVIX_TEST_POLICY_SOURCES} ${CMAKE_SOURCE_DIR}/tests/user/setovix/net_always.tp)
endif()
tovix_user_program(t_stx_net SOURCES ${CMAKE_SOURCE_DIR}/tests/user/setovix/net_test.cpp)
add_dependencies(setovix_user_archive user_t_stx_net)
tovix_user_test(user.setovix.net INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_stx_net" EXTRA --init-verdict)
tovix_user_test(user.setovix.net.smp4 INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_stx_net" EXTRA --init-verdict --smp 4)
