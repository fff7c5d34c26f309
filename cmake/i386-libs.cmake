# The compression libraries the kernel's decompressors call: the
# distribution's i386 static libraries, unpacked from their -dev packages
# into the build tree at configure time (cached by package version; see
# tools/fetch-i386-libs.sh) and linked into both images.

set(TOVIX_I386_DIR ${CMAKE_BINARY_DIR}/i386-libs)
execute_process(
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/fetch-i386-libs.sh ${TOVIX_I386_DIR}
    RESULT_VARIABLE tovix_fetch_rc)
if(NOT tovix_fetch_rc EQUAL 0)
    message(FATAL_ERROR "The i386 compression libraries could not be fetched: run tools/install-deps.sh as root")
endif()
set(tovix_i386_libdir ${TOVIX_I386_DIR}/root/usr/lib/i386-linux-gnu)
# liblzma first: its members reach nothing of the others; zlib's need
# libgcc's 64-bit division, which the image links after these.
set(TOVIX_I386_LIBS
    ${tovix_i386_libdir}/liblzma.a
    ${tovix_i386_libdir}/liblzo2.a
    ${tovix_i386_libdir}/liblz4.a
    ${tovix_i386_libdir}/libz.a)
