# Sumivo's words, patterns and lexical routines (portable: the host tests
# build the same file) and the names of objects (kernel only).
list(APPEND TOVIX_PORTABLE_SOURCES
    security/sumivo/util.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/realpath.cpp
)
# The "sumivo_util" kernel suite: object names built on the target (in the
# kernel.sumivo boots).
list(APPEND TOVIX_SUMIVO_SUITES sumivo_util)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/sumivo/util_ktest.cpp
)
