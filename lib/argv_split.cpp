// Command strings to argument vectors.
//
// One allocation holds the text: the words are cut in place in a private
// copy, whose address rides in a hidden slot just before the vector so
// argv_free can find it again.
#include <tovix/argv_split.h>

#include <tovix/ctype.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// The longest text copied: the largest single allocation less its NUL.
constexpr size_t ARGV_TEXT_MAX = (4u << 20) - 1;

// Runs of characters that are not white space.
int count_argc(const char *str)
{
    int count = 0;
    bool in_word = false;

    for (; *str; str++) {
        if (isspace(*str)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            count++;
        }
    }
    return count;
}

} // namespace

void argv_free(char **argv)
{
    if (!argv)
        return;
    argv--;
    kfree(argv[0]);
    kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
    char *text = kstrndup(str, ARGV_TEXT_MAX, gfp);
    if (!text)
        return nullptr;

    int argc = count_argc(text);
    // The hidden slot for the copy, one per word, and the NULL at the end.
    char **slots = static_cast<char **>(kmalloc(sizeof(char *) * (static_cast<size_t>(argc) + 2), gfp));
    if (!slots) {
        kfree(text);
        return nullptr;
    }
    slots[0] = text;

    char **argv = slots + 1;
    char **next = argv;
    bool in_word = false;
    for (char *p = text; *p; p++) {
        if (isspace(*p)) {
            *p = '\0';
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            *next++ = p;
        }
    }
    *next = nullptr;

    if (argcp)
        *argcp = argc;
    return argv;
}
