// The registry's changing side: registering algorithms behind a test
// larval until the manager reports the self-test, templates and their
// instances, spawns (the links that let an instance be torn down or
// rebound when an algorithm under it goes or is displaced), template
// parameters, and the request queue of asynchronous algorithms.
//
// Every change of the list, the template list or a spawn list is made with
// crypto_alg_sem held for writing; algorithms and instances removed under
// it are freed only after it is released (crypto_remove_final).
#include <tovix/crypto/internal.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/kmod.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

LIST_HEAD(crypto_template_list);

int crypto_check_alg(struct crypto_alg *alg)
{
    if (alg->cra_alignmask & (alg->cra_alignmask + 1))
        return -EINVAL;
    if (alg->cra_blocksize > PAGE_SIZE / 8)
        return -EINVAL;
    if (alg->cra_priority < 0)
        return -EINVAL;

    if (!alg->cra_driver_name[0]) {
        if (strlen(alg->cra_name) + sizeof("-generic") > CRYPTO_MAX_ALG_NAME)
            return -ENAMETOOLONG;
        snprintf(alg->cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s-generic", alg->cra_name);
    }
    return 0;
}

void crypto_destroy_instance(struct crypto_alg *alg)
{
    struct crypto_instance *inst = reinterpret_cast<struct crypto_instance *>(alg);
    struct crypto_template *tmpl = inst->tmpl;

    tmpl->free(inst);
    module_put(tmpl->module);
}

struct list_head *crypto_more_spawns(struct crypto_alg *alg, struct list_head *stack, struct list_head *top,
                                     struct list_head *secondary_spawns)
{
    if (list_empty(stack))
        return nullptr;

    struct crypto_spawn *spawn = list_first_entry(stack, struct crypto_spawn, list);
    struct crypto_spawn *n = list_next_entry(spawn, list);

    if (spawn->alg && &n->list != stack && !n->alg)
        n->alg = (&n->list == stack->prev) ? alg : &list_next_entry(n, list)->inst->alg;

    list_move(&spawn->list, secondary_spawns);
    return &n->list == stack ? top : &n->inst->alg.cra_users;
}

void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
    struct crypto_template *tmpl = inst->tmpl;

    if (crypto_is_dead(&inst->alg))
        return;
    inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
    if (hlist_unhashed(&inst->list))
        return;
    if (!tmpl || !try_module_get(tmpl->module))
        return;

    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
    list_move(&inst->alg.cra_list, list);
    hlist_del(&inst->list);
    inst->alg.cra_destroy = crypto_destroy_instance;
    BUG_ON(!list_empty(&inst->alg.cra_users));
}

// Write lock held.
struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg)
{
    struct crypto_alg *q;
    struct crypto_larval *larval;
    int ret = -EAGAIN;

    if (crypto_is_dead(alg))
        goto err;

    ret = -EEXIST;
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (q == alg)
            goto err;
        if (crypto_is_moribund(q))
            continue;
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
                goto err;
            continue;
        }
        if (!strcmp(q->cra_driver_name, alg->cra_name) || !strcmp(q->cra_name, alg->cra_driver_name))
            goto err;
    }

    // Only now that it is known to be new: a record registered twice
    // keeps its state.
    INIT_LIST_HEAD(&alg->cra_users);
    alg->cra_flags &= ~CRYPTO_ALG_TESTED;
    atomic_set(&alg->cra_refcnt, 1);

    larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
    if (IS_ERR(larval))
        goto out;

    ret = -ENOENT;
    larval->adult = crypto_mod_get(alg);
    if (!larval->adult)
        goto free_larval;

    atomic_set(&larval->alg.cra_refcnt, 1);
    memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    larval->alg.cra_priority = alg->cra_priority;

    list_add(&alg->cra_list, &crypto_alg_list);
    list_add(&larval->alg.cra_list, &crypto_alg_list);
out:
    return larval;

free_larval:
    kfree(larval);
err:
    larval = static_cast<struct crypto_larval *>(ERR_PTR(ret));
    goto out;
}

void crypto_wait_for_test(struct crypto_larval *larval)
{
    int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
    if (err != NOTIFY_STOP) {
        if (WARN_ON(err != NOTIFY_DONE))
            goto out;
        crypto_alg_tested(larval->alg.cra_driver_name, 0);
    }

    err = wait_for_completion_interruptible(&larval->completion);
    WARN_ON(err);
out:
    crypto_larval_kill(&larval->alg);
}

// Write lock held.
int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
    if (unlikely(list_empty(&alg->cra_list)))
        return -ENOENT;

    alg->cra_flags |= CRYPTO_ALG_DEAD;
    crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
    list_del_init(&alg->cra_list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
    struct crypto_alg *alg;
    struct crypto_alg *alg2;

    down_read(&crypto_alg_sem);
    alg = spawn->alg;
    alg2 = alg;
    if (alg2)
        alg2 = crypto_mod_get(alg2);
    up_read(&crypto_alg_sem);

    if (!alg2) {
        if (alg)
            crypto_shoot_alg(alg);
        return static_cast<struct crypto_alg *>(ERR_PTR(-EAGAIN));
    }
    return alg;
}

} // namespace

extern "C" {

void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg)
{
    u32 new_type = (nalg ? nalg : alg)->cra_flags;
    struct crypto_spawn *spawn, *n;
    LIST_HEAD(top);
    LIST_HEAD(secondary_spawns);
    struct list_head *spawns;
    LIST_HEAD(stack);

    spawns = &alg->cra_users;
    list_for_each_entry_safe(spawn, n, spawns, list) {
        if ((alg->cra_flags ^ new_type) & spawn->mask)
            continue;
        list_move(&spawn->list, &top);
    }

    spawns = &top;
    do {
        while (!list_empty(spawns)) {
            spawn = list_first_entry(spawns, struct crypto_spawn, list);
            struct crypto_instance *inst = spawn->inst;

            BUG_ON(&inst->alg == alg);
            list_move(&spawn->list, &stack);
            if (&inst->alg == nalg)
                break;
            spawn->alg = nullptr;
            spawns = &inst->alg.cra_users;
        }
    } while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary_spawns)));

    list_for_each_entry_safe(spawn, n, &secondary_spawns, list) {
        if (spawn->alg)
            list_move(&spawn->list, &spawn->alg->cra_users);
        else
            crypto_remove_instance(spawn->inst, list);
    }
}
EXPORT_SYMBOL(crypto_remove_spawns);

void crypto_alg_tested(const char *name, int err)
{
    struct crypto_larval *test = nullptr;
    struct crypto_alg *alg;
    struct crypto_alg *q;
    LIST_HEAD(list);

    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q))
            continue;
        test = container_of(q, struct crypto_larval, alg);
        if (!strcmp(q->cra_driver_name, name))
            goto found;
    }
    pr_err("alg: Unexpected test result for %s: %d\n", name, err);
    goto unlock;

found:
    q->cra_flags |= CRYPTO_ALG_DEAD;
    alg = test->adult;
    if (err || list_empty(&alg->cra_list))
        goto complete;

    alg->cra_flags |= CRYPTO_ALG_TESTED;

    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (q == alg)
            continue;
        if (crypto_is_moribund(q))
            continue;

        if (crypto_is_larval(q)) {
            struct crypto_larval *larval = container_of(q, struct crypto_larval, alg);

            // A waiter that asked before the algorithm existed gets it.
            if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
                continue;
            if (larval->adult)
                continue;
            if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
                continue;
            if (!crypto_mod_get(alg))
                continue;
            larval->adult = alg;
            continue;
        }

        if (strcmp(alg->cra_name, q->cra_name))
            continue;
        if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
            continue;

        crypto_remove_spawns(q, &list, alg);
    }

complete:
    complete_all(&test->completion);
unlock:
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}
EXPORT_SYMBOL(crypto_alg_tested);

void crypto_remove_final(struct list_head *list)
{
    struct crypto_alg *alg;
    struct crypto_alg *n;

    list_for_each_entry_safe(alg, n, list, cra_list) {
        list_del_init(&alg->cra_list);
        crypto_alg_put(alg);
    }
}
EXPORT_SYMBOL(crypto_remove_final);

int crypto_register_alg(struct crypto_alg *alg)
{
    int err = crypto_check_alg(alg);
    if (err)
        return err;

    down_write(&crypto_alg_sem);
    struct crypto_larval *larval = __crypto_register_alg(alg);
    up_write(&crypto_alg_sem);

    if (IS_ERR(larval))
        return PTR_ERR(larval);
    crypto_wait_for_test(larval);
    return 0;
}
EXPORT_SYMBOL(crypto_register_alg);

int crypto_unregister_alg(struct crypto_alg *alg)
{
    LIST_HEAD(list);

    down_write(&crypto_alg_sem);
    int ret = crypto_remove_alg(alg, &list);
    up_write(&crypto_alg_sem);
    if (ret)
        return ret;

    // Transforms hold references; they must all be gone.
    BUG_ON(atomic_read(&alg->cra_refcnt) != 1);
    if (alg->cra_destroy)
        alg->cra_destroy(alg);

    crypto_remove_final(&list);
    return 0;
}
EXPORT_SYMBOL(crypto_unregister_alg);

int crypto_register_algs(struct crypto_alg *algs, int count)
{
    int i, ret;

    for (i = 0; i < count; i++) {
        ret = crypto_register_alg(&algs[i]);
        if (ret)
            goto err;
    }
    return 0;

err:
    for (--i; i >= 0; --i)
        crypto_unregister_alg(&algs[i]);
    return ret;
}
EXPORT_SYMBOL(crypto_register_algs);

int crypto_unregister_algs(struct crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_unregister_alg(&algs[i]);
        if (ret)
            pr_err("Failed to unregister %s %s: %d\n", algs[i].cra_driver_name, algs[i].cra_name, ret);
    }
    return 0;
}
EXPORT_SYMBOL(crypto_unregister_algs);

int crypto_register_template(struct crypto_template *tmpl)
{
    struct crypto_template *q;
    int err = -EEXIST;

    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (q == tmpl)
            goto out;
    }
    list_add(&tmpl->list, &crypto_template_list);
    crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
    err = 0;
out:
    up_write(&crypto_alg_sem);
    return err;
}
EXPORT_SYMBOL(crypto_register_template);

void crypto_unregister_template(struct crypto_template *tmpl)
{
    struct crypto_instance *inst;
    struct hlist_node *n;
    LIST_HEAD(users);

    down_write(&crypto_alg_sem);

    BUG_ON(list_empty(&tmpl->list));
    list_del_init(&tmpl->list);

    for (struct hlist_node *node = tmpl->instances.first; node; node = node->next) {
        inst = container_of(node, struct crypto_instance, list);
        int err = crypto_remove_alg(&inst->alg, &users);
        BUG_ON(err);
    }

    crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
    up_write(&crypto_alg_sem);

    for (struct hlist_node *node = tmpl->instances.first; node; node = n) {
        n = node->next;
        inst = container_of(node, struct crypto_instance, list);
        BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
        tmpl->free(inst);
    }
    crypto_remove_final(&users);
}
EXPORT_SYMBOL(crypto_unregister_template);

struct crypto_template *crypto_lookup_template(const char *name)
{
    auto find = [](const char *n) -> struct crypto_template * {
        struct crypto_template *q, *tmpl = nullptr;

        down_read(&crypto_alg_sem);
        list_for_each_entry(q, &crypto_template_list, list) {
            if (strcmp(q->name, n))
                continue;
            if (unlikely(!try_module_get(q->module)))
                continue;
            tmpl = q;
            break;
        }
        up_read(&crypto_alg_sem);
        return tmpl;
    };

    struct crypto_template *tmpl = find(name);
    if (!tmpl) {
        request_module("%s", name);
        tmpl = find(name);
    }
    return tmpl;
}
EXPORT_SYMBOL(crypto_lookup_template);

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
    int err = crypto_check_alg(&inst->alg);
    if (err)
        return err;

    inst->alg.cra_module = tmpl->module;
    inst->alg.cra_flags |= CRYPTO_ALG_INSTANCE;

    down_write(&crypto_alg_sem);
    struct crypto_larval *larval = __crypto_register_alg(&inst->alg);
    if (IS_ERR(larval)) {
        up_write(&crypto_alg_sem);
        return PTR_ERR(larval);
    }
    hlist_add_head(&inst->list, &tmpl->instances);
    inst->tmpl = tmpl;
    up_write(&crypto_alg_sem);

    crypto_wait_for_test(larval);
    return 0;
}
EXPORT_SYMBOL(crypto_register_instance);

int crypto_unregister_instance(struct crypto_alg *alg)
{
    struct crypto_instance *inst = reinterpret_cast<struct crypto_instance *>(alg);
    struct crypto_template *tmpl = inst->tmpl;
    LIST_HEAD(users);

    if (!(alg->cra_flags & CRYPTO_ALG_INSTANCE))
        return -EINVAL;

    BUG_ON(atomic_read(&alg->cra_refcnt) != 1);

    down_write(&crypto_alg_sem);
    hlist_del_init(&inst->list);
    int err = crypto_remove_alg(alg, &users);
    up_write(&crypto_alg_sem);
    if (err)
        return err;

    tmpl->free(inst);
    crypto_remove_final(&users);
    return 0;
}
EXPORT_SYMBOL(crypto_unregister_instance);

int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst, u32 mask)
{
    int err = -EAGAIN;

    spawn->inst = inst;
    spawn->mask = mask;

    down_write(&crypto_alg_sem);
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->list, &alg->cra_users);
        spawn->alg = alg;
        err = 0;
    }
    up_write(&crypto_alg_sem);
    return err;
}
EXPORT_SYMBOL(crypto_init_spawn);

int crypto_init_spawn2(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
                       const struct crypto_type *frontend)
{
    if ((alg->cra_flags ^ frontend->type) & frontend->maskset)
        return -EINVAL;

    spawn->frontend = frontend;
    return crypto_init_spawn(spawn, alg, inst, frontend->maskset);
}
EXPORT_SYMBOL(crypto_init_spawn2);

void crypto_drop_spawn(struct crypto_spawn *spawn)
{
    if (!spawn->alg)
        return;

    down_write(&crypto_alg_sem);
    list_del(&spawn->list);
    up_write(&crypto_alg_sem);
}
EXPORT_SYMBOL(crypto_drop_spawn);

struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return reinterpret_cast<struct crypto_tfm *>(alg);

    struct crypto_tfm *tfm = static_cast<struct crypto_tfm *>(ERR_PTR(-EINVAL));
    if (unlikely((alg->cra_flags ^ type) & mask))
        goto out_put_alg;

    tfm = __crypto_alloc_tfm(alg, type, mask);
    if (IS_ERR(tfm))
        goto out_put_alg;
    return tfm;

out_put_alg:
    crypto_mod_put(alg);
    return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm);

void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
    struct crypto_alg *alg = crypto_spawn_alg(spawn);
    if (IS_ERR(alg))
        return alg;

    void *tfm = crypto_create_tfm(alg, spawn->frontend);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}
EXPORT_SYMBOL(crypto_spawn_tfm2);

int crypto_register_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&crypto_chain, nb);
}
EXPORT_SYMBOL(crypto_register_notifier);

int crypto_unregister_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&crypto_chain, nb);
}
EXPORT_SYMBOL(crypto_unregister_notifier);

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
    struct rtattr *rta = tb[0];

    if (!rta)
        return static_cast<struct crypto_attr_type *>(ERR_PTR(-ENOENT));
    if (rta->rta_len < 4 + sizeof(struct crypto_attr_type))
        return static_cast<struct crypto_attr_type *>(ERR_PTR(-EINVAL));
    if (rta->rta_type != CRYPTOA_TYPE)
        return static_cast<struct crypto_attr_type *>(ERR_PTR(-EINVAL));
    return static_cast<struct crypto_attr_type *>(crypto_rta_data(rta));
}
EXPORT_SYMBOL(crypto_get_attr_type);

int crypto_check_attr_type(struct rtattr **tb, u32 type)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return PTR_ERR(algt);
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(crypto_check_attr_type);

const char *crypto_attr_alg_name(struct rtattr *rta)
{
    if (!rta)
        return static_cast<const char *>(ERR_PTR(-ENOENT));
    if (rta->rta_len < 4 + sizeof(struct crypto_attr_alg))
        return static_cast<const char *>(ERR_PTR(-EINVAL));
    if (rta->rta_type != CRYPTOA_ALG)
        return static_cast<const char *>(ERR_PTR(-EINVAL));

    auto *alga = static_cast<struct crypto_attr_alg *>(crypto_rta_data(rta));
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}
EXPORT_SYMBOL(crypto_attr_alg_name);

struct crypto_alg *crypto_attr_alg2(struct rtattr *rta, const struct crypto_type *frontend, u32 type, u32 mask)
{
    const char *name = crypto_attr_alg_name(rta);
    if (IS_ERR(name))
        return static_cast<struct crypto_alg *>(ERR_PTR(PTR_ERR(name)));
    return crypto_find_alg(name, frontend, type, mask);
}
EXPORT_SYMBOL(crypto_attr_alg2);

int crypto_attr_u32(struct rtattr *rta, u32 *num)
{
    if (!rta)
        return -ENOENT;
    if (rta->rta_len < 4 + sizeof(struct crypto_attr_u32))
        return -EINVAL;
    if (rta->rta_type != CRYPTOA_U32)
        return -EINVAL;

    *num = static_cast<struct crypto_attr_u32 *>(crypto_rta_data(rta))->num;
    return 0;
}
EXPORT_SYMBOL(crypto_attr_u32);

int crypto_inst_setname(struct crypto_instance *inst, const char *name, const struct crypto_alg *alg)
{
    if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
        int(CRYPTO_MAX_ALG_NAME))
        return -ENAMETOOLONG;
    if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
        int(CRYPTO_MAX_ALG_NAME))
        return -ENAMETOOLONG;
    return 0;
}

void *crypto_alloc_instance2(const char *name, struct crypto_alg *alg, unsigned int head)
{
    unsigned int len = head + sizeof(struct crypto_instance) + sizeof(struct crypto_spawn);
    char *p = static_cast<char *>(kzalloc(len, GFP_KERNEL_CTX));
    if (!p)
        return ERR_PTR(-ENOMEM);

    auto *inst = reinterpret_cast<struct crypto_instance *>(p + head);
    int err = crypto_inst_setname(inst, name, alg);
    if (err) {
        kfree(p);
        return ERR_PTR(err);
    }
    return p;
}
EXPORT_SYMBOL(crypto_alloc_instance2);

struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg)
{
    auto *inst = static_cast<struct crypto_instance *>(crypto_alloc_instance2(name, alg, 0));
    if (IS_ERR(inst))
        return inst;

    auto *spawn = static_cast<struct crypto_spawn *>(crypto_instance_ctx(inst));
    int err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
    if (err) {
        kfree(inst);
        return static_cast<struct crypto_instance *>(ERR_PTR(err));
    }
    return inst;
}
EXPORT_SYMBOL(crypto_alloc_instance);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
    INIT_LIST_HEAD(&queue->list);
    queue->backlog = &queue->list;
    queue->qlen = 0;
    queue->max_qlen = max_qlen;
}
EXPORT_SYMBOL(crypto_init_queue);

int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
    int err = -EINPROGRESS;

    if (unlikely(queue->qlen >= queue->max_qlen)) {
        err = -EBUSY;
        if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
            return err;
        if (queue->backlog == &queue->list)
            queue->backlog = &request->list;
    }

    queue->qlen++;
    list_add_tail(&request->list, &queue->list);
    return err;
}
EXPORT_SYMBOL(crypto_enqueue_request);

void *__crypto_dequeue_request(struct crypto_queue *queue, unsigned int offset)
{
    if (unlikely(!queue->qlen))
        return nullptr;

    queue->qlen--;
    if (queue->backlog != &queue->list)
        queue->backlog = queue->backlog->next;

    struct list_head *request = queue->list.next;
    list_del(request);
    return reinterpret_cast<char *>(list_entry(request, struct crypto_async_request, list)) - offset;
}
EXPORT_SYMBOL(__crypto_dequeue_request);

struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
    return static_cast<struct crypto_async_request *>(__crypto_dequeue_request(queue, 0));
}
EXPORT_SYMBOL(crypto_dequeue_request);

int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm)
{
    struct crypto_async_request *req;

    list_for_each_entry(req, &queue->list, list) {
        if (req->tfm == tfm)
            return 1;
    }
    return 0;
}
EXPORT_SYMBOL(crypto_tfm_in_queue);

} // extern "C"

int crypto_template_build(struct crypto_template *tmpl, struct rtattr **tb)
{
    if (tmpl->create)
        return tmpl->create(tmpl, tb);

    struct crypto_instance *inst = tmpl->alloc(tb);
    if (IS_ERR(inst))
        return PTR_ERR(inst);
    int err = crypto_register_instance(tmpl, inst);
    if (err)
        tmpl->free(inst);
    return err;
}

namespace {

int crypto_geniv_instantiate(struct crypto_alg *alg, const char *geniv, u32 type, u32 mask)
{
    struct rtattr *tb[3];
    struct {
        struct rtattr attr;
        struct crypto_attr_type data;
    } ptype;
    struct {
        struct rtattr attr;
        struct crypto_attr_alg data;
    } palg;

    ptype.attr.rta_len = sizeof(ptype);
    ptype.attr.rta_type = CRYPTOA_TYPE;
    ptype.data.type = type | CRYPTO_ALG_GENIV;
    ptype.data.mask = mask | CRYPTO_ALG_GENIV;
    tb[0] = &ptype.attr;

    palg.attr.rta_len = sizeof(palg);
    palg.attr.rta_type = CRYPTOA_ALG;
    memcpy(palg.data.name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    tb[1] = &palg.attr;
    tb[2] = nullptr;

    struct crypto_template *tmpl = geniv ? crypto_lookup_template(geniv) : nullptr;
    if (!tmpl)
        return -ENOENT;

    int err = crypto_template_build(tmpl, tb);
    module_put(tmpl->module);
    return err ?: -EAGAIN;
}

} // namespace

int crypto_build_default_geniv(struct crypto_alg *alg, const char *geniv, u32 larval_type, u32 larval_mask,
                               u32 type, u32 mask)
{
    // Under the cipher's driver name, so that concurrent callers wait for one build.
    struct crypto_alg *larval = crypto_larval_lookup(alg->cra_driver_name, larval_type, larval_mask);
    int err = PTR_ERR(larval);

    if (!IS_ERR(larval)) {
        if (crypto_is_larval(larval)) {
            err = crypto_geniv_instantiate(alg, geniv, type, mask);
            crypto_larval_kill(larval);
        } else {
            err = -EAGAIN;
        }
        crypto_mod_put(larval);
    }
    crypto_mod_put(alg);
    return err;
}
