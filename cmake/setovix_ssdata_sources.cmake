# SETovix security server containers: bitmaps, hash and symbol tables, the
# SID table, the access vector table, conditional rules and MLS.  Portable:
# the host tests build them with -DTOVIX_HOST and feed them crafted images.
list(APPEND TOVIX_PORTABLE_SOURCES
    security/setovix/ss/ebitmap.cpp
    security/setovix/ss/hashtab.cpp
    security/setovix/ss/symtab.cpp
    security/setovix/ss/sidtab.cpp
    security/setovix/ss/avtab.cpp
    security/setovix/ss/conditional.cpp
    security/setovix/ss/mls.cpp
)
# The "setovix_ssdata" kernel suite: SIDs made from several CPUs at once,
# bitmaps at the top of the 32-bit range (in the kernel.setovix boots).
list(APPEND TOVIX_SETOVIX_SUITES setovix_ssdata)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/setovix/ssdata_ktest.cpp
)
