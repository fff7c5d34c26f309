# Loadable modules: tovix_module builds NAME.ko from its sources, as an
# `ld -r` of the module's objects and the object the module tool generates
# for it (descriptor, module information, version records, its own export
# tables), against the symbol-version file of an image and of the modules
# it uses.
#
# tovix_module(<name> IMAGE <image> [USES <module>...] SOURCES <files...>)
# The image lands in ${TOVIX_MODULE_DIR}/<name>.ko, its symbol-version
# file beside it; the target is kmod_<name>.

set(TOVIX_MODULE_DIR ${CMAKE_BINARY_DIR}/modules)
file(MAKE_DIRECTORY ${TOVIX_MODULE_DIR})

function(tovix_module name)
    cmake_parse_arguments(M "" "IMAGE" "SOURCES;USES" ${ARGN})
    set(objs kmod_${name}_objs)
    add_library(${objs} OBJECT ${M_SOURCES})
    add_dependencies(${objs} asm_offsets)
    target_include_directories(${objs} PRIVATE ${CMAKE_SOURCE_DIR}/include ${TOVIX_GENERATED})
    target_compile_options(${objs} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${TOVIX_KERNEL_CXXFLAGS}>)
    target_compile_definitions(${objs} PRIVATE MODULE=1 KBUILD_MODNAME="${name}")

    set(dir ${TOVIX_MODULE_DIR})
    set(raw ${dir}/${name}.o)
    add_custom_command(OUTPUT ${raw}
        COMMAND ld -m elf_i386 -r -o ${raw} $<TARGET_OBJECTS:${objs}>
        DEPENDS $<TARGET_OBJECTS:${objs}>
        COMMAND_EXPAND_LISTS VERBATIM
        COMMENT "Linking the objects of module ${name}")

    set(symvers --symvers ${${M_IMAGE}_SYMVERS})
    set(symvers_deps ${${M_IMAGE}_SYMVERS})
    foreach(used IN LISTS M_USES)
        list(APPEND symvers --symvers ${dir}/${used}.symvers)
        list(APPEND symvers_deps ${dir}/${used}.symvers)
    endforeach()
    set(gen ${dir}/${name}.mod.cpp)
    add_custom_command(OUTPUT ${gen} ${dir}/${name}.symvers
        COMMAND modpost module --name ${name} --object ${raw} --source ${gen}
                --module-symvers ${dir}/${name}.symvers ${symvers}
        DEPENDS ${raw} modpost ${symvers_deps} ${M_IMAGE}_symvers
        VERBATIM
        COMMENT "Checking module ${name} and writing its generated object")

    set(genobj kmod_${name}_gen)
    add_library(${genobj} OBJECT ${gen})
    add_dependencies(${genobj} asm_offsets)
    target_include_directories(${genobj} PRIVATE ${CMAKE_SOURCE_DIR}/include ${TOVIX_GENERATED})
    target_compile_options(${genobj} PRIVATE ${TOVIX_KERNEL_CXXFLAGS})
    target_compile_definitions(${genobj} PRIVATE MODULE=1 KBUILD_MODNAME="${name}")

    set(ko ${dir}/${name}.ko)
    set(lds ${CMAKE_SOURCE_DIR}/tools/modpost/module.lds)
    add_custom_command(OUTPUT ${ko}
        COMMAND ld -m elf_i386 -r --strip-debug -T ${lds} -o ${ko} ${raw} $<TARGET_OBJECTS:${genobj}>
        DEPENDS ${raw} $<TARGET_OBJECTS:${genobj}> ${lds}
        COMMAND_EXPAND_LISTS VERBATIM
        COMMENT "Linking module image ${name}.ko")
    add_custom_target(kmod_${name} ALL DEPENDS ${ko})
    foreach(used IN LISTS M_USES)
        add_dependencies(kmod_${name} kmod_${used})
    endforeach()
endfunction()
