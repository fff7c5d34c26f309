// The "#!" line of a script: the interpreter's name and its one optional
// argument, cut out of the exec header in place.  Nothing here allocates,
// sleeps or reads a file; portable (host-tested).
#include <tovix/binfmts.h>
#include <tovix/errno.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

} // namespace

int parse_script_line(char *buf, char **i_name, char **i_arg)
{
    if (buf[0] != '#' || buf[1] != '!')
        return -ENOEXEC;

    // The line ends at its newline, or where the header ends.  A line cut
    // there keeps whatever argument it had, but an interpreter name that
    // runs into the cut may be a prefix of the real one: running that
    // would start some other program.
    char *const cut = buf + BINPRM_BUF_SIZE - 1;
    char *end = cut;
    bool truncated = true;
    for (char *c = buf + 2; c < cut; c++) {
        if (*c == '\n') {
            end = c;
            truncated = false;
            break;
        }
    }
    *end = '\0';
    // Only blanks are trimmed: a carriage return stays part of the line.
    for (char *c = end; c > buf;) {
        --c;
        if (!is_blank(*c))
            break;
        *c = '\0';
    }

    char *name = buf + 2;
    while (is_blank(*name))
        name++;
    if (*name == '\0')
        return -ENOEXEC;

    char *c = name;
    while (*c && !is_blank(*c))
        c++;
    if (truncated && c == cut)
        return -ENOEXEC;

    while (is_blank(*c))
        *c++ = '\0';
    *i_name = name;
    *i_arg = *c ? c : nullptr;
    return 0;
}
