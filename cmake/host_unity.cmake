# The host test program's sources compile a dozen to an object: each of
# them alone spends most of its compile time instantiating GoogleTest and
# instrumenting it, once per object; batched, that is shared.  A batch
# includes its sources by their names below the source tree, so that a
# clone in another folder writes the same batch files and the compiler
# cache still hits there.  Sources that cannot share an object (they spell
# one of their own helpers as another source does, or use the C library
# under a name the kernel library takes over) are listed in
# cmake/host_unity_skip.cmake and compile alone, as do sources with
# definitions of their own.  Runs after every test file has added its
# sources and definitions.
if(TARGET host_tests)
    include(cmake/host_unity_skip.cmake)
    list(TRANSFORM TOVIX_HOST_UNITY_SKIP PREPEND ${CMAKE_SOURCE_DIR}/)
    get_target_property(unity_sources host_tests SOURCES)
    set(unity_alone "")
    set(unity_batches "")
    set(unity_body "")
    set(unity_count 0)
    set(unity_index 0)
    set(unity_dir ${CMAKE_BINARY_DIR}/host_unity)
    foreach(src IN LISTS unity_sources)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
        get_source_file_property(defs ${abs} COMPILE_DEFINITIONS)
        get_source_file_property(opts ${abs} COMPILE_OPTIONS)
        if(NOT abs MATCHES "\\.cpp$" OR abs IN_LIST TOVIX_HOST_UNITY_SKIP OR defs OR opts)
            list(APPEND unity_alone ${src})
            continue()
        endif()
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
        string(APPEND unity_body "#include \"${rel}\"\n")
        math(EXPR unity_count "${unity_count} + 1")
        if(unity_count EQUAL 12)
            file(CONFIGURE OUTPUT ${unity_dir}/batch_${unity_index}.cpp
                CONTENT "#include <host_unity_std.h>\n${unity_body}")
            list(APPEND unity_batches ${unity_dir}/batch_${unity_index}.cpp)
            math(EXPR unity_index "${unity_index} + 1")
            set(unity_body "")
            set(unity_count 0)
        endif()
    endforeach()
    if(unity_count GREATER 0)
        file(CONFIGURE OUTPUT ${unity_dir}/batch_${unity_index}.cpp
            CONTENT "#include <host_unity_std.h>\n${unity_body}")
        list(APPEND unity_batches ${unity_dir}/batch_${unity_index}.cpp)
    endif()
    set_property(TARGET host_tests PROPERTY SOURCES ${unity_alone} ${unity_batches})
    # The batches name their sources from the top of the tree.
    target_include_directories(host_tests PRIVATE ${CMAKE_SOURCE_DIR})
endif()
