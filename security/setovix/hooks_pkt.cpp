// (first version: the slots are filled as the hooks land)
#include <tovix/security.h>

extern "C" void setovix_install_pkt_hooks(struct security_operations *ops);

void setovix_install_pkt_hooks(struct security_operations *ops) { (void)ops; }
