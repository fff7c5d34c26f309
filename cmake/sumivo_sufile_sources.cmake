# Sumivo's file, mount and network checks with their policy lines, and the
# hook slots that call them.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/file.cpp
    security/sumivo/mount.cpp
    security/sumivo/network.cpp
)
# The "sumivo_file" kernel suite (kernel.sumivo boots): the checks called
# as the hooks call them, from a test domain in each mode.
list(APPEND TOVIX_SUMIVO_SUITES sumivo_file)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/sumivo/file_ktest.cpp
)
