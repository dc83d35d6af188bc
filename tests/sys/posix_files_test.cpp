// The real file system, rooted in a scratch directory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/sys/posix_system.h"
#include "tests/sys/temp_root.h"

namespace qb::sys {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempRoot;
namespace fs = std::filesystem;

unsigned hostMode(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the file-creation mask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root.path().empty()) << "mkdtemp failed"; }

  TempRoot root;
  PosixSystem sys{root.path(), builtinSettings()};
  FileSystem& files = sys.files();
};

TEST_F(PosixFilesTest, AbsolutePathsLandUnderTheRoot) {
  ASSERT_TRUE(files.makeDirs("/etc/qb", 0755));
  ASSERT_TRUE(files.writeFile("/etc/qb/config.json", "{\"a\":1}", 0600));

  EXPECT_EQ(root.read("/etc/qb/config.json"), "{\"a\":1}");
  EXPECT_FALSE(fs::exists("/etc/qb/config.json"));
  const ReadResult back = files.readFile("/etc/qb/config.json");
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.data, "{\"a\":1}");
  EXPECT_EQ(back.error, "");
}

TEST_F(PosixFilesTest, ReadingAMissingFileGivesTheSystemsErrorText) {
  const ReadResult r = files.readFile("/etc/none.json");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.error, std::strerror(ENOENT));
}

TEST_F(PosixFilesTest, WriteFileTruncatesAnExistingFile) {
  root.put("/f", "a much longer old content");
  ASSERT_TRUE(files.writeFile("/f", "new", 0644));
  EXPECT_EQ(root.read("/f"), "new");
}

TEST_F(PosixFilesTest, NothingCanBeCreatedInAMissingDirectory) {
  EXPECT_FALSE(files.writeFile("/no/such/dir/file", "x", 0644));
  EXPECT_EQ(files.openAppend("/no/such/dir/log", 0644), nullptr);
  EXPECT_FALSE(writeFileAtomic(files, "/no/such/dir/file", "x", 0644));
}

TEST_F(PosixFilesTest, AtomicWriteGivesTheExactModeWhateverTheUmask) {
  ScopedUmask mask(077);
  root.put("/var/run/status.json", "old");
  ::chmod(root.host("/var/run/status.json").c_str(), 0600);

  ASSERT_TRUE(writeFileAtomic(files, "/var/run/status.json", "{\"state\":\"PROTECTED\"}", 0644));

  EXPECT_EQ(root.read("/var/run/status.json"), "{\"state\":\"PROTECTED\"}");
  EXPECT_EQ(hostMode(root.host("/var/run/status.json")), 0644u);
  EXPECT_FALSE(fs::exists(root.host("/var/run/status.json.tmp")));
}

TEST_F(PosixFilesTest, SyncedAtomicWriteReplacesTheFileWithTheExactMode) {
  ScopedUmask mask(077);
  root.put("/etc/qb/config.json", "old");

  ASSERT_TRUE(writeFileAtomic(files, "/etc/qb/config.json", "{\"use_pf\": true}", 0644,
                              Durability::Synced));

  EXPECT_EQ(root.read("/etc/qb/config.json"), "{\"use_pf\": true}");
  EXPECT_EQ(hostMode(root.host("/etc/qb/config.json")), 0644u);
  EXPECT_FALSE(fs::exists(root.host("/etc/qb/config.json.tmp")));
  EXPECT_TRUE(files.syncDirectory("/"));
  EXPECT_FALSE(files.syncDirectory("/etc/none"));
  EXPECT_FALSE(files.syncDirectory("/etc/qb/config.json")) << "not a directory";
  EXPECT_FALSE(files.writeFileSynced("/no/such/dir/file", "x", 0644));
  EXPECT_FALSE(writeFileAtomic(files, "/no/such/dir/file", "x", 0644, Durability::Synced));
}

TEST_F(PosixFilesTest, AFailedRenameLeavesTheTmpFileAndTheTargetUntouched) {
  // A directory in the target's place: the write succeeds, the rename cannot.
  root.put("/data/status.json/keep", "kept");

  EXPECT_FALSE(writeFileAtomic(files, "/data/status.json", "new", 0644));

  EXPECT_EQ(root.read("/data/status.json.tmp"), "new");
  EXPECT_EQ(root.read("/data/status.json/keep"), "kept");
}

TEST_F(PosixFilesTest, MakeDirsCreatesEveryMissingDirectoryWithTheMode) {
  ScopedUmask mask(077);
  root.put("/var/placeholder", "");

  ASSERT_TRUE(files.makeDirs("/var/run/ai-quellbrand/sub/", 0755));

  for (const char* dir : {"/var/run", "/var/run/ai-quellbrand", "/var/run/ai-quellbrand/sub"}) {
    EXPECT_TRUE(fs::is_directory(root.host(dir))) << dir;
    EXPECT_EQ(hostMode(root.host(dir)), 0755u) << dir;
  }
  EXPECT_TRUE(files.makeDirs("/var/run/ai-quellbrand", 0700)) << "an existing directory is fine";
  EXPECT_EQ(hostMode(root.host("/var/run/ai-quellbrand")), 0755u) << "and keeps its mode";
  EXPECT_FALSE(files.makeDirs("/var/placeholder/below", 0755)) << "a file is in the way";
}

TEST_F(PosixFilesTest, RemoveTakesFilesAndEmptyDirectoriesOnly) {
  root.put("/d/file", "x");
  fs::create_directories(root.host("/empty"));

  EXPECT_FALSE(files.remove("/d")) << "not empty";
  EXPECT_TRUE(fs::exists(root.host("/d/file")));
  EXPECT_TRUE(files.remove("/d/file"));
  EXPECT_TRUE(files.remove("/empty"));
  EXPECT_FALSE(files.remove("/missing"));
  EXPECT_FALSE(fs::exists(root.host("/d/file")));
  EXPECT_FALSE(fs::exists(root.host("/empty")));
}

TEST_F(PosixFilesTest, RemoveAllRemovesATreeButNeverWhatALinkPointsTo) {
  TempRoot outside;
  const std::string precious = outside.host("/precious/keep.txt");
  outside.put("/precious/keep.txt", "keep");
  root.put("/tmp/qb-upd-1/app.zip", "zip");
  root.put("/tmp/qb-upd-1/ext/ZARN QuellBrand.app/Contents/Resources/quellbrandd", "bin");
  fs::create_directory_symlink(outside.host("/precious"), root.host("/tmp/qb-upd-1/ext/link"));
  fs::create_symlink(precious, root.host("/tmp/qb-upd-1/file-link"));

  EXPECT_TRUE(files.removeAll("/tmp/qb-upd-1"));

  EXPECT_FALSE(fs::exists(fs::symlink_status(root.host("/tmp/qb-upd-1"))));
  EXPECT_EQ(outside.read("/precious/keep.txt"), "keep");
  EXPECT_TRUE(files.removeAll("/tmp/qb-upd-1")) << "nothing left is success";
}

TEST_F(PosixFilesTest, AnAppendFileKnowsItsSizeAndWhenItsPathWasMovedAway) {
  ASSERT_TRUE(files.makeDirs("/var/log", 0755));
  auto log = files.openAppend("/var/log/x.log", 0644);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append("12345"));
  EXPECT_EQ(log->size(), 5u);
  EXPECT_FALSE(log->movedAway());

  ASSERT_TRUE(files.rename("/var/log/x.log", "/var/log/x.log.0"));
  EXPECT_TRUE(log->movedAway()) << "no file at the path";
  root.put("/var/log/x.log", "");  // the rotation tool's fresh file
  EXPECT_TRUE(log->movedAway()) << "another file at the path";
  ASSERT_TRUE(files.remove("/var/log/x.log"));
  ASSERT_TRUE(files.rename("/var/log/x.log.0", "/var/log/x.log"));
  EXPECT_FALSE(log->movedAway()) << "moved back";
}

TEST_F(PosixFilesTest, ExistsFollowsLinksAndSeesEveryType) {
  root.put("/file", "");
  fs::create_directories(root.host("/dir"));
  fs::create_symlink(root.host("/file"), root.host("/good-link"));
  fs::create_symlink(root.host("/gone"), root.host("/dangling-link"));

  EXPECT_TRUE(files.exists("/file"));
  EXPECT_TRUE(files.exists("/dir"));
  EXPECT_TRUE(files.exists("/good-link"));
  EXPECT_FALSE(files.exists("/dangling-link"));
  EXPECT_FALSE(files.exists("/gone"));
}

TEST_F(PosixFilesTest, RenameAndChmodWorkUnderTheRoot) {
  root.put("/a", "content");
  EXPECT_TRUE(files.chmod("/a", 0640));
  EXPECT_EQ(hostMode(root.host("/a")), 0640u);
  EXPECT_TRUE(files.rename("/a", "/b"));
  EXPECT_EQ(root.read("/b"), "content");
  EXPECT_FALSE(files.rename("/a", "/c"));
  EXPECT_FALSE(files.chmod("/a", 0600));
}

TEST_F(PosixFilesTest, TempDirsAreNewPrivateDirectoriesInTheRootsTmp) {
  // This root has no /tmp yet; a machine always has one, so it is made.
  const std::string first = files.makeTempDir("qb-upd-");
  const std::string second = files.makeTempDir("qb-upd-");

  EXPECT_THAT(first, ::testing::MatchesRegex("/tmp/qb-upd-[A-Za-z0-9]{6}"));
  EXPECT_NE(first, second);
  for (const std::string& dir : {first, second}) {
    EXPECT_TRUE(fs::is_directory(root.host(dir))) << dir;
    EXPECT_EQ(hostMode(root.host(dir)), 0700u) << dir;
  }
  EXPECT_EQ(hostMode(root.host("/tmp")), 01777u);
  EXPECT_EQ(files.makeTempDir("../escape-"), "") << "a prefix names no other directory";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(PosixFilesTest, GlobMatchesWithinOneComponentAndHidesTheRoot) {
  root.put("/tmp/a-mihomo.sock", "");
  root.put("/tmp/.hidden-mihomo.sock", "");
  root.put("/tmp/mihomo.log", "");
  root.put("/tmp/deeper/b-mihomo.sock", "");
  root.put("/var/run/clash-verge-service/users/501/verge-mihomo.sock", "");
  root.put("/var/run/clash-verge-service/users/0/verge-mihomo.sock", "");

  EXPECT_THAT(sorted(files.glob("/tmp/*mihomo*.sock")),
              ElementsAre("/tmp/.hidden-mihomo.sock", "/tmp/a-mihomo.sock"));
  EXPECT_THAT(sorted(files.glob("/var/run/clash-verge-service/users/*/verge-mihomo.sock")),
              ElementsAre("/var/run/clash-verge-service/users/0/verge-mihomo.sock",
                          "/var/run/clash-verge-service/users/501/verge-mihomo.sock"));
  EXPECT_THAT(
      sorted(files.glob("/var/run/clash-verge-service/users/*")),
      ElementsAre("/var/run/clash-verge-service/users/0", "/var/run/clash-verge-service/users/501"))
      << "\".\" and \"..\" are not matches";
  EXPECT_THAT(files.glob("/nowhere/*.sock"), IsEmpty());
  // A directory on the way that is a link is followed, as /var is on the Mac.
  std::filesystem::create_directory_symlink(root.host("/var/run"), root.host("/run-link"));
  EXPECT_THAT(sorted(files.glob("/run-link/clash-verge-service/users/*/verge-mihomo.sock")),
              ElementsAre("/run-link/clash-verge-service/users/0/verge-mihomo.sock",
                          "/run-link/clash-verge-service/users/501/verge-mihomo.sock"));
  EXPECT_THAT(files.glob("/tmp/../*"), IsEmpty()) << "no step out of the root";
}

TEST_F(PosixFilesTest, AppendFileAddsToTheEndAcrossOpenings) {
  ScopedUmask mask(022);
  ASSERT_TRUE(files.makeDirs("/var/log", 0755));
  {
    auto log = files.openAppend("/var/log/ai-quellbrand.log", 0644);
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->append("first\n"));
    EXPECT_TRUE(log->append("second\n"));
  }
  auto again = files.openAppend("/var/log/ai-quellbrand.log", 0600);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->append("third\n"));

  EXPECT_EQ(root.read("/var/log/ai-quellbrand.log"), "first\nsecond\nthird\n");
  EXPECT_EQ(hostMode(root.host("/var/log/ai-quellbrand.log")), 0644u) << "mode from creation";
}

}  // namespace
}  // namespace qb::sys
