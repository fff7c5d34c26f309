# ---- IPv6 sockets from busybox's programs, shell sessions of the `real`
# layer (tools/shell-session.py): ping6, traceroute6, nc, httpd, wget,
# syslogd and nslookup over ::1, once with one CPU and once with four.
#
# udp6-sink: a UDP-over-IPv6 receiver and sender in the busybox archive
# (no busybox applet listens on UDP or sends to a group).
tovix_user_program(udp6-sink SOURCES ${user_src}/ipv6/t_udp6_recv.cpp)
add_dependencies(busybox_archive user_udp6-sink)
add_test(NAME real.session.ipv6-busybox
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script ipv6-busybox)
add_test(NAME real.session.ipv6-busybox.smp4
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script ipv6-busybox --smp 4)
set_tests_properties(real.session.ipv6-busybox real.session.ipv6-busybox.smp4 PROPERTIES LABELS real TIMEOUT 900)
