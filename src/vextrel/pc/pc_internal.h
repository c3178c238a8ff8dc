// Inside the platform layer: the request round trip and the video state.
#pragma once

#include "machine/machine.h"
#include "machine/protocol.h"

kmx::VideoState* pc_video();  // null without a machine
void pc_sync_window();
void pc_request(kmx::Request& rq, kmx::Reply& rp);  // ends the debugger when the host is gone
