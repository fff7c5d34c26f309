// Inside ISA PnP: what the proc files use of the register access.
#pragma once

unsigned char isapnp_read_register(unsigned char idx);
void isapnp_proc_init(void);
