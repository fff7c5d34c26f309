// The script format: a file that starts with "#!" runs the interpreter its
// first line names, with the script's name as an argument.  The line is
// parsed by parse_script_line (binfmt_script_parse.cpp); this file rewrites
// the new program's arguments and hands the exec on to the interpreter.
#include <tovix/binfmts.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/string.h>

namespace {

int load_script(struct tovix_binprm *bprm)
{
    if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
        return -ENOEXEC;

    // No other format may take the script once its line is read: with
    // `file` cleared the handler search stops at our answer.
    allow_write_access(bprm->file);
    fput(bprm->file);
    bprm->file = nullptr;

    char *i_name;
    char *i_arg;
    int retval = parse_script_line(bprm->buf, &i_name, &i_arg);
    if (retval)
        return retval;
    // `buf` is overwritten by the interpreter's header below.
    char interp[BINPRM_BUF_SIZE];
    strlcpy(interp, i_name, sizeof(interp));

    // interpreter name, optional argument, script name, then the caller's
    // arguments from the second on; pushed in reverse since the stack grows
    // down.
    retval = remove_arg_zero(bprm);
    if (retval)
        return retval;
    retval = copy_strings_kernel(1, &bprm->interp, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    if (i_arg) {
        const char *arg = i_arg;
        retval = copy_strings_kernel(1, &arg, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    const char *name = interp;
    retval = copy_strings_kernel(1, &name, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    retval = bprm_change_interp(interp, bprm);
    if (retval < 0)
        return retval;

    struct file *file = open_exec(interp);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    bprm->file = file;
    // The interpreter's own set-ID bits count, never the script's.
    retval = prepare_binprm(bprm);
    if (retval < 0)
        return retval;
    return search_binary_handler(bprm);
}

constinit struct tovix_binfmt script_format = {
    .lh = {nullptr, nullptr},
    .module = nullptr,
    .load_binary = load_script,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = 0,
};

int init_script_binfmt(void)
{
    register_binfmt(&script_format);
    return 0;
}

} // namespace

core_initcall(init_script_binfmt);
