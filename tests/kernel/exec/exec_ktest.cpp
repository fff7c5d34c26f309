// Exec paths that end before the caller's image is replaced, run from PID 1
// (a kernel thread, whose vectors and strings are kernel pointers): the
// opening checks, the handler search and its nesting limit, the argument
// copy limits and the script line.  Each refused exec must leave the caller
// as it was; the files live in a directory of the root file system that
// the cases make and remove.
#include <tovix/binfmts.h>
#include <tovix/elf.h>
#include <tovix/mm.h>
#include <tovix/uaccess.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>

#include "../mm/vm_fixture.h"
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/resource.h>

namespace {

constexpr const char *kDir = "/exec_ktest";

// Writes `len` bytes of `data` to a new file of mode `mode`: 0 or the error.
int make_file(const char *path, const void *data, size_t len, umode_t mode)
{
    struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = vfs_write(f, static_cast<const char *>(data), len, &pos);
    // A kernel thread's last fput is deferred: the writer must be gone
    // before the file can run.
    fput(f);
    flush_delayed_fput();
    if (n < 0)
        return (int)n;
    // The creation mode passes through the umask: set it outright.
    long err = sys_chmod(path, mode);
    return n == (ssize_t)len ? (int)err : -EIO;
}

int make_text(const char *path, const char *text, umode_t mode = 0755)
{
    return make_file(path, text, strlen(text), mode);
}

int exec(const char *path, const char *const *argv = nullptr, const char *const *envp = nullptr)
{
    return do_execve(getname_kernel(path), argv, envp);
}

struct dir_scope {
    explicit dir_scope(ktest *t) { KT_EXPECT_EQ(t, sys_mkdir(kDir, 0755), 0); }
    ~dir_scope() { (void)sys_rmdir(kDir); }
};

// The caller's image and identity survive a refused exec.
void expect_untouched(ktest *t, struct mm_struct *mm, const char *comm)
{
    KT_EXPECT(t, current->mm == mm);
    KT_EXPECT_STREQ(t, current->comm, comm);
    KT_EXPECT(t, !current->in_execve);
    KT_EXPECT(t, !current->fs->in_exec);
}

// ---- Opening and the handler search.

void refused_files(ktest *t)
{
    dir_scope d(t);
    char comm[TASK_COMM_LEN];
    get_task_comm(comm, current);
    struct mm_struct *mm = current->mm;

    KT_EXPECT_EQ(t, make_text("/exec_ktest/noexec", "#!/bin/sh\n", 0644), 0);
    KT_EXPECT_EQ(t, make_text("/exec_ktest/text", "just some words\n"), 0);
    static const unsigned char junk[] = {0x01, 0x02, 0x34, 0x12, 0x00, 0xff, 0x7f, 0x10};
    KT_EXPECT_EQ(t, make_file("/exec_ktest/junk", junk, sizeof(junk), 0755), 0);
    KT_EXPECT_EQ(t, make_file("/exec_ktest/empty", "", 0, 0755), 0);
    // An ELF header for another machine.
    unsigned char elf[64] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    elf[16] = 2;  // ET_EXEC
    elf[18] = 62; // x86-64
    KT_EXPECT_EQ(t, make_file("/exec_ktest/elf64", elf, sizeof(elf), 0755), 0);

    const struct {
        const char *path;
        int result;
    } cases[] = {
        {"/exec_ktest/missing", -ENOENT},
        {"/exec_ktest", -EACCES},            // a directory
        {"/exec_ktest/noexec", -EACCES},     // no execute bit, even for root
        {"/exec_ktest/text", -ENOEXEC},      // printable: no module is asked
        {"/exec_ktest/junk", -ENOEXEC},      // "binfmt-1234" is asked for and fails
        {"/exec_ktest/empty", -ENOEXEC},
        {"/exec_ktest/elf64", -ENOEXEC},
    };
    for (const auto &c : cases) {
        int r = exec(c.path);
        if (r != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.path, r, c.result);
        expect_untouched(t, mm, comm);
    }
    static const char *const made[] = {"noexec", "text", "junk", "empty", "elf64"};
    for (const char *f : made) {
        char path[64];
        snprintf(path, sizeof(path), "%s/%s", kDir, f);
        (void)sys_unlink(path);
    }
}

// A program open for writing cannot run; once the writer closes it can.
void busy_text(ktest *t)
{
    dir_scope d(t);
    KT_EXPECT_EQ(t, make_text("/exec_ktest/busy", "plain text\n"), 0);
    struct file *w = filp_open("/exec_ktest/busy", O_WRONLY, 0);
    KT_EXPECT(t, !IS_ERR(w));
    if (!IS_ERR(w)) {
        KT_EXPECT_EQ(t, exec("/exec_ktest/busy"), -ETXTBSY);
        fput(w);
        flush_delayed_fput();
    }
    KT_EXPECT_EQ(t, exec("/exec_ktest/busy"), -ENOEXEC);
    // The refused exec gave its write denial back.
    w = filp_open("/exec_ktest/busy", O_WRONLY, 0);
    KT_EXPECT(t, !IS_ERR(w));
    if (!IS_ERR(w)) {
        fput(w);
        flush_delayed_fput();
    }
    (void)sys_unlink("/exec_ktest/busy");
}

// Scripts that run scripts: the handler search nests at most six deep, so
// five scripts still reach their last target and six give -ELOOP.
void script_nesting(ktest *t)
{
    dir_scope d(t);
    KT_EXPECT_EQ(t, make_text("/exec_ktest/target", "no format takes this\n"), 0);
    char path[64], line[64];
    for (int i = 1; i <= 6; i++) {
        snprintf(path, sizeof(path), "%s/s%d", kDir, i);
        if (i == 1)
            snprintf(line, sizeof(line), "#!%s/target\n", kDir);
        else
            snprintf(line, sizeof(line), "#!%s/s%d\n", kDir, i - 1);
        KT_EXPECT_EQ(t, make_text(path, line), 0);
    }
    KT_EXPECT_EQ(t, exec("/exec_ktest/s1"), -ENOEXEC);
    KT_EXPECT_EQ(t, exec("/exec_ktest/s5"), -ENOEXEC);
    KT_EXPECT_EQ(t, exec("/exec_ktest/s6"), -ELOOP);
    for (int i = 1; i <= 6; i++) {
        snprintf(path, sizeof(path), "%s/s%d", kDir, i);
        (void)sys_unlink(path);
    }
    (void)sys_unlink("/exec_ktest/target");
}

// Lines the script format refuses, or whose interpreter is not found.
void script_lines(ktest *t)
{
    dir_scope d(t);
    KT_EXPECT_EQ(t, make_text("/exec_ktest/target", "no format takes this\n"), 0);
    char longname[160] = "#!/";
    memset(longname + 3, 'n', 150);
    const struct {
        const char *text;
        int result;
    } cases[] = {
        {"#!\n", -ENOEXEC},
        {"#! \t \n", -ENOEXEC},
        {longname, -ENOEXEC},                       // the name runs into the cut
        {"#!/exec_ktest/target\r\n", -ENOENT},      // the CR is part of the name
        {"#!  /exec_ktest/target  a b  \n", -ENOEXEC}, // found, then refused by every format
        {"#!/exec_ktest/missing\n", -ENOENT},
    };
    for (const auto &c : cases) {
        KT_EXPECT_EQ(t, make_text("/exec_ktest/script", c.text), 0);
        int r = exec("/exec_ktest/script");
        if (r != c.result)
            ktest_fail(t, __FILE__, __LINE__, "\"%.20s\": %d, expected %d", c.text, r, c.result);
    }
    (void)sys_unlink("/exec_ktest/script");
    (void)sys_unlink("/exec_ktest/target");
}

// ---- ELF files refused before the caller's image is touched.

struct elf_file {
    Elf32_Ehdr eh;
    Elf32_Phdr ph[2];
    char tail[256];
};

elf_file elf_program(Elf32_Half type)
{
    elf_file f{};
    f.eh.e_ident[EI_MAG0] = ELFMAG0;
    f.eh.e_ident[EI_MAG1] = ELFMAG1;
    f.eh.e_ident[EI_MAG2] = ELFMAG2;
    f.eh.e_ident[EI_MAG3] = ELFMAG3;
    f.eh.e_type = type;
    f.eh.e_machine = EM_386;
    f.eh.e_entry = 0x08048000;
    f.eh.e_phoff = sizeof(Elf32_Ehdr);
    f.eh.e_phentsize = sizeof(Elf32_Phdr);
    f.eh.e_phnum = 2;
    f.ph[0].p_type = PT_LOAD;
    f.ph[0].p_vaddr = 0x08048000;
    f.ph[0].p_filesz = f.ph[0].p_memsz = sizeof(elf_file);
    f.ph[0].p_flags = PF_R | PF_X;
    f.ph[1].p_type = PT_INTERP;
    f.ph[1].p_offset = __builtin_offsetof(elf_file, tail);
    return f;
}

void elf_headers(ktest *t)
{
    dir_scope d(t);
    char comm[TASK_COMM_LEN];
    get_task_comm(comm, current);
    struct mm_struct *mm = current->mm;
    KT_EXPECT_EQ(t, make_text("/exec_ktest/text", "short text, no ELF file\n"), 0);
    char long_text[200];
    memset(long_text, 'x', sizeof(long_text) - 1);
    long_text[sizeof(long_text) - 1] = '\0';
    KT_EXPECT_EQ(t, make_text("/exec_ktest/longtext", long_text), 0);

    const struct {
        const char *what;
        void (*spoil)(elf_file &f);
        int result;
    } cases[] = {
        {"64-byte header entries", [](elf_file &f) { f.eh.e_phentsize = 56; }, -ENOEXEC},
        {"no program headers", [](elf_file &f) { f.eh.e_phnum = 0; }, -ENOEXEC},
        {"table past the end", [](elf_file &f) { f.eh.e_phoff = 0x10000; }, -EIO},
        {"interpreter path of one byte",
         [](elf_file &f) {
             f.ph[1].p_filesz = 1;
         },
         -ENOEXEC},
        {"interpreter path of 4097 bytes", [](elf_file &f) { f.ph[1].p_filesz = 4097; }, -ENOEXEC},
        {"interpreter path without its NUL",
         [](elf_file &f) {
             memcpy(f.tail, "/exec_ktest/text", 16);
             f.ph[1].p_filesz = 16;
         },
         -ENOEXEC},
        {"interpreter path past the end",
         [](elf_file &f) {
             f.ph[1].p_offset = 0x10000;
             f.ph[1].p_filesz = 8;
         },
         -EIO},
        {"missing interpreter",
         [](elf_file &f) {
             strcpy(f.tail, "/exec_ktest/none");
             f.ph[1].p_filesz = 17;
         },
         -ENOENT},
        // Shorter than the 128-byte header the interpreter is read into.
        {"short interpreter",
         [](elf_file &f) {
             strcpy(f.tail, "/exec_ktest/text");
             f.ph[1].p_filesz = 17;
         },
         -EIO},
        {"interpreter that is no ELF file",
         [](elf_file &f) {
             strcpy(f.tail, "/exec_ktest/longtext");
             f.ph[1].p_filesz = 21;
         },
         -ELIBBAD},
        // A position-independent program without loadable segments has
        // no span to place: refused while the caller can still be told.
        {"ET_DYN without PT_LOAD",
         [](elf_file &f) {
             f.eh.e_type = ET_DYN;
             f.ph[0].p_type = PT_NOTE;
             f.ph[1].p_type = PT_NULL;
         },
         -ENOEXEC},
    };
    for (const auto &c : cases) {
        elf_file f = elf_program(ET_EXEC);
        c.spoil(f);
        KT_EXPECT_EQ(t, make_file("/exec_ktest/prog", &f, sizeof(f), 0755), 0);
        int r = exec("/exec_ktest/prog");
        if (r != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, r, c.result);
        expect_untouched(t, mm, comm);
    }
    (void)sys_unlink("/exec_ktest/prog");
    (void)sys_unlink("/exec_ktest/text");
    (void)sys_unlink("/exec_ktest/longtext");
}

// ---- Argument copying.

void string_limits(ktest *t)
{
    dir_scope d(t);
    KT_EXPECT_EQ(t, make_text("/exec_ktest/target", "no format takes this\n"), 0);
    constexpr size_t kMax = MAX_ARG_STRLEN; // terminator included
    char *s = static_cast<char *>(vmalloc(kMax + 1));
    KT_EXPECT(t, s != nullptr);
    if (!s)
        return;
    memset(s, 'a', kMax + 1);

    // The longest string is copied whole, so the search runs (and fails).
    s[kMax - 1] = '\0';
    const char *argv[] = {"target", s, nullptr};
    KT_EXPECT_EQ(t, exec("/exec_ktest/target", argv, nullptr), -ENOEXEC);
    const char *envp[] = {s, nullptr};
    KT_EXPECT_EQ(t, exec("/exec_ktest/target", nullptr, envp), -ENOEXEC);

    // One byte more is refused, in either vector.
    s[kMax - 1] = 'a';
    s[kMax] = '\0';
    KT_EXPECT_EQ(t, exec("/exec_ktest/target", argv, nullptr), -E2BIG);
    KT_EXPECT_EQ(t, exec("/exec_ktest/target", nullptr, envp), -E2BIG);

    // Strings together beyond a quarter of the stack limit (and beyond the
    // 32 pages always allowed) are refused too.
    s[kMax - 1] = '\0';
    unsigned long quarter = rlimit(RLIMIT_STACK) / 4;
    KT_EXPECT(t, quarter <= 16ul << 20); // the start-up limit is 8 MiB
    unsigned long n = quarter / kMax + 2;
    auto **many = quarter <= 16ul << 20
                      ? static_cast<const char **>(kzalloc((n + 1) * sizeof(char *), GFP_KERNEL_CTX))
                      : nullptr;
    KT_EXPECT(t, many != nullptr);
    if (many) {
        for (unsigned long i = 0; i < n; i++)
            many[i] = s;
        KT_EXPECT_EQ(t, exec("/exec_ktest/target", many, nullptr), -E2BIG);
        // Within the 32 pages: accepted whatever the limit.
        many[1] = nullptr;
        KT_EXPECT_EQ(t, exec("/exec_ktest/target", many, nullptr), -ENOEXEC);
        kfree(many);
    }
    vfree(s);
    (void)sys_unlink("/exec_ktest/target");
}

// A vector that runs into unreadable memory faults, however long it is.
void bad_vectors(ktest *t)
{
    dir_scope d(t);
    KT_EXPECT_EQ(t, make_text("/exec_ktest/target", "no format takes this\n"), 0);
    // A vector that runs into unreadable memory, and a string pointer that
    // points nowhere readable.
    const char *bad_string[] = {"target", reinterpret_cast<const char *>(16), nullptr};
    KT_EXPECT_EQ(t, exec("/exec_ktest/target", bad_string, nullptr), -EFAULT);
    KT_EXPECT_EQ(t, exec("/exec_ktest/target", reinterpret_cast<const char *const *>(16), nullptr), -EFAULT);
    KT_EXPECT_EQ(t, exec("/exec_ktest/target", nullptr, reinterpret_cast<const char *const *>(16)), -EFAULT);
    // The call's own name copy refuses an empty name.
    KT_EXPECT_EQ(t, sys_execve("", nullptr, nullptr), -ENOENT);
    (void)sys_unlink("/exec_ktest/target");
}

// Command names: the last path component, cut to 15 characters.
void command_name(ktest *t)
{
    char saved[TASK_COMM_LEN], now[TASK_COMM_LEN];
    get_task_comm(saved, current);
    __set_task_comm(current, "a-name-longer-than-fifteen", true);
    get_task_comm(now, current);
    KT_EXPECT_STREQ(t, now, "a-name-longer-t");
    __set_task_comm(current, saved, false);
}

} // namespace

// The stack table of a new program (create_elf_tables) in a borrowed
// address space, with argument counts no stack can hold: with an unlimited
// stack limit the counts only need one byte of string each, and a table
// of 4 bytes a pointer can wrap.  Such a table is refused with E2BIG;
// nothing is written at or above the top of the strings (the page there
// stands for what lies above a real stack: the kernel's own memory).
void pointer_table_fits(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    mm_segment_t old_fs = get_fs();
    set_fs(USER_DS);

    constexpr unsigned long kTop = 0xb0000000;
    constexpr unsigned long kStackPages = 4;
    constexpr unsigned long kStrings = 64; // empty strings just below the top
    unsigned long base = vm_map_anon(kTop - kStackPages * PAGE_SIZE, (kStackPages + 1) * PAGE_SIZE,
                                     PROT_READ | PROT_WRITE, MAP_FIXED);
    KT_EXPECT_EQ(t, base, kTop - kStackPages * PAGE_SIZE);
    Elf32_Ehdr ehdr = {};

    struct {
        int argc, envc;
    } const rows[] = {
        {0x40000000 - 8, 0},          // the table's byte count wraps to a few words
        {0x20000000, 0x20000000 - 8}, // the same through the sum of both counts
        {0x33333333, 0},              // the table reaches below address 0
        {0x7fffffff, 0x7fffffff},
    };
    for (const auto &row : rows) {
        auto *bprm = static_cast<struct tovix_binprm *>(kzalloc(sizeof(struct tovix_binprm), GFP_KERNEL_CTX));
        KT_EXPECT(t, bprm);
        if (!bprm)
            break;
        bprm->p = bprm->exec = s.mm->arg_start = kTop - kStrings;
        bprm->argc = row.argc;
        bprm->envc = row.envc;
        int ret = create_elf_tables(bprm, &ehdr, 0, 0, 0);
        KT_EXPECT_EQ(t, ret, -E2BIG);
        unsigned long written = 0;
        for (unsigned long a = kTop - kStrings; a < kTop + PAGE_SIZE; a++)
            written += vm_read_user_byte(a) != 0;
        if (written)
            pr_info("exec: argc %d envc %d: %lu bytes written at or above the strings\n", row.argc, row.envc,
                    written);
        KT_EXPECT_EQ(t, written, 0ul);
        kfree(bprm);
        if (written)
            break;
    }

    // A table that fits is laid down: argc, the pointers to each string
    // and the two null words.  The strings start out empty again, whatever
    // a refused table did to them.
    KT_EXPECT_EQ(t, clear_user((void *)(kTop - kStrings), kStrings), 0ul);
    auto *bprm = static_cast<struct tovix_binprm *>(kzalloc(sizeof(struct tovix_binprm), GFP_KERNEL_CTX));
    KT_EXPECT(t, bprm);
    if (bprm) {
        bprm->p = bprm->exec = s.mm->arg_start = kTop - kStrings;
        bprm->argc = kStrings - 1;
        bprm->envc = 1;
        KT_EXPECT_EQ(t, create_elf_tables(bprm, &ehdr, 0, 0, 0), 0);
        auto *sp = reinterpret_cast<unsigned long *>(bprm->p);
        unsigned long v = 0;
        KT_EXPECT(t, !get_user(v, sp) && v == kStrings - 1);
        KT_EXPECT(t, !get_user(v, sp + 1) && v == kTop - kStrings);
        KT_EXPECT(t, !get_user(v, sp + kStrings - 1) && v == kTop - 2);
        KT_EXPECT(t, !get_user(v, sp + kStrings) && v == 0);
        KT_EXPECT(t, !get_user(v, sp + kStrings + 1) && v == kTop - 1);
        KT_EXPECT(t, !get_user(v, sp + kStrings + 2) && v == 0);
        KT_EXPECT_EQ(t, s.mm->env_end, kTop);
        kfree(bprm);
    }

    set_fs(old_fs);
    vm_space_end(&s);
}

KTEST_SUITE(exec, KTEST_CASE(refused_files), KTEST_CASE(busy_text), KTEST_CASE(elf_headers), KTEST_CASE(script_nesting),
            KTEST_CASE(script_lines), KTEST_CASE(string_limits), KTEST_CASE(bad_vectors),
            KTEST_CASE(command_name), KTEST_CASE(pointer_table_fits));
