// Kernel and module parameters: the command-line parser and the standard
// parameter types.
#include <tovix/moduleparam.h>

#include <tovix/ctype.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kstrtox.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

namespace {

// Serialises every set and get, from parsing, from sysfs and from code
// that reads a parameter's variable itself.
DEFINE_MUTEX(param_lock);

// A link of kmalloced_params.
struct kmalloced_link {
    kmalloced_link *prev;
    kmalloced_link *next;
};

// String-pointer values set once the allocator runs live in one of these,
// so that the next assignment can tell its own copies (to free) from
// pointers into the command line (to leave alone).
struct kmalloced_param {
    kmalloced_link list;
    char val[];
};

kmalloced_link kmalloced_params = { &kmalloced_params, &kmalloced_params };

// The longest value a string pointer takes.
constexpr size_t MAX_CHARP_LEN = 1024;

char dash2underscore(char c)
{
    return c == '-' ? '_' : c;
}

// Room for size bytes, on kmalloced_params; NULL when memory is short.
char *kmalloc_parameter(size_t size)
{
    auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL_CTX));
    if (!p)
        return nullptr;
    p->list.next = kmalloced_params.next;
    p->list.prev = &kmalloced_params;
    kmalloced_params.next->prev = &p->list;
    kmalloced_params.next = &p->list;
    return p->val;
}

// Frees param if it is one of our copies; anything else is not ours.
void maybe_kfree_parameter(const void *param)
{
    for (kmalloced_link *l = kmalloced_params.next; l != &kmalloced_params; l = l->next) {
        auto *p = container_of(l, kmalloced_param, list);
        if (p->val == param) {
            l->prev->next = l->next;
            l->next->prev = l->prev;
            kfree(p);
            return;
        }
    }
}

// The array operations call their element type directly; the caller must
// hold param_lock, as it does when it comes through parse_args or the
// parameter files.
void check_param_lock_held(const struct kernel_param *kp)
{
    if (unlikely(!mutex_is_locked(&param_lock)))
        pr_warn("%s: array element handled without param_lock\n", kp->name);
}

// Splits the next argument off args (which points at a non-space
// character): *param gets the name, *val the value after '=' or NULL when
// there is none.  Double quotes group white space into one argument and are
// removed around the whole argument or around the value.  Terminators are
// written into args.  Returns where the next argument starts.
char *next_arg(char *args, char **param, char **val)
{
    unsigned int i, equals = 0;
    bool in_quote = false, quoted = false;
    char *next;

    if (*args == '"') {
        args++;
        in_quote = true;
        quoted = true;
    }

    for (i = 0; args[i]; i++) {
        if (isspace((unsigned char)args[i]) && !in_quote)
            break;
        // An '=' in the first place is part of the name.
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }

    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
    }
    // A quote that opens at the very end of the line (i == 0) has no
    // closing one to drop: the argument is empty, as "" would be.
    if (quoted && i > 0 && args[i - 1] == '"')
        args[i - 1] = '\0';

    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        next = args + i;
    }
    return skip_spaces(next);
}

int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
              unsigned int num_params, s16 min_level, s16 max_level,
              int (*handle_unknown)(char *param, char *val, const char *doing))
{
    for (unsigned int i = 0; i < num_params; i++) {
        const kernel_param *kp = &params[i];
        if (!parameq(param, kp->name))
            continue;
        if (kp->level < min_level || kp->level > max_level)
            return 0;
        // Types that take a bare name say so; for the rest it is an error.
        if (!val && !(kp->ops->flags & KERNEL_PARAM_FL_NOARG))
            return -EINVAL;
        pr_debug("handling %s with %p\n", param, (void *)kp->ops->set);
        mutex_guard guard(param_lock);
        return kp->ops->set(val, kp);
    }

    if (handle_unknown) {
        pr_debug("doing %s: %s='%s'\n", doing, param, val);
        return handle_unknown(param, val, doing);
    }

    pr_debug("Unknown argument '%s'\n", param);
    return -ENOENT;
}

// The number types: set parses with the matching strict conversion in
// base 0 and writes nothing on error; get prints into a page.
template <typename T, int (*Parse)(const char *, unsigned int, T *)>
int param_set_number(const char *val, const struct kernel_param *kp)
{
    return Parse(val, 0, static_cast<T *>(kp->arg));
}

template <typename T>
int param_get_number(char *buffer, const struct kernel_param *kp, const char *format)
{
    return scnprintf(buffer, PAGE_SIZE, format, *static_cast<T *>(kp->arg));
}

// Cuts val at each ',' and hands the pieces to the element type, element
// after element.  *num counts the elements set, also when one fails.
int param_array(const struct kernel_param *kp, const char *val, unsigned int *num)
{
    const kparam_array *arr = kp->arr;
    // The elements appear under the array's name and level.
    kernel_param elem_kp{};
    elem_kp.name = kp->name;
    elem_kp.ops = arr->ops;
    elem_kp.perm = kp->perm;
    elem_kp.level = kp->level;
    elem_kp.arg = arr->elem;

    // The pieces are cut in place: a string-pointer element keeps pointing
    // into val, as it would for a single value.
    char *cur = const_cast<char *>(val);
    char save;
    *num = 0;
    do {
        if (*num == arr->max) {
            pr_err("%s: can only take %i arguments\n", kp->name, (int)arr->max);
            return -EINVAL;
        }
        size_t len = strcspn(cur, ",");
        save = cur[len];
        cur[len] = '\0';
        check_param_lock_held(kp);
        int ret = arr->ops->set(cur, &elem_kp);
        if (ret != 0)
            return ret;
        elem_kp.arg = static_cast<char *>(elem_kp.arg) + arr->elemsize;
        cur += len + 1;
        (*num)++;
    } while (save == ',');
    return 0;
}

int param_array_set(const char *val, const struct kernel_param *kp)
{
    unsigned int temp_num;
    return param_array(kp, val, kp->arr->num ? kp->arr->num : &temp_num);
}

// Joins the elements with ','.  Each element is printed into a scratch
// page first, so that many or long elements cannot run past the caller's
// page: the text stops before the first element that does not fit.
int param_array_get(char *buffer, const struct kernel_param *kp)
{
    const kparam_array *arr = kp->arr;
    unsigned int count = arr->num ? *arr->num : arr->max;
    kernel_param elem_kp = *kp;
    size_t off = 0;

    char *scratch = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    if (!scratch)
        return -ENOMEM;

    for (unsigned int i = 0; i < count; i++) {
        elem_kp.arg = static_cast<char *>(arr->elem) + (size_t)arr->elemsize * i;
        check_param_lock_held(kp);
        int ret = arr->ops->get(scratch, &elem_kp);
        if (ret < 0) {
            kfree(scratch);
            return ret;
        }
        size_t need = (i ? 1 : 0) + (size_t)ret;
        if (off + need >= PAGE_SIZE)
            break;
        if (i)
            buffer[off++] = ',';
        memcpy(buffer + off, scratch, ret);
        off += ret;
    }
    buffer[off] = '\0';
    kfree(scratch);
    return (int)off;
}

void param_array_free(void *arg)
{
    const auto *arr = static_cast<const kparam_array *>(arg);
    if (!arr->ops->free)
        return;
    unsigned int count = arr->num ? *arr->num : arr->max;
    for (unsigned int i = 0; i < count; i++)
        arr->ops->free(static_cast<char *>(arr->elem) + (size_t)arr->elemsize * i);
}

} // namespace

bool parameqn(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    }
    return true;
}

bool parameq(const char *a, const char *b)
{
    return parameqn(a, b, strlen(a) + 1);
}

char *parse_args(const char *doing, char *args, const struct kernel_param *params,
                 unsigned int num, s16 min_level, s16 max_level,
                 int (*unknown)(char *param, char *val, const char *doing))
{
    char *param, *val;

    args = skip_spaces(args);
    if (*args)
        pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

    while (*args) {
        args = next_arg(args, &param, &val);
        if (!val && strcmp(param, "--") == 0)
            return args;

        // Interrupt state is not tracked yet: the check that a handler
        // left interrupts disabled as it found them waits for it.
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, unknown);

        switch (ret) {
        case 0:
            break;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            return static_cast<char *>(ERR_PTR(ret));
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            return static_cast<char *>(ERR_PTR(ret));
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            return static_cast<char *>(ERR_PTR(ret));
        }
    }
    return nullptr;
}

void destroy_params(const struct kernel_param *params, unsigned int num)
{
    for (unsigned int i = 0; i < num; i++) {
        if (params[i].ops->free)
            params[i].ops->free(params[i].arg);
    }
}

void __kernel_param_lock(void)
{
    mutex_lock(&param_lock);
}

void __kernel_param_unlock(void)
{
    mutex_unlock(&param_lock);
}

int param_set_byte(const char *val, const struct kernel_param *kp)
{
    return param_set_number<u8, kstrtou8>(val, kp);
}
int param_get_byte(char *buffer, const struct kernel_param *kp)
{
    return param_get_number<unsigned char>(buffer, kp, "%hhu");
}

int param_set_short(const char *val, const struct kernel_param *kp)
{
    return param_set_number<s16, kstrtos16>(val, kp);
}
int param_get_short(char *buffer, const struct kernel_param *kp)
{
    return param_get_number<short>(buffer, kp, "%hi");
}

int param_set_ushort(const char *val, const struct kernel_param *kp)
{
    return param_set_number<u16, kstrtou16>(val, kp);
}
int param_get_ushort(char *buffer, const struct kernel_param *kp)
{
    return param_get_number<unsigned short>(buffer, kp, "%hu");
}

int param_set_int(const char *val, const struct kernel_param *kp)
{
    return param_set_number<int, kstrtoint>(val, kp);
}
int param_get_int(char *buffer, const struct kernel_param *kp)
{
    return param_get_number<int>(buffer, kp, "%i");
}

int param_set_uint(const char *val, const struct kernel_param *kp)
{
    return param_set_number<unsigned int, kstrtouint>(val, kp);
}
int param_get_uint(char *buffer, const struct kernel_param *kp)
{
    return param_get_number<unsigned int>(buffer, kp, "%u");
}

int param_set_long(const char *val, const struct kernel_param *kp)
{
    return param_set_number<long, _kstrtol>(val, kp);
}
int param_get_long(char *buffer, const struct kernel_param *kp)
{
    return param_get_number<long>(buffer, kp, "%li");
}

int param_set_ulong(const char *val, const struct kernel_param *kp)
{
    return param_set_number<unsigned long, _kstrtoul>(val, kp);
}
int param_get_ulong(char *buffer, const struct kernel_param *kp)
{
    return param_get_number<unsigned long>(buffer, kp, "%lu");
}

int param_set_charp(const char *val, const struct kernel_param *kp)
{
    char **slot = static_cast<char **>(kp->arg);

    if (strlen(val) > MAX_CHARP_LEN) {
        pr_err("%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }

    maybe_kfree_parameter(*slot);

    // Before the allocator runs, the command line itself outlives us.
    if (!slab_is_available()) {
        *slot = const_cast<char *>(val);
        return 0;
    }
    *slot = kmalloc_parameter(strlen(val) + 1);
    if (!*slot)
        return -ENOMEM;
    strcpy(*slot, val);
    return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, PAGE_SIZE, "%s", *static_cast<char **>(kp->arg));
}

void param_free_charp(void *arg)
{
    maybe_kfree_parameter(*static_cast<char **>(arg));
}

int param_set_bool(const char *val, const struct kernel_param *kp)
{
    // A bare name means true.
    if (!val)
        val = "1";
    return strtobool(val, static_cast<bool *>(kp->arg));
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, PAGE_SIZE, "%c", *static_cast<bool *>(kp->arg) ? 'Y' : 'N');
}

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
    bool value;
    kernel_param tmp = *kp;
    tmp.arg = &value;
    int ret = param_set_bool(val, &tmp);
    if (ret == 0)
        *static_cast<bool *>(kp->arg) = !value;
    return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
    return scnprintf(buffer, PAGE_SIZE, "%c", *static_cast<bool *>(kp->arg) ? 'N' : 'Y');
}

int param_set_bint(const char *val, const struct kernel_param *kp)
{
    bool value;
    kernel_param tmp = *kp;
    tmp.arg = &value;
    int ret = param_set_bool(val, &tmp);
    if (ret == 0)
        *static_cast<int *>(kp->arg) = value;
    return ret;
}

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
    const kparam_string *kps = kp->str;

    if (strlen(val) + 1 > kps->maxlen) {
        pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    strcpy(kps->string, val);
    return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
    const kparam_string *kps = kp->str;
    return strlcpy(buffer, kps->string, kps->maxlen);
}

const struct kernel_param_ops param_ops_byte = { 0, param_set_byte, param_get_byte, nullptr };
const struct kernel_param_ops param_ops_short = { 0, param_set_short, param_get_short, nullptr };
const struct kernel_param_ops param_ops_ushort = { 0, param_set_ushort, param_get_ushort, nullptr };
const struct kernel_param_ops param_ops_int = { 0, param_set_int, param_get_int, nullptr };
const struct kernel_param_ops param_ops_uint = { 0, param_set_uint, param_get_uint, nullptr };
const struct kernel_param_ops param_ops_long = { 0, param_set_long, param_get_long, nullptr };
const struct kernel_param_ops param_ops_ulong = { 0, param_set_ulong, param_get_ulong, nullptr };
const struct kernel_param_ops param_ops_charp = { 0, param_set_charp, param_get_charp,
                                                  param_free_charp };
const struct kernel_param_ops param_ops_bool = { KERNEL_PARAM_FL_NOARG, param_set_bool,
                                                 param_get_bool, nullptr };
const struct kernel_param_ops param_ops_invbool = { 0, param_set_invbool, param_get_invbool,
                                                    nullptr };
const struct kernel_param_ops param_ops_bint = { KERNEL_PARAM_FL_NOARG, param_set_bint,
                                                 param_get_int, nullptr };
const struct kernel_param_ops param_ops_string = { 0, param_set_copystring, param_get_string,
                                                   nullptr };
const struct kernel_param_ops param_array_ops = { 0, param_array_set, param_array_get,
                                                  param_array_free };

// Modules declare their parameters with the same types.
EXPORT_SYMBOL(param_ops_byte);
EXPORT_SYMBOL(param_ops_short);
EXPORT_SYMBOL(param_ops_ushort);
EXPORT_SYMBOL(param_ops_int);
EXPORT_SYMBOL(param_ops_uint);
EXPORT_SYMBOL(param_ops_long);
EXPORT_SYMBOL(param_ops_ulong);
EXPORT_SYMBOL(param_ops_charp);
EXPORT_SYMBOL(param_ops_bool);
EXPORT_SYMBOL(param_ops_invbool);
EXPORT_SYMBOL(param_ops_bint);
EXPORT_SYMBOL(param_ops_string);
EXPORT_SYMBOL(param_array_ops);
