// Stand-in for the console core operations until their owner's header is
// copied in: the calls the console display drivers make.
#pragma once

struct vc_data;

extern "C" {
int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int lines);
void clear_buffer_attributes(struct vc_data *vc);
}

extern "C" {
extern int console_blanked;
}
