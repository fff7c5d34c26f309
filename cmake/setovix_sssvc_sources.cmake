# SETovix security server: decisions, contexts and SIDs, loads, booleans,
# the status page, labelling queries and audit rules.  Portable (the host
# test program builds it with the containers and the policy reader); its
# ties to the rest of the kernel stay in services_kernel.cpp.
set(TOVIX_SETOVIX_SERVER_SOURCES
    security/setovix/ss/services.cpp
    security/setovix/ss/services_load.cpp
    security/setovix/ss/services_query.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    ${TOVIX_SETOVIX_SERVER_SOURCES}
    security/setovix/ss/services_kernel.cpp
)
# The "setovix_sssvc" kernel suite (in the kernel.setovix boots): reloads
# and boolean commits while other threads ask the server.
list(APPEND TOVIX_SETOVIX_SUITES setovix_sssvc)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/setovix/sssvc_ktest.cpp
)
