// The keys of a live-mode URL (pmt=, apid=, vpid=, lang=, langpid=, stablepids=, browser=), read from the
// request's target one at a time. Pure: no state is written and nothing logged; start-up
// applies each key in turn (extra PIDs, the audio wish, stable PIDs) and logs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "service/extra_pids.h"

namespace kv {

enum class LiveKeyKind : std::uint8_t {
  extraPid,    // pmt=, apid=, vpid=: one more PID of `pidKind`
  lang,        // the wanted audio language
  langpid,     // the wanted audio PID
  stablepids,  // the stable-PIDs wish (any value above 0 wishes them)
  browser,     // a browser's stream (above 0): today's codecs received, a sound it decodes first
};

struct LiveKey {
  LiveKeyKind kind = LiveKeyKind::extraPid;
  std::string_view name;  // as it stands in the URL, "=" included: "apid="
  std::int32_t number = 0;  // every kind but lang
  ExtraPidKind pidKind = ExtraPidKind::other;  // extraPid only
  std::string_view text;  // lang only: the run of non-blanks after the "=" and any blanks, not yet cut
};

// The next key of the text after "GET /" (the request's text ends at its first NUL byte), with
// `rest` moved past it; none once no key is left. Keys are separated by "&", and a run of "&"
// counts as one; a token that names no key, or a key without a value, is passed over. There is
// no "?": a token "?apid=1" names no key.
std::optional<LiveKey> nextLiveKey(std::string_view& rest);

}  // namespace kv
