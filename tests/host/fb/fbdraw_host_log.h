// Everything the drawing code printed during a host test.
#pragma once
#include <string>
extern std::string fbdraw_host_log;
