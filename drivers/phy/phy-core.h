// The PHY framework's provider list, for its own file and the test suite.
#pragma once

#include <tovix/list.h>
#include <tovix/mutex.h>

extern "C" {
extern struct mutex phy_provider_mutex;
extern struct list_head phy_provider_list; // of phy_provider, by list
}
