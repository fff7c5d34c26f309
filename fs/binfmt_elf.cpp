// The ELF format: 32-bit x86 programs (fixed ET_EXEC and position-
// independent ET_DYN), their interpreter, and uselib's libraries.  The
// header checks are portable (binfmt_elf_check.cpp); this file maps the
// segments, sets up the break and the bss, and builds the first user stack
// with the argument, environment and auxiliary vectors.
//
// Before flush_old_exec a failure only frees the working state; after it
// every failure kills the task (SIGKILL), or forces SIGSEGV where the image
// is mapped but unusable, and the exec's result is the error.
#include <tovix/binfmts.h>
#include <tovix/cred.h>
#include <tovix/elf.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/utsname.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/auxvec.h>
#include <uapi/tovix/mman.h>
#include <tovix/x86/vdso.h>
#include <uapi/tovix/personality.h>

extern "C" {
extern struct tovix_binfmt elf_format;
int elf_core_dump(struct coredump_params *cprm);
}

namespace {

constexpr unsigned long kTaskSize = TASK_SIZE;
// How far the stack top moves down under randomisation: 0 to 2047 pages.
constexpr unsigned long kStackRandomPages = 0x7ff;

unsigned long page_start(unsigned long v) { return v & PAGE_MASK; }
unsigned long page_offset(unsigned long v) { return v & (PAGE_SIZE - 1); }
bool bad_addr(unsigned long x) { return x >= kTaskSize; }

// Anonymous memory for [start, end) rounded out to pages: the break area
// begins at its end.
int set_brk(unsigned long start, unsigned long end)
{
    start = PAGE_ALIGN(start);
    end = PAGE_ALIGN(end);
    if (end > start) {
        unsigned long addr = vm_brk(start, end - start);
        if (bad_addr(addr))
            return (int)addr;
    }
    current->mm->start_brk = current->mm->brk = end;
    return 0;
}

// Zeroes the rest of the page after the file data, which the file mapping
// filled with whatever followed in the file.
int padzero(unsigned long elf_bss)
{
    unsigned long nbyte = page_offset(elf_bss);
    if (nbyte) {
        nbyte = PAGE_SIZE - nbyte;
        if (clear_user(reinterpret_cast<void *>(elf_bss), nbyte))
            return -EFAULT;
    }
    return 0;
}

unsigned long elf_prot(Elf32_Word p_flags)
{
    unsigned long prot = 0;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

// Maps one segment's file data.  With total_size the first mapping takes
// the span of all segments, so that the address chosen leaves room for the
// later ones, then gives back what lies beyond its own data.
unsigned long elf_map(struct file *filep, unsigned long addr, const Elf32_Phdr *eppnt, unsigned long prot,
                      unsigned long type, unsigned long total_size)
{
    unsigned long size = eppnt->p_filesz + page_offset(eppnt->p_vaddr);
    unsigned long off = eppnt->p_offset - page_offset(eppnt->p_vaddr);
    addr = page_start(addr);
    size = PAGE_ALIGN(size);
    if (!size && !total_size)
        return addr;

    unsigned long map_addr;
    if (total_size) {
        total_size = PAGE_ALIGN(total_size);
        map_addr = vm_mmap(filep, addr, total_size, prot, type, off);
        if (!bad_addr(map_addr) && total_size > size)
            vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = vm_mmap(filep, addr, size, prot, type, off);
    }
    return map_addr;
}

// The program header table of `hdr`, read whole; an error pointer on failure.
Elf32_Phdr *load_elf_phdrs(const Elf32_Ehdr *hdr, struct file *file)
{
    unsigned long size = sizeof(Elf32_Phdr) * hdr->e_phnum;
    auto *phdrs = static_cast<Elf32_Phdr *>(kmalloc(size, GFP_KERNEL_CTX));
    if (!phdrs)
        return static_cast<Elf32_Phdr *>(ERR_PTR(-ENOMEM));
    int retval = kernel_read(file, hdr->e_phoff, reinterpret_cast<char *>(phdrs), size);
    if (retval != (int)size) {
        kfree(phdrs);
        return static_cast<Elf32_Phdr *>(ERR_PTR(retval < 0 ? retval : -EIO));
    }
    return phdrs;
}

// Maps the program interpreter: its load offset, or an error value.
unsigned long load_elf_interp(const Elf32_Ehdr *interp_elf_ex, struct file *interpreter,
                              unsigned long no_base)
{
    unsigned long error = (unsigned long)-1L;
    if (elf_check_interp(interp_elf_ex) || !interpreter->f_op || !interpreter->f_op->mmap)
        return error;

    Elf32_Phdr *elf_phdata = load_elf_phdrs(interp_elf_ex, interpreter);
    if (IS_ERR(elf_phdata))
        return (unsigned long)PTR_ERR(elf_phdata);

    unsigned long load_addr = 0;
    bool load_addr_set = false;
    unsigned long last_bss = 0, elf_bss = 0;
    unsigned long total_size = elf_total_mapping_size(elf_phdata, interp_elf_ex->e_phnum);
    if (!total_size) {
        error = (unsigned long)-EINVAL;
        goto out;
    }

    for (unsigned int i = 0; i < interp_elf_ex->e_phnum; i++) {
        const Elf32_Phdr *eppnt = &elf_phdata[i];
        if (eppnt->p_type != PT_LOAD)
            continue;
        unsigned long elf_type = MAP_PRIVATE | MAP_DENYWRITE;
        unsigned long elf_prot_ = elf_prot(eppnt->p_flags);
        unsigned long vaddr = eppnt->p_vaddr;
        if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
            elf_type |= MAP_FIXED;
        else if (no_base && interp_elf_ex->e_type == ET_DYN)
            load_addr = -vaddr;

        unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, elf_prot_, elf_type, total_size);
        total_size = 0;
        error = map_addr;
        if (bad_addr(map_addr))
            goto out;

        if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
            load_addr = map_addr - page_start(vaddr);
            load_addr_set = true;
        }

        unsigned long k = load_addr + eppnt->p_vaddr;
        if (!elf_segment_ok(eppnt) || bad_addr(k)) {
            error = (unsigned long)-ENOMEM;
            goto out;
        }
        k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
        if (k > last_bss)
            last_bss = k;
    }

    if (last_bss > elf_bss) {
        if (padzero(elf_bss)) {
            error = (unsigned long)-EFAULT;
            goto out;
        }
        // The file data ends inside its last page: anonymous pages cover
        // the rest of the memory image.
        elf_bss = PAGE_ALIGN(elf_bss);
        last_bss = PAGE_ALIGN(last_bss);
        if (last_bss > elf_bss) {
            error = vm_brk(elf_bss, last_bss - elf_bss);
            if (bad_addr(error))
                goto out;
        }
    }
    error = load_addr;

out:
    kfree(elf_phdata);
    return error;
}

} // namespace

// The first user stack: platform string and random bytes at the top, then
// argc, the argument and environment pointers and the auxiliary vector.
int create_elf_tables(struct tovix_binprm *bprm, const Elf32_Ehdr *exec, unsigned long load_addr,
                      unsigned long interp_load_addr, unsigned long entry)
{
    struct mm_struct *mm = current->mm;
    unsigned long p = bprm->p;
    int argc = bprm->argc;
    int envc = bprm->envc;
    const struct cred *cred = current_cred();

    p = arch_align_stack(p);

    const char *k_platform = current->nsproxy->uts_ns->name.machine;
    unsigned long len = strlen(k_platform) + 1;
    p -= len;
    auto *u_platform = reinterpret_cast<char *>(p);
    if (copy_to_user(u_platform, k_platform, len))
        return -EFAULT;

    unsigned char k_rand_bytes[16];
    get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
    p -= sizeof(k_rand_bytes);
    auto *u_rand_bytes = reinterpret_cast<unsigned char *>(p);
    if (copy_to_user(u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
        return -EFAULT;

    unsigned long *elf_info = mm->saved_auxv;
    int ei_index = 0;
    auto new_aux_ent = [&](unsigned long id, unsigned long val) {
        elf_info[ei_index++] = id;
        elf_info[ei_index++] = val;
    };
    // Only a vDSO that is really mapped is offered: with none, the C library
    // makes its calls with int 0x80 instead of calling into an empty page.
    if (mm->context.vdso) {
        new_aux_ent(AT_SYSINFO, (unsigned long)mm->context.vdso + selected_vdso32->sym___kernel_vsyscall);
        new_aux_ent(AT_SYSINFO_EHDR, (unsigned long)mm->context.vdso);
    }
    new_aux_ent(AT_HWCAP, boot_cpu_data.x86_capability[0]);
    new_aux_ent(AT_PAGESZ, PAGE_SIZE);
    new_aux_ent(AT_CLKTCK, USER_HZ);
    new_aux_ent(AT_PHDR, load_addr + exec->e_phoff);
    new_aux_ent(AT_PHENT, sizeof(Elf32_Phdr));
    new_aux_ent(AT_PHNUM, exec->e_phnum);
    new_aux_ent(AT_BASE, interp_load_addr);
    new_aux_ent(AT_FLAGS, 0);
    new_aux_ent(AT_ENTRY, entry);
    new_aux_ent(AT_UID, from_kuid_munged(cred->user_ns, cred->uid));
    new_aux_ent(AT_EUID, from_kuid_munged(cred->user_ns, cred->euid));
    new_aux_ent(AT_GID, from_kgid_munged(cred->user_ns, cred->gid));
    new_aux_ent(AT_EGID, from_kgid_munged(cred->user_ns, cred->egid));
    new_aux_ent(AT_SECURE, (unsigned long)security_bprm_secureexec(bprm));
    new_aux_ent(AT_RANDOM, (unsigned long)u_rand_bytes);
    new_aux_ent(AT_EXECFN, bprm->exec);
    new_aux_ent(AT_PLATFORM, (unsigned long)u_platform);
    if (bprm->interp_flags & BINPRM_FLAGS_EXECFD)
        new_aux_ent(AT_EXECFD, bprm->interp_data);
    new_aux_ent(AT_NULL, 0);
    memset(&elf_info[ei_index], 0, sizeof(mm->saved_auxv) - (unsigned long)ei_index * sizeof(elf_info[0]));

    // argc, argv with its null, envp with its null, then the vector.  The
    // counts are only bounded by the stack limit, which may be infinite:
    // their table's size is worked out wide, so that a count no stack can
    // hold is refused instead of wrapping to a small size (the table a few
    // bytes below the strings, its stores running on past the stack top).
    if (argc < 0 || envc < 0)
        return -E2BIG;
    unsigned long long words = (unsigned long long)argc + 1 + (unsigned long long)envc + 1 + 1 + (unsigned)ei_index;
    if (words * sizeof(unsigned long) > p)
        return -E2BIG;
    p -= (unsigned long)words * sizeof(unsigned long);
    p &= ~15UL;
    bprm->p = p;
    auto *sp = reinterpret_cast<unsigned long *>(p);

    struct vm_area_struct *vma = find_extend_vma(mm, bprm->p);
    if (!vma)
        return -EFAULT;

    if (put_user((unsigned long)argc, sp++))
        return -EFAULT;
    unsigned long *argv = sp;
    unsigned long *envp = argv + argc + 1;

    // The strings lie in order from arg_start: walk them for the pointers.
    p = current->mm->arg_end = current->mm->arg_start;
    while (argc-- > 0) {
        if (put_user(p, argv++))
            return -EFAULT;
        long n = strnlen_user(reinterpret_cast<const char *>(p), MAX_ARG_STRLEN);
        if (!n || n > MAX_ARG_STRLEN)
            return -EINVAL;
        p += (unsigned long)n;
    }
    if (put_user(0UL, argv))
        return -EFAULT;
    current->mm->arg_end = current->mm->env_start = p;
    while (envc-- > 0) {
        if (put_user(p, envp++))
            return -EFAULT;
        long n = strnlen_user(reinterpret_cast<const char *>(p), MAX_ARG_STRLEN);
        if (!n || n > MAX_ARG_STRLEN)
            return -EINVAL;
        p += (unsigned long)n;
    }
    if (put_user(0UL, envp))
        return -EFAULT;
    current->mm->env_end = p;

    sp = envp + 1;
    if (copy_to_user(sp, elf_info, (unsigned long)ei_index * sizeof(unsigned long)))
        return -EFAULT;
    return 0;
}

namespace {

int load_elf_binary(struct tovix_binprm *bprm)
{
    struct file *interpreter = nullptr;
    unsigned long load_addr = 0, load_bias = 0;
    bool load_addr_set = false;
    char *elf_interpreter = nullptr;
    unsigned long error;
    unsigned long elf_bss, elf_brk;
    int retval;
    unsigned long elf_entry;
    unsigned long interp_load_addr = 0;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long total_size = 0;
    int executable_stack = EXSTACK_DEFAULT;
    struct pt_regs *regs = current_pt_regs();
    Elf32_Phdr *elf_phdata = nullptr;
    const Elf32_Phdr *elf_ppnt;
    bool uses_interp = false;

    struct loc_t {
        Elf32_Ehdr elf_ex;
        Elf32_Ehdr interp_elf_ex;
    };
    auto *loc = static_cast<loc_t *>(kmalloc(sizeof(loc_t), GFP_KERNEL_CTX));
    if (!loc)
        return -ENOMEM;
    memcpy(&loc->elf_ex, bprm->buf, sizeof(loc->elf_ex));

    retval = elf_check_program(&loc->elf_ex);
    if (retval)
        goto out;
    retval = -ENOEXEC;
    if (!bprm->file->f_op || !bprm->file->f_op->mmap)
        goto out;

    elf_phdata = load_elf_phdrs(&loc->elf_ex, bprm->file);
    if (IS_ERR(elf_phdata)) {
        retval = (int)PTR_ERR(elf_phdata);
        elf_phdata = nullptr;
        goto out;
    }

    elf_ppnt = elf_phdata;
    for (unsigned int i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
        if (elf_ppnt->p_type != PT_INTERP)
            continue;
        retval = -ENOEXEC;
        if (!elf_interp_size_ok(elf_ppnt->p_filesz))
            goto out_free_ph;
        retval = -ENOMEM;
        elf_interpreter = static_cast<char *>(kmalloc(elf_ppnt->p_filesz, GFP_KERNEL_CTX));
        if (!elf_interpreter)
            goto out_free_ph;
        retval = kernel_read(bprm->file, elf_ppnt->p_offset, elf_interpreter, elf_ppnt->p_filesz);
        if (retval != (int)elf_ppnt->p_filesz) {
            if (retval >= 0)
                retval = -EIO;
            goto out_free_interp;
        }
        retval = -ENOEXEC;
        if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0')
            goto out_free_interp;

        interpreter = open_exec(elf_interpreter);
        retval = (int)PTR_ERR(interpreter);
        if (IS_ERR(interpreter)) {
            interpreter = nullptr;
            goto out_free_interp;
        }
        would_dump(bprm, interpreter);

        retval = kernel_read(interpreter, 0, bprm->buf, BINPRM_BUF_SIZE);
        if (retval != BINPRM_BUF_SIZE) {
            if (retval >= 0)
                retval = -EIO;
            goto out_free_dentry;
        }
        memcpy(&loc->interp_elf_ex, bprm->buf, sizeof(loc->interp_elf_ex));
        break;
    }

    elf_ppnt = elf_phdata;
    for (unsigned int i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
        if (elf_ppnt->p_type == PT_GNU_STACK) {
            executable_stack = (elf_ppnt->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
            break;
        }
    }

    if (elf_interpreter) {
        retval = -ELIBBAD;
        if (!elf_has_magic(&loc->interp_elf_ex) || !elf_check_arch(&loc->interp_elf_ex))
            goto out_free_dentry;
    }

    // The span of a position-independent program, reserved with its first
    // mapping: later segments are placed at fixed offsets from it and must
    // not land on whatever the memory manager put beside it.
    if (loc->elf_ex.e_type == ET_DYN) {
        total_size = elf_total_mapping_size(elf_phdata, loc->elf_ex.e_phnum);
        retval = -ENOEXEC;
        if (!total_size)
            goto out_free_dentry;
    }

    retval = flush_old_exec(bprm);
    if (retval)
        goto out_free_dentry;

    // From here on the old image is gone.
    if (executable_stack != EXSTACK_DISABLE_X)
        current->personality |= READ_IMPLIES_EXEC;
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        current->flags |= PF_RANDOMIZE;

    setup_new_exec(bprm);

    {
        unsigned long stack_top = kTaskSize;
        if ((current->flags & PF_RANDOMIZE) && !(current->personality & ADDR_NO_RANDOMIZE))
            stack_top -= (get_random_int() & kStackRandomPages) << PAGE_SHIFT;
        retval = setup_arg_pages(bprm, stack_top, executable_stack);
        if (retval < 0) {
            send_sig(SIGKILL, current, 0);
            goto out_free_dentry;
        }
    }
    current->mm->start_stack = bprm->p;

    elf_bss = 0;
    elf_brk = 0;
    start_code = ~0UL;
    end_code = 0;
    start_data = 0;
    end_data = 0;

    elf_ppnt = elf_phdata;
    for (unsigned int i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
        if (elf_ppnt->p_type != PT_LOAD)
            continue;

        if (unlikely(elf_brk > elf_bss)) {
            // The previous segment's memory image runs past its file data.
            retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
            if (retval) {
                send_sig(SIGKILL, current, 0);
                goto out_free_dentry;
            }
            unsigned long nbyte = page_offset(elf_bss);
            if (nbyte) {
                nbyte = PAGE_SIZE - nbyte;
                if (nbyte > elf_brk - elf_bss)
                    nbyte = elf_brk - elf_bss;
                // A failure here leaves stale file bytes that the program
                // never asked to be zero beyond its own bss; it goes on.
                (void)clear_user(reinterpret_cast<void *>(elf_bss + load_bias), nbyte);
            }
        }

        unsigned long prot = elf_prot(elf_ppnt->p_flags);
        unsigned long elf_flags = MAP_PRIVATE | MAP_DENYWRITE | MAP_EXECUTABLE;
        unsigned long vaddr = elf_ppnt->p_vaddr;

        // The bounds first: nothing is mapped for a segment the program
        // could not have meant.
        if (!elf_segment_ok(elf_ppnt)) {
            send_sig(SIGKILL, current, 0);
            retval = -EINVAL;
            goto out_free_dentry;
        }

        if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
            elf_flags |= MAP_FIXED;
        } else if (loc->elf_ex.e_type == ET_DYN) {
            if (current->flags & PF_RANDOMIZE)
                load_bias = 0;
            else
                load_bias = page_start(ELF_ET_DYN_BASE - vaddr);
        }

        error = elf_map(bprm->file, load_bias + vaddr, elf_ppnt, prot, elf_flags,
                        load_addr_set ? 0 : total_size);
        if (bad_addr(error)) {
            send_sig(SIGKILL, current, 0);
            retval = IS_ERR((void *)error) ? (int)PTR_ERR((void *)error) : -EINVAL;
            goto out_free_dentry;
        }

        if (!load_addr_set) {
            load_addr_set = true;
            load_addr = elf_ppnt->p_vaddr - elf_ppnt->p_offset;
            if (loc->elf_ex.e_type == ET_DYN) {
                load_bias += error - page_start(load_bias + vaddr);
                load_addr += load_bias;
            }
        }
        unsigned long k = elf_ppnt->p_vaddr;
        if (k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;
        // The segment itself is inside user space; biased, it must stay so.
        if (bad_addr(k + load_bias) || kTaskSize - elf_ppnt->p_memsz < k + load_bias) {
            send_sig(SIGKILL, current, 0);
            retval = -EINVAL;
            goto out_free_dentry;
        }

        k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        if ((elf_ppnt->p_flags & PF_X) && end_code < k)
            end_code = k;
        if (end_data < k)
            end_data = k;
        k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
        if (k > elf_brk)
            elf_brk = k;
    }

    loc->elf_ex.e_entry += load_bias;
    elf_bss += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    retval = set_brk(elf_bss, elf_brk);
    if (retval) {
        send_sig(SIGKILL, current, 0);
        goto out_free_dentry;
    }
    if (likely(elf_bss != elf_brk) && unlikely(padzero(elf_bss))) {
        send_sig(SIGSEGV, current, 0);
        retval = -EFAULT;
        goto out_free_dentry;
    }

    if (elf_interpreter) {
        unsigned long interp_load = load_elf_interp(&loc->interp_elf_ex, interpreter, load_bias);
        if (!IS_ERR((void *)interp_load)) {
            interp_load_addr = interp_load;
            elf_entry = interp_load + loc->interp_elf_ex.e_entry;
        } else {
            elf_entry = interp_load;
        }
        if (bad_addr(elf_entry)) {
            force_sigsegv(SIGSEGV, current);
            retval = IS_ERR((void *)elf_entry) ? (int)PTR_ERR((void *)elf_entry) : -EINVAL;
            goto out_free_dentry;
        }
        allow_write_access(interpreter);
        fput(interpreter);
        interpreter = nullptr;
        kfree(elf_interpreter);
        elf_interpreter = nullptr;
        uses_interp = true;
    } else {
        elf_entry = loc->elf_ex.e_entry;
        if (bad_addr(elf_entry)) {
            force_sigsegv(SIGSEGV, current);
            retval = -EINVAL;
            goto out_free_dentry;
        }
    }

    kfree(elf_phdata);
    elf_phdata = nullptr;

    set_binfmt(&elf_format);

    retval = arch_setup_additional_pages(bprm, uses_interp);
    if (retval < 0) {
        send_sig(SIGKILL, current, 0);
        goto out;
    }

    install_exec_creds(bprm);
    retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr, loc->elf_ex.e_entry);
    if (retval < 0) {
        send_sig(SIGKILL, current, 0);
        goto out;
    }
    current->mm->end_code = end_code;
    current->mm->start_code = start_code;
    current->mm->start_data = start_data;
    current->mm->end_data = end_data;
    current->mm->start_stack = bprm->p;

    if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1)
        current->mm->brk = current->mm->start_brk = arch_randomize_brk(current->mm);

    if (current->personality & MMAP_PAGE_ZERO) {
        // Old programs that read from address 0 expect a zero page there.
        (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);
    }

    regs->bx = regs->cx = regs->dx = regs->si = regs->di = regs->bp = regs->ax = 0;
    start_thread(regs, elf_entry, bprm->p);
    retval = 0;
out:
    kfree(loc);
    return retval;

out_free_dentry:
    if (interpreter) {
        allow_write_access(interpreter);
        fput(interpreter);
    }
out_free_interp:
    kfree(elf_interpreter);
out_free_ph:
    kfree(elf_phdata);
    goto out;
}

int load_elf_library(struct file *file)
{
    Elf32_Ehdr elf_ex;
    int retval = -ENOEXEC;
    if (kernel_read(file, 0, reinterpret_cast<char *>(&elf_ex), sizeof(elf_ex)) != (int)sizeof(elf_ex))
        return retval;
    if (elf_check_library(&elf_ex) || !file->f_op || !file->f_op->mmap)
        return retval;

    unsigned long size = elf_ex.e_phnum * sizeof(Elf32_Phdr);
    auto *elf_phdata = static_cast<Elf32_Phdr *>(kmalloc(size, GFP_KERNEL_CTX));
    if (!elf_phdata)
        return -ENOMEM;

    const Elf32_Phdr *eppnt = elf_phdata;
    unsigned long error;
    unsigned long elf_bss, bss, len;
    if (kernel_read(file, elf_ex.e_phoff, reinterpret_cast<char *>(elf_phdata), size) != (int)size)
        goto out_free_ph;

    {
        int loads = 0;
        for (unsigned int i = 0; i < elf_ex.e_phnum; i++)
            if (elf_phdata[i].p_type == PT_LOAD)
                loads++;
        if (loads != 1)
            goto out_free_ph;
    }
    while (eppnt->p_type != PT_LOAD)
        eppnt++;

    error = vm_mmap(file, page_start(eppnt->p_vaddr), eppnt->p_filesz + page_offset(eppnt->p_vaddr),
                    PROT_READ | PROT_WRITE | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE,
                    eppnt->p_offset - page_offset(eppnt->p_vaddr));
    if (error != page_start(eppnt->p_vaddr)) {
        retval = (int)error;
        goto out_free_ph;
    }

    elf_bss = eppnt->p_vaddr + eppnt->p_filesz;
    if (padzero(elf_bss)) {
        retval = -EFAULT;
        goto out_free_ph;
    }
    len = PAGE_ALIGN(eppnt->p_filesz + eppnt->p_vaddr);
    bss = eppnt->p_memsz + eppnt->p_vaddr;
    if (bss > len)
        (void)vm_brk(len, bss - len);
    retval = 0;

out_free_ph:
    kfree(elf_phdata);
    return retval;
}

} // namespace

extern "C" {
constinit struct tovix_binfmt elf_format = {
    .lh = {nullptr, nullptr},
    .module = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    .core_dump = elf_core_dump,
    .min_coredump = PAGE_SIZE,
};
}

namespace {

int init_elf_binfmt(void)
{
    register_binfmt(&elf_format);
    return 0;
}

} // namespace

core_initcall(init_elf_binfmt);
