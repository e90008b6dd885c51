// Start-up's side of the request: the values readRequest decided, applied to the stream before
// the stream is taken over and answered (the live URL's keys to the extra PIDs, the audio wish
// and the stable-PIDs wish; the recording to the source reader).
#pragma once

#include <string_view>

#include "http/request.h"

namespace kv {

void applyRequest(const Request& request);

// Each key of the text after "GET /" in turn, each logged as "match ..." (a few times, then
// counted); pmt=, apid= and vpid= append to the extra PIDs, and for lang, langpid and stablepids
// the last one wins.
void applyLiveKeys(std::string_view target);

}  // namespace kv
