// The one seam between the service and the operating system.
//
// Everything the service needs from the OS (child processes, signals, clocks,
// files, HTTP, local and routing sockets, the console) is reached through the
// narrow interfaces below, gathered in `System`. There are three implementations:
//   - PosixSystem with root "" and the built-in settings: production;
//   - PosixSystem with a root directory and settings from a file:
//     quellbrandd-sim, every absolute path resolved under that directory;
//   - FakeSystem: in memory, scripted tool outputs and HTTP answers, manual
//     clock (unit tests).
//
// Failures are empty results, never exceptions. Every implementation is safe
// to call from any thread at the same time unless a method says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::sys {

// ---------------------------------------------------------------- clocks

struct LocalTime {
  int year = 0;    // four digits
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix time in seconds with fraction: the clock's nanoseconds / 1e9.
  virtual double wallSeconds() = 0;
  // Monotonic reading from an arbitrary origin; never goes back.
  virtual std::chrono::nanoseconds monotonic() = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;
  // Local calendar time of a Unix time, in the machine's time zone.
  virtual LocalTime localTime(double unixSeconds) = 0;
};

// ------------------------------------------------------- child processes

struct CommandResult {
  bool started = false;   // the program could be started at all
  bool timedOut = false;  // killed for exceeding its time limit
  int exitStatus = -1;    // exit status when it ended normally, else -1
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error

  // Started, ended by itself within its limit, and exited with status 0.
  bool succeeded() const { return started && !timedOut && exitStatus == 0; }
};

// A hung tool must never freeze supervision: every run has a time limit.
inline constexpr std::chrono::milliseconds kDefaultToolLimit{10'000};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the program at the absolute `path` (never through a shell) with
  // `args` (argv[1..]). `input`, when given, is written to its standard
  // input, which is then closed; otherwise standard input is empty.
  virtual CommandResult run(const std::string& path, const std::vector<std::string>& args,
                            const std::optional<std::string>& input = std::nullopt,
                            std::chrono::milliseconds limit = kDefaultToolLimit) = 0;
};

// ------------------------------------------------ signals and processes

// Signals by meaning: the numbers differ between macOS and Linux.
enum class Signal { Stop, Continue, Terminate, Kill, Hangup };

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // True when the signal was delivered to process `pid`.
  virtual bool sendSignal(int pid, Signal sig) = 0;
  virtual int selfPid() = 0;
  // When process `pid` started, as an opaque text that two processes that
  // held the same id at different times never share (so a stopped process
  // can be told from a new one that reused its id). "" when there is no
  // such process or it cannot be read.
  virtual std::string startTime(int pid) = 0;
  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and every
  // thread it starts later. Call before any other thread exists.
  virtual void blockServiceSignals() = 0;
  // Waits until one of them arrives; gives Terminate for SIGTERM and
  // SIGINT, Hangup for SIGHUP (reopen the log).
  virtual Signal waitServiceSignal() = 0;
  // Ends the process at once with `status`, after flushing the console.
  // Other threads are not unwound. Never returns in production.
  virtual void exitProcess(int status) = 0;
};

// ------------------------------------------------------------------ files

struct ReadResult {
  bool ok = false;
  std::string data;
  std::string error;  // the system's error text when !ok
};

// A file opened for appending, kept open for the life of its owner.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual bool append(std::string_view data) = 0;
  // Bytes in the file now (0 when unknown).
  virtual uint64_t size() = 0;
  // The path it was opened at now names another file or none: a rotation
  // tool moved it away, so further lines would go where nobody looks.
  virtual bool movedAway() = 0;
  // Where the process's standard output or error is `previous` (launchd
  // points both at the log), points them at this file instead, so that
  // they follow the log to its new file.
  virtual void takeStandardStreamsFrom(AppendFile& previous) = 0;
};

struct LinkStatus {
  unsigned uid = 0;        // owner
  bool symlink = false;    // a symbolic link (never followed here)
  bool directory = false;  // a directory
  unsigned mode = 0;       // permission bits, sticky bit included (07777)
};

// One entry of an archive, as stored: its name is neither cleaned nor
// resolved.
struct ArchiveEntry {
  enum class Type { File, Directory, Symlink, HardLink, Other };  // Other: devices, fifos...
  std::string name;
  Type type = Type::File;
};

// Every absolute path is resolved under the system's root ("" in
// production); paths handed back (glob) are given without the root.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual ReadResult readFile(const std::string& path) = 0;
  // Creates or truncates `path` with permissions `mode` and writes `data`.
  virtual bool writeFile(const std::string& path, std::string_view data, unsigned mode) = 0;
  // The same with permissions exactly `mode` (whatever the file-creation
  // mask), and the data and mode are on the disk when it returns true, not
  // only in the system's or the drive's cache.
  virtual bool writeFileSynced(const std::string& path, std::string_view data, unsigned mode) = 0;
  // Puts the directory's entries on the disk: a file created or renamed in
  // it survives a power loss once this returns true.
  virtual bool syncDirectory(const std::string& path) = 0;
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  virtual bool chmod(const std::string& path, unsigned mode) = 0;
  // Creates the directory and any missing parents with `mode`; true when it
  // exists afterwards.
  virtual bool makeDirs(const std::string& path, unsigned mode) = 0;
  // Removes a file, a socket or an empty directory.
  virtual bool remove(const std::string& path) = 0;
  // Removes a directory tree; true when nothing is left.
  virtual bool removeAll(const std::string& path) = 0;
  // A status query on the path succeeds (it exists, of any type).
  virtual bool exists(const std::string& path) = 0;
  // `path` as the person who started the service finds it, for messages.
  virtual std::string shownPath(const std::string& path) { return path; }
  // The entry itself, a symbolic link not followed (lstat): its owner and
  // whether it is a link. Nothing when there is no such entry.
  virtual std::optional<LinkStatus> linkStatus(const std::string& path) = 0;
  // The target of the symbolic link at `path`, not followed further;
  // nothing when it is no link or cannot be read. Implementations without
  // links have none.
  virtual std::optional<std::string> readLink(const std::string& path);
  // Matches of a shell pattern ("*" within one component), in no set order.
  virtual std::vector<std::string> glob(const std::string& pattern) = 0;
  // Opens `path` for appending, creating it with `mode`; null on failure.
  virtual std::unique_ptr<AppendFile> openAppend(const std::string& path, unsigned mode) = 0;
  // Creates a new directory in the system's temporary directory whose name
  // is `prefix` followed by a unique random suffix; gives its path, or ""
  // on failure.
  virtual std::string makeTempDir(const std::string& prefix);
  // The entries of the zip archive at `path` as its central directory
  // lists them (what an extractor writes), read to its end; nothing when it
  // is not a zip archive or cannot be read whole. Nothing is extracted.
  virtual std::optional<std::vector<ArchiveEntry>> listArchive(const std::string& path);
  // Everything below the directory `dir`, as an archive lists it: names
  // relative to `dir`, a directory's with a trailing "/", each typed by
  // lstat (a link is a link, never followed). Nothing when `dir` is no real
  // directory or a part of the tree cannot be read.
  virtual std::optional<std::vector<ArchiveEntry>> listTree(const std::string& dir);
};

// The directory part of `path`: "/" for "/x", "." for a bare name.
std::string parentDirectory(std::string_view path);

enum class Durability {
  Cached,  // a power loss may take the new file (or, with it, the old one)
  Synced,  // data and name are on the disk before the call returns
};

// Writes `path` + ".tmp" with `mode`, sets the mode again (whatever the
// file-creation mask), then renames it over `path`, so that a reader sees
// the old or the new file, never a part. A failed write leaves `path`
// untouched; a failed rename leaves the ".tmp" file beside it. True when
// the new file is in place. Synced: the ".tmp" file's data reaches the disk
// before the rename and the directory after it, so that after a power loss
// `path` holds the old or the new contents, never an empty file.
bool writeFileAtomic(FileSystem& fs, const std::string& path, std::string_view data, unsigned mode,
                     Durability durability = Durability::Cached);

// ------------------------------------------------------------------- HTTP

// The server end of a connection an HTTP request made, as the kernel
// tells it.
struct ConnectedPeer {
  // A Unix-domain socket's server: its uid from the socket's credentials
  // (nothing when they could not be read).
  bool local = false;
  std::optional<unsigned> uid;
  // A TCP server: the port connected to (its owner is the platform's to
  // look up).
  int port = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Whole request: connect, send, answer and body together. Must be > 0.
  std::chrono::milliseconds timeout{0};
  // Connect phase alone; 0 means bounded only by `timeout`.
  std::chrono::milliseconds connectTimeout{0};
  // HTTP proxy for the request, "http://127.0.0.1:7897"; "" for direct.
  std::string proxy;
  // When not empty, the connection goes to this Unix-domain socket (an
  // absolute path, resolved under the root) whatever the URL's host.
  std::string unixSocket;
  bool followRedirects = false;
  // With followRedirects: refuse any redirect to a non-HTTPS URL.
  bool httpsOnlyRedirects = false;
  // When not empty, the body is streamed into this file (resolved under the
  // root) instead of `HttpResponse::body`.
  std::string saveTo;
  // Largest body taken, in bytes (also into saveTo); 0 for no limit. A
  // longer body, announced or sent, ends the request as no answer, with
  // `tooLarge` set; saveTo may then hold up to this many bytes of it.
  uint64_t maxBodyBytes = 0;
  // When set, asked about the server once connected, before anything is
  // sent; false ends the request as no answer. Asked again for every
  // connection, so a server that is swapped later is seen.
  std::function<bool(const ConnectedPeer&)> acceptPeer;
};

struct HttpResponse {
  long status = 0;        // 0 when no answer arrived
  std::string body;       // what was read, also when reading broke off
  std::string error;      // transport error or timeout; "" when an answer came
  bool tooLarge = false;  // the body passed HttpRequest::maxBodyBytes
  bool answered() const { return error.empty() && status != 0; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse send(const HttpRequest& req) = 0;
};

// --------------------------------------------------------- local sockets

// Who is at the other end of a local connection, as the kernel tells it
// (never as the client says).
struct Peer {
  unsigned uid = 0;
  int pid = 0;             // 0 when the system does not tell
  std::string auditToken;  // macOS: the peer's audit_token_t bytes; "" elsewhere
};

// One accepted connection of a Unix-domain stream socket; closed when
// destroyed.
class LocalConnection {
 public:
  virtual ~LocalConnection() = default;
  // The peer's credentials from the socket; nothing when they cannot be
  // read (the caller then trusts it with nothing).
  virtual std::optional<Peer> peer() = 0;
  // Reads at most `size` bytes, waiting at most `limit` for them. Gives the
  // number read, 0 at the end of the stream, -1 on an error or time-out.
  virtual long read(char* buf, size_t size, std::chrono::milliseconds limit) = 0;
  // Writes all of `data` in one call; false when the peer is gone. Never
  // raises SIGPIPE.
  virtual bool write(std::string_view data) = 0;
  // The peer has closed its end (it no longer waits for a reply). Without
  // a way to tell, false.
  virtual bool peerGone() { return false; }
};

// What LocalListener::wait found.
struct LocalReadiness {
  bool client = false;         // a client waits to be accepted
  std::vector<bool> readable;  // per connection given: bytes, its end or an error to read
};

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  // Waits for the next connection; null when accepting fails.
  virtual std::unique_ptr<LocalConnection> accept() = 0;

  // For one task that serves many connections at once:
  // Waits at most `limit` until a client waits to be accepted (looked for
  // only when `clients`) or one of `conns`, connections that this listener
  // accepted, has something to read: a read of it then does not wait.
  // Nothing is ready when `limit` passed first; a wait that fails waits
  // the limit out, so a caller never spins.
  virtual LocalReadiness wait(const std::vector<LocalConnection*>& conns, bool clients,
                              std::chrono::milliseconds limit) = 0;
  // Accepts a client that waits, without waiting for one: null when none
  // does, and null with `failed` set when accepting fails as accept() does.
  virtual std::unique_ptr<LocalConnection> acceptWaiting(bool& failed) = 0;
};

class LocalSockets {
 public:
  virtual ~LocalSockets() = default;
  // Binds a Unix-domain stream socket at `path` (resolved under the root)
  // and listens on it. Null on failure, with the system's error text.
  virtual std::unique_ptr<LocalListener> listen(const std::string& path, std::string& error) = 0;
};

// ------------------------------------------------------- routing messages

// The kernel's notices of changes to the routing table and the interfaces,
// one message per datagram in macOS's layout (daemon/platform/macos/
// routing_message.h). On macOS a routing socket (PF_ROUTE), which carries
// only what the kernel writes; in the simulation a Unix datagram socket
// bound at ROOT/.sim/routing.sock, which the world writes to. Closed when
// destroyed.
class RoutingSocket {
 public:
  virtual ~RoutingSocket() = default;
  // Waits at most `limit` for the next message and gives its bytes (one
  // datagram; of a longer one only the first kMaxRoutingMessage bytes).
  // Nothing only once `limit` has passed: a socket that fails waits the
  // limit out, so a caller that reads until a deadline never spins.
  virtual std::optional<std::string> receive(std::chrono::nanoseconds limit) = 0;
};

inline constexpr size_t kMaxRoutingMessage = 4096;

class RouteEvents {
 public:
  virtual ~RouteEvents() = default;
  // A routing socket; null when none can be opened, with the reason.
  virtual std::unique_ptr<RoutingSocket> open(std::string& error) = 0;
};

// --------------------------------------------------------------- netlink

// The kernel's routing netlink (Linux, NETLINK_ROUTE). Only what the kernel
// itself sent is given back: datagrams from any other sender (a local
// process can address a netlink socket too) are dropped.
class Netlink {
 public:
  virtual ~Netlink() = default;
  // Sends `request` (whole netlink messages) on a fresh socket and gives
  // the kernel's answer: the bytes of every datagram up to and including
  // the one that ends it (NLMSG_DONE, an error message, or a message that
  // is not part of a multi-part answer), concatenated. Nothing when the
  // socket fails or no end arrives within `limit`.
  virtual std::optional<std::string> request(std::string_view request,
                                             std::chrono::milliseconds limit) = 0;
  // Joins the multicast groups `groups` (RTMGRP_* bits). Each receive
  // gives one datagram, which may hold several messages, with the same
  // contract as RoutingSocket::receive. Null when none can be opened,
  // with the reason.
  virtual std::unique_ptr<RoutingSocket> subscribe(uint32_t groups, std::string& error) = 0;
};

inline constexpr size_t kMaxNetlinkDatagram = 65536;

// ---------------------------------------------------------- code identity

// The code signature of a peer process.
class CodeIdentity {
 public:
  virtual ~CodeIdentity() = default;
  // True when the peer runs the application bundle installed at
  // `appBundlePath` (resolved under the root) and that bundle's signature
  // satisfies teamRequirement(team). False when anything is unknown.
  virtual bool peerIsSignedApp(const Peer& peer, const std::string& appBundlePath,
                               const std::string& team) = 0;
  // A cheap first look, no signature read: the peer's executable is a file
  // directly in the bundle's Contents/MacOS. Only ever a reason to look
  // further, never to trust.
  virtual bool peerRunsApp(const Peer& peer, const std::string& appBundlePath) = 0;
};

// The code requirement that the maker's releases satisfy: the application's
// bundle identifier, signed with an Apple-issued Developer ID of `team`. Nothing when `team` is
// empty or holds anything but capitals and digits, so that no outside text shapes the requirement.
std::optional<std::string> teamRequirement(std::string_view team);

// --------------------------------------------------------------- console

class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;  // standard output
  virtual void err(std::string_view text) = 0;  // standard error
};

// ---------------------------------------------------------- build settings

// Values fixed at build time in production; the simulation overrides them.
struct BuildSettings {
  std::vector<std::string> ipEchoUrls;  // the two built-in echo services
  std::string traceUrl;                 // whole URL of the AI trace page
  std::string ipinfoUrl;                // up to and including "/json/"
  std::string manifestUrl;              // release manifest, without "?t="
  std::string caFile;                   // extra CA bundle; "" for the system's
  std::string signingTeam;              // team identifier of releases
  std::string makerSite;                // the maker's web site
  double updateFirstDelaySec = 20;
  double updatePeriodSec = 1800;
  // Time limit of each tool that extracts, verifies or copies a release:
  // a bundle of a few hundred MiB on a slow disk takes minutes.
  double installToolLimitSec = 300;
};

// The production values.
BuildSettings builtinSettings();

// ---------------------------------------------------------------- System

class System {
 public:
  virtual ~System() = default;
  virtual Clock& clock() = 0;
  virtual CommandRunner& runner() = 0;
  virtual ProcessControl& processes() = 0;
  virtual FileSystem& files() = 0;
  virtual HttpClient& http() = 0;
  virtual Console& console() = 0;
  virtual const BuildSettings& settings() const = 0;
  // Implementations without local sockets refuse every listen.
  virtual LocalSockets& sockets();
  // Implementations without code signatures recognise no peer.
  virtual CodeIdentity& code();
  // Implementations without routing messages open no routing socket.
  virtual RouteEvents& routeEvents();
};

}  // namespace qb::sys
