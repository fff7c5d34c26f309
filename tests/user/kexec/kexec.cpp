// kexec: loads a kernel to start in place of this one, and starts it.
//   kexec -l KERNEL [--initrd FILE] [--append TEXT]   load (replacing any)
//   kexec -u                                          unload
//   kexec -e                                          start the loaded kernel
//   kexec -p ...                                      the crash load
// The kernel is an ELF file whose entry is its multiboot entry; the
// archive goes as high in RAM as it fits; the memory map is this
// machine's own (/sys/firmware/memmap).
#include <uapi/tovix/reboot.h>

#include "kexec_image.h"

namespace {

// The information page: between the real-mode stub's area and the
// extended BIOS data area, where nothing of the new kernel lies.
constexpr u32 INFO_PAGE = 0x90000;
// The archive stays below what the kernel maps directly.
constexpr u64 INITRD_LIMIT = 0x38000000ull;

int fail(const char *what, long err)
{
    print("kexec: ");
    print(what);
    print_num(": error ", err);
    return 1;
}

int usage()
{
    print("usage: kexec -l KERNEL [--initrd FILE] [--append TEXT] | -u | -e | -p ...\n");
    return 2;
}

int do_load(const char *kernel, const char *initrd, const char *append)
{
    kx::plan p;
    unsigned char *image;
    size_t image_size;
    long r = kx::read_whole_file(kernel, &image, &image_size);
    if (r)
        return fail(kernel, r);
    if ((r = kx::read_memmap(p)) < 0)
        return fail("/sys/firmware/memmap", r);
    if ((r = kx::add_elf(p, image, image_size)))
        return fail(kernel, r);

    u32 initrd_at = 0;
    size_t initrd_size = 0;
    if (initrd) {
        unsigned char *archive;
        if ((r = kx::read_whole_file(initrd, &archive, &initrd_size)))
            return fail(initrd, r);
        size_t memsz = (initrd_size + kx::PAGE - 1) & ~(size_t)(kx::PAGE - 1);
        initrd_at = kx::place_high(p, memsz, INITRD_LIMIT);
        if (!initrd_at)
            return fail("no room for the archive", -ENOMEM);
        if ((r = kx::add_segment(p, archive, initrd_size, initrd_at, memsz)))
            return fail(initrd, r);
    }
    if ((r = kx::add_multiboot(p, INFO_PAGE, append ? append : "", initrd_at, initrd_size)))
        return fail("multiboot information", r);
    if ((r = kx::load(p, KEXEC_ARCH_386)))
        return fail("kexec_load", r);
    char num[12];
    print("kexec: loaded ");
    print(utoa((unsigned long)p.nr, num));
    print(" segments, entry 0x");
    print(utoa(p.entry, num, 16));
    print("\n");
    return 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc < 2)
        return usage();
    if (streq(argv[1], "-p")) {
        if (!kexec_crash_main) {
            print("kexec: crash loading is not part of this program\n");
            return 1;
        }
        return kexec_crash_main(argc - 2, argv + 2);
    }
    if (streq(argv[1], "-u")) {
        long r = sys(__NR_kexec_load, 0, 0, 0, (long)KEXEC_ARCH_386);
        return r ? fail("kexec_load", r) : 0;
    }
    if (streq(argv[1], "-e")) {
        long r = sys(__NR_reboot, (long)LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, (long)LINUX_REBOOT_CMD_KEXEC, 0);
        return fail("reboot", r);
    }
    if (!streq(argv[1], "-l") || argc < 3)
        return usage();
    const char *initrd = nullptr, *append = nullptr;
    for (int i = 3; i < argc; i++) {
        if (streq(argv[i], "--initrd") && i + 1 < argc)
            initrd = argv[++i];
        else if (streq(argv[i], "--append") && i + 1 < argc)
            append = argv[++i];
        else
            return usage();
    }
    return do_load(argv[2], initrd, append);
}
