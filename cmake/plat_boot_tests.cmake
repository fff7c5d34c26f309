# The platform-bus frameworks' kernel suites ("plat_*") in one boot with
# their test modules and firmware tables (cmake/module_suite_boot.cmake).
include(cmake/module_suite_boot.cmake)
tovix_module_suite_boot(TOVIX_PLAT plat kernel.plat)
