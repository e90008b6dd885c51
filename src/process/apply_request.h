// Start-up's side of the request: the values readRequest decided, applied to the stream before
// the stream is taken over and answered (the live URL's keys to the connection's settings that
// the live session holds: extra PIDs, audio wish, stable PIDs; the recording's byte range and
// growth to the source reader).
#pragma once

#include <string_view>

#include "buffer/source_reader.h"
#include "http/request.h"
#include "process/live_session.h"

namespace kv {

void applyRequest(const Request& request, ConnectionSettings& settings, SourceReader& reader);

// Each key of the text after "GET /" in turn, each logged as "match ..." (a few times, then
// counted); pmt=, apid= and vpid= append to the extra PIDs, and for lang, langpid, stablepids and browser
// the last one wins.
void applyLiveKeys(std::string_view target, ConnectionSettings& settings);

}  // namespace kv
