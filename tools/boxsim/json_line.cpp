/*
 * Builds one JSON line into JsonLine's fixed 64 KiB buffer through a printf-style append that
 * tracks the written length. Callers go jsonBegin, then keyed values and nested begin/end pairs,
 * then jsonEnd. separate puts a comma before every member but the first of each object or array,
 * and the begin and end calls set needComma to make that happen. Once anything fails to fit,
 * truncated sticks, further appends do nothing, and jsonEnd swaps the whole line for a marker
 * object.
 */
#include "json_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace boxsim {

namespace {

void append(JsonLine& line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// vsnprintf writes at most room bytes and returns the full length it wanted. For example, with 5
// bytes left, "\"abcdef\"" wants 8, and 8 >= 5 marks the line truncated. The partial text is then
// cut back by restoring the terminator at length.
void append(JsonLine& line, const char* format, ...) {
  if (line.truncated) return;
  std::size_t room = line.text.size() - line.length;
  va_list arguments;
  va_start(arguments, format);
  int n = std::vsnprintf(line.text.data() + line.length, room, format, arguments);
  va_end(arguments);
  if (n < 0 || static_cast<std::size_t>(n) >= room) {
    line.truncated = true;
    line.text[line.length] = '\0';
    return;
  }
  line.length += static_cast<std::size_t>(n);
}

void separate(JsonLine& line) {
  if (line.needComma) append(line, ",");
  line.needComma = true;
}

}  // namespace

void jsonBegin(JsonLine& line) {
  line.length = 0;
  line.truncated = false;
  line.text[0] = '\0';
  append(line, "{");
  line.needComma = false;
}

// A truncated line could end inside a string or object, so it is replaced whole; the marker is
// short enough to fit in an emptied buffer.
void jsonEnd(JsonLine& line) {
  if (line.truncated) {
    // Keep the line valid JSON: what fitted is dropped for a marker.
    line.length = 0;
    line.truncated = false;
    append(line, "{\"truncated\":true}\n");
    return;
  }
  append(line, "}\n");
}

// A null key writes only the separating comma, for an element of an array.
void jsonKey(JsonLine& line, const char* key) {
  separate(line);
  if (key != nullptr) append(line, "\"%s\":", key);
}

void jsonInt(JsonLine& line, const char* key, long long value) {
  jsonKey(line, key);
  append(line, "%lld", value);
}

void jsonNumberText(JsonLine& line, const char* key, const char* digits) {
  jsonKey(line, key);
  append(line, "%s", digits);
}

void jsonBool(JsonLine& line, const char* key, bool value) {
  jsonKey(line, key);
  append(line, "%s", value ? "true" : "false");
}

void jsonString(JsonLine& line, const char* key, const char* value) {
  jsonKey(line, key);
  append(line, "\"");
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c == '"' || *c == '\\')
      append(line, "\\%c", *c);
    else if (static_cast<unsigned char>(*c) < 0x20)
      append(line, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(*c)));
    else
      append(line, "%c", *c);
  }
  append(line, "\"");
}

void jsonHex(JsonLine& line, const char* key, std::span<const std::uint8_t> bytes) {
  jsonKey(line, key);
  append(line, "\"");
  // Two lowercase hex digits per byte, so 3 bytes make a 6-character string.
  for (std::uint8_t byte : bytes) append(line, "%02x", byte);
  append(line, "\"");
}

// needComma is cleared after the brace so the first member gets no comma; the matching end sets it
// so the next sibling does.
void jsonObjectBegin(JsonLine& line, const char* key) {
  jsonKey(line, key);
  append(line, "{");
  line.needComma = false;
}

void jsonObjectEnd(JsonLine& line) {
  append(line, "}");
  line.needComma = true;
}

void jsonArrayBegin(JsonLine& line, const char* key) {
  jsonKey(line, key);
  append(line, "[");
  line.needComma = false;
}

void jsonArrayEnd(JsonLine& line) {
  append(line, "]");
  line.needComma = true;
}

}  // namespace boxsim
