# ---- IPv6 on a network, shell sessions (tools/shell-session.py) with the
# host's end in tools/netpeer.py.
#
# ipv6-slirp: `make run`'s machine (read from `make run-args`) on the user
# network, the card's traffic dumped: eth0 configures itself from the
# router's advertisement, and netpoll sends to fec0::2, which the user
# network hands to the host's [::1]; then busybox's ping6, nc and wget
# with the host's peers on ::1, and the forward of guest port 5001 (IPv4
# on the host's side) into an nc listening on [::].  Also with four CPUs.
add_test(NAME net.session.ipv6-slirp
    COMMAND ${make_run_session} --make-var FWD=tcp:5001 --script ipv6-slirp --net-dump ${CMAKE_BINARY_DIR}/net-ipv6-slirp.pcap)
add_test(NAME net.session.ipv6-slirp.smp4
    COMMAND ${make_run_session} --make-var SMP=4 --make-var FWD=tcp:5001 --script ipv6-slirp
            --net-dump ${CMAKE_BINARY_DIR}/net-ipv6-slirp-smp4.pcap)
# ipv6-hub: two ne2k_pci cards on one hub, the second moved into a
# namespace of its own: duplicate detection between the two hosts, and
# the solicited-node group in the second card's multicast filter.  Then
# with two more cards on a second hub, three hosts in three namespaces:
# A (the first card), the router R (the second and third) and B (the
# fourth), routed, fragmented, traced, a path MTU learnt and a group
# joined and left; the first card's traffic is dumped.
# Also with four CPUs, where the three hosts' softirqs meet.
foreach(cpus 1 4)
    set(hub_name net.session.ipv6-hub)
    if(NOT cpus EQUAL 1)
        set(hub_name net.session.ipv6-hub.smp${cpus})
    endif()
    add_test(NAME ${hub_name}
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script ipv6-hub --smp ${cpus}
                "--qemu-arg=-netdev hubport,hubid=0,id=h1" "--qemu-arg=-device ne2k_pci,netdev=h1,mac=52:54:00:12:34:61"
                "--qemu-arg=-netdev hubport,hubid=0,id=h2" "--qemu-arg=-device ne2k_pci,netdev=h2,mac=52:54:00:12:34:62"
                "--qemu-arg=-netdev hubport,hubid=1,id=h3" "--qemu-arg=-device ne2k_pci,netdev=h3,mac=52:54:00:12:34:63"
                "--qemu-arg=-netdev hubport,hubid=1,id=h4" "--qemu-arg=-device ne2k_pci,netdev=h4,mac=52:54:00:12:34:64"
                "--qemu-arg=-object filter-dump,id=d1,netdev=h1,file=${CMAKE_BINARY_DIR}/${hub_name}.pcap")
endforeach()
set_tests_properties(net.session.ipv6-slirp net.session.ipv6-slirp.smp4 net.session.ipv6-hub net.session.ipv6-hub.smp4
    PROPERTIES LABELS net TIMEOUT 1500)
