// The host has no debugfs: a map's directory is never made, and leaving
// drops what the text files built.
#include "../../../drivers/base/regmap/internal.h"

void regmap_debugfs_init(struct regmap *, const char *) {}

void regmap_debugfs_exit(struct regmap *map) { regmap_debugfs_free_dump_cache(map); }

void regcache_rbtree_debugfs_init(struct regmap *) {}
