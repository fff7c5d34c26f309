# ---- Modules and network cards from busybox: shell sessions on the plain
# image with the busybox archive (tools/shell-session.py).  The modules
# come from /lib/modules/3.16.0-9-vesk-686-pae in the archive.  The `net`
# runs put a card on QEMU's user-mode network (its DHCP server, gateway
# 10.0.2.2, name server 10.0.2.3) in place of -net none, with host ports
# forwarded into the guest and the card's traffic dumped to a pcap file;
# the host's end of the traffic is tools/netpeer.py, run by the session.

add_test(NAME host.netpeer COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-netpeer.py)
add_test(NAME host.run-qemu-net COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/test-run-qemu-net.py)
set_tests_properties(host.netpeer host.run-qemu-net PROPERTIES LABELS host TIMEOUT 120)

set(net_session_append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200")

# pktcap: packet sockets on the card (captures, filters, a ring, short and
# long frames) in the busybox archive for the capture session.
tovix_user_program(pktcap SOURCES ${user_src}/netcap/pktcap.cpp)
add_dependencies(busybox_archive user_pktcap)
# A netpoll client module for the same session, out of depmod's way in
# /root.
tovix_module(netpoll_test IMAGE vmtovix SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/netpoll_test.cpp)
add_dependencies(busybox_archive kmod_netpoll_test)

if(TARGET kmod_dummy)
    # A copy of dummy.ko whose version magic names another preemption
    # model: the loader must refuse it whatever its version records say.
    set(badmagic ${TOVIX_MODULE_DIR}/dummy-badmagic.ko)
    add_custom_command(OUTPUT ${badmagic}
        COMMAND ${Python3_EXECUTABLE} -c
            "import sys; d = open(sys.argv[1], 'rb').read(); i = d.index(b'vermagic='); j = d.index(b' preempt ', i); open(sys.argv[2], 'wb').write(d[:j] + b' PREEMPT ' + d[j + 9:])"
            ${TOVIX_MODULE_DIR}/dummy.ko ${badmagic}
        DEPENDS kmod_dummy ${TOVIX_MODULE_DIR}/dummy.ko
        VERBATIM
        COMMENT "Writing dummy.ko with a foreign version magic")
    add_custom_target(kmod_dummy_badmagic DEPENDS ${badmagic})
    add_dependencies(busybox_archive kmod_dummy_badmagic)

    # dummy.ko by insmod, rmmod, depmod and the kernel's own modprobe.
    add_test(NAME real.session.modules
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script modules)
    set_tests_properties(real.session.modules PROPERTIES LABELS real TIMEOUT 900)
endif()

if(TARGET kmod_ne2kfront)
    # ne2k_pci: DHCP, ping, tc, TCP both ways, wget, UDP, the driver
    # removed under a connection.  ne2k_isa at 0x300, IRQ 10: DHCP and ping.
    add_test(NAME net.session.ne2k-pci
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script net
                --nic ne2k_pci --hostfwd tcp:5001 --hostfwd udp:5002
                --net-dump ${CMAKE_BINARY_DIR}/net-ne2k-pci.pcap)
    # The same with the interrupt, the transmit path and the sessions'
    # programs free to run on two CPUs.
    add_test(NAME net.session.ne2k-pci.smp2
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script net --smp 2
                --nic ne2k_pci --hostfwd tcp:5001 --hostfwd udp:5002
                --net-dump ${CMAKE_BINARY_DIR}/net-ne2k-pci-smp2.pcap)
    add_test(NAME net.session.ne2k-isa
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script net-isa
                --nic ne2k_isa,iobase=0x300,irq=10 --net-dump ${CMAKE_BINARY_DIR}/net-ne2k-isa.pcap)
    set_tests_properties(net.session.ne2k-pci net.session.ne2k-pci.smp2 net.session.ne2k-isa
        PROPERTIES LABELS net TIMEOUT 1500)
    # Packet sockets on ne2k_pci (pktcap): a ping's capture against the
    # dump, lo's own traffic, a port filter, a version-3 ring under a
    # burst from the host, a short frame's padding and a long one refused.
    add_test(NAME net.session.netcap
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script netcap
                --nic ne2k_pci --hostfwd udp:5003 --hostfwd udp:5004 --hostfwd udp:5005
                --net-dump ${CMAKE_BINARY_DIR}/net-netcap.pcap)
    # The same with the receive path, the rings and the program on two CPUs.
    add_test(NAME net.session.netcap.smp2
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script netcap --smp 2
                --nic ne2k_pci --hostfwd udp:5003 --hostfwd udp:5004 --hostfwd udp:5005
                --net-dump ${CMAKE_BINARY_DIR}/net-netcap-smp2.pcap)
    set_tests_properties(net.session.netcap net.session.netcap.smp2 PROPERTIES LABELS net TIMEOUT 1500)
    # Two ne2k_pci cards on one hub: multicast filtering, promiscuous mode
    # and VLAN tags between them.
    add_test(NAME net.session.hub
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script net-hub
                "--qemu-arg=-netdev hubport,hubid=0,id=h1" "--qemu-arg=-device ne2k_pci,netdev=h1,mac=52:54:00:12:34:61"
                "--qemu-arg=-netdev hubport,hubid=0,id=h2" "--qemu-arg=-device ne2k_pci,netdev=h2,mac=52:54:00:12:34:62")
    add_test(NAME net.session.hub.smp2
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script net-hub --smp 2
                "--qemu-arg=-netdev hubport,hubid=0,id=h1" "--qemu-arg=-device ne2k_pci,netdev=h1,mac=52:54:00:12:34:61"
                "--qemu-arg=-netdev hubport,hubid=0,id=h2" "--qemu-arg=-device ne2k_pci,netdev=h2,mac=52:54:00:12:34:62")
    set_tests_properties(net.session.hub net.session.hub.smp2 PROPERTIES LABELS net TIMEOUT 1500)
    # A figure only: TCP throughput from the guest to the host's sink, in
    # bytes per second of the guest's time (printed, never judged).
    add_test(NAME net.bench.tcp-throughput
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "${net_session_append}" --script net-bench --nic ne2k_pci)
    set_tests_properties(net.bench.tcp-throughput PROPERTIES LABELS net TIMEOUT 1500)
endif()
