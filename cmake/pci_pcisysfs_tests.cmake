# ---- PCI functions seen from user space (tests/user/pci): sysfs files and
# /proc/bus/pci as root and as an ordinary user, and expansion ROMs whose
# headers lie.  The program runs alone as the first process, on a pc
# with edu functions at fixed places, six of them carrying ROM images.
tovix_user_program(t_pci SOURCES ${user_src}/pci/pci_test.cpp)

set(TOVIX_PCI_ROM_DIR ${TOVIX_USER_DIR}/pci_roms)
set(pci_rom_names good zerolen farptr nopcir runaway firstzero)
set(pci_roms)
foreach(rom IN LISTS pci_rom_names)
    list(APPEND pci_roms ${TOVIX_PCI_ROM_DIR}/${rom}.rom)
endforeach()
add_custom_command(OUTPUT ${pci_roms}
    COMMAND ${Python3_EXECUTABLE} ${user_src}/pci/make_roms.py ${TOVIX_PCI_ROM_DIR}
    DEPENDS ${user_src}/pci/make_roms.py
    VERBATIM)

configure_file(${CMAKE_SOURCE_DIR}/usr/pci_user.list ${TOVIX_USER_DIR}/pci_user.list COPYONLY)
tovix_newc_archive(pci_user_archive ${TOVIX_USER_DIR}/pci_user.list ${TOVIX_USER_DIR}/pci_user.cpio.gz COMPRESS gzip)
add_dependencies(pci_user_archive user_t_pci)
add_custom_target(pci_user_tests ALL DEPENDS pci_user_archive ${pci_roms})

set(pci_user_devices
    "--qemu-arg=-device edu,addr=4"
    "--qemu-arg=-device pci-bridge,chassis_nr=1,id=b1,addr=5"
    "--qemu-arg=-device pci-testdev,addr=6,membar=0x200000"
    "--qemu-arg=-device edu,bus=b1,addr=3")
# QEMU reads the slot number in hexadecimal.
set(pci_rom_slots 08 09 0a 0b 0c 0d)
foreach(rom slot IN ZIP_LISTS pci_rom_names pci_rom_slots)
    list(APPEND pci_user_devices "--qemu-arg=-device edu,addr=${slot},romfile=${TOVIX_PCI_ROM_DIR}/${rom}.rom")
endforeach()

# A map one page past edu's BAR is refused with the warning that names
# the program.
tovix_user_test(user.pci.pc INITRD ${TOVIX_USER_DIR}/pci_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_pci"
    EXTRA --init-verdict ${pci_user_devices}
          --expect-output "process \"t_pci\" tried to map 0x00001000 bytes at page 0x00000100 on 0000:00:04.0 BAR 0"
          --reject-output "Invalid ROM contents")

# The ROM length walk and the VPD searches over made-up contents (also in
# kernel.all: they need no device beyond the host bridge).
tovix_boot_test(kernel.pci_rom
    SMP 1
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_rom")

# The firmware copies the network card's boot ROM below 1 MiB; the
# platform's ROM lookup finds it again for the card (and for a driver that
# serves it), and none for edu.
tovix_boot_test(kernel.pci_biosrom
    SMP 1
    QEMU "-device edu" "-device e1000"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_biosrom"
    EXPECT "ktest: 3 passed, 0 failed")

# The same on q35, where configuration space is reached through MMCONFIG.
tovix_user_test(user.pci.q35 INITRD ${TOVIX_USER_DIR}/pci_user.cpio.gz
    APPEND "${TOVIX_TEST_CONSOLE} rdinit=/bin/t_pci"
    EXTRA --init-verdict --machine q35 ${pci_user_devices}
          "--qemu-arg=-device pcie-root-port,id=rp1,chassis=2,slot=1,addr=7" "--qemu-arg=-device e1000e,bus=rp1"
          --expect-output "process \"t_pci\" tried to map 0x00001000 bytes at page 0x00000100 on 0000:00:04.0 BAR 0"
          --reject-output "Invalid ROM contents")
