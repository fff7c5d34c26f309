// The text-search suite's algorithm, "ktest": Knuth-Morris-Pratt over the
// search's blocks, so that a match may straddle two of them.  It exists
// to be loaded on demand; the suite checks its module's references.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/textsearch.h>

#include <climits>

namespace {

struct kmp_config {
    struct ts_config conf;
    unsigned int len;
    // len bytes of pattern, then len entries of the failure function.
    u8 pattern[];
};

unsigned int *failure_of(kmp_config *kc) { return (unsigned int *)(kc->pattern + ((kc->len + 3) & ~3u)); }

struct ts_config *kmp_init(const void *pattern, unsigned int len, gfp_t gfp, int)
{
    size_t size = sizeof(kmp_config) + ((len + 3) & ~3u) + len * sizeof(unsigned int);
    auto *kc = (kmp_config *)kzalloc(size, gfp);
    if (!kc)
        return (struct ts_config *)ERR_PTR(-ENOMEM);
    kc->len = len;
    memcpy(kc->pattern, pattern, len);
    unsigned int *fail = failure_of(kc);
    fail[0] = 0;
    for (unsigned int i = 1, k = 0; i < len; i++) {
        while (k && kc->pattern[i] != kc->pattern[k])
            k = fail[k - 1];
        if (kc->pattern[i] == kc->pattern[k])
            k++;
        fail[i] = k;
    }
    return &kc->conf;
}

unsigned int kmp_find(struct ts_config *conf, struct ts_state *state)
{
    auto *kc = (kmp_config *)conf;
    unsigned int *fail = failure_of(kc);
    unsigned int consumed = state->offset, matched = 0;
    for (;;) {
        const u8 *text;
        unsigned int n = conf->get_next_block(consumed, &text, conf, state);
        if (!n)
            return UINT_MAX;
        for (unsigned int i = 0; i < n; i++) {
            while (matched && text[i] != kc->pattern[matched])
                matched = fail[matched - 1];
            if (text[i] == kc->pattern[matched] && ++matched == kc->len) {
                state->offset = consumed + i + 1;
                return consumed + i + 1 - kc->len;
            }
        }
        consumed += n;
    }
}

void *kmp_get_pattern(struct ts_config *conf) { return ((kmp_config *)conf)->pattern; }
unsigned int kmp_get_pattern_len(struct ts_config *conf) { return ((kmp_config *)conf)->len; }

struct ts_ops kmp_ops = {
    .name = "ktest",
    .init = kmp_init,
    .find = kmp_find,
    .destroy = nullptr,
    .get_pattern = kmp_get_pattern,
    .get_pattern_len = kmp_get_pattern_len,
    .owner = THIS_MODULE,
    .list = {nullptr, nullptr},
};

int ts_ktest_init() { return textsearch_register(&kmp_ops); }
void ts_ktest_exit() { textsearch_unregister(&kmp_ops); }

} // namespace

module_init(ts_ktest_init);
module_exit(ts_ktest_exit);
