// The "crashkernel=" boot option: how much memory to set aside for a
// capture kernel, and where.  Three forms:
//   size[@base]                       a fixed size
//   start-[end]:size[,...][@base]     a size chosen by the machine's RAM
//   size,high  /  size,low            the variants the reservation tries next
// Only the last option of a form counts, so a boot loader's later option
// overrides an earlier built-in one.  Portable: it reads the text and
// prints its complaints, nothing else.
#include <tovix/crash_core.h>
#include <tovix/errno.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/string.h>

namespace {

constexpr char kOption[] = "crashkernel=";
constexpr const char *kSuffixes[] = {",high", ",low"};

// The value's length: up to the next space or the end.
size_t value_len(const char *value)
{
    const char *end = strchr(value, ' ');
    return end ? static_cast<size_t>(end - value) : strlen(value);
}

bool value_ends_with(const char *value, const char *suffix)
{
    size_t len = value_len(value), slen = strlen(suffix);
    return len >= slen && strncmp(value + len - slen, suffix, slen) == 0;
}

// The value of the last option of the wanted form, or NULL.
char *find_option(char *cmdline, const char *suffix)
{
    char *found = nullptr;
    for (char *p = strstr(cmdline, kOption); p; p = strstr(p + 1, kOption)) {
        char *value = p + sizeof(kOption) - 1;
        bool wanted;
        if (suffix) {
            wanted = value_ends_with(value, suffix);
        } else {
            wanted = true;
            for (const char *s : kSuffixes)
                if (value_ends_with(value, s))
                    wanted = false;
        }
        if (wanted)
            found = value;
    }
    return found;
}

// start-[end]:size[,start-[end]:size...][@base]
int parse_crashkernel_mem(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
                          unsigned long long *crash_base)
{
    char *cur = cmdline, *tmp;

    do {
        unsigned long long start = memparse(cur, &tmp);
        if (cur == tmp) {
            pr_warn("crashkernel: Memory value expected\n");
            return -EINVAL;
        }
        cur = tmp;
        if (*cur != '-') {
            pr_warn("crashkernel: '-' expected\n");
            return -EINVAL;
        }
        cur++;

        // A missing end reaches to infinity.
        unsigned long long end = ~0ull;
        if (*cur != ':') {
            end = memparse(cur, &tmp);
            if (cur == tmp) {
                pr_warn("crashkernel: Memory value expected\n");
                return -EINVAL;
            }
            cur = tmp;
            if (end <= start) {
                pr_warn("crashkernel: end <= start\n");
                return -EINVAL;
            }
        }
        if (*cur != ':') {
            pr_warn("crashkernel: ':' expected\n");
            return -EINVAL;
        }
        cur++;

        unsigned long long size = memparse(cur, &tmp);
        if (cur == tmp) {
            pr_warn("Memory value expected\n");
            return -EINVAL;
        }
        cur = tmp;
        if (size >= system_ram) {
            pr_warn("crashkernel: invalid size\n");
            return -EINVAL;
        }

        if (system_ram >= start && system_ram < end) {
            *crash_size = size;
            break;
        }
    } while (*cur++ == ',');

    if (*crash_size > 0) {
        while (*cur && *cur != ' ' && *cur != '@')
            cur++;
        if (*cur == '@') {
            cur++;
            *crash_base = memparse(cur, &tmp);
            if (cur == tmp) {
                pr_warn("Memory value expected after '@'\n");
                return -EINVAL;
            }
        }
    }
    return 0;
}

// size[@base]
int parse_crashkernel_simple(char *cmdline, unsigned long long *crash_size, unsigned long long *crash_base)
{
    char *cur = cmdline;
    *crash_size = memparse(cmdline, &cur);
    if (cmdline == cur) {
        pr_warn("crashkernel: memory value expected\n");
        return -EINVAL;
    }
    if (*cur == '@')
        *crash_base = memparse(cur + 1, &cur);
    else if (*cur != ' ' && *cur != '\0') {
        pr_warn("crashkernel: unrecognized char\n");
        return -EINVAL;
    }
    return 0;
}

// size followed directly by the suffix, then a space or the end.
int parse_crashkernel_suffix(char *cmdline, unsigned long long *crash_size, const char *suffix)
{
    char *cur = cmdline;
    *crash_size = memparse(cmdline, &cur);
    if (cmdline == cur) {
        pr_warn("crashkernel: memory value expected\n");
        return -EINVAL;
    }
    size_t slen = strlen(suffix);
    if (strncmp(cur, suffix, slen) != 0 || (cur[slen] != ' ' && cur[slen] != '\0')) {
        pr_warn("crashkernel: unrecognized char\n");
        return -EINVAL;
    }
    return 0;
}

int __parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
                        unsigned long long *crash_base, const char *suffix)
{
    *crash_size = 0;
    *crash_base = 0;

    char *ck_cmdline = find_option(cmdline, suffix);
    if (!ck_cmdline)
        return -EINVAL;

    if (suffix)
        return parse_crashkernel_suffix(ck_cmdline, crash_size, suffix);

    // A ':' before the first space makes it a range list.
    const char *first_colon = strchr(ck_cmdline, ':');
    const char *first_space = strchr(ck_cmdline, ' ');
    if (first_colon && (!first_space || first_colon < first_space))
        return parse_crashkernel_mem(ck_cmdline, system_ram, crash_size, crash_base);

    return parse_crashkernel_simple(ck_cmdline, crash_size, crash_base);
}

} // namespace

int parse_crashkernel(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
                      unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, nullptr);
}

int parse_crashkernel_high(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
                           unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, kSuffixes[0]);
}

int parse_crashkernel_low(char *cmdline, unsigned long long system_ram, unsigned long long *crash_size,
                          unsigned long long *crash_base)
{
    return __parse_crashkernel(cmdline, system_ram, crash_size, crash_base, kSuffixes[1]);
}
