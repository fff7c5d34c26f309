// The test build's character set "ktcp" as a module, for the registry's
// loading on demand: ASCII one to one, byte 0x80 for the euro sign
// (U+20AC) and nothing else.  load_nls("ktcp") asks modprobe for
// "nls_ktcp", this module's name.
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/nls.h>

namespace {

constexpr char16_t EURO = 0x20ac;
constexpr unsigned char EURO_BYTE = 0x80;

int ktcp_uni2char(char16_t uni, unsigned char *out, int boundlen)
{
    if (boundlen < 1)
        return -ENAMETOOLONG;
    if (uni == EURO) {
        *out = EURO_BYTE;
        return 1;
    }
    if (uni == 0 || uni > 0x7f)
        return -EINVAL;
    *out = static_cast<unsigned char>(uni);
    return 1;
}

int ktcp_char2uni(const unsigned char *raw, int boundlen, char16_t *uni)
{
    if (boundlen < 1 || *raw == 0 || (*raw > 0x7f && *raw != EURO_BYTE))
        return -EINVAL;
    *uni = *raw == EURO_BYTE ? EURO : *raw;
    return 1;
}

struct nls_table table_ktcp = {
    .charset = "ktcp",
    .alias = "kt-cp",
    .uni2char = ktcp_uni2char,
    .char2uni = ktcp_char2uni,
    .charset2lower = nullptr, // the built-in table's, at load
    .charset2upper = nullptr,
    .owner = nullptr,
    .next = nullptr,
};

// ASCII's letters are the only ones with case here, as in the built-in
// table: its maps serve.
int init_nls_ktcp()
{
    char dflt[] = "default";
    struct nls_table *builtin = load_nls(dflt);
    if (!builtin)
        return -ENOENT;
    table_ktcp.charset2lower = builtin->charset2lower;
    table_ktcp.charset2upper = builtin->charset2upper;
    unload_nls(builtin); // built in: never goes away
    return register_nls(&table_ktcp);
}

void exit_nls_ktcp() { unregister_nls(&table_ktcp); }

} // namespace

module_init(init_nls_ktcp);
module_exit(exit_nls_ktcp);
