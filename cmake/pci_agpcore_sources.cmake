# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    drivers/char/agp/backend.cpp
    drivers/char/agp/generic.cpp
    drivers/char/agp/frontend.cpp)
