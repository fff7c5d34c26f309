# PCI interrupts from QEMU's edu device, taken by a test driver on the line
# the routing gave it: through the I/O APIC on pc and q35 (the firmware's
# line kept: the MP-style routing has no PCI entries), behind a pci-bridge,
# and on pc with "noapic" through the firmware's "$PIR" table, the PIIX
# router and the ELCR.
set(TOVIX_PCIIRQ_DEVICES
    "-device edu,addr=4"
    "-device pci-bridge,chassis_nr=1,id=b1,addr=5"
    "-device edu,bus=b1,addr=3")
# With the I/O APIC the routing comes from the namespace's _PRT.
foreach(machine pc q35)
    tovix_boot_test(kernel.pci_irq.${machine} MACHINE ${machine} SMP 2
        QEMU ${TOVIX_PCIIRQ_DEVICES}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_irq"
        EXPECT "ktest: 4 passed, 0 failed" "PCI: Using ACPI for IRQ routing")
endforeach()
# A "pirqaddr=" that holds no table is reported and the BIOS area scanned;
# "pci=noacpi" leaves the lost-interrupt report without a cause.
tovix_boot_test(kernel.pci_irq.pc.noapic SMP 2
    QEMU ${TOVIX_PCIIRQ_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} noapic pci=pirqaddr=0xf0010,noacpi ktest=pci_irq"
    EXPECT "ktest: 4 passed, 0 failed" "PCI: PIRQ table NOT found at pirqaddr"
           "PIIX/ICH IRQ router \\[8086:7000\\]" "found PCI INT A -> IRQ 1[01]"
    REJECT "probably buggy MP table")
# HyperTransport interrupts on a made-up function (also in kernel.all):
# vector, message, mask and affinity through the interrupt layer.
tovix_boot_test(kernel.pci_ht SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_ht"
    EXPECT "ktest: 1 passed, 0 failed")

# The chipset services without AMD northbridges or a south bridge to force
# (also in kernel.all), on both machines.
foreach(machine pc q35)
    tovix_boot_test(kernel.chipset.${machine} MACHINE ${machine} SMP 2
        APPEND "${TOVIX_TEST_CONSOLE} ktest=chipset"
        EXPECT "ktest: 3 passed, 0 failed")
endforeach()

# The fix-up table's chipset hooks are linked into the host tests with it.
if(TOVIX_HOST_TESTS)
    target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/arch/x86/kernel/quirks.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/chipset_host.cpp)
endif()

# Legacy routing, the chipset fix-ups, virtual channels and HyperTransport
# messages on made-up configuration spaces: a program of their own, since
# the shared host tests fake the PCI core differently.
if(TOVIX_HOST_TESTS)
    add_executable(pciirq_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/pci_irq_routing_test.cpp
        ${CMAKE_SOURCE_DIR}/tests/host/support/chipset_host.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/pci/irq.cpp
        ${CMAKE_SOURCE_DIR}/arch/x86/kernel/quirks.cpp
        ${CMAKE_SOURCE_DIR}/drivers/pci/vc.cpp
        ${CMAKE_SOURCE_DIR}/drivers/pci/htirq.cpp)
    target_link_libraries(pciirq_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(pciirq_host_tests)
endif()

# "pci=routeirq" routes every function at start-up; a machine known by its
# DMI identity gets its routing quirk and a "pirqaddr=" beyond memory is
# looked at no further, where the legacy routing runs ("pci=noacpi").
tovix_boot_test(kernel.pci_irq.pc.routeirq SMP 2
    QEMU ${TOVIX_PCIIRQ_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} pci=routeirq ktest=pci_irq"
    EXPECT "ktest: 4 passed, 0 failed"
           "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified")
tovix_boot_test(kernel.pci_irq.pc.legacy-quirks SMP 2
    QEMU ${TOVIX_PCIIRQ_DEVICES} "-smbios type=1,manufacturer=Acer,product=TravelMate 360"
    APPEND "${TOVIX_TEST_CONSOLE} noapic pci=noacpi pci=pirqaddr=0xfffffff0 ktest=pci_irq"
    EXPECT "ktest: 4 passed, 0 failed"
           "Acer TravelMate 36x Laptop detected - fixing broken IRQ routing"
           "PCI: PIRQ table NOT found at pirqaddr")
