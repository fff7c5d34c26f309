// The character-set registry: the built-in table comes without asking the
// module loader, and its mappings and case maps are Latin-1's; a set the
// registry lacks is asked for once as "nls_<name>" and comes in as the
// test module (busybox's modprobe from the RAM disk), found by its alias
// as well as its name, pinned while held; registering twice or a table
// whose link is in use is -EBUSY, unregistering one not registered
// -EINVAL.  The module requests are counted through the security hook
// every request passes, in a copy of the active table.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/module.h>
#include <tovix/nls.h>
#include <tovix/preempt.h>
#include <tovix/security.h>
#include <tovix/string.h>

namespace {

struct request_log {
    int count;
    char last[64];
};

request_log requests;
struct security_operations counting_ops;

int count_request(char *name)
{
    requests.count++;
    strlcpy(requests.last, name, sizeof(requests.last));
    return 0;
}

// Counts module requests while alive.
class request_counter {
public:
    request_counter() : saved_(security_ops)
    {
        counting_ops = *saved_;
        counting_ops.kernel_module_request = count_request;
        requests = {};
        security_ops = &counting_ops;
    }
    ~request_counter() { security_ops = saved_; }
    request_counter(const request_counter &) = delete;
    request_counter &operator=(const request_counter &) = delete;

private:
    struct security_operations *saved_;
};

struct module *module_named(const char *name)
{
    preempt_disable();
    struct module *mod = find_module(name);
    preempt_enable();
    return mod;
}

void default_table_needs_no_module(ktest *t)
{
    request_counter counter;
    char name[] = "default";
    struct nls_table *nls = load_nls(name);
    KT_EXPECT(t, nls != nullptr);
    KT_EXPECT_EQ(t, requests.count, 0);
    if (!nls)
        return;
    KT_EXPECT_STREQ(t, nls->charset, "default");
    KT_EXPECT(t, nls->alias == nullptr);
    KT_EXPECT(t, nls->owner == nullptr);
    struct row {
        char16_t uni;
        int ret;
        unsigned char byte;
    };
    const row rows[] = {{'A', 1, 'A'}, {0xe9, 1, 0xe9}, {0xff, 1, 0xff}, {0, -EINVAL, 0}, {0x100, -EINVAL, 0},
                        {0x20ac, -EINVAL, 0}};
    for (const row &r : rows) {
        unsigned char out = 0;
        int ret = nls->uni2char(r.uni, &out, 1);
        if (ret != r.ret || (ret == 1 && out != r.byte))
            ktest_fail(t, __FILE__, __LINE__, "uni2char(%#x): %d, %#x", r.uni, ret, out);
        if (r.ret == 1) {
            char16_t back = 0;
            if (nls->char2uni(&out, 1, &back) != 1 || back != r.uni)
                ktest_fail(t, __FILE__, __LINE__, "char2uni(%#x): %#x", out, back);
        }
    }
    unsigned char out;
    KT_EXPECT_EQ(t, nls->uni2char('A', &out, 0), -ENAMETOOLONG);
    const unsigned char zero = 0;
    char16_t uni;
    KT_EXPECT_EQ(t, nls->char2uni(&zero, 1, &uni), -EINVAL);
    KT_EXPECT_EQ(t, nls->charset2lower['Q'], 'q');
    KT_EXPECT_EQ(t, nls->charset2upper['q'], 'Q');
    KT_EXPECT_EQ(t, nls->charset2lower[0xc0], 0xc0); // Latin-1 letters stay
    KT_EXPECT_EQ(t, nls->charset2upper[0xe0], 0xe0);
    KT_EXPECT_EQ(t, nls->charset2lower['@'], '@');
    unload_nls(nls);
    unload_nls(nullptr);
    KT_EXPECT_EQ(t, requests.count, 0);
}

int local_uni2char(char16_t, unsigned char *, int) { return -EINVAL; }
int local_char2uni(const unsigned char *, int, char16_t *) { return -EINVAL; }

struct nls_table local_table(const char *charset, const char *alias)
{
    struct nls_table nls = {};
    nls.charset = charset;
    nls.alias = alias;
    nls.uni2char = local_uni2char;
    nls.char2uni = local_char2uni;
    return nls;
}

void registry_answers_ebusy_and_einval(ktest *t)
{
    request_counter counter;
    static struct nls_table first, second;
    first = local_table("kt-first", "ktf");
    second = local_table("kt-second", nullptr);
    KT_EXPECT_EQ(t, __register_nls(&first, nullptr), 0);
    KT_EXPECT_EQ(t, __register_nls(&first, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, __register_nls(&second, nullptr), 0);
    // first is no longer at the head, second is: both stay registered.
    KT_EXPECT_EQ(t, __register_nls(&second, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, __register_nls(&first, nullptr), -EBUSY);
    char by_name[] = "kt-first", by_alias[] = "ktf", partial[] = "kt-firs";
    KT_EXPECT(t, load_nls(by_name) == &first);
    KT_EXPECT(t, load_nls(by_alias) == &first);
    unload_nls(&first);
    unload_nls(&first);
    KT_EXPECT_EQ(t, requests.count, 0);
    // Names compare whole: a prefix is another set, asked for by name.
    KT_EXPECT(t, load_nls(partial) == nullptr);
    KT_EXPECT_EQ(t, requests.count, 1);
    KT_EXPECT_STREQ(t, requests.last, "nls_kt-firs");

    // A table whose link is in use is taken for registered.
    static struct nls_table linked;
    linked = local_table("kt-linked", nullptr);
    linked.next = &second;
    KT_EXPECT_EQ(t, __register_nls(&linked, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, unregister_nls(&linked), -EINVAL);

    KT_EXPECT_EQ(t, unregister_nls(&first), 0);
    KT_EXPECT_EQ(t, unregister_nls(&first), -EINVAL);
    KT_EXPECT(t, first.next == nullptr);
    KT_EXPECT_EQ(t, unregister_nls(&second), 0);
    KT_EXPECT_EQ(t, unregister_nls(&second), -EINVAL);
    // Gone: a load asks the module loader again.
    int before = requests.count;
    KT_EXPECT(t, load_nls(by_name) == nullptr);
    KT_EXPECT_EQ(t, requests.count, before + 1);
    // The built-in table is never removed and never registered twice.
    char dflt[] = "default";
    struct nls_table *builtin = load_nls(dflt);
    KT_EXPECT_EQ(t, __register_nls(builtin, nullptr), -EBUSY);
    KT_EXPECT(t, load_nls_default() == builtin || strcmp(load_nls_default()->charset, "utf8") == 0);
}

void table_comes_in_as_a_module(ktest *t)
{
    KT_EXPECT(t, module_named("nls_ktcp") == nullptr);
    request_counter counter;
    // By its alias first: modprobe resolves "nls_kt-cp" through the
    // alias file to the module.
    char alias[] = "kt-cp", name[] = "ktcp";
    struct nls_table *nls = load_nls(alias);
    KT_EXPECT_EQ(t, requests.count, 1);
    KT_EXPECT_STREQ(t, requests.last, "nls_kt-cp");
    KT_EXPECT(t, nls != nullptr);
    struct module *mod = module_named("nls_ktcp");
    KT_EXPECT(t, mod != nullptr);
    if (!nls || !mod)
        return;
    KT_EXPECT(t, nls->owner == mod);
    KT_EXPECT_STREQ(t, nls->charset, "ktcp");
    unsigned long held = module_refcount(mod);
    struct nls_table *again = load_nls(name);
    KT_EXPECT(t, again == nls);
    KT_EXPECT_EQ(t, requests.count, 1);
    KT_EXPECT_EQ(t, module_refcount(mod), held + 1);
    unsigned char out = 0;
    KT_EXPECT_EQ(t, nls->uni2char(0x20ac, &out, 1), 1);
    KT_EXPECT_EQ(t, out, 0x80);
    char16_t uni = 0;
    KT_EXPECT_EQ(t, nls->char2uni(&out, 1, &uni), 1);
    KT_EXPECT_EQ(t, uni, 0x20ac);
    KT_EXPECT_EQ(t, nls->charset2lower['K'], 'k');
    KT_EXPECT_EQ(t, nls->charset2upper['k'], 'K');
    unload_nls(again);
    KT_EXPECT_EQ(t, module_refcount(mod), held);
    unload_nls(nls);
    KT_EXPECT_EQ(t, module_refcount(mod), held - 1);
}

} // namespace

KTEST_SUITE(nls, KTEST_CASE(default_table_needs_no_module), KTEST_CASE(registry_answers_ebusy_and_einval),
            KTEST_CASE(table_comes_in_as_a_module));
