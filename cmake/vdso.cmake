# The two 32-bit vDSO images (int 0x80 and SYSENTER), linked as shared
# objects with their own linker script, checked, and turned into the
# kernel's vdso_image records with the bytes embedded page-aligned
# (tools/gen-vdso-image.py).  The records join both kernel images.

set(TOVIX_VDSO_DIR ${CMAKE_BINARY_DIR}/vdso)
set(vdso_src ${CMAKE_SOURCE_DIR}/arch/x86/vdso)
file(MAKE_DIRECTORY ${TOVIX_VDSO_DIR})

# User-mode code mapped at any address: position independent, no stack
# protector (no guard word exists there), no library calls, unwind tables
# for every function.
set(TOVIX_VDSO_CXXFLAGS
    -m32 -march=i686 -std=gnu++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fPIC -fvisibility=hidden -fno-stack-protector -fasynchronous-unwind-tables -fcf-protection=none
    -mgeneral-regs-only -fno-builtin -fno-tree-loop-distribute-patterns -fno-omit-frame-pointer
    -O2 -g -Wall -Wextra -Werror)
set(TOVIX_VDSO_ASMFLAGS -m32 -march=i686 -D__ASSEMBLY__ -Wa,--noexecstack)

foreach(kind int80 sysenter)
    set(t vdso32_${kind})
    add_library(${t} SHARED ${vdso_src}/vsyscall-${kind}.S ${vdso_src}/sigreturn.S ${vdso_src}/note.S
        ${vdso_src}/vclock_gettime.cpp)
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/include ${vdso_src})
    target_compile_options(${t} PRIVATE
        $<$<COMPILE_LANGUAGE:CXX>:${TOVIX_VDSO_CXXFLAGS}>
        $<$<COMPILE_LANGUAGE:ASM>:${TOVIX_VDSO_ASMFLAGS}>)
    target_link_options(${t} PRIVATE -m32 -nostdlib -Wl,-T,${vdso_src}/vdso32.lds -Wl,-soname=tovix-gate.so.1
        -Wl,-Bsymbolic -Wl,--hash-style=both -Wl,--build-id=sha1 -Wl,--eh-frame-hdr
        -Wl,-z,max-page-size=4096 -Wl,-z,noexecstack -Wl,--no-undefined)
    set_target_properties(${t} PROPERTIES NO_SONAME ON PREFIX "" OUTPUT_NAME vdso32-${kind}
        LIBRARY_OUTPUT_DIRECTORY ${TOVIX_VDSO_DIR} LINK_DEPENDS ${vdso_src}/vdso32.lds)

    set(record ${TOVIX_VDSO_DIR}/vdso-image-32-${kind}.cpp)
    add_custom_command(OUTPUT ${record}
        COMMAND objcopy -S $<TARGET_FILE:${t}> ${TOVIX_VDSO_DIR}/vdso32-${kind}.stripped.so
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen-vdso-image.py ${kind}
                $<TARGET_FILE:${t}> ${TOVIX_VDSO_DIR}/vdso32-${kind}.stripped.so ${record}
        DEPENDS ${t} ${CMAKE_SOURCE_DIR}/tools/gen-vdso-image.py
        COMMENT "Generating the kernel's record of the ${kind} vDSO image")
    list(APPEND TOVIX_KERNEL_SOURCES ${record})
endforeach()
