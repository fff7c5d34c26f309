# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
# The machine-check hardware helpers: severity grading, the Intel
# corrected-error interrupt and threshold vector, the AMD threshold banks
# and the Intel thermal events.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/cpu/mcheck/mce-severity.cpp
    arch/x86/kernel/cpu/mcheck/mce_intel.cpp
    arch/x86/kernel/cpu/mcheck/mce_amd.cpp
    arch/x86/kernel/cpu/mcheck/therm_throt.cpp
)
