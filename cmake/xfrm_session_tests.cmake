# ---- IPsec on a network: a shell session (tools/shell-session.py) on the
# test image, whose key manager, transform types and modes are built in.
# Two ne2k_pci cards on one hub, each in a namespace of its own, with
# tunnels over IPv6 and IPv4 between them; the hub's traffic is dumped.
# Also with four CPUs, where both hosts' softirqs and the replay check meet.
foreach(cpus 1 4)
    set(ipsec_name net.session.ipsec)
    if(NOT cpus EQUAL 1)
        set(ipsec_name net.session.ipsec.smp${cpus})
    endif()
    add_test(NAME ${ipsec_name}
        COMMAND ${TOVIX_SESSION} --kernel $<TARGET_FILE:vmtovix-test> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
                --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 audit=1" --script ipsec --smp ${cpus}
                "--qemu-arg=-netdev hubport,hubid=0,id=h1" "--qemu-arg=-device ne2k_pci,netdev=h1,mac=52:54:00:12:34:61"
                "--qemu-arg=-netdev hubport,hubid=0,id=h2" "--qemu-arg=-device ne2k_pci,netdev=h2,mac=52:54:00:12:34:62"
                "--qemu-arg=-object filter-dump,id=d1,netdev=h1,file=${CMAKE_BINARY_DIR}/${ipsec_name}.pcap")
    set_tests_properties(${ipsec_name} PROPERTIES LABELS net TIMEOUT 1500)
endforeach()
# espreplay: an ESP frame this host sent, sent again through a packet socket.
tovix_user_program(espreplay SOURCES ${user_src}/xfrm/espreplay.cpp)
add_dependencies(busybox_archive user_espreplay)
# The modes also as a module of the test image, loaded on request by the
# module tools from their aliases in the sessions' archive.
tovix_module(xfrm_test_mode IMAGE vmtovix-test DIR ${TOVIX_MODULE_DIR}/test SUFFIX _test
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/xfrm_test_mode.cpp)
add_dependencies(busybox_archive kmod_xfrm_test_mode_test)
