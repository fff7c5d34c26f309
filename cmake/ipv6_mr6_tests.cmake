# ---- IPv6 on a network, shell sessions (tools/shell-session.py) with the
# host's end in tools/netpeer.py.
#
# ipv6-slirp: `make run`'s machine (read from `make run-args`) on the user
# network, the card's traffic dumped: eth0 configures itself from the
# router's advertisement, and netpoll sends to fec0::2, which the user
# network hands to the host's [::1].  Also with four CPUs.
add_test(NAME net.session.ipv6-slirp
    COMMAND ${make_run_session} --script ipv6-slirp --net-dump ${CMAKE_BINARY_DIR}/net-ipv6-slirp.pcap)
add_test(NAME net.session.ipv6-slirp.smp4
    COMMAND ${make_run_session} --make-var SMP=4 --script ipv6-slirp
            --net-dump ${CMAKE_BINARY_DIR}/net-ipv6-slirp-smp4.pcap)
# ipv6-hub: two ne2k_pci cards on one hub, the second moved into a
# namespace of its own: duplicate detection between the two hosts, and
# the solicited-node group in the second card's multicast filter.
add_test(NAME net.session.ipv6-hub
    COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script ipv6-hub
            "--qemu-arg=-netdev hubport,hubid=0,id=h1" "--qemu-arg=-device ne2k_pci,netdev=h1,mac=52:54:00:12:34:61"
            "--qemu-arg=-netdev hubport,hubid=0,id=h2" "--qemu-arg=-device ne2k_pci,netdev=h2,mac=52:54:00:12:34:62")
set_tests_properties(net.session.ipv6-slirp net.session.ipv6-slirp.smp4 net.session.ipv6-hub
    PROPERTIES LABELS net TIMEOUT 1500)
