// Keys, as far as other services name them: a key, and a reference to one
// whose bit 0 says whether the holder possesses it.  The key service
// comes with its own work.
#pragma once

struct key;
struct key_ref_s;
typedef struct key_ref_s *key_ref_t;
