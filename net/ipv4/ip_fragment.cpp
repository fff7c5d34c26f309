// IPv4 reassembly over the fragment queue engine.
#include <tovix/inet_frag.h>

void ipfrag_init(void)
{
}
