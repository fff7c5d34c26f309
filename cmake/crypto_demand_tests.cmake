# The crypto API's templates loaded on demand: the test build's template
# module (ecb, cbc, hmac), built for the test image, which busybox's
# modprobe loads from the RAM disk when a lookup names a template the
# registry lacks; on one CPU and on four.
tovix_module(crypto_tmpl IMAGE vmtovix-test SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/crypto_tmpl.cpp)
set(crypto_demand_dir ${CMAKE_BINARY_DIR}/crypto_demand)
foreach(f crypto_demand.list modules.dep modules.alias modprobe-logged)
    configure_file(${CMAKE_SOURCE_DIR}/usr/crypto/${f} ${crypto_demand_dir}/${f} COPYONLY)
endforeach()
tovix_newc_archive(crypto_demand_archive ${crypto_demand_dir}/crypto_demand.list
    ${crypto_demand_dir}/crypto_demand.cpio.gz COMPRESS gzip)
add_dependencies(crypto_demand_archive kmod_crypto_tmpl busybox_archive)
add_custom_target(crypto_demand_initrd ALL DEPENDS crypto_demand_archive)
foreach(variant "kernel.crypto_demand;1" "kernel.crypto_demand-smp4;4")
    list(GET variant 0 name)
    list(GET variant 1 smp)
    tovix_boot_test(${name} SMP ${smp} INITRD ${crypto_demand_dir}/crypto_demand.cpio.gz
        APPEND "${TOVIX_TEST_CONSOLE} ktest=crypto_demand"
        REJECT "alg: [a-z]+: " "testmgr: ")
endforeach()
