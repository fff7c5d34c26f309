# ---- File handles, stacked-filesystem helpers and character sets
# (cmake/fhandle_sources.cmake)

# Handles on the suite's filesystem with its cache dropped, the directory
# search, tmpfs handles, and the size copy read by three other CPUs.
tovix_boot_test(kernel.exportfs SMP 4 APPEND "${TOVIX_TEST_CONSOLE} ktest=exportfs,fsstack")
