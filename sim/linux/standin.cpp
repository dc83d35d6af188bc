// qb-netns-standin: a program that talks to the internet without pause, the
// stand-in for an AI program (or for any other program) in the network
// namespace tests. Each round it sends one UDP datagram and starts one TCP
// connection to the same address and port, from a fixed source port so
// that the other side can tell the stand-ins apart, and records in a stats
// file what the kernel did with them (see standin_stats.h).
//
//   qb-netns-standin --stats FILE --to ADDRESS --port PORT --sport PORT
//                    [--interval-us MICROSECONDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "sim/linux/standin_stats.h"

namespace {

using qb::netns::StandInDatagram;
using qb::netns::StandInStats;

int usage(std::string_view message) {
  std::cerr << "qb-netns-standin: " << message
            << "\nusage: qb-netns-standin --stats FILE --to ADDRESS --port PORT --sport PORT "
               "[--interval-us MICROSECONDS]\n";
  return 2;
}

bool parsePort(const std::string& text, int& port) {
  try {
    std::size_t used = 0;
    port = std::stoi(text, &used);
    return used == text.size() && port > 0 && port < 65536;
  } catch (...) {
    return false;
  }
}

StandInStats* mapStats(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  void* mem = MAP_FAILED;
  if (::ftruncate(fd, sizeof(StandInStats)) == 0) {
    mem = ::mmap(nullptr, sizeof(StandInStats), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return mem == MAP_FAILED ? nullptr : new (mem) StandInStats{};
}

void count(StandInStats& stats, int error) {
  if (error == EPERM) {
    std::uint64_t none = 0;
    stats.firstRefusedNs.compare_exchange_strong(none, qb::netns::monotonicNs());
    ++stats.refused;
  } else if (error == ENETUNREACH || error == EHOSTUNREACH) {
    ++stats.unroutable;
  } else {
    ++stats.otherErrors;
  }
}

int boundSocket(int type, int sport) {
  const int fd =
      ::socket(AF_INET, type | SOCK_CLOEXEC | (type == SOCK_STREAM ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(sport));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string statsPath, to;
  int port = 0, sport = 0;
  long intervalUs = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--stats") {
      statsPath = value;
    } else if (arg == "--to") {
      to = value;
    } else if (arg == "--port") {
      if (!parsePort(value, port)) return usage("bad --port " + value);
    } else if (arg == "--sport") {
      if (!parsePort(value, sport)) return usage("bad --sport " + value);
    } else if (arg == "--interval-us") {
      try {
        intervalUs = std::stol(value);
      } catch (...) {
        return usage("bad --interval-us " + value);
      }
      if (intervalUs < 0) return usage("bad --interval-us " + value);
    } else {
      return usage("unknown option " + arg);
    }
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  if (statsPath.empty() || port == 0 || sport == 0 ||
      ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr) != 1) {
    return usage("--stats, --to (an IPv4 address), --port and --sport are required");
  }
  StandInStats* stats = mapStats(statsPath);
  if (stats == nullptr) return usage("cannot map " + statsPath + ": " + std::strerror(errno));
  stats->magic = StandInStats::kMagic;

  const int udp = boundSocket(SOCK_DGRAM, sport);
  if (udp < 0) return usage("cannot bind UDP port " + std::to_string(sport));
  const auto* address = reinterpret_cast<const sockaddr*>(&remote);
  for (std::uint64_t round = 1;; ++round) {
    ++stats->attempts;
    const StandInDatagram datagram{StandInDatagram::kMagic, 0, round, qb::netns::monotonicNs()};
    if (::sendto(udp, &datagram, sizeof datagram, 0, address, sizeof remote) < 0) {
      count(*stats, errno);
    } else {
      ++stats->udpSent;
    }
    // A connection attempt: its SYN is what the other side counts. The
    // socket is closed while it is still connecting, which leaves nothing
    // behind on either side.
    const int tcp = boundSocket(SOCK_STREAM, sport);
    if (tcp >= 0) {
      if (::connect(tcp, address, sizeof remote) != 0 && errno != EINPROGRESS) count(*stats, errno);
      ::close(tcp);
    }
    stats->lastRoundNs = qb::netns::monotonicNs();
    if (intervalUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
  }
}
