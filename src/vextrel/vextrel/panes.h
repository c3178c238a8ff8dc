// The panes that update_screen draws besides its own (panes.cpp): each in
// its own file, none of which calls back into update_screen's.
#pragma once

void code_pane();
void data_pane();
