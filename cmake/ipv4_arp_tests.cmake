# ARP on the wire and forwarding between two test Ethernet devices:
# frames through the real receive path, answers read from the devices'
# capture.  On two CPUs as well, where the receive softirq, the proxy
# timer and the neighbour timers run on either.
target_sources(vmtovix-test_objs PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/kernel/ipv4/arp_ktest.cpp
    ${CMAKE_SOURCE_DIR}/tests/kernel/ipv4/forward_ktest.cpp
)
tovix_boot_test(kernel.arp APPEND "${TOVIX_TEST_CONSOLE} ktest=arp")
tovix_boot_test(kernel.arp-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=arp")
tovix_boot_test(kernel.ipfwd APPEND "${TOVIX_TEST_CONSOLE} ktest=ipfwd")
tovix_boot_test(kernel.ipfwd-smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=ipfwd")
