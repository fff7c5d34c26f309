// The registry of character-set tables and the built-in "default" table.
// The list is walked and changed only under nls_lock, which is never held
// across anything that sleeps: a lookup that misses drops it, asks the
// module loader, and walks again.  A table handed out is kept alive by the
// pin on its module, never by the lock.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kmod.h>
#include <tovix/module.h>
#include <tovix/nls.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

namespace {

// Case maps that move A-Z and a-z only; every other byte maps to itself.
struct case_maps {
    unsigned char lower[256];
    unsigned char upper[256];
};

constexpr case_maps make_case_maps()
{
    case_maps m{};
    for (int b = 0; b < 256; b++) {
        m.lower[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
        m.upper[b] = static_cast<unsigned char>(b >= 'a' && b <= 'z' ? b - ('a' - 'A') : b);
    }
    return m;
}

constexpr case_maps default_case = make_case_maps();

// Latin-1: the byte is the code point.  Zero and anything past 0xff have
// no character.
int default_uni2char(char16_t uni, unsigned char *out, int boundlen)
{
    if (boundlen < 1)
        return -ENAMETOOLONG;
    if (uni == 0 || uni > 0xff)
        return -EINVAL;
    *out = static_cast<unsigned char>(uni);
    return 1;
}

int default_char2uni(const unsigned char *rawstring, int boundlen, char16_t *uni)
{
    if (boundlen < 1 || *rawstring == 0)
        return -EINVAL;
    *uni = *rawstring;
    return 1;
}

constinit struct nls_table default_table = {
    .charset = "default",
    .alias = nullptr,
    .uni2char = default_uni2char,
    .char2uni = default_char2uni,
    .charset2lower = default_case.lower,
    .charset2upper = default_case.upper,
    .owner = nullptr,
    .next = nullptr,
};

// The registry's head; the built-in table stays at its tail for good.
constinit struct nls_table *tables = &default_table;
DEFINE_SPINLOCK(nls_lock);

bool named(const struct nls_table *nls, const char *charset)
{
    return !strcmp(nls->charset, charset) || (nls->alias && !strcmp(nls->alias, charset));
}

// The registered table called `charset`, pinned; null when there is none
// or its module is on its way out.
struct nls_table *find_nls(const char *charset)
{
    spin_lock(&nls_lock);
    struct nls_table *nls = tables;
    while (nls && !named(nls, charset))
        nls = nls->next;
    if (nls && !try_module_get(nls->owner))
        nls = nullptr;
    spin_unlock(&nls_lock);
    return nls;
}

} // namespace

extern "C" {

int __register_nls(struct nls_table *nls, struct module *owner)
{
    if (nls->next)
        return -EBUSY;
    spin_lock(&nls_lock);
    for (struct nls_table *t = tables; t; t = t->next) {
        if (t == nls) {
            spin_unlock(&nls_lock);
            return -EBUSY;
        }
    }
    nls->owner = owner;
    nls->next = tables;
    tables = nls;
    spin_unlock(&nls_lock);
    return 0;
}
EXPORT_SYMBOL(__register_nls);

int unregister_nls(struct nls_table *nls)
{
    spin_lock(&nls_lock);
    for (struct nls_table **link = &tables; *link; link = &(*link)->next) {
        if (*link == nls) {
            *link = nls->next;
            nls->next = nullptr;
            spin_unlock(&nls_lock);
            return 0;
        }
    }
    spin_unlock(&nls_lock);
    return -EINVAL;
}
EXPORT_SYMBOL(unregister_nls);

struct nls_table *load_nls(char *charset)
{
    struct nls_table *nls = find_nls(charset);
    if (nls)
        return nls;
    request_module("nls_%s", charset);
    return find_nls(charset);
}
EXPORT_SYMBOL(load_nls);

void unload_nls(struct nls_table *nls)
{
    if (nls)
        module_put(nls->owner);
}
EXPORT_SYMBOL(unload_nls);

struct nls_table *load_nls_default(void)
{
    char utf8[] = "utf8";
    struct nls_table *nls = load_nls(utf8);
    return nls ? nls : &default_table;
}
EXPORT_SYMBOL(load_nls_default);

} // extern "C"
