# Sources of this area; appended to TOVIX_KERNEL_SOURCES.

# ---- vmtovix.efi: the EFI entry, an image of its own (not kernel code: it
# runs as a firmware application), and the kernel as its payload, joined
# by tools/mkefi.py into one file that is both a boot-protocol image and a
# PE32 application.
set(TOVIX_EFI_STUB_FLAGS
    -m32 -march=i686 -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-use-cxa-atexit -fno-pic -fno-pie -nostdlib
    -mno-sse -mno-mmx -mno-80387 -O2 -g -Wall -Wextra -Werror
    -fno-stack-protector -fno-asynchronous-unwind-tables -fcf-protection=none
    # Our memcpy must not become a call to itself.
    -fno-tree-loop-distribute-patterns)
add_executable(efi-stub arch/x86/boot/efi_stub.cpp)
target_include_directories(efi-stub PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(efi-stub PRIVATE ${TOVIX_EFI_STUB_FLAGS})
# The relocations stay in the output: the firmware may load the entry
# elsewhere than its link address, and mkefi turns them into base
# relocations.
target_link_options(efi-stub PRIVATE -m32 -nostdlib -static -no-pie
    -Wl,-T,${CMAKE_SOURCE_DIR}/arch/x86/boot/efi_stub.ld -Wl,--emit-relocs
    -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
set_target_properties(efi-stub PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/arch/x86/boot/efi_stub.ld)

function(tovix_efi_image kernel)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${kernel}.efi
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkefi.py
                $<TARGET_FILE:efi-stub> $<TARGET_FILE:${kernel}> ${CMAKE_BINARY_DIR}/${kernel}.efi
        DEPENDS efi-stub ${kernel} ${CMAKE_SOURCE_DIR}/tools/mkefi.py
        COMMENT "Building ${kernel}.efi")
    add_custom_target(${kernel}_efi ALL DEPENDS ${CMAKE_BINARY_DIR}/${kernel}.efi)
endfunction()
tovix_efi_image(vmtovix)
tovix_efi_image(vmtovix-test)

# ---- the firmware: the distribution's ovmf-ia32, unpacked at configure
# time as busybox is.
set(TOVIX_OVMF_DIR ${CMAKE_BINARY_DIR}/ovmf)
execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/tools/fetch-ovmf.sh ${TOVIX_OVMF_DIR}
    RESULT_VARIABLE tovix_ovmf_rc)
if(NOT tovix_ovmf_rc EQUAL 0)
    message(FATAL_ERROR "ovmf-ia32 could not be fetched (tools/fetch-ovmf.sh)")
endif()
set(TOVIX_OVMF_CODE ${TOVIX_OVMF_DIR}/root/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd)
set(TOVIX_OVMF_VARS ${TOVIX_OVMF_DIR}/root/usr/share/OVMF/OVMF32_VARS_4M.fd)

list(APPEND TOVIX_KTEST_SOURCES tests/kernel/efi/efiboot_ktest.cpp)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/efi_e820_test.cpp
)
