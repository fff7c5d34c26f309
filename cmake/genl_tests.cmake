# ---- Generic netlink in the kernel: the registry's ids and groups, the
# dispatch and its refusals, the controller, dumps, announcements,
# namespaces, "acpi_event"; and the kernel-object events on protocol 15.
# With acpi=off the suite's first family takes the first free numbers
# (id 19, groups 2 and 3); with ACPI on "acpi_event" took them at start-up.
# On two CPUs, requests run while another CPU registers and removes.
tovix_boot_test(kernel.genl APPEND "${TOVIX_TEST_CONSOLE} acpi=off ktest=genl,uevent_nl")
tovix_boot_test(kernel.genl.acpi APPEND "${TOVIX_TEST_CONSOLE} ktest=genl")
tovix_boot_test(kernel.genl.smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=genl,uevent_nl")
