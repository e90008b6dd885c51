/*
 * Front door for the demux and DVR device calls: each call is passed to the filter or DVR-reader
 * code, then written to the request log as one JSON record. The record holds the caller, the
 * call's details, the reply and a snapshot of every filter and reader. Opens map the shared
 * overflow page before claiming a slot. Ioctls are described in the record before they run, and
 * closes release the slot before the snapshot, so it shows the state after the change. feedDemux
 * is the broadcast side, handing each packet to the section filters and, when its PID is routed,
 * to DVR staging.
 */
#include "demux.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>

#include "demux_filters.h"
#include "device_slot.h"
#include "dvr_readers.h"
#include "request_log.h"

namespace boxsim {

namespace {

const char* deviceName(DeviceKind device) { return device == DeviceKind::demux ? "demux" : "dvr"; }

// Every device call is one record: who made it, what it carried, the outcome and the
// state of all filters and readers after it.
JsonLine& beginCallRecord(const char* event, int connection, const DeviceRequest& request) {
  // The record is left open so each caller can add its own fields before endCallRecord closes it.
  JsonLine& line = logScratch();
  logRecordBegin(line, event);
  jsonString(line, "device", deviceName(request.device));
  jsonInt(line, "connection", connection);
  jsonInt(line, "proc", request.processId);
  jsonInt(line, "fd", request.programFd);
  return line;
}

DeviceReply endCallRecord(JsonLine& line, const DeviceReply& reply) {
  jsonInt(line, "result", reply.result);
  jsonInt(line, "errno", reply.error);
  // Comes after result and errno so the snapshot reflects the call just made.
  appendDeviceState(line);
  logRecordWrite(line);
  return reply;
}

DeviceReply recordOpen(int connection, const DeviceRequest& request, const DeviceReply& reply) {
  JsonLine& line = beginCallRecord("open", connection, request);
  jsonInt(line, "flags", request.openFlags);
  return endCallRecord(line, reply);
}

}  // namespace

void configureDemux(const DemuxSettings& settings) {
  configureFilters(settings.maxFilters, settings.sectionBufferSize);
  configureDvrReaders(settings.dvrBufferSize);
}

DeviceReply openDemuxFilter(int connection, const DeviceRequest& request, int boxFd, int readerFd, int pageFd) {
  // claimFilter refuses a null page with ENOMEM and still disposes of the descriptors.
  void* page = mapOverflowPage(pageFd);
  return recordOpen(connection, request, claimFilter(connection, request, boxFd, readerFd, page));
}

DeviceReply demuxRequest(int connection, const DeviceRequest& request) {
  JsonLine& line = beginCallRecord("ioctl", connection, request);
  char code[24];
  // The raw code is logged in hex next to its name and number field, so a request the box does not
  // know can still be identified.
  std::snprintf(code, sizeof code, "0x%llx", static_cast<unsigned long long>(request.request));
  jsonString(line, "request", code);
  jsonString(line, "name", filterRequestName(static_cast<unsigned long>(request.request)));
  jsonInt(line, "number", static_cast<long long>(_IOC_NR(request.request)));
  // Raw argument bytes are logged only when they were actually copied from the program.
  if (request.recordLength > 0 && request.argumentState == ArgumentState::copied)
    jsonHex(line, "raw", std::span<const std::uint8_t>(request.record.data(), request.recordLength));
  // runFilterRequest may add the decoded record to `line`, so it runs before endCallRecord appends
  // result and state.
  return endCallRecord(line, runFilterRequest(connection, request, line));
}

DeviceReply openDvrReader(int connection, const DeviceRequest& request, int boxFd, int readerFd, int pageFd) {
  void* page = mapOverflowPage(pageFd);
  return recordOpen(connection, request, claimDvrReader(connection, request, boxFd, readerFd, page));
}

DeviceReply closeDevice(int connection, const DeviceRequest& request) {
  // The release happens before the record begins, so the logged state no longer lists the
  // descriptor.
  const bool closed = request.device == DeviceKind::demux ? closeFilter(connection, request.programFd)
                                                          : closeDvrReader(connection, request.programFd);
  JsonLine& line = beginCallRecord("close", connection, request);
  return endCallRecord(line, closed ? DeviceReply{0, 0} : DeviceReply{-1, EBADF});
}

void releaseConnection(int connection, std::uint32_t processId) {
  // Both kinds are released, and the sum is logged: 2 filters and 1 reader give "released":3.
  const int released = releaseFilters(connection) + releaseDvrReaders(connection);
  JsonLine& line = logScratch();
  logRecordBegin(line, "process-gone");
  jsonInt(line, "connection", connection);
  jsonInt(line, "proc", processId);
  jsonInt(line, "released", released);
  appendDeviceState(line);
  logRecordWrite(line);
}

// The one place the two meet: a running PES filter's PID goes to the DVR readers.
void feedDemux(std::span<const Packet> packets) {
  for (const Packet& packet : packets) {
    // The same packet can reach both section filters and the DVR; sections are fed first.
    feedSectionFilters(packet);
    if (routedToDvr(kv::TsReader{packet}.pid())) stageDvrPacket(packet);
  }
}

void appendDeviceState(JsonLine& line) {
  appendFilterState(line);
  appendDvrState(line);
}

}  // namespace boxsim
