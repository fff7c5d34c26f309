// Sumivo groups (placeholders until the word and address parsers land).
#include "policy.h"

#include <tovix/errno.h>

struct sumivo_group *sumivo_get_group(struct sumivo_acl_param *, const u8)
{
    return nullptr; // SCAFFOLD
}

int sumivo_write_group(struct sumivo_acl_param *, const u8)
{
    return -ENOSYS; // SCAFFOLD
}

const struct sumivo_path_info *sumivo_path_matches_group(const struct sumivo_path_info *, const struct sumivo_group *)
{
    return nullptr; // SCAFFOLD
}

bool sumivo_number_matches_group(const unsigned long, const unsigned long, const struct sumivo_group *)
{
    return false; // SCAFFOLD
}

bool sumivo_address_matches_group(const bool, const u32 *, const struct sumivo_group *)
{
    return false; // SCAFFOLD
}
