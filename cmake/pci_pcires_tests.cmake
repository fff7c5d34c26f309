# ---- Resource sizing and assignment, rescan (tests/kernel/pci/rescan_ktest.cpp,
# tests/host/pci_setup_test.cpp).
# Removal and rescan on the pc device set; each removal is undone by the
# rescan, so the cases share one boot.
tovix_boot_test(kernel.pci_rescan.pc
    SMP 2
    QEMU ${TOVIX_PCI_PC_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_rescan"
    EXPECT "ktest: 4 passed, 0 failed"
           "0000:00:04.0: can't claim BAR 0 \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\]: address conflict with 0000:00:03.0"
           "0000:00:04.0: BAR 0: assigned \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\]"
           "0000:00:01.1: BAR 2 \\[io  0x0170-0x0177\\] is immovable")
# On q35 the bridge sits beside PCI Express root ports whose windows a
# rescan of bus 0 sizes again; there is no legacy IDE.
tovix_boot_test(kernel.pci_rescan.q35
    SMP 2
    MACHINE q35
    QEMU ${TOVIX_PCI_Q35_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_rescan"
    EXPECT "ktest: 4 passed, 0 failed"
           "can't claim BAR 0 \\[mem 0x[0-9a-f]+-0x[0-9a-f]+\\]: address conflict with"
           "pci_rescan: no legacy IDE function here")
# Physical slots behind the bridge: names, references, take-over by a
# hot-plug driver, placeholders.  The firmware names a slot for every device
# number on buses its hot plug covers; with that kept off bridges, the
# bridge's bus has no slot the suite did not make.
tovix_boot_test(kernel.pci_slot.pc
    SMP 2
    QEMU ${TOVIX_PCI_PC_DEVICES} "-global PIIX4_PM.acpi-pci-hotplug-with-bridge-support=off"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_slot"
    EXPECT "ktest: 4 passed, 0 failed")

# Sizing, sorting and assignment on made-up hierarchies.  A program of its
# own: the configuration space and the bus allocator are stood in for here,
# and the main host program stands in for them differently.
if(TOVIX_HOST_TESTS)
    add_executable(pci_setup_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/pci_setup_test.cpp
        ${CMAKE_SOURCE_DIR}/drivers/pci/setup-bus.cpp
        ${CMAKE_SOURCE_DIR}/drivers/pci/setup-res.cpp)
    target_link_libraries(pci_setup_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(pci_setup_host_tests)
endif()
