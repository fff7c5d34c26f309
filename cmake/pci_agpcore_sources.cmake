# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/agp/backend.cpp
    drivers/char/agp/generic.cpp
    drivers/char/agp/frontend.cpp)
# The AGP suite of the software-bus boot (test image only).
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/swbus/agp_ktest.cpp)
list(APPEND TOVIX_CHECKED_HEADERS tovix/agp_backend.h)
