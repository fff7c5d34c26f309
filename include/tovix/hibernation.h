// Hibernation as the rest of system sleep sees it.
#pragma once

extern "C" {
// False when hibernation is disabled ("nohibernate").
bool hibernation_available(void);
// The whole hibernation cycle; 0 after it, else a negative error.
int hibernate(void);
}
