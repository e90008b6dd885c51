/*
 * Turns a request line and its header lines into a RequestMessage: the method is chosen by the
 * line's opening bytes, the target is what follows them, the playlist flag is set from the target,
 * and four header values are found by matching names without regard to case.
 */
#include "http/request_message.h"

#include "config/text_view.h"
#include "http/playlist.h"

namespace kv {
namespace {

constexpr std::string_view kGetStart = "GET /";
constexpr std::string_view kHeadStart = "HEAD /";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view headerValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    std::string_view line = before(block, end);
    // With no newline left, the rest is the last line and the block empties, so the loop ends
    // after it.
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalIgnoringCase(before(line, colon), name)) continue;
    // Only a space or tab is trimmed in front, but every blank at the back, so the CR of a CRLF
    // line goes too: "Host:  tv:8080\r" gives "tv:8080".
    std::string_view value = after(line, colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    return value;
  }
  return {};
}

RequestMessage parseRequest(std::string_view line, std::string_view headers) {
  RequestMessage message;
  if (line.starts_with(kHeadStart)) {
    message.method = Method::head;
    message.target = after(line, kHeadStart.size());
  } else {
    message.method = line.starts_with(kGetStart) ? Method::get : Method::other;
    // Any method other than GET or HEAD is still cut after five bytes, the length of "GET /".
    message.target = after(line, kGetStart.size());
  }
  message.playlist = isPlaylistTarget(message.target);
  message.host = headerValue(headers, "host");
  message.range = headerValue(headers, "range");
  message.authorization = headerValue(headers, "authorization");
  message.userAgent = headerValue(headers, "user-agent");
  return message;
}

}  // namespace kv
