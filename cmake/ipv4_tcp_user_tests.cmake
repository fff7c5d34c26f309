# ---- TCP from user space over lo: one program per area of TCP, all in
# one archive, each run as /init's stand-in.
set(TOVIX_TCP_USER_AREAS tcpout tcpin loss tcpsock tcpv4 tcpextra)
configure_file(${CMAKE_SOURCE_DIR}/usr/tcp_user.list ${TOVIX_USER_DIR}/tcp_user.list COPYONLY)
tovix_newc_archive(tcp_user_archive ${TOVIX_USER_DIR}/tcp_user.list
    ${TOVIX_USER_DIR}/tcp_user.cpio.gz COMPRESS gzip)
foreach(area ${TOVIX_TCP_USER_AREAS})
    if(area STREQUAL "loss")
        set(src ${user_src}/ipv4/tcp_loss_test.cpp)
    else()
        set(src ${user_src}/ipv4/tcp_${area}_test.cpp)
    endif()
    tovix_user_program(t_tcp_${area} SOURCES ${src})
    add_dependencies(tcp_user_archive user_t_tcp_${area})
endforeach()
add_custom_target(tcp_user_tests ALL DEPENDS tcp_user_archive)
# Every program runs under CTest, each a boot of its own.
set(TOVIX_TCP_USER_TESTED tcpout tcpv4 tcpin tcpsock tcpextra loss)
foreach(area ${TOVIX_TCP_USER_TESTED})
    tovix_user_test(user.tcp_${area} INITRD ${TOVIX_USER_DIR}/tcp_user.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tcp_${area}" EXTRA --init-verdict)
endforeach()
# The connection cases again with two CPUs: a listener's queues, the SYN
# table and the counters then see the two ends of a handshake on either.
tovix_user_test(user.tcp_tcpv4-smp2 INITRD ${TOVIX_USER_DIR}/tcp_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tcp_tcpv4" EXTRA --init-verdict --smp 2)
# The extras with four CPUs: four signed pairs then hash on four CPUs'
# pools at once, and Fast Open's cookie cipher is shared by all of them.
tovix_user_test(user.tcp_tcpextra-smp4 INITRD ${TOVIX_USER_DIR}/tcp_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_tcp_tcpextra" EXTRA --init-verdict --smp 4)
# FIPS mode refuses md5, so no MD5 key can be set (the one case named).
tovix_user_test(user.tcp_tcpextra-fips INITRD ${TOVIX_USER_DIR}/tcp_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} fips=1 rdinit=/bin/t_tcp_tcpextra md5_key_needs_the_md5_transform"
    EXTRA --init-verdict)

# A shell session: busybox's nc copies a file over lo and talks to an echo
# server, netstat reads the connections back (tools/shell-session.py).
add_test(NAME real.session.tcp
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script tcp)
set_tests_properties(real.session.tcp PROPERTIES LABELS real TIMEOUT 900)
# The same with the two ends of each connection free to run on two CPUs.
add_test(NAME real.session.tcp.smp2
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script tcp --smp 2)
set_tests_properties(real.session.tcp.smp2 PROPERTIES LABELS real TIMEOUT 900)
