// What a traffic stand-in (qb-netns-standin) did, kept in a small file that
// the stand-in maps and updates as it goes, so that a test or a benchmark
// reads it at any moment, also while the stand-in is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <time.h>

namespace qb::netns {

// The file's layout; every field is written by the stand-in only. Times are
// CLOCK_MONOTONIC nanoseconds (one clock for every network namespace).
struct StandInStats {
  static constexpr std::uint64_t kMagic = 0x71626e6574737461;  // "qbnetsta"
  std::atomic<std::uint64_t> magic;
  std::atomic<std::uint64_t> attempts;    // loop rounds: one datagram, one connection attempt
  std::atomic<std::uint64_t> udpSent;     // datagrams the kernel took
  std::atomic<std::uint64_t> refused;     // sends and connects refused by the firewall (EPERM)
  std::atomic<std::uint64_t> unroutable;  // ENETUNREACH, EHOSTUNREACH
  std::atomic<std::uint64_t> otherErrors;
  std::atomic<std::uint64_t> firstRefusedNs;  // 0 until the first EPERM
  std::atomic<std::uint64_t> lastRoundNs;     // end of the latest round
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Every datagram starts with this, in host byte order: the receiver learns
// which round sent it and when.
struct StandInDatagram {
  static constexpr std::uint32_t kMagic = 0x71626169;  // "qbai"
  std::uint32_t magic;
  std::uint32_t reserved;
  std::uint64_t round;
  std::uint64_t sentNs;
};

// A read-only view of a stats file; copies of the counters on read().
class StandInStatsView {
 public:
  struct Snapshot {
    std::uint64_t attempts = 0, udpSent = 0, refused = 0, unroutable = 0, otherErrors = 0;
    std::uint64_t firstRefusedNs = 0, lastRoundNs = 0;
  };

  explicit StandInStatsView(const std::filesystem::path& file);
  ~StandInStatsView();
  StandInStatsView(const StandInStatsView&) = delete;
  StandInStatsView& operator=(const StandInStatsView&) = delete;

  // None while the stand-in has not initialised the file.
  std::optional<Snapshot> read() const;

 private:
  const StandInStats* stats_ = nullptr;
};

inline std::uint64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace qb::netns
