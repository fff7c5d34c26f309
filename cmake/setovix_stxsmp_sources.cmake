# The "setovix_stxsmp" kernel suite (in the kernel.setovix boots): new SIDs
# asked for while a reload copies the SID table.
list(APPEND TOVIX_SETOVIX_SUITES setovix_stxsmp)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/setovix/stxsmp_ktest.cpp
)
