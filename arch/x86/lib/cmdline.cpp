// Whole-word search of the raw boot command line, usable before the
// parameter parser has run (and before anything is allocated).
#include <tovix/x86/cmdline.h>

namespace {

// The boot command line treats every control character as a separator.
bool cmdline_space(unsigned char c)
{
    return c <= ' ';
}

} // namespace

int cmdline_find_option_bool(const char *cmdline, const char *option)
{
    enum { WORD_START, WORD_COMPARE, WORD_SKIP } state = WORD_START;
    const char *opt = option;
    int pos = 0;
    int word_pos = 0;

    if (!cmdline)
        return -1;

    for (int left = COMMAND_LINE_SIZE; left > 0; left--) {
        unsigned char c = static_cast<unsigned char>(*cmdline++);
        pos++;

        switch (state) {
        case WORD_START:
            if (!c)
                return 0;
            if (cmdline_space(c))
                break;
            state = WORD_COMPARE;
            word_pos = pos;
            opt = option;
            [[fallthrough]];
        case WORD_COMPARE:
            if (!*opt) {
                // The whole option matched; so must the whole word.
                if (!c || cmdline_space(c))
                    return word_pos;
            } else if (!c) {
                return 0;
            } else if (c == static_cast<unsigned char>(*opt)) {
                opt++;
                break;
            }
            state = WORD_SKIP;
            [[fallthrough]];
        case WORD_SKIP:
            if (!c)
                return 0;
            if (cmdline_space(c))
                state = WORD_START;
            break;
        }
    }
    // The size limit ends the line as a NUL would: a word that matched up
    // to its last character counts.
    if (state == WORD_COMPARE && !*opt)
        return word_pos;
    return 0;
}
