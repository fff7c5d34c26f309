# ---- IPv6 routes and rules from user space on lo: route messages of
# family 10 with their refusals, policy rules, the /proc/net statistics
# files and the net.ipv6.route settings of each namespace.  On four CPUs
# as well, where notifications, dumps and the per-CPU counters meet.
tovix_user_program(t_rtnl6 SOURCES ${user_src}/ipv6/rtnl_test.cpp)
tovix_user_test(user.rtnl6 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_rtnl6" EXTRA --init-verdict)
tovix_user_test(user.rtnl6.smp4 INITRD ${TOVIX_IPV6_USER_ARCHIVE}
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_rtnl6" EXTRA --init-verdict --smp 4)

# busybox's ip -6, route -A inet6 and /proc/net/snmp6 on lo, and ::1 in a
# new network namespace (tools/shell-session.py).
add_test(NAME real.session.ipv6
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script ipv6)
set_tests_properties(real.session.ipv6 PROPERTIES LABELS real TIMEOUT 900)

# The route ioctls and the rule walk inside the kernel are the
# "route6_cfg" suite of the ktest=all boots (alone: ktest=route6_cfg).
