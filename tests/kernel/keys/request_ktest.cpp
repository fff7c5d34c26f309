// Key requests with a key type of the suite's own whose actor constructs
// the key in the requesting task and holds the construction open until
// the case lets it go: a second request meanwhile gets the placeholder
// (request_key_async, still under construction) or waits for it
// (request_key), and either way there is one construction.  A failed
// construction leaves a negative key that later requests meet at once.
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/key-type.h>
#include <tovix/key.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../security/keys/internal.h"
#include "../sched/ktask.h"

namespace {

// What the actor does with a construction.
struct actor_state {
    atomic_t constructions;
    struct completion started; // the actor holds a construction
    struct completion go;      // ... and may finish it
    int error;                 // 0: instantiate with "made", else negate
};
actor_state actor;

int test_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
    void *copy = kmalloc(prep->datalen ? prep->datalen : 1, GFP_KERNEL_CTX);
    if (!copy)
        return -ENOMEM;
    memcpy(copy, prep->data, prep->datalen);
    int ret = key_payload_reserve(key, prep->datalen);
    if (ret < 0) {
        kfree(copy);
        return ret;
    }
    key->payload.data = copy;
    return 0;
}

void test_destroy(struct key *key)
{
    kfree(key->payload.data);
    key->payload.data = nullptr;
}

int test_actor(struct key_construction *cons, const char *op, void *)
{
    atomic_inc(&actor.constructions);
    complete(&actor.started);
    wait_for_completion(&actor.go);
    if (strcmp(op, "create") != 0 || actor.error) {
        complete_request_key(cons, -ENOKEY);
        return -ENOKEY;
    }
    int ret = key_instantiate_and_link(cons->key, "made", 4, nullptr, cons->authkey);
    complete_request_key(cons, ret);
    return ret;
}

struct key_type key_type_request_test = {
    .name = "ktest_request",
    .def_datalen = 0,
    .def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
    .vet_description = nullptr,
    .preparse = nullptr,
    .free_preparse = nullptr,
    .instantiate = test_instantiate,
    .update = nullptr,
    .match = user_match,
    .revoke = nullptr,
    .destroy = test_destroy,
    .describe = nullptr,
    .read = nullptr,
    .request_key = test_actor,
    .link = {nullptr, nullptr},
};

void reset_actor(int error)
{
    atomic_set(&actor.constructions, 0);
    init_completion(&actor.started);
    init_completion(&actor.go);
    actor.error = error;
}

const char *request_desc;

// A task asking for the key and waiting for it.
int requester(void *arg)
{
    auto **out = (struct key **)arg;
    *out = request_key(&key_type_request_test, request_desc, "callout");
    return 0;
}

// Until the task sleeps uninterruptibly (waiting for the construction),
// or a bound of many scheduling rounds: the results below hold either
// way, only the race they show is then narrower.
void let_it_sleep(task_struct *task)
{
    for (int i = 0; i < 100000 && READ_ONCE(task->state) != TASK_UNINTERRUPTIBLE; i++)
        schedule();
}

// Drops a requested key from the keyring the request linked it into
// (the caller's default destination: here root's user-session keyring).
void forget(struct key *key)
{
    if (IS_ERR_OR_NULL(key))
        return;
    key_revoke(key);
    if (current_cred()->user->session_keyring)
        key_unlink(current_cred()->user->session_keyring, key);
    key_put(key);
}

void two_requests_one_construction(ktest *t)
{
    // The placeholder goes to root's user-session keyring, where the
    // second request finds it: without it the case would construct twice
    // and never end.
    KT_EXPECT_EQ(t, install_user_keyrings(), 0);
    if (!current_cred()->user->session_keyring)
        return;
    KT_EXPECT_EQ(t, register_key_type(&key_type_request_test), 0);
    reset_actor(0);
    request_desc = "ktest:one";
    struct key *first = nullptr, *second = nullptr;
    task_struct *a = ktask_start(requester, &first, "keyreq-a");
    wait_for_completion(&actor.started);
    // The placeholder, as a request that does not wait sees it.
    struct key *async = request_key_async(&key_type_request_test, "ktest:one", "callout", 7);
    KT_EXPECT(t, !IS_ERR(async));
    if (!IS_ERR(async)) {
        KT_EXPECT(t, key_flag(async, KEY_FLAG_USER_CONSTRUCT));
        KT_EXPECT(t, !key_flag(async, KEY_FLAG_INSTANTIATED));
    }
    task_struct *b = ktask_start(requester, &second, "keyreq-b");
    let_it_sleep(b);
    complete(&actor.go);
    ktask_wait_dead(a);
    ktask_wait_dead(b);
    KT_EXPECT_EQ(t, atomic_read(&actor.constructions), 1);
    KT_EXPECT(t, !IS_ERR_OR_NULL(first));
    KT_EXPECT(t, first == second);
    KT_EXPECT(t, !IS_ERR(async) && async == first);
    if (!IS_ERR_OR_NULL(first)) {
        KT_EXPECT(t, key_flag(first, KEY_FLAG_INSTANTIATED));
        KT_EXPECT(t, !key_flag(first, KEY_FLAG_USER_CONSTRUCT));
        KT_EXPECT(t, !key_flag(first, KEY_FLAG_NEGATIVE));
        KT_EXPECT(t, first->payload.data && !memcmp(first->payload.data, "made", 4));
        KT_EXPECT_EQ(t, wait_for_key_construction(first, false), 0);
    }
    // Asked once more: found, no construction.
    struct key *again = request_key(&key_type_request_test, "ktest:one", "callout");
    KT_EXPECT(t, again == first);
    KT_EXPECT_EQ(t, atomic_read(&actor.constructions), 1);
    if (!IS_ERR_OR_NULL(again))
        key_put(again);
    if (!IS_ERR(async))
        key_put(async);
    if (!IS_ERR_OR_NULL(second))
        key_put(second);
    forget(first);
    unregister_key_type(&key_type_request_test);
}

void failed_construction_is_negative(ktest *t)
{
    KT_EXPECT_EQ(t, register_key_type(&key_type_request_test), 0);
    reset_actor(-ENOKEY);
    complete(&actor.go); // no need to hold it
    struct key *key = request_key(&key_type_request_test, "ktest:neg", "callout");
    KT_EXPECT_EQ(t, PTR_ERR(key), -ENOKEY);
    KT_EXPECT_EQ(t, atomic_read(&actor.constructions), 1);
    // The negative placeholder answers at once, without a construction.
    struct key *async = request_key_async(&key_type_request_test, "ktest:neg", "callout", 7);
    KT_EXPECT(t, !IS_ERR(async));
    if (!IS_ERR(async)) {
        KT_EXPECT(t, key_flag(async, KEY_FLAG_NEGATIVE));
        KT_EXPECT_EQ(t, wait_for_key_construction(async, true), -ENOKEY);
    }
    KT_EXPECT_EQ(t, PTR_ERR(request_key(&key_type_request_test, "ktest:neg", "callout")), -ENOKEY);
    KT_EXPECT_EQ(t, atomic_read(&actor.constructions), 1);
    // Without a callout there is no construction to try.
    KT_EXPECT_EQ(t, PTR_ERR(request_key(&key_type_request_test, "ktest:none", nullptr)), -ENOKEY);
    KT_EXPECT_EQ(t, atomic_read(&actor.constructions), 1);
    if (!IS_ERR(async))
        forget(async);
    unregister_key_type(&key_type_request_test);
}

} // namespace

KTEST_SUITE(keys_request, KTEST_CASE(two_requests_one_construction), KTEST_CASE(failed_construction_is_negative));
