# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
