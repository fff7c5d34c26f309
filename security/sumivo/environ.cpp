// Sumivo "misc env" ACL and the check of a new program's environment.
#include "domain.h"

#include <tovix/errno.h>

int sumivo_write_misc(struct sumivo_acl_param *) { return -ENOSYS; } // SCAFFOLD
bool sumivo_same_env_acl(const struct sumivo_acl_info *, const struct sumivo_acl_info *) { return false; } // SCAFFOLD
bool sumivo_check_env_acl(struct sumivo_request_info *, const struct sumivo_acl_info *) { return false; } // SCAFFOLD
int sumivo_environ(struct sumivo_execve *) { return -ENOSYS; }                       // SCAFFOLD
int sumivo_env_perm(struct sumivo_request_info *, const char *) { return -ENOSYS; } // SCAFFOLD
