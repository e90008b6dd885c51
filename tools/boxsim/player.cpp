/*
 * Paces the looped stream: a clock base and a count of packets sent since it turn the set bit rate
 * into the number of packets due at each tick. playerTick sends the difference, capped per tick,
 * through sendPackets, which wraps the position at the end of the stream and calls advanceLap
 * there. Pausing, resuming and rate changes restart the clock, so no backlog carries across them.
 * A zap may open a retune window in which packets advance the position but are not fed to the
 * demux. All state is file-scope; until a rate is set, packetsDue yields nothing.
 */
#include "player.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "ca_daemon.h"
#include "demux.h"
#include "dvr_readers.h"
#include "stream_file.h"

namespace boxsim {

namespace {

constexpr std::uint64_t kBitsPerPacket = kPacketSize * 8;
constexpr std::uint64_t kNanosPerSecond = 1000000000;
// Packets handed to the demux in one tick at most; a larger backlog takes several ticks.
constexpr std::uint64_t kMaxPacketsPerTick = 8192;
// Behind by more than this, the clock starts anew rather than sending a flood.
constexpr std::uint64_t kMaxLagNs = 500000000;

std::uint64_t rateBps = 0;
std::uint64_t clockBaseNs = 0;
std::uint64_t sentSinceBase = 0;
std::size_t position = 0;
bool paused = false;
std::uint64_t retuneEndNs = 0;
std::uint64_t packetsSent = 0;
std::uint64_t laps = 0;
std::uint64_t restarts = 0;
std::uint32_t zapGapMs = 0;
std::uint64_t autozapIntervalNs = 0;
std::uint64_t nextAutozapNs = 0;

std::uint64_t packetsDue(std::uint64_t nowNs) {
  if (nowNs <= clockBaseNs) return 0;
  // Whole seconds and the rest apart, so that no product leaves 64 bits at rates up to kMaxRate.
  std::uint64_t elapsed = nowNs - clockBaseNs;
  // Example: 1.5 s elapsed at 1,504,000 bit/s gives 1 × 1,504,000 + 500,000,000 × 1,504,000 / 10^9
  // = 2,256,000 bits, which is then divided by kBitsPerPacket.
  std::uint64_t bits = elapsed / kNanosPerSecond * rateBps + elapsed % kNanosPerSecond * rateBps / kNanosPerSecond;
  return bits / kBitsPerPacket;
}

void restartClock(std::uint64_t nowNs) {
  clockBaseNs = nowNs;
  sentSinceBase = 0;
}

// Takes `count` packets from the current position, splitting the batch at the end of the stream so
// that a batch longer than what is left runs into the next lap. While retuning, the position and
// packetsSent still advance.
void sendPackets(std::uint64_t count, bool retuning) {
  std::span<Packet> packets = streamPackets();
  while (count > 0) {
    // The run never passes the end of the stream, so `position` stays below packets.size() between
    // calls.
    std::size_t run = static_cast<std::size_t>(std::min<std::uint64_t>(count, packets.size() - position));
    if (!retuning) feedDemux(packets.subspan(position, run));
    position += run;
    count -= run;
    packetsSent += run;
    if (position == packets.size()) {
      position = 0;
      ++laps;
      // Runs before any packet of the next lap is fed, so the next lap already carries the shifted
      // counters and timestamps.
      advanceLap();
    }
  }
  // Called once per batch, after every run.
  flushDvr();
}

}  // namespace

bool startPlayer(std::uint64_t rate, std::uint64_t nowNs) { return setPlayerRate(rate, nowNs); }

void playerTick(std::uint64_t nowNs) {
  if (paused) return;
  std::uint64_t due = packetsDue(nowNs);
  // Ticks that come faster than one packet interval find nothing new and send nothing.
  if (due <= sentSinceBase) return;
  std::uint64_t backlog = due - sentSinceBase;
  // Half a second of packets at the current rate, but never below one tick's cap. Example: at
  // 10,000 packets a second the half second is 5,000, so the floor of 8,192 applies.
  std::uint64_t lagLimit = std::max<std::uint64_t>(kMaxPacketsPerTick, rateBps / kBitsPerPacket * kMaxLagNs / kNanosPerSecond);
  if (backlog > lagLimit) {
    ++restarts;
    // The backlog is forgotten, but the position is untouched, so the next tick goes on from the
    // packet after the last one sent.
    restartClock(nowNs);
    return;
  }
  std::uint64_t count = std::min(backlog, kMaxPacketsPerTick);
  sendPackets(count, nowNs < retuneEndNs);
  // Counts only what was sent; anything beyond the per-tick cap stays due and goes out on later
  // ticks.
  sentSinceBase += count;
}

bool zapPlayer(std::size_t service, std::uint64_t nowNs) {
  if (!zapTo(service)) return false;
  // With a gap of 0 the retune window is left as it was. The ull literal keeps the product in 64
  // bits.
  if (zapGapMs > 0) retuneEndNs = nowNs + zapGapMs * 1000000ull;
  return true;
}

void setZapGap(std::uint32_t ms) { zapGapMs = ms; }

void setAutozap(double seconds, std::uint64_t nowNs) {
  // 0 seconds gives an interval of 0, which autozapTick reads as off.
  autozapIntervalNs = static_cast<std::uint64_t>(std::llround(seconds * 1e9));
  nextAutozapNs = nowNs + autozapIntervalNs;
}

void autozapTick(std::uint64_t nowNs) {
  if (autozapIntervalNs == 0 || nowNs < nextAutozapNs) return;
  // Scheduled from the current time, not from the missed due time, so a late tick causes one zap,
  // not a burst.
  nextAutozapNs = nowNs + autozapIntervalNs;
  zapPlayer(nextService(), nowNs);
}

void pausePlayer() { paused = true; }

void resumePlayer(std::uint64_t nowNs) {
  // A resume without a pause keeps the running clock and its backlog.
  if (!paused) return;
  paused = false;
  restartClock(nowNs);
}

bool setPlayerRate(std::uint64_t rate, std::uint64_t nowNs) {
  // Rate 0 falls back to the measured PCR rate. When that is 0 too, or the rate is above kMaxRate,
  // false is returned and the previous rate stays.
  std::uint64_t chosen = rate != 0 ? rate : streamPcrRate();
  if (chosen == 0 || chosen > kMaxRate) return false;
  rateBps = chosen;
  // The new rate counts from now; otherwise the elapsed time would be recomputed at the new rate.
  restartClock(nowNs);
  return true;
}

void appendPlayerState(JsonLine& line) {
  jsonInt(line, "rate", static_cast<long long>(rateBps));
  jsonBool(line, "paused", paused);
  jsonInt(line, "packetsSent", static_cast<long long>(packetsSent));
  jsonInt(line, "laps", static_cast<long long>(laps));
  jsonInt(line, "position", static_cast<long long>(position));
  jsonInt(line, "clockRestarts", static_cast<long long>(restarts));
}

}  // namespace boxsim
