// The control socket spoken to byte by byte, as a hostile or a very busy
// client would: for the load tests and benchmarks, which must see every
// reply exactly as it came.
#pragma once

#include <chrono>
#include <string>

namespace qb::sim {

// A connected descriptor to the Unix socket at `path`; -1 on failure.
int connectControl(const std::string& path);
// Everything the peer sends until it closes, or until `limit` passes.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit);
// One command line written whole, and the whole reply (read for at most
// 30 s); "" when there was no connection.
std::string controlRequest(const std::string& socket, const std::string& line);

}  // namespace qb::sim
