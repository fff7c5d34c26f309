# ACPI PCI hot plug on pc: the firmware's slots registered, an edu added
# (QMP device_add, GPE 1, _E01's notify) and bound, taken away through its
# slot's power file (_EJ0), a second one added and taken away by QEMU
# (device_del: an eject request).  Each request waits for the suite's line.
add_test(NAME kernel.acpiphp.pc
    COMMAND ${TOVIX_RUNNER} --kernel ${TOVIX_TEST_IMAGE} --timeout 600 --smp 2
            --qmp-after "ready for device_add={\"execute\": \"device_add\", \"arguments\": {\"driver\": \"edu\", \"id\": \"hp1\"}}"
            --qmp-after "ready for second device_add={\"execute\": \"device_add\", \"arguments\": {\"driver\": \"edu\", \"id\": \"hp2\"}}"
            --qmp-after "ready for device_del={\"execute\": \"device_del\", \"arguments\": {\"id\": \"hp2\"}}"
            --expect-output "ktest: 3 passed, 0 failed"
            --expect-output "acpiphp: ACPI Hot Plug PCI Controller Driver version: 0.5"
            --expect-output "acpiphp: Slot \\[3\\] registered"
            --append "${TOVIX_TEST_CONSOLE} ktest=acpiphp")
set_tests_properties(kernel.acpiphp.pc PROPERTIES LABELS kernel TIMEOUT 630)
