// Stand-in for the console character maps until their owner's header is
// copied in: the two calls the console display drivers make.
#pragma once

struct vc_data;

extern "C" {
int con_set_default_unimap(struct vc_data *vc);
void con_free_unimap(struct vc_data *vc);
}
