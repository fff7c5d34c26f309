# Sumivo's file, mount and network checks with their policy lines, and the
# hook slots that call them.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/file.cpp
    security/sumivo/mount.cpp
    security/sumivo/network.cpp
)
