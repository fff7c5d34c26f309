// Loadable modules from user space: the test modules of tests/modules
// loaded with init_module and finit_module, what /proc/modules,
// /sys/module and /proc/kallsyms say about them, delete_module's
// refusals, and images broken one field at a time, each refused with its
// error and its message in the kernel log.
#include "runtime/kmsg.h"
#include "runtime/ulib.h"

#include <uapi/tovix/elf.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

namespace {

const char moddir[] = "/lib/modules/3.16.0-9-vesk-686-pae/";

// finit_module's flags, delete_module's force flag.
constexpr int IGNORE_MODVERSIONS = 1, IGNORE_VERMAGIC = 2;
constexpr unsigned FORCE = O_TRUNC;

long init_module(const void *image, unsigned long len, const char *args)
{
    return sys(__NR_init_module, L(image), (long)len, L(args));
}
long finit_module(int fd, const char *args, int flags) { return sys(__NR_finit_module, fd, L(args), flags); }
long delete_module(const char *name, unsigned flags) { return sys(__NR_delete_module, L(name), (long)flags); }

char image[65536];
char text[65536];


void cat(char *dst, const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    memcpy(dst, a, la);
    memcpy(dst + la, b, lb + 1);
}

// The module image NAME into `image`: its length, or a negative error.
long load_image(const char *name)
{
    char path[128];
    cat(path, moddir, name);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long len = 0, n;
    while ((n = sys_read((int)fd, image + len, sizeof(image) - len)) > 0)
        len += n;
    sys_close((int)fd);
    return n < 0 ? n : len;
}

long open_module(const char *name)
{
    char path[128];
    cat(path, moddir, name);
    return sys_open(path, O_RDONLY);
}

// ---- the kernel log
void kmsg_mark() { kmsg::mark(); }

// A miss is reported unless it was hoped for.
bool kmsg_has(const char *needle, bool report = true)
{
    if (kmsg::find(needle))
        return true;
    if (!report)
        return false;
    print("module: not in the log: ");
    print(needle);
    print("\n");
    return false;
}

// Whether a file holds `needle` anywhere; read in pieces that overlap, so
// a large file (/proc/kallsyms) needs no buffer of its size.
bool file_has(const char *path, const char *needle)
{
    if (starts_with(path, "/proc"))
        proc_ready();
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    size_t keep = strlen(needle), have = 0;
    bool found = false;
    long n;
    while (!found && (n = sys_read((int)fd, text + have, sizeof(text) - 1 - have)) > 0) {
        have += (size_t)n;
        text[have] = '\0';
        found = contains(text, needle);
        if (have > keep) {
            memcpy(text, text + have - keep, keep);
            have = keep;
        }
    }
    sys_close((int)fd);
    return found;
}

// The line of /proc/modules for `name` (with its newline) in `line`.
bool modules_line(const char *name, char *line, size_t size)
{
    if (read_file("/proc/modules", text, sizeof(text)) < 0)
        return false;
    size_t nl = strlen(name);
    for (char *p = text; *p;) {
        char *end = p;
        while (*end && *end != '\n')
            end++;
        if (memcmp(p, name, nl) == 0 && p[nl] == ' ') {
            size_t len = (size_t)(end - p) + (*end ? 1 : 0);
            if (len >= size)
                len = size - 1;
            memcpy(line, p, len);
            line[len] = '\0';
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

bool loaded(const char *name)
{
    char line[256];
    return modules_line(name, line, sizeof(line));
}

bool sysfile_is(const char *path, const char *want)
{
    if (!sysfs_ready())
        return false;
    long n = read_file(path, text, sizeof(text));
    if (n < 0 || !streq(text, want)) {
        print("module: ");
        print(path);
        print(" reads \"");
        print(n < 0 ? "(error)" : text);
        print("\"\n");
        return false;
    }
    return true;
}

bool exists(const char *path) { return sys(__NR_access, L(path), 0) == 0; }

// "modtest 12345 0 - Live 0x...": the size must be a number, the rest
// exactly as given up to the address.
bool line_matches(const char *line, const char *name, const char *after_size)
{
    size_t nl = strlen(name);
    if (memcmp(line, name, nl) != 0 || line[nl] != ' ')
        return false;
    const char *p = line + nl + 1;
    if (*p < '1' || *p > '9')
        return false;
    while (*p >= '0' && *p <= '9')
        p++;
    return starts_with(p, after_size);
}

int load_and_report()
{
    long len = load_image("modtest.ko");
    CHECK(len > 0);
    kmsg_mark();
    CHECK(init_module(image, (unsigned long)len, "count=5 label=hi verbose") == 0);
    // modtest_nowhere, weak and exported by nobody, is 0.
    CHECK(kmsg_has("modtest: init count=5 label=hi verbose=1 weak=0"));

    char line[256];
    CHECK(modules_line("modtest", line, sizeof(line)));
    CHECK(line_matches(line, "modtest", " 0 - Live 0x"));
    CHECK(!contains(line, "("));

    CHECK(sysfile_is("/tmp/sys/module/modtest/initstate", "live\n"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/refcnt", "0\n"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/taint", "\n"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/version", "1.2\n"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/parameters/count", "5\n"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/parameters/label", "hi\n"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/parameters/verbose", "Y\n"));
    // A parameter without a file mode has no file.
    CHECK(!exists("/tmp/sys/module/modtest/parameters/init_result"));
    CHECK(exists("/tmp/sys/module/modtest/holders"));
    CHECK(exists("/tmp/sys/module/modtest/uevent"));
    CHECK(read_file("/tmp/sys/module/modtest/sections/.text", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "0x"));
    CHECK(read_file("/tmp/sys/module/modtest/coresize", text, sizeof(text)) > 0);
    CHECK(text[0] >= '1' && text[0] <= '9');
    // Init is over: the init part is gone.
    CHECK(sysfile_is("/tmp/sys/module/modtest/initsize", "0\n"));

    // A parameter set at run time through its file.
    CHECK(write_text_file("/tmp/sys/module/modtest/parameters/count", "7") == 1);
    CHECK(sysfile_is("/tmp/sys/module/modtest/parameters/count", "7\n"));

    // The core text's symbols are listed, the module named; the exports
    // of its normal table in capitals.
    CHECK(file_has("/proc/kallsyms", " t modtest_add\t[modtest]\n"));
    CHECK(file_has("/proc/kallsyms", " t cleanup_module\t[modtest]\n"));

    // The same name again.
    CHECK(init_module(image, (unsigned long)len, "") == -EEXIST);

    kmsg_mark();
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    CHECK(kmsg_has("modtest: exit count=7"));
    CHECK(!loaded("modtest"));
    CHECK(!exists("/tmp/sys/module/modtest"));
    CHECK(!file_has("/proc/kallsyms", "[modtest]"));
    return 0;
}

int finit_flags()
{
    long fd = open_module("modtest.ko");
    CHECK(fd >= 0);
    CHECK(finit_module((int)fd, "", 4) == -EINVAL);
    CHECK(finit_module((int)fd, "", IGNORE_MODVERSIONS | 4) == -EINVAL);
    CHECK(!loaded("modtest"));

    CHECK(finit_module((int)fd, "count=9", 0) == 0);
    CHECK(sysfile_is("/tmp/sys/module/modtest/parameters/count", "9\n"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/taint", "\n"));
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);

    // Without the version records (flag 1) or the version magic (flag 2)
    // the load is forced: the module and the kernel are tainted F.
    kmsg_mark();
    CHECK(finit_module((int)fd, "", IGNORE_MODVERSIONS) == 0);
    CHECK(kmsg_has("modtest: module_layout: kernel tainted."));
    CHECK(sysfile_is("/tmp/sys/module/modtest/taint", "F\n"));
    char line[256];
    CHECK(modules_line("modtest", line, sizeof(line)));
    CHECK(line_matches(line, "modtest", " 0 - Live 0x"));
    CHECK(contains(line, " (F)\n"));
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);

    CHECK(finit_module((int)fd, "", IGNORE_VERMAGIC) == 0);
    CHECK(sysfile_is("/tmp/sys/module/modtest/taint", "F\n"));
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);

    CHECK(finit_module((int)fd, "", IGNORE_MODVERSIONS | IGNORE_VERMAGIC) == 0);
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    sys_close((int)fd);

    // No file behind the descriptor; an empty file.
    CHECK(finit_module(99, "", 0) == -ENOEXEC);
    long efd = sys_open("/tmp/empty.ko", O_RDWR | O_CREAT, 0644);
    CHECK(efd >= 0);
    CHECK(finit_module((int)efd, "", 0) == -EINVAL);
    sys_close((int)efd);
    return 0;
}

int without_privilege_child(void *)
{
    long len = load_image("modtest.ko");
    if (len <= 0)
        return 10;
    if (sys(__NR_setgroups, 0, 0) || sys(__NR_setgid, 1000) || sys(__NR_setuid, 1000))
        return 11;
    if (init_module(image, (unsigned long)len, "") != -EPERM)
        return 12;
    long fd = open_module("modtest.ko");
    if (fd < 0)
        return 13;
    if (finit_module((int)fd, "", 0) != -EPERM)
        return 14;
    if (delete_module("modtest", O_NONBLOCK) != -EPERM)
        return 15;
    return 0;
}

int without_privilege()
{
    CHECK(exited_with(in_child(without_privilege_child), 0));
    CHECK(!loaded("modtest"));
    return 0;
}

int users_keep_a_module()
{
    // Nothing exports what modtest_user needs yet: every missing symbol is
    // reported, and the load fails with -ENOENT.
    long ulen = load_image("modtest_user.ko");
    CHECK(ulen > 0);
    static char user_image[65536];
    memcpy(user_image, image, (size_t)ulen);
    kmsg_mark();
    CHECK(init_module(user_image, (unsigned long)ulen, "") == -ENOENT);
    CHECK(kmsg_has("modtest_user: Unknown symbol"));
    CHECK(!loaded("modtest_user"));

    long len = load_image("modtest.ko");
    CHECK(len > 0);
    CHECK(init_module(image, (unsigned long)len, "") == 0);
    kmsg_mark();
    CHECK(init_module(user_image, (unsigned long)ulen, "") == 0);
    CHECK(kmsg_has("modtest_user: init 43 42"));

    char line[256];
    CHECK(modules_line("modtest", line, sizeof(line)));
    CHECK(line_matches(line, "modtest", " 1 modtest_user, Live 0x"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/refcnt", "1\n"));
    CHECK(exists("/tmp/sys/module/modtest/holders/modtest_user"));

    // In use: refused at once, forced or not.
    CHECK(delete_module("modtest", O_NONBLOCK) == -EWOULDBLOCK);
    CHECK(delete_module("modtest", O_NONBLOCK | FORCE) == -EWOULDBLOCK);
    CHECK(loaded("modtest"));

    CHECK(delete_module("modtest_user", O_NONBLOCK) == 0);
    CHECK(!exists("/tmp/sys/module/modtest/holders/modtest_user"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/refcnt", "0\n"));
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    CHECK(!loaded("modtest"));
    return 0;
}

// Loads that meet a module still initialising wait for it: another load
// of the same name until the first is done (then -EEXIST), a module that
// needs its exports until it is live.
char hold_image[65536];
long hold_len;

int load_held(long)
{
    return init_module(hold_image, (unsigned long)hold_len, "hold=1") == 0 ? 0 : 1;
}

int load_again(long) { return init_module(hold_image, (unsigned long)hold_len, "") == -EEXIST ? 0 : 1; }

int load_user(long)
{
    long len = load_image("modtest_user.ko");
    if (len <= 0)
        return 2;
    long r = init_module(image, (unsigned long)len, "");
    if (r != 0) {
        print_num("module: modtest_user during modtest's init", r);
        return 1;
    }
    return 0;
}

int loads_wait_for_an_initialising_module()
{
    hold_len = load_image("modtest.ko");
    CHECK(hold_len > 0);
    memcpy(hold_image, image, (size_t)hold_len);
    CHECK(sysfs_ready());
    long held = spawn(load_held);
    CHECK(held > 0);
    // Its directory and parameters exist before init runs.
    while (read_file("/tmp/sys/module/modtest/initstate", text, sizeof(text)) < 0 || !streq(text, "coming\n"))
        sleep_ms(10);
    char line[256];
    CHECK(modules_line("modtest", line, sizeof(line)));
    // The initial reference; no flags for a module without taints.
    CHECK(line_matches(line, "modtest", " 1 - Loading 0x"));
    CHECK(!contains(line, "("));

    long again = spawn(load_again);
    long user = spawn(load_user);
    CHECK(again > 0 && user > 0);
    // Neither may finish while modtest is held.
    sleep_ms(200);
    int st;
    CHECK(sys_wait4((int)again, &st, 1 /* WNOHANG */) == 0);
    CHECK(sys_wait4((int)user, &st, 1 /* WNOHANG */) == 0);
    CHECK(write_text_file("/tmp/sys/module/modtest/parameters/hold", "0") == 1);

    CHECK(exited_with(reap(held), 0));
    CHECK(exited_with(reap(again), 0));
    CHECK(exited_with(reap(user), 0));
    CHECK(sysfile_is("/tmp/sys/module/modtest/initstate", "live\n"));
    CHECK(delete_module("modtest_user", O_NONBLOCK) == 0);
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    return 0;
}

int init_results_and_arguments()
{
    long len = load_image("modtest.ko");
    CHECK(len > 0);
    // A failed init: the error comes back and nothing stays.
    CHECK(init_module(image, (unsigned long)len, "init_result=-19") == -ENODEV);
    CHECK(!loaded("modtest"));
    CHECK(!exists("/tmp/sys/module/modtest"));

    // A positive result loads with a warning.
    kmsg_mark();
    CHECK(init_module(image, (unsigned long)len, "init_result=1") == 0);
    CHECK(kmsg_has("do_init_module: 'modtest'->init suspiciously returned 1, it should follow 0/-E convention"));
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);

    // Unknown parameters are only reported; a bad value fails the load.
    kmsg_mark();
    CHECK(init_module(image, (unsigned long)len, "bogus=1 count=2") == 0);
    CHECK(kmsg_has("modtest: unknown parameter 'bogus' ignored"));
    CHECK(sysfile_is("/tmp/sys/module/modtest/parameters/count", "2\n"));
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    kmsg_mark();
    CHECK(init_module(image, (unsigned long)len, "count=abc") == -EINVAL);
    CHECK(kmsg_has("modtest: `abc' invalid for parameter `count'"));
    CHECK(!loaded("modtest"));

    CHECK(delete_module("nosuchmodule", O_NONBLOCK) == -ENOENT);
    return 0;
}

// ---- dynamic debug: "dyndbg" switches the module's own debug messages
// on; its descriptors are listed while it is loaded, and only then.
constexpr const char *kDebugDir = "/tmp/moddebug";
constexpr const char *kControl = "/tmp/moddebug/dynamic_debug/control";

int dyndbg_parameter()
{
    sys_mkdir(kDebugDir, 0755);
    CHECK(sys(__NR_mount, L("none"), L(kDebugDir), L("debugfs"), 0, 0) == 0);
    long len = load_image("modtest.ko");
    CHECK(len > 0);
    kmsg_mark();
    CHECK(init_module(image, (unsigned long)len, "count=6") == 0);
    CHECK(kmsg_has("modtest: init count=6"));
    CHECK(!kmsg_has("modtest: debug init", false));
    CHECK(file_has(kControl, "[modtest]modtest_init =_ \"modtest: debug init count=%d\\012\"\n"));
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    CHECK(!file_has(kControl, "[modtest]"));

    // The flag alone means "+p"; an unknown parameter beside it is still
    // only reported.
    kmsg_mark();
    CHECK(init_module(image, (unsigned long)len, "dyndbg foo=1 count=4") == 0);
    CHECK(kmsg_has("modtest: unknown parameter 'foo' ignored"));
    CHECK(kmsg_has("modtest: init count=4"));
    CHECK(kmsg_has("modtest: debug init count=4"));
    CHECK(file_has(kControl, "[modtest]modtest_init =p \"modtest: debug init count=%d\\012\"\n"));
    CHECK(file_has(kControl, "[modtest]modtest_exit =p \"modtest: debug exit\\012\"\n"));
    kmsg_mark();
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    CHECK(kmsg_has("modtest: debug exit"));
    CHECK(!file_has(kControl, "[modtest]"));

    // A value is a query of its own, for this module only.
    kmsg_mark();
    CHECK(init_module(image, (unsigned long)len, "dyndbg=\"func modtest_exit +p\"") == 0);
    CHECK(kmsg_has("modtest: init count=3"));
    CHECK(!kmsg_has("modtest: debug init", false));
    CHECK(file_has(kControl, "[modtest]modtest_exit =p "));
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    sys(__NR_umount, L(kDebugDir), 0);
    return 0;
}

// ---- broken images

const Elf32_Ehdr *ehdr() { return reinterpret_cast<const Elf32_Ehdr *>(image); }
Elf32_Shdr *shdr(unsigned i) { return reinterpret_cast<Elf32_Shdr *>(image + ehdr()->e_shoff) + i; }
const char *secname(unsigned i) { return image + shdr(ehdr()->e_shstrndx)->sh_offset + shdr(i)->sh_name; }

unsigned find_section(const char *name)
{
    for (unsigned i = 1; i < ehdr()->e_shnum; i++)
        if (streq(secname(i), name))
            return i;
    return 0;
}

// The first occurrence of `what` in the image, or nullptr.
char *find_bytes(long len, const char *what)
{
    size_t n = strlen(what);
    for (long i = 0; i + (long)n <= len; i++)
        if (memcmp(image + i, what, n) == 0)
            return image + i;
    return nullptr;
}

struct modversion_record {
    unsigned long crc;
    char name[60];
};
static_assert(sizeof(modversion_record) == 64);

modversion_record *version_of(const char *sym)
{
    unsigned v = find_section("__versions");
    if (!v)
        return nullptr;
    auto *r = reinterpret_cast<modversion_record *>(image + shdr(v)->sh_offset);
    for (unsigned i = 0; i < shdr(v)->sh_size / sizeof(*r); i++)
        if (streq(r[i].name, sym))
            return &r[i];
    return nullptr;
}

struct mutation {
    const char *what;
    // Breaks the image in place; returns the length to hand over (0: the
    // mutation could not be made).
    long (*apply)(long len);
    long error;
    const char *message; // nullptr: none asked for
};

const mutation mutations[] = {
    {"51 bytes", [](long) -> long { return 51; }, -ENOEXEC, nullptr},
    {"wrong magic", [](long len) { image[1] = 'X'; return len; }, -ENOEXEC, nullptr},
    {"shared object", [](long len) { reinterpret_cast<Elf32_Ehdr *>(image)->e_type = ET_DYN; return len; },
     -ENOEXEC, nullptr},
    {"64-bit machine", [](long len) { reinterpret_cast<Elf32_Ehdr *>(image)->e_machine = 62; return len; },
     -ENOEXEC, nullptr},
    {"section header size", [](long len) { reinterpret_cast<Elf32_Ehdr *>(image)->e_shentsize = 64; return len; },
     -ENOEXEC, nullptr},
    {"section table outside",
     [](long len) { reinterpret_cast<Elf32_Ehdr *>(image)->e_shoff = (Elf32_Off)len; return len; }, -ENOEXEC,
     nullptr},
    {"section past the end",
     [](long len) {
         shdr(find_section(".text"))->sh_size = (Elf32_Word)len;
         return len;
     },
     -ENOEXEC, "Module len "},
    {"no descriptor",
     [](long len) {
         char *n = const_cast<char *>(secname(find_section(".gnu.linkonce.this_module")));
         n[1] = 'G';
         return len;
     },
     -ENOEXEC, "No module found in object"},
    {"no symbol table",
     [](long len) {
         shdr(find_section(".symtab"))->sh_type = SHT_PROGBITS;
         return len;
     },
     -ENOEXEC, "modtest: module has no symbols (stripped?)"},
    {"another kernel's layout",
     [](long len) {
         modversion_record *r = version_of("module_layout");
         if (!r)
             return 0L;
         r->crc ^= 1;
         return len;
     },
     -ENOEXEC, "modtest: disagrees about version of symbol module_layout"},
    {"another printk",
     [](long len) {
         modversion_record *r = version_of("printk");
         if (!r)
             return 0L;
         r->crc ^= 0x100;
         return len;
     },
     -EINVAL, "modtest: disagrees about version of symbol printk"},
    {"no version of printk",
     [](long len) {
         modversion_record *r = version_of("printk");
         if (!r)
             return 0L;
         r->name[5] = 'q';
         return len;
     },
     -EINVAL, "modtest: no symbol version for printk"},
    {"other version magic",
     [](long len) {
         char *m = find_bytes(len, " preempt ");
         if (!m)
             return 0L;
         memcpy(m, " PREEMPT ", 9);
         return len;
     },
     -ENOEXEC, "modtest: version magic '3.16.0-9-vesk-686-pae SMP PREEMPT mod_unload modversions 686 ' should be "
               "'3.16.0-9-vesk-686-pae SMP preempt mod_unload modversions 686 '"},
    {"an export the kernel has",
     [](long len) {
         // modtest_value's name in the string table becomes printk's.
         unsigned strs = find_section("__ksymtab_strings");
         if (!strs)
             return 0L;
         char *p = image + shdr(strs)->sh_offset;
         for (char *end = p + shdr(strs)->sh_size; p < end; p += strlen(p) + 1)
             if (streq(p, "modtest_value")) {
                 memcpy(p, "printk", 7);
                 return len;
             }
         return 0L;
     },
     -ENOEXEC, "modtest: exports duplicate symbol printk (owned by kernel)"},
    {"unknown relocation",
     [](long len) {
         Elf32_Shdr *rel = shdr(find_section(".rel.text"));
         auto *r = reinterpret_cast<Elf32_Rel *>(image + rel->sh_offset);
         r[0].r_info = ELF32_R_INFO(ELF32_R_SYM(r[0].r_info), 10);
         return len;
     },
     -ENOEXEC, "module: modtest: Unknown relocation: 10"},
    {"RELA relocations",
     [](long len) {
         shdr(find_section(".rel.text"))->sh_type = SHT_RELA;
         return len;
     },
     -ENOEXEC, "modtest: RELA relocation unsupported"},
};

int broken_images()
{
    for (const mutation &m : mutations) {
        long len = load_image("modtest.ko");
        CHECK(len > 0);
        long give = m.apply(len);
        if (give == 0) {
            print("module: cannot make: ");
            print(m.what);
            print("\n");
            return 100;
        }
        kmsg_mark();
        long r = init_module(image, (unsigned long)give, "");
        if (r != m.error) {
            print("module: ");
            print(m.what);
            print_num(": init_module gave", r);
            if (r == 0)
                delete_module("modtest", O_NONBLOCK);
            return 101;
        }
        if (m.message && !kmsg_has(m.message)) {
            print("module: ... after: ");
            print(m.what);
            print("\n");
            return 102;
        }
        CHECK(!loaded("modtest"));
    }
    return 0;
}

// ---- hostile images: fields that point outside the image or its tables,
// relocations outside their sections or aimed at the loader's own tables,
// layouts that wrap; each refused with -ENOEXEC by init_module and by
// finit_module, and the kernel goes on.

Elf32_Ehdr *ehdr_w() { return reinterpret_cast<Elf32_Ehdr *>(image); }

Elf32_Sym *symbol_named(const char *name)
{
    Elf32_Shdr *symtab = shdr(find_section(".symtab"));
    const char *strtab = image + shdr(symtab->sh_link)->sh_offset;
    auto *syms = reinterpret_cast<Elf32_Sym *>(image + symtab->sh_offset);
    for (unsigned i = 1; i < symtab->sh_size / sizeof(Elf32_Sym); i++)
        if (streq(strtab + syms[i].st_name, name))
            return &syms[i];
    return nullptr;
}

Elf32_Rel *rel_entry(const char *relsec, unsigned k)
{
    unsigned i = find_section(relsec);
    if (!i || shdr(i)->sh_size < (k + 1) * sizeof(Elf32_Rel))
        return nullptr;
    return reinterpret_cast<Elf32_Rel *>(image + shdr(i)->sh_offset) + k;
}

// Far beyond any image: outside the kernel's mapping of the buffer.
constexpr Elf32_Off FAR = 0x40000000;

// The descriptor in the image, and where its fields lie on this target
// (the layout the CRC of "module_layout" stands for).
char *descriptor() { return image + shdr(find_section(".gnu.linkonce.this_module"))->sh_offset; }
constexpr unsigned DESC_LIST = 4, DESC_NAME = 12, DESC_PERCPU = 0x138;

const mutation hostile[] = {
    {"section names in section 0", [](long len) { ehdr_w()->e_shstrndx = 0; return len; }, -ENOEXEC,
     "module: section 0 cannot hold the section names"},
    {"section name far past the name table",
     [](long len) {
         shdr(find_section(".data"))->sh_name = 0x7ffffff0;
         return len;
     },
     -ENOEXEC, "name outside the name table"},
    {"section 0 allocated",
     [](long len) {
         shdr(0)->sh_flags = SHF_ALLOC | SHF_WRITE;
         shdr(0)->sh_size = 0x1000;
         return len;
     },
     -ENOEXEC, "section 0 is not empty"},
    {"section over the section header table",
     [](long len) {
         Elf32_Shdr *s = shdr(find_section(".rodata"));
         s->sh_offset = ehdr()->e_shoff + 4;
         s->sh_size = 40;
         return len;
     },
     -ENOEXEC, "overlaps the section header table"},
    {"alignment not a power of two",
     [](long len) {
         shdr(find_section(".data"))->sh_addralign = 24;
         return len;
     },
     -ENOEXEC, "is not a power of two"},
    {"descriptor of no bits far away",
     [](long len) {
         Elf32_Shdr *s = shdr(find_section(".gnu.linkonce.this_module"));
         s->sh_type = SHT_NOBITS;
         s->sh_offset = FAR;
         return len;
     },
     -ENOEXEC, "No module found in object"},
    {"descriptor named nothing",
     [](long len) {
         descriptor()[DESC_NAME] = '\0';
         return len;
     },
     -ENOEXEC, "module: descriptor's name \"\" is no file name"},
    {"descriptor name with a slash",
     [](long len) {
         descriptor()[DESC_NAME + 3] = '/';
         return len;
     },
     -ENOEXEC, "module: descriptor's name \"mod/est\" is no file name"},
    {"descriptor with a per-CPU area",
     [](long len) {
         descriptor()[DESC_PERCPU] = 0x10;
         return len;
     },
     -ENOEXEC, "modtest: module descriptor has fields set that the loader fills"},
    {"module information unterminated",
     [](long len) {
         Elf32_Shdr *s = shdr(find_section(".modinfo"));
         image[s->sh_offset + s->sh_size - 1] = 'x';
         return len;
     },
     -ENOEXEC, ".modinfo"},
    {"version records of no bits far away",
     [](long len) {
         Elf32_Shdr *s = shdr(find_section("__versions"));
         s->sh_type = SHT_NOBITS;
         s->sh_offset = FAR;
         return len;
     },
     -ENOEXEC, "__versions has no data in the image"},
    {"symbol strings of no bits far away",
     [](long len) {
         Elf32_Shdr *s = shdr(find_section(".strtab"));
         s->sh_type = SHT_NOBITS;
         s->sh_offset = FAR;
         return len;
     },
     -ENOEXEC, "string table"},
    {"symbol strings in section 0",
     [](long len) {
         shdr(find_section(".symtab"))->sh_link = 0;
         return len;
     },
     -ENOEXEC, "string table"},
    {"symbol name far past the strings",
     [](long len) {
         Elf32_Sym *sym = symbol_named("modtest_add");
         if (!sym)
             return 0L;
         sym->st_name = 0x7ffffff0;
         return len;
     },
     -ENOEXEC, "modtest: symbol"},
    {"symbol in a section past the table",
     [](long len) {
         Elf32_Sym *sym = symbol_named("modtest_add");
         if (!sym)
             return 0L;
         sym->st_shndx = (Elf32_Half)(ehdr()->e_shnum + 3);
         return len;
     },
     -ENOEXEC, "modtest: symbol modtest_add in section"},
    {"relocation far past its section",
     [](long len) {
         Elf32_Rel *r = rel_entry(".rel.text", 0);
         if (!r)
             return 0L;
         r->r_offset = 0x100000;
         return len;
     },
     -ENOEXEC, "modtest: relocation 0 of section"},
    {"relocation of a symbol past the table",
     [](long len) {
         Elf32_Rel *r = rel_entry(".rel.text", 0);
         if (!r)
             return 0L;
         r->r_info = ELF32_R_INFO(0xfffff, ELF32_R_TYPE(r->r_info));
         return len;
     },
     -ENOEXEC, "names symbol 1048575"},
    {"relocations aimed at the symbol table",
     [](long len) {
         shdr(find_section(".rel.text"))->sh_info = find_section(".symtab");
         return len;
     },
     -ENOEXEC, "aim at section"},
    {"relocation of the descriptor's list link",
     [](long len) {
         Elf32_Rel *r = rel_entry(".rel.gnu.linkonce.this_module", 0);
         if (!r)
             return 0L;
         r->r_offset = DESC_LIST;
         return len;
     },
     -ENOEXEC, "descriptor"},
    // Last: before its mend this one hung the machine.
    {"bss of 4 GiB less a page",
     [](long len) {
         shdr(find_section(".bss"))->sh_size = 0xfffff000;
         return len;
     },
     -ENOEXEC, "modtest: sections too large to lay out"},
};

// One row in a process of its own, so that a row the kernel cannot survive
// still names itself: init_module, then finit_module of the same bytes.
int load_hostile(long row)
{
    const mutation &m = hostile[row];
    long len = load_image("modtest.ko");
    if (len <= 0)
        return 10;
    long give = m.apply(len);
    if (give == 0)
        return 11;
    kmsg_mark();
    long r = init_module(image, (unsigned long)give, "");
    if (r != m.error) {
        print_num("module: init_module gave ", r);
        if (r == 0)
            delete_module("modtest", O_NONBLOCK);
        return 12;
    }
    if (m.message && !kmsg_has(m.message))
        return 13;
    long fd = sys_open("/tmp/hostile.ko", O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || sys_write((int)fd, image, (size_t)give) != give)
        return 14;
    kmsg_mark();
    r = finit_module((int)fd, "", 0);
    sys_close((int)fd);
    if (r != m.error) {
        print_num("module: finit_module gave ", r);
        if (r == 0)
            delete_module("modtest", O_NONBLOCK);
        return 15;
    }
    if (m.message && !kmsg_has(m.message))
        return 16;
    return loaded("modtest") ? 17 : 0;
}

int hostile_images()
{
    int failed = 0;
    for (long row = 0; row < (long)(sizeof(hostile) / sizeof(hostile[0])); row++) {
        print("module: hostile: ");
        print(hostile[row].what);
        print("\n");
        int st = reap(spawn(load_hostile, row));
        if (!exited_with(st, 0)) {
            print("module: hostile row failed: ");
            print(hostile[row].what);
            print_num(", wait status ", st);
            failed++;
        }
    }
    CHECK(failed == 0);
    // The kernel is whole: a good image still loads and goes.
    long len = load_image("modtest.ko");
    CHECK(len > 0);
    CHECK(init_module(image, (unsigned long)len, "") == 0);
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);
    return 0;
}

// Only the release differs: the version records guard compatibility, so
// the load goes on; without them (flag 1) the whole magic must match.
int another_release()
{
    long len = load_image("modtest.ko");
    CHECK(len > 0);
    char *m = find_bytes(len, "vermagic=3.16.0");
    CHECK(m);
    memcpy(m, "vermagic=3.99.0", 15);
    CHECK(init_module(image, (unsigned long)len, "") == 0);
    CHECK(delete_module("modtest", O_NONBLOCK) == 0);

    long fd = sys_open("/tmp/release.ko", O_RDWR | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, image, (size_t)len) == len);
    kmsg_mark();
    CHECK(finit_module((int)fd, "", IGNORE_MODVERSIONS) == -ENOEXEC);
    CHECK(kmsg_has("modtest: version magic '3.99.0"));
    sys_close((int)fd);
    CHECK(!loaded("modtest"));
    return 0;
}

// Last: a forced removal taints the kernel R.
int permanent_module()
{
    long len = load_image("modtest_perm.ko");
    CHECK(len > 0);
    CHECK(init_module(image, (unsigned long)len, "") == 0);
    char line[256];
    CHECK(modules_line("modtest_perm", line, sizeof(line)));
    CHECK(line_matches(line, "modtest_perm", " 0 [permanent], Live 0x"));
    CHECK(delete_module("modtest_perm", O_NONBLOCK) == -EBUSY);
    CHECK(loaded("modtest_perm"));
    CHECK(delete_module("modtest_perm", O_NONBLOCK | FORCE) == 0);
    CHECK(!loaded("modtest_perm"));
    CHECK(read_file("/proc/sys/kernel/tainted", text, sizeof(text)) > 0);
    return 0;
}

// Very last: once loading is off it stays off, for root too.
int modules_disabled()
{
    CHECK(sysfile_is("/proc/sys/kernel/modules_disabled", "0\n"));
    long len = load_image("modtest.ko");
    CHECK(len > 0);
    CHECK(init_module(image, (unsigned long)len, "") == 0);
    CHECK(write_text_file("/proc/sys/kernel/modules_disabled", "1") == 1);
    CHECK(delete_module("modtest", O_NONBLOCK) == -EPERM);
    CHECK(init_module(image, (unsigned long)len, "") == -EPERM);
    CHECK(write_text_file("/proc/sys/kernel/modules_disabled", "0") < 0);
    CHECK(sysfile_is("/proc/sys/kernel/modules_disabled", "1\n"));
    CHECK(loaded("modtest"));
    return 0;
}

} // namespace

CASES({"load_and_report", load_and_report}, {"finit_flags", finit_flags},
      {"without_privilege", without_privilege}, {"users_keep_a_module", users_keep_a_module},
      {"loads_wait_for_an_initialising_module", loads_wait_for_an_initialising_module},
      {"init_results_and_arguments", init_results_and_arguments}, {"dyndbg_parameter", dyndbg_parameter},
      {"broken_images", broken_images},
      {"hostile_images", hostile_images},
      {"another_release", another_release}, {"permanent_module", permanent_module},
      {"modules_disabled", modules_disabled})
