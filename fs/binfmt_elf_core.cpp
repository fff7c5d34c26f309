// The ELF core file of a dying process: file header, one note header and
// one load header per memory area, the notes (status of every thread,
// process summary, signal, auxiliary vector, mapped files, register sets),
// then the memory the dump filter selects.  All offsets are known before
// the first byte goes out, so a pipe serves as well as a file.
#include <tovix/binfmts.h>
#include <tovix/coredump.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/elfcore.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/kernel_stat.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/regset.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/siginfo_user.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/elf.h>
#include <uapi/tovix/elfcore.h>
#include <uapi/tovix/signal.h>

namespace {

constexpr int kPageSize = 4096;

// Note slots per thread: one per register set of the view.
constexpr unsigned int kMaxSets = 8;

struct elf_thread_core_info {
    struct elf_thread_core_info *next;
    struct task_struct *task;
    struct elf_prstatus prstatus;
    struct memelfnote notes[kMaxSets];
};

struct elf_note_info {
    struct elf_thread_core_info *thread;
    struct memelfnote psinfo, signote, auxv, files;
    unsigned char csigdata[128];
    size_t size;
};

int writenote(const struct memelfnote *men, struct coredump_params *cprm)
{
    Elf32_Nhdr en;
    en.n_namesz = strlen(men->name) + 1;
    en.n_descsz = men->datasz;
    en.n_type = men->type;
    return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, en.n_namesz) && dump_align(cprm, 4) &&
           dump_emit(cprm, men->data, men->datasz) && dump_align(cprm, 4);
}

void fill_note(struct memelfnote *note, const char *name, int type, unsigned int sz, void *data)
{
    note->name = name;
    note->type = type;
    note->datasz = sz;
    note->data = data;
}

bool file_has_links(struct file *f) { return file_inode(f)->i_nlink != 0; }

#define FILTER(bit) (mm_flags & (1UL << ((bit) + 2)))

unsigned long vma_dump_size(struct vm_area_struct *vma, unsigned long mm_flags)
{
    const unsigned long whole = vma->vm_end - vma->vm_start;
    if (vma->vm_ops && vma->vm_ops->name && vma->vm_ops->name(vma))
        return whole;
    if (vma->vm_flags & VMA_NO_DUMP)
        return 0;
    if (vma->vm_flags & VMA_HUGE_POOL) {
        if ((vma->vm_flags & VMA_SHARED) ? FILTER(6) : FILTER(5))
            return whole;
        return 0;
    }
    if (vma->vm_flags & VMA_DEVICE_IO)
        return 0;
    if (vma->vm_flags & VMA_SHARED) {
        bool links = vma->vm_file && file_has_links(vma->vm_file);
        return (links ? FILTER(3) : FILTER(1)) ? whole : 0;
    }
    if (vma->anon_vma && FILTER(0))
        return whole;
    if (!vma->vm_file)
        return 0;
    if (FILTER(2))
        return whole;
    // A mapped ELF image's first page lets a debugger find its build.
    if (FILTER(4) && vma->vm_pgoff == 0 && (vma->vm_flags & VMA_READ)) {
        u32 word = 0;
        if (get_user(word, reinterpret_cast<const u32 __user *>(vma->vm_start)) == 0 && word == 0x464C457F)
            return kPageSize;
    }
    return 0;
}

void set_timeval(struct elf_timeval *tv, unsigned long ticks)
{
    struct timeval t;
    jiffies_to_timeval(ticks, &t);
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_usec;
}

void fill_prstatus(struct elf_prstatus *prstatus, struct task_struct *p, long signr)
{
    prstatus->pr_info.si_signo = prstatus->pr_cursig = signr;
    prstatus->pr_sigpend = p->pending.signal.sig[0];
    prstatus->pr_sighold = p->blocked.sig[0];
    rcu_read_lock();
    prstatus->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    prstatus->pr_pid = task_pid_vnr(p);
    prstatus->pr_pgrp = pid_vnr(task_pgrp(p));
    prstatus->pr_sid = pid_vnr(task_session(p));
    unsigned long ut, st;
    if (thread_group_leader(p))
        thread_group_cputime_adjusted(p, &ut, &st);
    else
        task_cputime_adjusted(p, &ut, &st);
    set_timeval(&prstatus->pr_utime, ut);
    set_timeval(&prstatus->pr_stime, st);
    set_timeval(&prstatus->pr_cutime, p->signal->cutime);
    set_timeval(&prstatus->pr_cstime, p->signal->cstime);
}

int fill_psinfo(struct elf_prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
    memset(psinfo, 0, sizeof(*psinfo));
    unsigned len = mm->arg_end - mm->arg_start;
    if (len >= ELF_PRARGSZ)
        len = ELF_PRARGSZ - 1;
    if (copy_from_user(psinfo->pr_psargs, reinterpret_cast<const char __user *>(mm->arg_start), len))
        return -EFAULT;
    for (unsigned i = 0; i < len; i++)
        if (psinfo->pr_psargs[i] == 0)
            psinfo->pr_psargs[i] = ' ';
    psinfo->pr_psargs[len] = 0;

    rcu_read_lock();
    psinfo->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    psinfo->pr_pid = task_pid_vnr(p);
    psinfo->pr_pgrp = pid_vnr(task_pgrp(p));
    psinfo->pr_sid = pid_vnr(task_session(p));

    unsigned long state = READ_ONCE(p->state);
    int i = state ? __builtin_ctzl(state) + 1 : 0;
    psinfo->pr_state = i;
    psinfo->pr_sname = i > 5 ? '.' : "RSDTZW"[i];
    psinfo->pr_zomb = psinfo->pr_sname == 'Z';
    psinfo->pr_nice = p->static_prio - 120;
    psinfo->pr_flag = p->flags;
    rcu_read_lock();
    const struct cred *cred = __task_cred(p);
    uid_t uid = from_kuid_munged(cred->user_ns, cred->uid);
    gid_t gid = from_kgid_munged(cred->user_ns, cred->gid);
    rcu_read_unlock();
    psinfo->pr_uid = uid > 0xffff ? overflowuid : uid;
    psinfo->pr_gid = gid > 0xffff ? overflowgid : gid;
    // comm may hold the tail of an earlier, longer name after its zero.
    get_task_comm(psinfo->pr_fname, p);
    return 0;
}

int fill_thread_core_info(struct elf_thread_core_info *t, const struct user_regset_view *view, long signr,
                          size_t *total)
{
    fill_prstatus(&t->prstatus, t->task, signr);
    // The general registers as the task entered the kernel for the last time.
    static_assert(sizeof(t->prstatus.pr_reg) == 17 * sizeof(unsigned long));
    view->regsets[0].get(t->task, &view->regsets[0], 0, sizeof(t->prstatus.pr_reg), t->prstatus.pr_reg, nullptr);
    fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
    *total += notesize(&t->notes[0]);
    if (view->regsets[0].writeback)
        view->regsets[0].writeback(t->task, &view->regsets[0], 1);

    for (unsigned int i = 1; i < view->n && i < kMaxSets; i++) {
        const struct user_regset *regset = &view->regsets[i];
        if (regset->writeback)
            regset->writeback(t->task, regset, 1);
        if (!regset->core_note_type || !regset->get || (regset->active && !regset->active(t->task, regset)))
            continue;
        unsigned int size = regset->n * regset->size;
        void *data = kzalloc(size, GFP_KERNEL_CTX);
        if (!data)
            return 0;
        if (regset->get(t->task, regset, 0, size, data, nullptr)) {
            kfree(data);
            continue;
        }
        unsigned int type = regset->core_note_type;
        if (type == NT_PRFPREG)
            t->prstatus.pr_fpvalid = 1;
        fill_note(&t->notes[i], type == NT_PRFPREG ? "CORE" : "TOVIX", (int)type, size, data);
        *total += notesize(&t->notes[i]);
    }
    return 1;
}

// The mapped-file list: count, page size, (start, end, offset) per file
// area, then their paths.
int fill_files_note(struct memelfnote *note, struct mm_struct *mm)
{
    unsigned count = mm->map_count;
    size_t size = count * 64;
    size_t names_ofs = (2 + 3 * count) * sizeof(u32);
    for (;;) {
        if (size >= 4 * 1024 * 1024)
            return -EINVAL;
        size = (size + kPageSize - 1) & ~size_t(kPageSize - 1);
        char *data = static_cast<char *>(vmalloc(size));
        if (!data)
            return -ENOMEM;
        u32 *start_end_ofs = reinterpret_cast<u32 *>(data) + 2;
        char *name_base = data + names_ofs;
        char *name_curpos = name_base;
        size_t remaining = size - names_ofs;
        unsigned n = 0;
        bool retry = false;
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            struct file *file = vma->vm_file;
            if (!file)
                continue;
            char *filename = d_path(&file->f_path, name_curpos, remaining);
            if (IS_ERR(filename)) {
                if (PTR_ERR(filename) == -ENAMETOOLONG) {
                    retry = true;
                    break;
                }
                continue;
            }
            size_t len = strlen(filename) + 1;
            memmove(name_curpos, filename, len);
            name_curpos += len;
            remaining -= len;
            *start_end_ofs++ = vma->vm_start;
            *start_end_ofs++ = vma->vm_end;
            *start_end_ofs++ = vma->vm_pgoff;
            n++;
        }
        if (retry) {
            vfree(data);
            size = size * 5 / 4;
            continue;
        }
        reinterpret_cast<u32 *>(data)[0] = n;
        reinterpret_cast<u32 *>(data)[1] = kPageSize;
        unsigned missing = count - n;
        if (missing) {
            memmove(name_base - missing * 3 * sizeof(u32), name_base, name_curpos - name_base);
            name_curpos -= missing * 3 * sizeof(u32);
        }
        fill_note(note, "CORE", NT_FILE, name_curpos - data, data);
        return 0;
    }
}

void free_note_info(struct elf_note_info *info)
{
    struct elf_thread_core_info *t = info->thread;
    while (t) {
        struct elf_thread_core_info *next = t->next;
        for (unsigned int i = 1; i < kMaxSets; i++)
            kfree(t->notes[i].data);
        kfree(t);
        t = next;
    }
    kfree(info->psinfo.data);
    vfree(info->files.data);
}

int fill_note_info(Elf32_Ehdr *elf, int phdrs, struct elf_note_info *info, const struct siginfo *siginfo)
{
    struct task_struct *dump_task = current;
    struct mm_struct *mm = dump_task->mm;
    auto *psinfo = static_cast<struct elf_prpsinfo *>(kmalloc(sizeof(struct elf_prpsinfo), GFP_KERNEL_CTX));
    if (!psinfo)
        return 0;
    fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

    memset(elf, 0, sizeof(*elf));
    memcpy(elf->e_ident, "\177ELF", 4);
    elf->e_ident[EI_CLASS] = 1;
    elf->e_ident[EI_DATA] = 1;
    elf->e_ident[EI_VERSION] = 1;
    elf->e_type = ET_CORE;
    elf->e_machine = EM_386;
    elf->e_version = 1;
    elf->e_phoff = sizeof(Elf32_Ehdr);
    elf->e_ehsize = sizeof(Elf32_Ehdr);
    elf->e_phentsize = sizeof(Elf32_Phdr);
    elf->e_phnum = phdrs;

    // The dumper first, then the parked tasks in the order they checked in
    // (the parked list holds them newest first).
    for (struct core_thread *ct = &mm->core_state->dumper; ct; ct = ct->next) {
        auto *t = static_cast<struct elf_thread_core_info *>(kzalloc(sizeof(elf_thread_core_info), GFP_KERNEL_CTX));
        if (!t)
            return 0;
        t->task = ct->task;
        if (ct->task == dump_task || !info->thread) {
            t->next = info->thread;
            info->thread = t;
        } else {
            t->next = info->thread->next;
            info->thread->next = t;
        }
    }
    const struct user_regset_view *view = task_user_regset_view(dump_task);
    for (struct elf_thread_core_info *t = info->thread; t; t = t->next)
        if (!fill_thread_core_info(t, view, siginfo->si_signo, &info->size))
            return 0;

    fill_psinfo(psinfo, dump_task->group_leader, mm);
    info->size += notesize(&info->psinfo);

    // The record in the form a handler would see it in user memory.
    memset(info->csigdata, 0, sizeof(info->csigdata));
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    copy_siginfo_to_user(reinterpret_cast<struct siginfo __user *>(info->csigdata), siginfo);
    set_fs(old_fs);
    fill_note(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), info->csigdata);
    info->size += notesize(&info->signote);

    unsigned i = 0;
    while (i + 1 < AT_VECTOR_SIZE && mm->saved_auxv[i] != 0)
        i += 2;
    i += 2;
    if (i > AT_VECTOR_SIZE)
        i = AT_VECTOR_SIZE;
    fill_note(&info->auxv, "CORE", NT_AUXV, i * sizeof(u32), mm->saved_auxv);
    info->size += notesize(&info->auxv);

    if (fill_files_note(&info->files, mm) == 0)
        info->size += notesize(&info->files);
    return 1;
}

int write_note_info(struct elf_note_info *info, struct coredump_params *cprm)
{
    bool first = true;
    for (struct elf_thread_core_info *t = info->thread; t; t = t->next, first = false) {
        if (!writenote(&t->notes[0], cprm))
            return 0;
        if (first && !writenote(&info->psinfo, cprm))
            return 0;
        if (first && !writenote(&info->signote, cprm))
            return 0;
        if (first && !writenote(&info->auxv, cprm))
            return 0;
        if (first && info->files.data && !writenote(&info->files, cprm))
            return 0;
        for (unsigned int i = 1; i < kMaxSets; i++)
            if (t->notes[i].data && !writenote(&t->notes[i], cprm))
                return 0;
    }
    return 1;
}

} // namespace

extern "C" {

int elf_core_dump(struct coredump_params *cprm)
{
    struct mm_struct *mm = current->mm;
    struct elf_note_info info = {};
    auto *elf = static_cast<Elf32_Ehdr *>(kmalloc(sizeof(Elf32_Ehdr), GFP_KERNEL_CTX));
    if (!elf)
        return 0;
    Elf32_Shdr *shdr = nullptr;
    int has_dumped = 0;

    int segs = mm->map_count + 1; // the note header, no gate area here
    int e_phnum = segs > 0xffff - 1 ? 0xffff : segs;
    if (!fill_note_info(elf, e_phnum, &info, cprm->siginfo))
        goto cleanup;
    has_dumped = 1;

    {
        loff_t offset = sizeof(Elf32_Ehdr) + segs * sizeof(Elf32_Phdr);
        Elf32_Phdr note_phdr = {};
        note_phdr.p_type = PT_NOTE;
        note_phdr.p_offset = offset;
        note_phdr.p_filesz = info.size;
        loff_t dataoff = (offset + info.size + kPageSize - 1) & ~loff_t(kPageSize - 1);

        if (e_phnum == 0xffff) {
            shdr = static_cast<Elf32_Shdr *>(kzalloc(sizeof(*shdr), GFP_KERNEL_CTX));
            if (!shdr)
                goto cleanup;
            loff_t total = 0;
            for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
                total += vma_dump_size(vma, cprm->mm_flags);
            shdr->sh_size = 1;
            shdr->sh_info = segs;
            elf->e_shoff = dataoff + total;
            elf->e_shentsize = sizeof(Elf32_Shdr);
            elf->e_shnum = 1;
        }

        if (!dump_emit(cprm, elf, sizeof(*elf)) || !dump_emit(cprm, &note_phdr, sizeof(note_phdr)))
            goto cleanup;

        offset = dataoff;
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            Elf32_Phdr phdr = {};
            phdr.p_type = PT_LOAD;
            phdr.p_offset = offset;
            phdr.p_vaddr = vma->vm_start;
            phdr.p_filesz = vma_dump_size(vma, cprm->mm_flags);
            phdr.p_memsz = vma->vm_end - vma->vm_start;
            offset += phdr.p_filesz;
            phdr.p_flags = (vma->vm_flags & VMA_READ ? PF_R : 0) | (vma->vm_flags & VMA_WRITE ? PF_W : 0) |
                           (vma->vm_flags & VMA_EXEC ? PF_X : 0);
            phdr.p_align = kPageSize;
            if (!dump_emit(cprm, &phdr, sizeof(phdr)))
                goto cleanup;
        }

        if (!write_note_info(&info, cprm))
            goto cleanup;
        if (cprm->written < dataoff && !dump_skip(cprm, dataoff - cprm->written))
            goto cleanup;

        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            unsigned long end = vma->vm_start + vma_dump_size(vma, cprm->mm_flags);
            for (unsigned long addr = vma->vm_start; addr < end; addr += kPageSize) {
                struct page *page = get_dump_page(addr);
                int stop;
                if (page) {
                    void *kaddr = kmap(page);
                    stop = !dump_emit(cprm, kaddr, kPageSize);
                    kunmap(page);
                    put_page(page);
                } else {
                    stop = !dump_skip(cprm, kPageSize);
                }
                if (stop)
                    goto cleanup;
            }
        }
        if (shdr && !dump_emit(cprm, shdr, sizeof(*shdr)))
            goto cleanup;
    }

cleanup:
    free_note_info(&info);
    kfree(shdr);
    kfree(elf);
    return has_dumped;
}

} // extern "C"
