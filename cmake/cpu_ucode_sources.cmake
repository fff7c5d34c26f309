# Sources of this area; appended to TOVIX_KERNEL_SOURCES.
list(APPEND TOVIX_KERNEL_SOURCES
    arch/x86/kernel/microcode/core.cpp
    arch/x86/kernel/microcode/core_early.cpp)
# The early dispatch runs before paging: no canary and no jump tables,
# both of which the compiler would address at the link address.
set_source_files_properties(arch/x86/kernel/microcode/core_early.cpp PROPERTIES COMPILE_OPTIONS
    "-fno-stack-protector;-fno-jump-tables")
list(APPEND TOVIX_KTEST_SOURCES tests/kernel/microcode/ucode_early_ktest.cpp)
