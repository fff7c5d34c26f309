# The decompressor suites' samples: two files (tests/kernel/lib/
# decompress_samples.py), each compressed with every method the way the
# image's archives are, embedded in the test image by decompress_samples.S.

set(tovix_sample_dir ${CMAKE_BINARY_DIR}/decompress-samples)
set(tovix_sample_gen ${CMAKE_SOURCE_DIR}/tests/kernel/lib/decompress_samples.py)
add_custom_command(
    OUTPUT ${tovix_sample_dir}/big.bin ${tovix_sample_dir}/random.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tovix_sample_dir}
    COMMAND ${Python3_EXECUTABLE} ${tovix_sample_gen} ${tovix_sample_dir}
    DEPENDS ${tovix_sample_gen}
    COMMENT "Generating the decompressor samples")
set(tovix_samples)
foreach(sample big random)
    foreach(method gzip xz lzma lzo lz4)
        set(out ${tovix_sample_dir}/${sample}.${method})
        add_custom_command(OUTPUT ${out}
            COMMAND sh ${CMAKE_SOURCE_DIR}/tools/compress-file.sh ${method} ${tovix_sample_dir}/${sample}.bin ${out}
            DEPENDS ${tovix_sample_dir}/${sample}.bin ${CMAKE_SOURCE_DIR}/tools/compress-file.sh)
        list(APPEND tovix_samples ${out})
    endforeach()
endforeach()
set_source_files_properties(tests/kernel/lib/decompress_samples.S PROPERTIES
    OBJECT_DEPENDS "${tovix_samples}"
    COMPILE_OPTIONS "-Wa,-I${tovix_sample_dir}")
