# ---- File handles, stacked-filesystem helpers and character sets
# (cmake/fhandle_sources.cmake)

# Handles on the suite's filesystem with its cache dropped, the directory
# search, tmpfs handles, and the size copy read by three other CPUs: the
# suites exportfs and fsstack, in kernel.all and on four CPUs in
# kernel.all.smp4 (where fsstack's readers have CPUs of their own).  A
# boot of their own would run the same cases on the same CPUs once more,
# and on a host with fewer free cores than the guest has CPUs the writer
# keeps waiting for a lock held by a reader the host has put aside:
# fsstack then runs to its two-minute limit.

# The character-set registry, with the test set's module on the RAM disk
# for busybox's modprobe to load when the registry asks for "nls_ktcp".
tovix_module(nls_ktcp IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/nls_ktcp.cpp)
set(nls_demand_dir ${CMAKE_BINARY_DIR}/nls_demand)
foreach(f nls_demand.list modules.dep modules.alias)
    configure_file(${CMAKE_SOURCE_DIR}/usr/nls/${f} ${nls_demand_dir}/${f} COPYONLY)
endforeach()
tovix_newc_archive(nls_demand_archive ${nls_demand_dir}/nls_demand.list
    ${nls_demand_dir}/nls_demand.cpio.gz COMPRESS gzip)
add_dependencies(nls_demand_archive kmod_nls_ktcp busybox_archive)
add_custom_target(nls_demand_initrd ALL DEPENDS nls_demand_archive)
tovix_boot_test(kernel.nls INITRD ${nls_demand_dir}/nls_demand.cpio.gz APPEND "${TOVIX_TEST_CONSOLE} ktest=nls")

# File handles from user space on tmpfs (tests/user/fhandle_test.cpp), as
# /init's stand-in, on one CPU and on four.
tovix_user_program(t_fhandle SOURCES ${user_src}/fhandle_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/fhandle_user.list ${TOVIX_USER_DIR}/fhandle_user.list COPYONLY)
tovix_newc_archive(fhandle_user_archive ${TOVIX_USER_DIR}/fhandle_user.list
    ${TOVIX_USER_DIR}/fhandle_user.cpio.gz COMPRESS gzip)
add_dependencies(fhandle_user_archive user_t_fhandle)
add_custom_target(fhandle_user_tests ALL DEPENDS fhandle_user_archive)
foreach(variant "user.fhandle;1" "user.fhandle-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_user_test(${name} INITRD ${TOVIX_USER_DIR}/fhandle_user.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_fhandle" EXTRA --init-verdict --smp ${smp})
endforeach()

# An ACPI device's description (its _STR) and a PCI slot's label (its
# _DSM), UTF-16 from the test SSDT, read back as UTF-8 from sysfs
# (tests/user/acpi_str_test.cpp).  An edu card sits in the labelled slot,
# whose object has no _DSM of QEMU's own while its hot plug is off.
set(TOVIX_STR_SSDT ${CMAKE_BINARY_DIR}/acpi-str/str-ssdt.aml)
add_executable(gen_str_ssdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_str_ssdt.cpp)
target_compile_options(gen_str_ssdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_STR_SSDT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/acpi-str
    COMMAND gen_str_ssdt ${TOVIX_STR_SSDT}
    DEPENDS gen_str_ssdt
    COMMENT "The description test's SSDT" VERBATIM)
add_custom_target(acpi_str_ssdt ALL DEPENDS ${TOVIX_STR_SSDT})
tovix_user_program(t_acpistr SOURCES ${user_src}/acpi_str_test.cpp)
configure_file(${CMAKE_SOURCE_DIR}/usr/acpi_str_user.list ${TOVIX_USER_DIR}/acpi_str_user.list COPYONLY)
tovix_newc_archive(acpi_str_user_archive ${TOVIX_USER_DIR}/acpi_str_user.list
    ${TOVIX_USER_DIR}/acpi_str_user.cpio.gz COMPRESS gzip)
add_dependencies(acpi_str_user_archive user_t_acpistr)
add_custom_target(acpi_str_user_tests ALL DEPENDS acpi_str_user_archive acpi_str_ssdt)
tovix_user_test(user.acpi.utf16-text INITRD ${TOVIX_USER_DIR}/acpi_str_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_acpistr"
    EXTRA --init-verdict --qemu-arg "-acpitable file=${TOVIX_STR_SSDT}" --qemu-arg "-device edu,addr=4"
          --qemu-arg "-global PIIX4_PM.acpi-root-pci-hotplug=off"
          --qemu-arg "-global PIIX4_PM.acpi-pci-hotplug-with-bridge-support=off")
