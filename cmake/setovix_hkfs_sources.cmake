# SETovix hooks of superblocks and mount options, inodes and extended
# attributes, open files and memory mappings.
list(APPEND TOVIX_KERNEL_SOURCES
    security/setovix/hooks_sb.cpp
    security/setovix/hooks_inode.cpp
    security/setovix/hooks_file.cpp
)
