# One boot for the kernel suites of an area whose test drivers are modules:
# busybox as the modprobe the suites' requests run, the test modules where
# modprobe looks, and the area's firmware tables and machine options; on
# one CPU and on four.  Each part of the area appends to <PREFIX>_...:
#   SUITES       its suite names (each begins "<TAG>_": the boot runs
#                "ktest=<TAG>_*");
#   CASES        its case count (math(EXPR ...)), so that a suite that
#                silently stops running fails the count;
#   MODULES      the names of its test modules (built into <PREFIX>_MODULE_DIR);
#   MODULE_DEPS  modules.dep lines of modules needing another test module
#                ("a.ko: b.ko");
#   QEMU         QEMU arguments (an "-acpitable file=..." each, devices);
#   APPEND       kernel command-line words (memmap=... reserves);
#   DEPENDS      targets that make its tables.
function(tovix_module_suite_boot prefix tag test)
    list(LENGTH ${prefix}_SUITES count)
    if(count EQUAL 0)
        return()
    endif()
    set(dir ${CMAKE_BINARY_DIR}/${tag}-boot)
    file(MAKE_DIRECTORY ${dir})
    set(release 3.16.0-9-vesk-686-pae)
    set(mods ${${prefix}_MODULE_DIR})
    set(l "dir dev 0755 0 0 0\nnod dev/console 0600 0 0 0 c 5 1\nnod dev/null 0666 0 0 0 c 1 3\n")
    string(APPEND l "dir proc 0755 0 0 0\ndir sys 0755 0 0 0\ndir bin 0755 0 0 0\ndir sbin 0755 0 0 0\n")
    string(APPEND l "file bin/busybox ${CMAKE_BINARY_DIR}/busybox/root/bin/busybox 0755 0 0 0\n")
    string(APPEND l "slink sbin/modprobe /bin/busybox 0777 0 0 0\n")
    string(APPEND l "dir lib 0755 0 0 0\ndir lib/modules 0755 0 0 0\ndir lib/modules/${release} 0755 0 0 0\n")
    string(APPEND l "file lib/modules/${release}/modules.dep ${dir}/modules.dep 0644 0 0 0\n")
    set(dep "")
    set(kmods "")
    foreach(m IN LISTS ${prefix}_MODULES)
        string(APPEND l "file lib/modules/${release}/${m}.ko ${mods}/${m}.ko 0644 0 0 0\n")
        set(line "${m}.ko:")
        foreach(d IN LISTS ${prefix}_MODULE_DEPS)
            if(d MATCHES "^${m}\\.ko:")
                set(line "${d}")
            endif()
        endforeach()
        string(APPEND dep "${line}\n")
        list(APPEND kmods kmod_${m})
    endforeach()
    file(CONFIGURE OUTPUT ${dir}/${tag}.list CONTENT "${l}")
    file(CONFIGURE OUTPUT ${dir}/modules.dep CONTENT "${dep}")
    tovix_newc_archive(${tag}_archive ${dir}/${tag}.list ${dir}/${tag}.cpio.gz COMPRESS gzip)
    add_dependencies(${tag}_archive busybox_archive ${kmods} ${${prefix}_DEPENDS})
    add_custom_target(${tag}_initrd ALL DEPENDS ${tag}_archive)
    list(JOIN ${prefix}_APPEND " " append)
    foreach(smp 1 4)
        set(name ${test})
        if(smp EQUAL 4)
            set(name ${test}.smp4)
        endif()
        tovix_boot_test(${name}
            SMP ${smp}
            INITRD ${dir}/${tag}.cpio.gz
            QEMU ${${prefix}_QEMU}
            APPEND "${TOVIX_TEST_CONSOLE} ${append} ktest=${tag}_*"
            EXPECT "ktest: ${${prefix}_CASES} passed, 0 failed")
    endforeach()
endfunction()
