# ---- SR-IOV: QEMU's NVMe controller in a subsystem offers two VFs (QEMU
# refuses SR-IOV without the subsystem and the flexible resources).
tovix_boot_test(kernel.pci_sriov.q35 MACHINE q35 SMP 2
    QEMU "-device nvme-subsys,id=s0"
         "-device nvme,serial=tovix-sriov,subsys=s0,sriov_max_vfs=2,sriov_vq_flexible=4,sriov_vi_flexible=2,msix_qsize=4,max_ioqpairs=6"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_sriov"
    EXPECT "ktest: 4 passed, 0 failed")

# ---- Native PCI Express hot plug: an edu added to an empty root port and
# removed again through QMP, each time once the suite says it is ready.
# ACPI hot plug is switched off so that QEMU drives the port's own slot
# registers; "pcie_ports=native" gives the port its hot-plug service.  The
# time limit leaves room for the two bounded waits of the suite.
# The same with the controller polled instead of interrupting: a poll time
# of 0 becomes 2 s, and commands are polled for their completion.
foreach(variant "q35|" "q35.poll|pciehp.pciehp_poll_mode=1 pciehp.pciehp_poll_time=0")
    string(REPLACE "|" ";" parts "${variant}")
    list(GET parts 0 name)
    list(LENGTH parts n)
    set(opts "")
    if(n GREATER 1)
        list(GET parts 1 opts)
    endif()
    add_test(NAME kernel.pci_hotplug.${name}
        COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 600 --machine q35 --smp 2
                "--qemu-arg=-global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off"
                "--qemu-arg=-device pcie-root-port,id=rp5,chassis=5,slot=5,addr=9"
                --qmp-after "ready for device_add={\"execute\": \"device_add\", \"arguments\": {\"driver\": \"edu\", \"bus\": \"rp5\", \"id\": \"hp1\"}}"
                --qmp-after "ready for device_del={\"execute\": \"device_del\", \"arguments\": {\"id\": \"hp1\"}}"
                --expect-output "ktest: 2 passed, 0 failed"
                --expect-output "Slot #5 AttnBtn\\+ "
                --expect-output "Button pressed on Slot\\(5\\)"
                --expect-output "PCI slot #5 - powering off due to button press"
                --append "${TOVIX_TEST_CONSOLE} pcie_ports=native ${opts} ktest=pci_hotplug")
    set_tests_properties(kernel.pci_hotplug.${name} PROPERTIES LABELS kernel TIMEOUT 630)
endforeach()

# ATS, PRI and PASID on made-up configuration spaces.  A program of its own:
# it brings its own configuration accessors, which the PCI tests linked
# into host_tests define differently.
if(TOVIX_HOST_TESTS)
    add_executable(pci_ats_host_tests ${CMAKE_SOURCE_DIR}/drivers/pci/ats.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/pci_ats_test.cpp)
    target_include_directories(pci_ats_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/host/support)
    target_compile_definitions(pci_ats_host_tests PRIVATE TOVIX_HOST=1)
    target_compile_options(pci_ats_host_tests PRIVATE ${TOVIX_HOST_FLAGS})
    target_link_options(pci_ats_host_tests PRIVATE -fsanitize=address,undefined)
    target_link_libraries(pci_ats_host_tests PRIVATE GTest::gtest GTest::gtest_main)
    tovix_host_test_program(pci_ats_host_tests)
endif()

# A pci-bridge hot-added to a root port that firmware gave spare bus
# numbers, and removed.
add_test(NAME kernel.pci_hotplug_bridge.q35
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 600 --machine q35 --smp 2
            "--qemu-arg=-global ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off"
            "--qemu-arg=-device pcie-root-port,id=rp5,chassis=5,slot=5,addr=9,bus-reserve=3"
            --qmp-after "ready for device_add={\"execute\": \"device_add\", \"arguments\": {\"driver\": \"pci-bridge\", \"bus\": \"rp5\", \"id\": \"hb1\", \"chassis_nr\": 9}}"
            --qmp-after "ready for device_del={\"execute\": \"device_del\", \"arguments\": {\"id\": \"hb1\"}}"
            --expect-output "ktest: 1 passed, 0 failed"
            --append "${TOVIX_TEST_CONSOLE} pcie_ports=native ktest=pci_hotplug_bridge")
set_tests_properties(kernel.pci_hotplug_bridge.q35 PROPERTIES LABELS kernel TIMEOUT 630)

# The hot-plug core with a made-up controller driver behind the bridge
# (the firmware's hot plug kept off bridges, so no firmware slot is there),
# the default settings a new conventional function gets, and a bridge added
# where no bus number is left.
tovix_boot_test(kernel.pci_hotplug_core SMP 2
    QEMU -device edu "-device pci-bridge,chassis_nr=1,id=b1,addr=5" "-device edu,bus=b1,addr=3"
         "-global PIIX4_PM.acpi-pci-hotplug-with-bridge-support=off"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_hotplug_core"
    EXPECT "ktest: 4 passed, 0 failed")

# Native hot plug over the slots of QEMU's ACPI hot plug, whose presence
# bits say empty while cards sit in them: binding leaves every card working
# (the whole hierarchy as the "pci" suite knows it).
tovix_boot_test(kernel.pci.q35.pciehp
    SMP 2
    MACHINE q35
    QEMU ${TOVIX_PCI_Q35_DEVICES}
    EXPECT "pciehp: PCI Express Hot Plug Controller Driver version: 0.4" "ktest: 10 passed, 0 failed"
    APPEND "${TOVIX_TEST_CONSOLE} pcie_ports=native ktest=pci")
