// Sumivo "misc env": the ACL of environment variable names and the check
// of every variable a new program receives, read from its argument pages
// after the domain transition.
#include "domain.h"

#include "audit.h"
#include "util.h"

#include <tovix/binfmts.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/slab.h>

// Longest encoded variable name examined; longer names are cut there.
constexpr int SUMIVO_ENV_NAME_MAX = SUMIVO_EXEC_TMPSIZE - 10;

bool sumivo_same_env_acl(const struct sumivo_acl_info *a, const struct sumivo_acl_info *b)
{
    return container_of(a, struct sumivo_env_acl, head)->env == container_of(b, struct sumivo_env_acl, head)->env;
}

bool sumivo_check_env_acl(struct sumivo_request_info *r, const struct sumivo_acl_info *ptr)
{
    return sumivo_path_matches_pattern(r->param.environ.name, container_of(ptr, struct sumivo_env_acl, head)->env);
}

// "env NAME [condition]": entries of one name pattern are one entry.
static int sumivo_write_env(struct sumivo_acl_param *param)
{
    struct sumivo_env_acl e = {};
    e.head.type = SUMIVO_TYPE_ENV_ACL;
    const char *data = sumivo_read_token(param);
    // The name stops at the first "=" of a variable: a pattern with one
    // would never match.
    if (!sumivo_correct_word(data) || strchr(data, '='))
        return -EINVAL;
    e.env = sumivo_get_name(data);
    if (!e.env)
        return -ENOMEM;
    int error = sumivo_update_domain(&e.head, sizeof(e), param, sumivo_same_env_acl, nullptr);
    sumivo_put_name(e.env);
    return error;
}

int sumivo_write_misc(struct sumivo_acl_param *param)
{
    if (sumivo_str_starts(&param->data, "env "))
        return sumivo_write_env(param);
    return -EINVAL;
}

int sumivo_env_perm(struct sumivo_request_info *r, const char *env)
{
    if (!env || !*env)
        return 0;
    struct sumivo_path_info environ;
    environ.name = env;
    sumivo_fill_path_info(&environ);
    r->param_type = SUMIVO_TYPE_ENV_ACL;
    r->param.environ.name = &environ;
    int error;
    do {
        sumivo_check_acl(r, sumivo_check_env_acl);
        error = sumivo_supervisor(r, "misc env %s\n", env);
    } while (error == SUMIVO_RETRY_REQUEST);
    return error;
}

// Appends byte c of a variable name to buf in the policy's word encoding
// (the encoding of every other name), as long as a whole unit fits.
static void sumivo_encode_byte(char *buf, int *len, unsigned char c)
{
    if (*len + 4 >= SUMIVO_ENV_NAME_MAX)
        return;
    if (c == '\\') {
        buf[(*len)++] = '\\';
        buf[(*len)++] = '\\';
    } else if (c > ' ' && c < 127) {
        buf[(*len)++] = (char)c;
    } else {
        buf[(*len)++] = '\\';
        buf[(*len)++] = (char)((c >> 6) + '0');
        buf[(*len)++] = (char)(((c >> 3) & 7) + '0');
        buf[(*len)++] = (char)((c & 7) + '0');
    }
}

int sumivo_environ(struct sumivo_execve *ee)
{
    struct sumivo_request_info *r = &ee->r;
    struct tovix_binprm *bprm = ee->bprm;
    r->type = SUMIVO_MAC_ENVIRON;
    r->profile = r->domain->profile;
    r->mode = sumivo_get_mode(r->domain->ns, r->profile, SUMIVO_MAC_ENVIRON);
    if (r->mode == SUMIVO_CONFIG_DISABLED || !bprm->envc)
        return 0;

    int error = -ENOMEM;
    char *name = static_cast<char *>(kzalloc(SUMIVO_EXEC_TMPSIZE, GFP_NOFS_CTX));
    if (!name)
        goto out;
    {
        unsigned long pos = bprm->p;
        unsigned int offset = pos % PAGE_SIZE;
        int argv_count = bprm->argc;
        int envp_count = bprm->envc;
        int len = 0;
        bool name_done = false; // the variable's "=" was seen: the rest is its value
        while (envp_count) {
            if (!sumivo_dump_page(bprm, pos, &ee->dump))
                goto out;
            pos += PAGE_SIZE - offset;
            const char *page = ee->dump.data;
            for (; offset < PAGE_SIZE && envp_count; offset++) {
                const unsigned char c = page[offset];
                if (argv_count) {
                    if (!c)
                        argv_count--;
                    continue;
                }
                if (c) {
                    if (c == '=')
                        name_done = true;
                    else if (!name_done)
                        sumivo_encode_byte(name, &len, c);
                    continue;
                }
                name[len] = '\0';
                if (sumivo_env_perm(r, name)) {
                    error = -EPERM;
                    goto out;
                }
                envp_count--;
                len = 0;
                name_done = false;
            }
            offset = 0;
        }
        error = 0;
    }
out:
    kfree(name);
    return r->mode == SUMIVO_CONFIG_ENFORCING ? error : 0;
}
