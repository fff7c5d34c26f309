# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The error-detection state and the extended-log directory lookup are
# portable (host-tested); the subsystem, the boot option and the decoder's
# firmware glue are kernel-only.
list(APPEND TOVIX_PORTABLE_SOURCES
    drivers/edac/edac_stub.cpp
    drivers/acpi/acpi_extlog_lookup.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/edac/edac_subsys.cpp
    drivers/acpi/acpi_extlog.cpp
)
# The "xcpu_extlog" suite (test images only; a boot of its own).
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/extlog/extlog_ktest.cpp)
