// Program execution: one exec in progress (`tovix_binprm`), the program
// formats that can load an image (`tovix_binfmt`), and the helpers a
// format's loader calls, in this order: inspect `buf`; hand over to an
// interpreter (open_exec, bprm_change_interp, remove_arg_zero,
// copy_strings_kernel, prepare_binprm, search_binary_handler); or load an
// image: flush_old_exec (no way back after it), the personality,
// setup_new_exec, setup_arg_pages, the mappings, set_binfmt,
// install_exec_creds, the user stack, start_thread.
//
// Until flush_old_exec returns 0 every failure leaves the caller's image as
// it was; after it a loader that fails kills the task.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct task_struct;
struct vm_area_struct;
struct pt_regs;

// The bytes of the file a format recognises itself by.
#define BINPRM_BUF_SIZE 128
// The longest argument or environment string, terminator included.
#define MAX_ARG_STRLEN 131072
// The size of the argument area that is always allowed, whatever RLIMIT_STACK.
#define ARG_STRINGS_FLOOR 131072
// The deepest nesting of format handlers; one more fails with -ELOOP.
#define BINPRM_MAX_RECURSION 5

// interp_flags: the file was not readable by the caller (never dumpable).
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1
// interp_flags: hand the program's descriptor in interp_data to the interpreter.
#define BINPRM_FLAGS_EXECFD 0x2

struct tovix_binprm {
    char buf[BINPRM_BUF_SIZE];
    struct vm_area_struct *vma; // the temporary stack of the new image
    unsigned long vma_pages;    // of it, charged to the caller's anonymous pages
    struct mm_struct *mm;       // the new image; null once installed
    unsigned long p;            // lowest byte copied into the new stack
    // The new credentials are computed: a nested load keeps them.
    unsigned int cred_prepared : 1;
    // The new credentials raise effective capabilities.
    unsigned int cap_effective : 1;
    unsigned int recursion_depth;
    struct file *file;      // the program; writes to it are denied while held
    struct cred *cred;      // the new credentials, until committed
    int unsafe;             // TSM_UNSAFE_* (<tovix/security.h>)
    unsigned int per_clear; // personality bits the flush of the old image clears
    int argc, envc;
    const char *filename; // as given to exec
    const char *interp;   // what really runs: `filename`, or a copy owned here
    unsigned int interp_flags;
    unsigned int interp_data;
    unsigned long loader; // a user address a format keeps; moved with the stack
    unsigned long exec;   // where the copy of `filename` lies in the new stack
};

// One program format.  load_binary answers -ENOEXEC for a file that is not
// of its format, so that the next one is asked.
struct coredump_params;
struct tovix_binfmt {
    struct list_head lh;
    struct module *module;
    int (*load_binary)(struct tovix_binprm *bprm);
    int (*load_shlib)(struct file *file);
    int (*core_dump)(struct coredump_params *cprm);
    unsigned long min_coredump; // smallest core limit worth a dump, in bytes
};

// Dump modes of an address space (the low two bits of mm_struct.flags).
#define SUID_DUMP_DISABLE 0
#define SUID_DUMP_USER 1
#define SUID_DUMP_ROOT 2
#define MMF_DUMPABLE_MASK 3UL

extern "C" {

// The dump mode given to images whose credentials changed (fs.suid_dumpable).
extern int suid_dumpable;

void __register_binfmt(struct tovix_binfmt *fmt, int insert);
void unregister_binfmt(struct tovix_binfmt *fmt);

int search_binary_handler(struct tovix_binprm *bprm);
int prepare_binprm(struct tovix_binprm *bprm);
int copy_strings(int argc, const char *const *argv, struct tovix_binprm *bprm);
int copy_strings_kernel(int argc, const char *const *argv, struct tovix_binprm *bprm);
int remove_arg_zero(struct tovix_binprm *bprm);
int bprm_change_interp(const char *interp, struct tovix_binprm *bprm);
struct file *open_exec(const char *name);
void would_dump(struct tovix_binprm *bprm, struct file *file);
int flush_old_exec(struct tovix_binprm *bprm);
void setup_new_exec(struct tovix_binprm *bprm);
// executable_stack: EXSTACK_DEFAULT, EXSTACK_DISABLE_X or EXSTACK_ENABLE_X.
int setup_arg_pages(struct tovix_binprm *bprm, unsigned long stack_top, int executable_stack);
void install_exec_creds(struct tovix_binprm *bprm);
void set_binfmt(struct tovix_binfmt *new_fmt);
int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count);
ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len);
char *get_task_comm(char *buf, struct task_struct *tsk);
void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec);
void set_dumpable(struct mm_struct *mm, int value);
int get_dumpable(struct mm_struct *mm);

// Kernel callers (the first program, user-mode helpers), running with the
// kernel's address limit: the vectors and strings are kernel pointers.  It
// takes over the name record, also when that is an error pointer.
int do_execve(struct filename *filename, const char *const *argv, const char *const *envp);

long sys_execve(const char *filename, const char *const *argv, const char *const *envp);
long sys_uselib(const char *library);

// The x86 side of a new image (arch/x86/kernel/process_32.cpp).
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
unsigned long arch_align_stack(unsigned long sp);
unsigned long arch_randomize_brk(struct mm_struct *mm);

} // extern "C"

// executable_stack choices of setup_arg_pages.
#define EXSTACK_DEFAULT 0
#define EXSTACK_DISABLE_X 1
#define EXSTACK_ENABLE_X 2

// The interpreter line of a script, parsed in place in `buf` (BINPRM_BUF_SIZE
// bytes): 0 with the interpreter's name and the optional argument (null when
// there is none) pointing into `buf`, or -ENOEXEC when `buf` is not a script,
// names no interpreter, or the name runs into the end of the header without
// a line end (the name might be cut).  Portable.
int parse_script_line(char *buf, char **i_name, char **i_arg);

static inline void register_binfmt(struct tovix_binfmt *fmt) { __register_binfmt(fmt, 0); }
static inline void insert_binfmt(struct tovix_binfmt *fmt) { __register_binfmt(fmt, 1); }
