// The machine-readable record of what happened at the box: one JSON object per line for
// every device request (with its record and result and the filters afterwards), every CA
// message, zap, overflow and control command. Written by boxsim's parts, read by tests.
#pragma once

#include "json_line.h"

namespace boxsim {

// Truncates or creates the file; false (with a line on standard error) when it cannot.
bool openRequestLog(const char* path);
void closeRequestLog();

// Starts a record: {"seq":n,"time":seconds.micros,"event":"<event>" ...
void logRecordBegin(JsonLine& line, const char* event);
// Ends the record and appends it to the file in one write.
void logRecordWrite(JsonLine& line);

// Shared by the parts that log: one line buffer, used by one record at a time.
JsonLine& logScratch();

}  // namespace boxsim
