# ---- Generic netlink in the kernel: the registry's ids and groups, the
# dispatch and its refusals, the controller, dumps, announcements,
# namespaces, "acpi_event"; and the kernel-object events on protocol 15.
# With acpi=off the suite's first family takes the first free numbers
# (id 21, groups 2 and 3); with ACPI on "acpi_event" took them at start-up.
# On two CPUs, requests run while another CPU registers and removes.
tovix_boot_test(kernel.genl APPEND "${TOVIX_TEST_CONSOLE} acpi=off ktest=genl,uevent_nl")
tovix_boot_test(kernel.genl.acpi APPEND "${TOVIX_TEST_CONSOLE} ktest=genl")
tovix_boot_test(kernel.genl.smp2 SMP 2 APPEND "${TOVIX_TEST_CONSOLE} ktest=genl,uevent_nl")

# ---- Generic netlink and the kernel-object events from user space: the
# controller by name and id, its refusals and its dump; an unprivileged
# listener of protocol 15 sees the "add" event a device was asked for.
tovix_user_program(t_genl SOURCES ${user_src}/genl_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/genl_user.list ${TOVIX_USER_DIR}/genl_user.list COPYONLY)
tovix_newc_archive(genl_user_archive ${TOVIX_USER_DIR}/genl_user.list ${TOVIX_USER_DIR}/genl_user.cpio.gz
    COMPRESS gzip)
add_dependencies(genl_user_archive user_t_genl)
add_custom_target(genl_user_tests ALL DEPENDS genl_user_archive)

tovix_user_test(user.genl INITRD ${TOVIX_USER_DIR}/genl_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_genl" EXTRA --init-verdict)
tovix_user_test(user.genl.smp2 INITRD ${TOVIX_USER_DIR}/genl_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_genl" EXTRA --init-verdict --smp 2)
