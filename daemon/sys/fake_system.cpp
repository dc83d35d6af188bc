/*
 * In-memory versions of the system services, for tests: a test scripts answers and state, the code
 * under test calls the ordinary interfaces, and the test then reads back what was recorded. Time
 * is simulated, so a sleep returns at once after moving the clock, and the routing messages fall
 * due by that same clock. The HTTP client saves bodies into the fake file system. Shared state is
 * guarded by mutexes, but scripted handlers and the sleep hook run after the lock is released, so
 * they may call back into the object that invoked them.
 */
#include "daemon/sys/fake_system.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace qb::sys {

// ------------------------------------------------------------------ clock

namespace {

// Month and day count from 1. The year has 64 bits like the day count it comes from; localTime
// narrows it.
struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (Howard
// Hinnant's civil_from_days): eras of 400 years, years starting in March so
// that the leap day falls at the end.
CivilDate civilFromDays(int64_t days) {
  // Moves day zero to 1 March of year 0. For 1970-01-01, z is 719468, which gives era 4, day
  // 135080 of the era, year 369 of the era and day 306 of that year: shifted month 10, day 1, so
  // January of 4 * 400 + 369 + 1 = 1970.
  const int64_t z = days + 719468;
  // Integer division cuts towards zero, so a negative z is first lowered to get the floor: z = -1
  // gives era -1 and day 146096 of it, keeping dayOfEra within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  // Takes the leap days out before dividing by 365, so the result stays within 0..399. On the
  // era's last day, 146096 - 100 + 4 - 1 = 145999, which gives 399; without the last term it would
  // give 400.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March on have 153 days (31+30+31+30+31), and this ratio reproduces that
  // pattern without a table of month lengths.
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
  const int day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // January and February end a year that began in March, so they belong to the next calendar year.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

// The clock counts whole nanoseconds; only this conversion to double rounds, by a fraction of a
// microsecond for present-day times.
double FakeClock::wallSeconds() {
  std::lock_guard lock(mu_);
  return static_cast<double>(wall_.count()) / 1e9;
}

std::chrono::nanoseconds FakeClock::monotonic() {
  std::lock_guard lock(mu_);
  return monotonic_;
}

// Returns at once after moving both clocks and the slept total. A zero or negative pause moves
// nothing, yet the hook still runs with it.
void FakeClock::sleepFor(std::chrono::nanoseconds d) {
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard lock(mu_);
    if (d.count() > 0) {
      wall_ += d;
      monotonic_ += d;
      slept_ += d;
    }
    // Copied under the lock and called outside it, so the hook can read or advance this clock, or
    // replace itself, without deadlock.
    hook = sleepHook_;
  }
  if (hook) hook(d);
}

// Applies no time zone: the result is UTC, which keeps formatted times the same on every machine.
LocalTime FakeClock::localTime(double unixSeconds) {
  const auto total = static_cast<int64_t>(std::floor(unixSeconds));
  constexpr int64_t kDay = 86400;
  // Floor division, so times before 1970 fall on the right day: -1 gives day -1 and second 86399
  // of it, that is 1969-12-31 23:59:59.
  const int64_t days = total >= 0 ? total / kDay : -((-total + kDay - 1) / kDay);
  const int64_t ofDay = total - days * kDay;
  const CivilDate date = civilFromDays(days);
  LocalTime lt;
  lt.year = static_cast<int>(date.year);
  lt.month = date.month;
  lt.day = date.day;
  lt.hour = static_cast<int>(ofDay / 3600);
  lt.minute = static_cast<int>(ofDay / 60 % 60);
  lt.second = static_cast<int>(ofDay % 60);
  return lt;
}

// Time that passes without anybody sleeping: slept() does not grow and the hook does not run.
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += d;
  monotonic_ += d;
}

// Steps the wall clock alone, as a changed system time would; monotonic time and whatever is
// measured by it stay as they were.
void FakeClock::setWallSeconds(double unixSeconds) {
  std::lock_guard lock(mu_);
  // Whole seconds and fraction apart: seconds * 1e9 alone would lose the
  // fraction to rounding.
  const double whole = std::floor(unixSeconds);
  // 1.25 becomes 1 s plus 250000000 ns. The floor keeps the fraction non-negative for times before
  // 1970 too: -0.5 is -1 s plus 500000000 ns.
  wall_ = std::chrono::seconds(static_cast<int64_t>(whole)) +
          std::chrono::nanoseconds(std::llround((unixSeconds - whole) * 1e9));
}

void FakeClock::setSleepHook(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lock(mu_);
  sleepHook_ = std::move(hook);
}

std::chrono::nanoseconds FakeClock::slept() const {
  std::lock_guard lock(mu_);
  return slept_;
}

// -------------------------------------------------------- child processes

CommandResult commandExited(int status, std::string out, std::string err) {
  CommandResult r;
  r.started = true;
  r.exitStatus = status;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}

// Answers from the handler registered for exactly this path. The time limit is recorded for the
// test to inspect but not enforced, so a handler that should look timed out must return such a
// result itself.
CommandResult FakeCommandRunner::run(const std::string& path, const std::vector<std::string>& args,
                                     const std::optional<std::string>& input,
                                     std::chrono::milliseconds limit) {
  std::shared_ptr<const CommandHandler> handler;
  {
    std::lock_guard lock(mu_);
    CommandCall call{path, args, input, limit};
    // Recorded before the handler is looked up, so calls() also holds the commands nobody
    // scripted.
    calls_.push_back(call);
    const auto it = handlers_.find(path);
    if (it == handlers_.end()) {
      // An unscripted command does not stop the test; it gets a default result and is listed in
      // unexpected(), which a test can check to be empty.
      unexpected_.push_back(std::move(call));
      return CommandResult{};
    }
    // The shared pointer keeps the handler alive if on() replaces it while it runs, and running it
    // after the lock is released lets it use this runner.
    handler = it->second;
  }
  return (*handler)(args, input);
}

// Registering a path again replaces its handler; calls already running finish with the old one.
void FakeCommandRunner::on(std::string path, CommandHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::make_shared<const CommandHandler>(std::move(handler));
}

// Ignores arguments and input: each call of the path gets a copy of the same result.
void FakeCommandRunner::set(std::string path, CommandResult result) {
  on(std::move(path), [result = std::move(result)](const auto&, const auto&) { return result; });
}

std::vector<CommandCall> FakeCommandRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<CommandCall> FakeCommandRunner::unexpected() const {
  std::lock_guard lock(mu_);
  return unexpected_;
}

std::vector<CommandCall> FakeCommandRunner::callsOf(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<CommandCall> found;
  for (const CommandCall& c : calls_) {
    if (c.path == path) found.push_back(c);
  }
  return found;
}

// Forgets the recorded calls but keeps the handlers, so a test can look at one phase at a time.
void FakeCommandRunner::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  unexpected_.clear();
}

// ------------------------------------------------ signals and processes

bool FakeProcessControl::sendSignal(int pid, Signal sig) {
  std::lock_guard lock(mu_);
  // Recorded even when the process does not exist; the false below then stands for the failure
  // kill(2) reports for a missing process.
  signals_.push_back({pid, sig});
  if (!alive_.contains(pid)) return false;
  switch (sig) {
    case Signal::Stop:
      stopped_.insert(pid);
      break;
    case Signal::Continue:
      stopped_.erase(pid);
      break;
    // Takes effect at once even on a stopped process, where a real one would act on SIGTERM only
    // after being continued.
    case Signal::Terminate:
    case Signal::Kill:
      alive_.erase(pid);
      stopped_.erase(pid);
      break;
    case Signal::Hangup:
      break;
  }
  return true;
}

int FakeProcessControl::selfPid() {
  std::lock_guard lock(mu_);
  return selfPid_;
}

// Tells two processes that had the same pid apart: the number comes from setAlive, which gives a
// new one each time a pid comes to life. A dead pid gives "".
std::string FakeProcessControl::startTime(int pid) {
  std::lock_guard lock(mu_);
  if (!alive_.contains(pid)) return {};
  return "start-" + std::to_string(starts_[pid]);
}

void FakeProcessControl::blockServiceSignals() {
  std::lock_guard lock(mu_);
  blocked_ = true;
}

// Blocks the calling thread until raise() has queued a signal, then takes the oldest. The
// predicate also finds a signal raised before the wait began, so none is missed.
Signal FakeProcessControl::waitServiceSignal() {
  std::unique_lock lock(mu_);
  raised_.wait(lock, [this] { return !pending_.empty(); });
  const Signal sig = pending_.front();
  pending_.pop_front();
  return sig;
}

// Unlike the real call this one returns, so the caller runs on after it; the test reads the status
// from exited().
void FakeProcessControl::exitProcess(int status) {
  std::lock_guard lock(mu_);
  if (!exited_) exited_ = status;  // the first exit is the one that counts
}

void FakeProcessControl::setAlive(int pid, bool alive) {
  std::lock_guard lock(mu_);
  if (alive) {
    // Marking a living process alive again changes nothing. After it has died, the same pid gets a
    // new start number: with the counter at 3 it becomes "start-4".
    if (alive_.insert(pid).second) starts_[pid] = ++nextStart_;
  } else {
    alive_.erase(pid);
    // A dead process must not stay in the stopped set, or the pid would count as stopped when it
    // is used again.
    stopped_.erase(pid);
  }
}

bool FakeProcessControl::isAlive(int pid) const {
  std::lock_guard lock(mu_);
  return alive_.contains(pid);
}

bool FakeProcessControl::isStopped(int pid) const {
  std::lock_guard lock(mu_);
  return stopped_.contains(pid);
}

void FakeProcessControl::setSelfPid(int pid) {
  std::lock_guard lock(mu_);
  selfPid_ = pid;
}

// Plays a signal sent to the service itself, for waitServiceSignal. It does not appear in
// signals(), which lists what the service sent to others.
void FakeProcessControl::raise(Signal sig) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(sig);
  }
  raised_.notify_all();
}

std::vector<SentSignal> FakeProcessControl::signals() const {
  std::lock_guard lock(mu_);
  return signals_;
}

void FakeProcessControl::clearSignals() {
  std::lock_guard lock(mu_);
  signals_.clear();
}

bool FakeProcessControl::serviceSignalsBlocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

std::optional<int> FakeProcessControl::exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

// ------------------------------------------------------------------ files

namespace {

// Gives a path one spelling as a map key: "/a/b//" becomes "/a/b" and "/" stays. Doubled slashes
// inside the path, "." and ".." are not resolved.
std::string normalize(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/a/b" gives "/a", "/a" gives "/", and "/" gives itself. A name without a slash gives "", which
// the loops that climb towards the root must stop at or rule out.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True only strictly below `dir`. The check for the slash keeps "/ab" from counting as under "/a";
// "/" needs its own case because it already ends in one.
bool isUnder(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path.front() == '/';
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// "/a/b" gives "", "a" and "b". The empty first part keeps an absolute pattern from matching a
// relative path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// "*" and "?" within one component, with backtracking to the last "*".
bool matchComponent(std::string_view pattern, std::string_view name) {
  // starP is the last star seen and starN the place in the name where its match ends. For "a*c" on
  // "abcc" the star first takes nothing, then "b", then "bc", after which the final "c" fits.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // Mismatch after a star: let the star take one more character and try the rest of the
      // pattern again from there.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matchPath(std::string_view pattern, std::string_view path) {
  const auto want = components(pattern);
  const auto have = components(path);
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!matchComponent(want[i], have[i])) return false;
  }
  return true;
}

}  // namespace

// An open file is just its path plus a reference to the file system, which must outlive it. Each
// append looks the path up again, so after a rename the data goes to a new file under the old
// name.
class FakeAppendFile : public AppendFile {
 public:
  FakeAppendFile(FakeFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  bool append(std::string_view data) override { return fs_.appendTo(path_, data); }
  uint64_t size() override {
    const ReadResult r = fs_.readFile(path_);
    return r.ok ? r.data.size() : 0;
  }
  // Appends go to whatever file the path names, so the file never moves
  // away from under it.
  bool movedAway() override { return false; }
  void takeStandardStreamsFrom(AppendFile&) override {}

 private:
  FakeFileSystem& fs_;
  std::string path_;
};

// The root exists from the start and remove, removeAll and rename refuse to take it away: the
// climb in makeDirs ends there, and files directly under it need it as their parent.
FakeFileSystem::FakeFileSystem() {
  directories_["/"] = 0755;
}

// Compares plain text, not path components: the prefix "/var/log" also fails writes to
// "/var/logs/x". The caller holds mu_.
bool FakeFileSystem::writeFailsLocked(const std::string& path) const {
  return std::any_of(
      failingPrefixes_.begin(), failingPrefixes_.end(),
      [&](const std::string& prefix) { return path.compare(0, prefix.size(), prefix) == 0; });
}

bool FakeFileSystem::parentExistsLocked(const std::string& path) const {
  return directories_.contains(parentOf(path));
}

// A symbolic link is not followed: reading it gives its stored data, which is the target that
// readLink returns.
ReadResult FakeFileSystem::readFile(const std::string& rawPath) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  ReadResult r;
  if (const auto it = files_.find(path); it != files_.end()) {
    r.ok = true;
    r.data = it->second.data;
  } else {
    r.error = directories_.contains(path) ? "is a directory" : "no such file or directory";
  }
  return r;
}

bool FakeFileSystem::writeFile(const std::string& rawPath, std::string_view data, unsigned mode) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  // As with a real open, a missing parent directory is an error and is not created here.
  if (writeFailsLocked(path) || !parentExistsLocked(path) || directories_.contains(path)) {
    return false;
  }
  auto [it, created] = files_.try_emplace(path, FakeFile{"", mode});
  it->second.data = std::string(data);  // an existing file keeps its mode, as with open(2)
  // New contents count as not yet on disk until writeFileSynced writes them. The name's own mark
  // is separate and belongs to syncDirectory.
  it->second.dataSynced = false;
  return true;
}

bool FakeFileSystem::writeFileSynced(const std::string& rawPath, std::string_view data,
                                     unsigned mode) {
  // writeFile takes and releases mu_ itself, so the lock below must come after it.
  if (!writeFile(rawPath, data, mode)) return false;
  std::lock_guard lock(mu_);
  FakeFile& f = files_[normalize(rawPath)];
  // Sets the mode on an existing file too, which writeFile alone would leave as it was.
  f.mode = mode;
  f.dataSynced = true;
  return true;
}

// Marks the names of the files directly in this directory as durable, not those deeper down. A
// replacement that should survive a crash therefore needs writeFileSynced, then rename, then this
// call, because rename clears the mark.
bool FakeFileSystem::syncDirectory(const std::string& rawPath) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  if (!directories_.contains(path)) return false;
  for (auto& [name, f] : files_) {
    if (parentOf(name) == path) f.nameSynced = true;
  }
  return true;
}

bool FakeFileSystem::rename(const std::string& rawFrom, const std::string& rawTo) {
  const std::string from = normalize(rawFrom);
  const std::string to = normalize(rawTo);
  std::lock_guard lock(mu_);
  // Scripted write failures are looked up for the destination only; a source under a failing
  // prefix can still be moved out.
  if (failRenames_ || writeFailsLocked(to) || !parentExistsLocked(to)) return false;
  if (directories_.contains(from)) {
    // A directory moves with everything under it, to a name not in use
    // and not inside itself.
    if (from == "/" || files_.contains(to) || directories_.contains(to) || isUnder(to, from)) {
      return false;
    }
    const auto moveUnder = [&](auto& entries) {
      // The names are collected first, because changing keys during the walk could visit a moved
      // entry again.
      std::vector<std::string> names;
      for (const auto& entry : entries) {
        if (entry.first == from || isUnder(entry.first, from)) names.push_back(entry.first);
      }
      for (const std::string& name : names) {
        auto node = entries.extract(name);
        // Keeps the part below the old name: moving "/a" to "/b" turns "/a/x" into "/b/x", and
        // "/a" itself into "/b".
        node.key() = to + name.substr(from.size());
        entries.insert(std::move(node));
      }
    };
    moveUnder(directories_);
    moveUnder(files_);
    return true;
  }
  const auto it = files_.find(from);
  if (it == files_.end() || directories_.contains(to)) return false;
  // Taken out before the old entry is erased, so a file renamed to its own name survives. An
  // existing file at the destination is replaced whole, mode and owner included.
  FakeFile moved = std::move(it->second);
  moved.nameSynced = false;  // the new name is only in the cache
  files_.erase(it);
  files_[to] = std::move(moved);
  return true;
}

// Modes are only recorded for tests to read; the reads and writes here do not consult them.
bool FakeFileSystem::chmod(const std::string& rawPath, unsigned mode) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  if (const auto it = files_.find(path); it != files_.end()) {
    it->second.mode = mode;
    return true;
  }
  if (const auto it = directories_.find(path); it != directories_.end()) {
    it->second = mode;
    return true;
  }
  return false;
}

bool FakeFileSystem::makeDirs(const std::string& rawPath, unsigned mode) {
  const std::string path = normalize(rawPath);
  if (path.empty() || path.front() != '/') return false;
  std::lock_guard lock(mu_);
  // Comes before the scripted failure: a directory that already exists is a success even under a
  // failing prefix.
  if (directories_.contains(path)) return true;
  if (writeFailsLocked(path)) return false;
  std::vector<std::string> missing;
  // Climbs to the nearest existing directory: with "/a" present, "/a/b/c" lists "/a/b/c" and
  // "/a/b". Nothing has been created yet, so a file in the way leaves the tree unchanged.
  for (std::string dir = path; !directories_.contains(dir); dir = parentOf(dir)) {
    if (files_.contains(dir)) return false;
    missing.push_back(dir);
  }
  for (const std::string& dir : missing) directories_[dir] = mode;
  return true;
}

// Removes a file or an empty directory. Scripted write failures do not affect removal.
bool FakeFileSystem::remove(const std::string& rawPath) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  if (files_.erase(path) > 0) return true;
  if (path == "/" || !directories_.contains(path)) return false;
  const auto hasChild = [&](const auto& entry) { return isUnder(entry.first, path); };
  if (std::any_of(files_.begin(), files_.end(), hasChild) ||
      std::any_of(directories_.begin(), directories_.end(), hasChild)) {
    return false;  // not empty
  }
  directories_.erase(path);
  return true;
}

bool FakeFileSystem::removeAll(const std::string& rawPath) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  const auto gone = [&](const auto& entry) {
    return entry.first == path || isUnder(entry.first, path);
  };
  std::erase_if(files_, gone);
  // The root entry stays even when the path is "/", so that case leaves an empty but usable file
  // system. A path that does not exist counts as success.
  std::erase_if(directories_, [&](const auto& entry) { return entry.first != "/" && gone(entry); });
  return true;
}

bool FakeFileSystem::exists(const std::string& rawPath) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  return files_.contains(path) || directories_.contains(path);
}

std::optional<LinkStatus> FakeFileSystem::linkStatus(const std::string& rawPath) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  if (const auto it = files_.find(path); it != files_.end()) {
    return LinkStatus{it->second.uid, it->second.symlink, false, it->second.mode};
  }
  if (const auto it = directories_.find(path); it != directories_.end()) {
    const auto owner = directoryOwners_.find(path);
    // Directories carry only a mode in their map, so owners live in a second one; without an entry
    // there the owner is root.
    return LinkStatus{owner == directoryOwners_.end() ? 0u : owner->second, false, true,
                      it->second};
  }
  return std::nullopt;
}

std::optional<std::string> FakeFileSystem::readLink(const std::string& rawPath) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  const auto it = files_.find(path);
  if (it == files_.end() || !it->second.symlink) return std::nullopt;
  return it->second.data;
}

std::vector<std::string> FakeFileSystem::glob(const std::string& pattern) {
  std::lock_guard lock(mu_);
  std::vector<std::string> found;
  for (const auto& entry : files_) {
    if (matchPath(pattern, entry.first)) found.push_back(entry.first);
  }
  for (const auto& entry : directories_) {
    if (matchPath(pattern, entry.first)) found.push_back(entry.first);
  }
  // Files and directories were gathered in two runs; sorting merges them into one order by path.
  std::sort(found.begin(), found.end());
  return found;
}

std::unique_ptr<AppendFile> FakeFileSystem::openAppend(const std::string& rawPath, unsigned mode) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  if (writeFailsLocked(path) || !parentExistsLocked(path) || directories_.contains(path)) {
    return nullptr;
  }
  // Creates the file when missing; an existing one keeps its contents and mode.
  files_.try_emplace(path, FakeFile{"", mode});
  return std::make_unique<FakeAppendFile>(*this, path);
}

std::string FakeFileSystem::makeTempDir(const std::string& prefix) {
  // A slash would put the directory somewhere below /tmp whose parent might not exist.
  if (prefix.find('/') != std::string::npos) return "";
  std::lock_guard lock(mu_);
  while (true) {
    std::string suffix = std::to_string(++tempDirCount_);
    // Pads to six digits, so number 7 gives "000007"; longer numbers stay whole. Names are
    // therefore predictable, and one already in use is skipped for the next number.
    suffix.insert(0, suffix.size() < 6 ? 6 - suffix.size() : 0, '0');
    const std::string path = "/tmp/" + prefix + suffix;
    if (writeFailsLocked(path)) return "";
    if (files_.contains(path) || directories_.contains(path)) continue;
    directories_.try_emplace("/tmp", 01777);
    directories_[path] = 0700;
    return path;
  }
}

std::optional<std::vector<ArchiveEntry>> FakeFileSystem::listArchive(const std::string& rawPath) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  const auto file = files_.find(path);
  if (file == files_.end()) return std::nullopt;
  // Listings are keyed by the file's contents, not its path, so an archive keeps its listing when
  // it is downloaded, copied or renamed. Contents nobody scripted give nullopt, the same as a
  // missing file or an archive scripted as unreadable.
  const auto listing = archives_.find(file->second.data);
  return listing == archives_.end() ? std::nullopt : listing->second;
}

// Names are relative to the directory, which is not listed itself, and directories end in a slash:
// below "/t", "/t/a" is "a/" and "/t/a/f" is "a/f". Directories come before files.
std::optional<std::vector<ArchiveEntry>> FakeFileSystem::listTree(const std::string& rawDir) {
  const std::string dir = normalize(rawDir);
  std::lock_guard lock(mu_);
  if (!directories_.contains(dir)) return std::nullopt;
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  std::vector<ArchiveEntry> entries;
  for (const auto& [path, mode] : directories_) {
    if (isUnder(path, dir)) {
      entries.push_back({path.substr(prefix.size()) + "/", ArchiveEntry::Type::Directory});
    }
  }
  for (const auto& [path, file] : files_) {
    if (isUnder(path, dir)) {
      entries.push_back({path.substr(prefix.size()),
                         file.symlink ? ArchiveEntry::Type::Symlink : ArchiveEntry::Type::File});
    }
  }
  return entries;
}

void FakeFileSystem::scriptArchive(std::string contents,
                                   std::optional<std::vector<ArchiveEntry>> listing) {
  std::lock_guard lock(mu_);
  archives_[std::move(contents)] = std::move(listing);
}

bool FakeFileSystem::appendTo(const std::string& path, std::string_view data) {
  std::lock_guard lock(mu_);
  // Checked on every append, so a failure scripted after the file was opened takes effect on the
  // next write.
  if (writeFailsLocked(path)) return false;
  // A removed file lives on in the real system as long as it is open; here
  // it simply comes back.
  files_[path].data.append(data);
  return true;
}

// Sets up a test's files: it creates missing parents and ignores scripted failures. An existing
// file is replaced whole, so an owner or link mark from setOwner is lost and must be set again
// afterwards.
void FakeFileSystem::putFile(const std::string& rawPath, std::string data, unsigned mode) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  for (std::string dir = parentOf(path); !dir.empty() && !directories_.contains(dir);
       dir = parentOf(dir)) {
    directories_[dir] = 0755;
  }
  files_[path] = FakeFile{std::move(data), mode};
}

std::optional<FakeFile> FakeFileSystem::file(const std::string& rawPath) const {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  if (const auto it = files_.find(path); it != files_.end()) return it->second;
  return std::nullopt;
}

bool FakeFileSystem::isDirectory(const std::string& rawPath) const {
  std::lock_guard lock(mu_);
  return directories_.contains(normalize(rawPath));
}

std::optional<unsigned> FakeFileSystem::mode(const std::string& rawPath) const {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  if (const auto it = files_.find(path); it != files_.end()) return it->second.mode;
  if (const auto it = directories_.find(path); it != directories_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> FakeFileSystem::filePaths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const auto& entry : files_) paths.push_back(entry.first);
  return paths;
}

// A file marked as a link keeps its data, which then serves as the link's target. A directory can
// get an owner but not be made a link.
bool FakeFileSystem::setOwner(const std::string& rawPath, unsigned uid, bool symlink) {
  const std::string path = normalize(rawPath);
  std::lock_guard lock(mu_);
  const auto it = files_.find(path);
  if (it == files_.end()) {
    if (symlink || !directories_.contains(path)) return false;
    directoryOwners_[path] = uid;
    return true;
  }
  it->second.uid = uid;
  it->second.symlink = symlink;
  return true;
}

// Prefixes add up until stopFailingWrites clears them all; the switch for renames is separate and
// is not reset by it.
void FakeFileSystem::failWritesUnder(std::string prefix) {
  std::lock_guard lock(mu_);
  failingPrefixes_.push_back(std::move(prefix));
}

void FakeFileSystem::stopFailingWrites() {
  std::lock_guard lock(mu_);
  failingPrefixes_.clear();
}

void FakeFileSystem::failRenames(bool fail) {
  std::lock_guard lock(mu_);
  failRenames_ = fail;
}

// ------------------------------------------------------------------- HTTP

HttpResponse httpAnswer(long status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse httpFailure(std::string error) {
  HttpResponse r;
  r.error = std::move(error);
  return r;
}

// Runs the steps in a fixed order: record, find the handler, check the peer, create the target
// file, call the handler, apply the size limit. Even a request nobody answers is therefore in
// requests().
HttpResponse FakeHttpClient::send(const HttpRequest& req) {
  std::shared_ptr<const HttpHandler> handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // An exact URL wins over any prefix.
    if (const auto it = exact_.find(req.url); it != exact_.end()) {
      handler = it->second;
    } else {
      size_t best = 0;
      for (const auto& [prefix, h] : prefixes_) {
        if (prefix.size() >= best && req.url.compare(0, prefix.size(), prefix) == 0) {
          best = prefix.size();
          handler = h;
        }
      }
    }
  }
  if (!handler) return httpFailure("connection refused");
  // Asked before the target file is created and before the handler runs, so a refused server sees
  // no request and leaves no file behind.
  if (req.acceptPeer) {
    ConnectedPeer peer;
    if (!req.unixSocket.empty()) {
      peer.local = true;
      std::lock_guard lock(mu_);
      const auto it = socketUids_.find(req.unixSocket);
      // A socket whose owner was not set with setSocketServerUid belongs to root.
      peer.uid = it == socketUids_.end() ? 0u : it->second;
    } else {
      // "http://host:port/...": the port, 80 when none is given.
      const size_t host = req.url.find("://");
      const size_t start = host == std::string::npos ? 0 : host + 3;
      const size_t end = req.url.find('/', start);
      const std::string authority = req.url.substr(start, end - start);
      const size_t colon = authority.rfind(':');
      peer.port = colon == std::string::npos ? 80 : std::atoi(authority.c_str() + colon + 1);
    }
    if (!req.acceptPeer(peer)) return httpFailure("the server is not one to trust");
  }

  // Like the real client, the target file exists before the request goes out.
  if (!req.saveTo.empty() && !files_.writeFile(req.saveTo, "", 0644)) {
    return httpFailure("cannot create " + req.saveTo);
  }
  HttpResponse response = (*handler)(req);
  // Zero means no limit, and a body of exactly the limit passes. With a limit of 10, a body of 11
  // bytes is refused and its first 10 are left in the target file.
  if (req.maxBodyBytes != 0 && response.body.size() > req.maxBodyBytes) {
    // As the real client: what arrived up to the limit may be in the file.
    if (!req.saveTo.empty()) {
      files_.writeFile(req.saveTo, std::string_view(response.body).substr(0, req.maxBodyBytes),
                       0644);
    }
    HttpResponse refused =
        httpFailure("response body over " + std::to_string(req.maxBodyBytes) + " bytes");
    refused.tooLarge = true;
    return refused;
  }
  if (!req.saveTo.empty()) {
    files_.writeFile(req.saveTo, response.body, 0644);
    // A saved body is found only in the file; the response keeps its status. This holds for error
    // statuses too, so the file alone does not show success.
    response.body.clear();
  }
  return response;
}

void FakeHttpClient::on(std::string url, HttpHandler handler) {
  std::lock_guard lock(mu_);
  exact_[std::move(url)] = std::make_shared<const HttpHandler>(std::move(handler));
}

void FakeHttpClient::onPrefix(std::string urlPrefix, HttpHandler handler) {
  std::lock_guard lock(mu_);
  prefixes_[std::move(urlPrefix)] = std::make_shared<const HttpHandler>(std::move(handler));
}

void FakeHttpClient::setSocketServerUid(std::string socketPath, unsigned uid) {
  std::lock_guard lock(mu_);
  socketUids_[std::move(socketPath)] = uid;
}

void FakeHttpClient::set(std::string url, HttpResponse response) {
  // Each request gets a copy of the response, because send empties the body of the one it saves to
  // a file.
  on(std::move(url), [response = std::move(response)](const HttpRequest&) { return response; });
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeHttpClient::urls() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> urls;
  for (const HttpRequest& r : requests_) urls.push_back(r.url);
  return urls;
}

void FakeHttpClient::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// --------------------------------------------------------------- console

void FakeConsole::out(std::string_view text) {
  std::lock_guard lock(mu_);
  out_.append(text);
}

void FakeConsole::err(std::string_view text) {
  std::lock_guard lock(mu_);
  err_.append(text);
}

std::string FakeConsole::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string FakeConsole::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

// ---------------------------------------------------------------- System

BuildSettings fakeSettings() {
  BuildSettings s;
  // The .test domain is reserved and does not exist in public DNS, so a request that bypassed the
  // fake client would reach no real server.
  s.ipEchoUrls = {"https://echo1.test/", "https://echo2.test/"};
  s.traceUrl = "https://ai.test/cdn-cgi/trace";
  s.ipinfoUrl = "http://ipinfo.test/json/";
  s.manifestUrl = "https://updates.test/help/quellbrand/version.json";
  s.caFile = "";
  s.signingTeam = "TESTTEAM42";
  s.makerSite = "https://maker.test";
  s.updateFirstDelaySec = 20;
  // installToolLimitSec is not set here and keeps the default of its type.
  s.updatePeriodSec = 1800;
  return s;
}

// ---------------------------------------------------------- code identity

bool FakeCodeIdentity::peerIsSignedApp(const Peer& peer, const std::string& appBundlePath,
                                       const std::string& team) {
  std::lock_guard lock(mu_);
  // Recorded before the decision, so refused peers are in asked() as well. A peer passes only when
  // bundle path, team and pid all match what the test set.
  asked_.push_back(peer);
  return appBundlePath == bundle_ && team == team_ && apps_.contains(peer.pid);
}

// The weaker question: it ignores the signing team and is not recorded in asked().
bool FakeCodeIdentity::peerRunsApp(const Peer& peer, const std::string& appBundlePath) {
  std::lock_guard lock(mu_);
  return appBundlePath == bundle_ && apps_.contains(peer.pid);
}

void FakeCodeIdentity::setSignedApp(int pid, bool isApp) {
  std::lock_guard lock(mu_);
  if (isApp) {
    apps_.insert(pid);
  } else {
    apps_.erase(pid);
  }
}

void FakeCodeIdentity::expect(std::string appBundlePath, std::string team) {
  std::lock_guard lock(mu_);
  bundle_ = std::move(appBundlePath);
  team_ = std::move(team);
}

std::vector<Peer> FakeCodeIdentity::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

// ------------------------------------------------------- routing messages

class FakeRoutingSocket : public RoutingSocket {
 public:
  // Sockets share the queue of the one events object, so a message read through one is gone for
  // the others. The events object must outlive them.
  explicit FakeRoutingSocket(FakeRouteEvents& events) : events_(events) {}
  std::optional<std::string> receive(std::chrono::nanoseconds limit) override {
    return events_.receive(limit);
  }

 private:
  FakeRouteEvents& events_;
};

std::unique_ptr<RoutingSocket> FakeRouteEvents::open(std::string& error) {
  std::lock_guard lock(mu_);
  // Affects only later opens; a socket already open goes on receiving.
  if (refuse_) {
    error = "routing socket: refused by the test";
    return nullptr;
  }
  return std::make_unique<FakeRoutingSocket>(*this);
}

void FakeRouteEvents::deliver(std::string datagram, std::chrono::nanoseconds after) {
  // Due times are in simulated monotonic time, so a message arrives when a sleep or advance()
  // moves the clock far enough. A negative delay means now.
  const auto arrival = clock_.monotonic() + std::max(after, std::chrono::nanoseconds{0});
  std::lock_guard lock(mu_);
  queue_.emplace(arrival, std::move(datagram));  // after any of the same arrival
}

void FakeRouteEvents::refuseOpen(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

// Counts the messages whose time has not come as well as those ready to be read.
size_t FakeRouteEvents::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

size_t FakeRouteEvents::read() const {
  std::lock_guard lock(mu_);
  return read_;
}

// Plays a blocking read by moving the clock. With a limit of 10 ms, a message due in 4 ms moves it
// by 4 and is returned; one due in 12 ms stays queued while the clock moves by 10 and nothing is
// returned. A zero limit only polls.
std::optional<std::string> FakeRouteEvents::receive(std::chrono::nanoseconds limit) {
  limit = std::max(limit, std::chrono::nanoseconds{0});
  const auto now = clock_.monotonic();
  std::optional<std::string> message;
  std::chrono::nanoseconds wait = limit;
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty() && queue_.begin()->first <= now + limit) {
      // A message that is already due costs no time.
      wait = std::max(queue_.begin()->first - now, std::chrono::nanoseconds{0});
      // Chosen before the sleep below: what the sleep hook delivers meanwhile waits for the next
      // call, even if it falls due earlier.
      message = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      ++read_;
    }
  }
  // Outside the lock: the sleep hook may deliver more.
  if (wait.count() > 0) clock_.sleepFor(wait);
  return message;
}

FakeSystem::FakeSystem() = default;

}  // namespace qb::sys
