#include "base/output_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/run_error.h"
#include "posix_test.h"
#include "resolve/lookup_cache.h"
#include "tests/test_support.h"

namespace tvk {
namespace {

using test::Exists;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

const std::string NewText = "new\r\nlines\r\n";

// Writes text through an output file and commits it: what a run does with
// its log and its cache.
void Save(const std::string& path, std::string_view text,
          TOutputCalls& calls = SystemOutputCalls()) {
  TOutputFile file(path, calls);
  if (!text.empty()) file.Write(text);
  file.Commit();
}

[[maybe_unused]] std::string SaveMessage(const std::string& path, std::string_view text = NewText) {
  try {
    Save(path, text);
  } catch (const TRunError& failure) {
    return failure.what();
  }
  return "";
}

// The system's calls as they are made, then made: a test sees their order.
class TRecordingCalls : public TOutputCalls {
 public:
  TPlan Plan(const std::string& path, std::uint32_t mode) override {
    return system_.Plan(path, mode);
  }
  std::error_code OpenDirect(const TPlan& plan, THandle& handle) override {
    return Note("open", system_.OpenDirect(plan, handle));
  }
  std::error_code CreateTemporary(const TPlan& plan, std::string& name, THandle& handle) override {
    return Note("create", system_.CreateTemporary(plan, name, handle));
  }
  std::error_code Write(THandle handle, std::string_view bytes) override {
    return Note("write", system_.Write(handle, bytes));
  }
  void StartWriteBack(THandle handle, std::uint64_t from, std::uint64_t count) override {
    system_.StartWriteBack(handle, from, count);
  }
  std::error_code Sync(THandle handle) override { return Note("sync", system_.Sync(handle)); }
  std::error_code Close(THandle handle) override { return Note("close", system_.Close(handle)); }
  std::error_code Rename(const std::string& from, const std::string& to) override {
    return Note("rename", system_.Rename(from, to));
  }
  std::error_code SyncFolder(const std::string& folder) override {
    return Note("sync folder", system_.SyncFolder(folder));
  }
  void Remove(const std::string& name) noexcept override {
    calls.push_back("remove");
    system_.Remove(name);
  }

  std::vector<std::string> calls;

 private:
  std::error_code Note(const char* call, std::error_code result) {
    calls.push_back(call);
    return result;
  }
  TOutputCalls& system_ = SystemOutputCalls();
};

// A replaced file's new content reaches the disk before the rename makes it
// the file, and the rename reaches it before the run ends: a crash leaves
// the old file or the new one whole. A new file replaces nothing and waits
// for no disk, as cp does not.
TEST(OutputFileTest, AReplacedFileIsSyncedBeforeTheRename) {
  TTempDir dir;
  const std::string path = dir / "out.log";
  const struct {
    bool oldFileThere;
    std::vector<std::string> calls;
  } cases[] = {
      {true, {"create", "write", "sync", "close", "rename", "sync folder"}},
      {false, {"create", "write", "close", "rename"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oldFileThere ? "replacing a file" : "creating a file");
    std::filesystem::remove(path);
    if (c.oldFileThere) WriteFile(path, "old content\n");
    TRecordingCalls calls;
    Save(path, NewText, calls);
    EXPECT_EQ(calls.calls, c.calls);
    EXPECT_EQ(ReadFile(path), NewText);
  }
}

#ifndef _WIN32
std::string CheckMessage(const std::string& path) {
  try {
    CheckOutputPath(path);
  } catch (const TRunError& failure) {
    return failure.what();
  }
  return "";
}

// Whether the child pid has ended, leaving it to be waited for.
bool ChildEnded(int pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
         info.si_pid != 0;
}

// A whileRunning for RunTool: sends signal to the run as soon as a name
// that begins with prefix is made in the folder; sent says whether it did.
// With after, only once a file of that name is there too. The folder is
// watched through inotify, so the watch takes no CPU from a run on a busy
// machine and wakes the moment the name is made; it ends when the run
// does, never by a clock (the test's time-out catches a hang), so a slow
// run under a sanitizer on a few loaded cores is no failure.
std::function<void(int)> SignalWhenNameShows(const TTempDir& dir, const std::string& prefix,
                                             int signal, bool& sent,
                                             const std::string& after = "") {
  return [&dir, prefix, signal, &sent, after](int pid) {
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(inotify_add_watch(watch, dir.Path().c_str(), IN_CREATE | IN_MOVED_TO), 0)
        << std::strerror(errno);
    bool afterSeen = after.empty();
    const auto see = [&](const std::string& name) {
      if (name == after) afterSeen = true;
      if (afterSeen && !sent && name.starts_with(prefix)) {
        kill(pid, signal);
        sent = true;
      }
    };
    // What the run made before the watch began.
    const std::vector<std::string> before = dir.Names();
    if (std::find(before.begin(), before.end(), after) != before.end()) afterSeen = true;
    for (const std::string& name : before) see(name);
    alignas(inotify_event) char events[64 * 1024];
    while (!sent && !ChildEnded(pid)) {
      pollfd ready{watch, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = read(watch, events, sizeof(events));
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0) see(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    close(watch);
  };
}

#endif

TVK_POSIX_TEST(OutputFileTest, AReplacedFileKeepsItsModeAndLinksStayLinks,
               "file modes and symlinks")
({
  TTempDir dir;
  const std::string path = dir / "out.log";
  WriteFile(path, "old content\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string link = dir / "link.log";
  ASSERT_EQ(symlink("out.log", link.c_str()), 0);

  Save(link, NewText);

  EXPECT_EQ(ReadFile(path), NewText);
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link must stay a link";
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.log", "out.log"}))
      << "no temporary file may stay behind";

  Save(path, "");
  EXPECT_EQ(ReadFile(path), "");
});

// A file system that fills up half way through the write: an existing file
// stays as it was, and no temporary file is left beside it.
TVK_POSIX_TEST(OutputFileTest, AWriteThatFailsHalfWayChangesNothing,
               "a full file system in a private mount namespace")
({
  TVK_REQUIRE_PRIVATE_NAMESPACES();
  std::string text;
  while (text.size() < (std::size_t{3} << 20)) text += "192.0.2.1 - - [x] \"GET /\" 200 1\r\n";
  for (const bool oldFileThere : {true, false}) {
    SCOPED_TRACE(oldFileThere ? "replacing a file" : "creating a file");
    TTempDir dir;
    const test::TPrivateSystem smallDisk{.tmpfsAt = dir.Path(), .tmpfsBytes = 1 << 20};
    const std::string report = test::RunInPrivateSystem(smallDisk, [&] {
      const std::string path = dir / "out.log";
      if (oldFileThere) WriteFile(path, "old content\n");
      std::string result = SaveMessage(path, text);
      for (const std::string& name : dir.Names())
        result += " | " + name + ": " + ReadFile(dir / name).substr(0, 40);
      return result;
    });
    const std::string failure =
        "Stream write error in file \"" + dir / "out.log" + "\". No space left on device";
    EXPECT_EQ(report, oldFileThere ? failure + " | out.log: old content\n" : failure);
  }
});

TVK_POSIX_TEST(OutputFileTest, LinksAreFollowedAsAShellRedirectFollowsThem, "POSIX symlinks")
({
  TTempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  WriteFile(dir / "sub/real.log", "old\n");
  ASSERT_EQ(symlink("sub/real.log", (dir / "one.log").c_str()), 0);
  ASSERT_EQ(symlink("one.log", (dir / "two.log").c_str()), 0);
  ASSERT_EQ(symlink("sub/not-yet.log", (dir / "dangling.log").c_str()), 0);
  ASSERT_EQ(symlink("loop-b", (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(symlink("loop-a", (dir / "loop-b").c_str()), 0);

  EXPECT_EQ(SaveMessage(dir / "two.log"), "");
  EXPECT_EQ(ReadFile(dir / "sub/real.log"), NewText) << "a chain of links ends at its file";
  EXPECT_EQ(SaveMessage(dir / "dangling.log"), "");
  EXPECT_EQ(ReadFile(dir / "sub/not-yet.log"), NewText) << "a dangling link's file is created";
  EXPECT_EQ(SaveMessage(dir / "loop-a"),
            "Cannot create file \"" + dir / "loop-a" + "\". Too many levels of symbolic links");
  for (const char* link : {"one.log", "two.log", "dangling.log"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(dir / link)) << link << " must stay a link";
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"dangling.log", "loop-a", "loop-b", "one.log",
                                                   "sub", "two.log"}));
});

// Another user's link in a sticky folder that anyone may write (/tmp) must
// not make us replace the file it points at, as the kernel's protection of
// symlinks would not follow it either; the owner's own and the folder
// owner's links are followed.
TVK_POSIX_TEST(OutputFileTest, AnotherUsersLinkInAStickyFolderIsNotFollowed,
               "POSIX symlinks and sticky folders")
({
  if (geteuid() != 0) {
    if (test::UnderCi()) FAIL() << "under CI: needs root to give a link to another user";
    GTEST_SKIP() << "needs root to give a link to another user";
  }
  TTempDir dir;
  const std::string sticky = dir / "tmp";
  ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  WriteFile(dir / "victim", "root's own file\n");
  const std::string foreign = sticky + "/planted.log";
  ASSERT_EQ(symlink((dir / "victim").c_str(), foreign.c_str()), 0);
  ASSERT_EQ(lchown(foreign.c_str(), 65534, 65534), 0);
  const std::string refused = "Cannot create file \"" + foreign + "\". Permission denied";
  EXPECT_EQ(CheckMessage(foreign), refused) << "seen before any lookup";
  EXPECT_EQ(SaveMessage(foreign), refused);
  EXPECT_EQ(ReadFile(dir / "victim"), "root's own file\n");
  EXPECT_EQ(test::TTempDir::NamesIn(sticky), std::vector<std::string>{"planted.log"});

  const std::string own = sticky + "/own.log";
  ASSERT_EQ(symlink((dir / "victim").c_str(), own.c_str()), 0);
  EXPECT_EQ(SaveMessage(own), "");
  EXPECT_EQ(ReadFile(dir / "victim"), NewText);
});

// The temporary file's name is longer than the target's; a name the folder
// takes must still work.
TVK_POSIX_TEST(OutputFileTest, NamesUpToTheFolderLimitWork, "POSIX name limits")
({
  TTempDir dir;
  for (const std::size_t length : {10, 243, 244, 250, 255}) {
    SCOPED_TRACE(length);
    const std::string name = std::string(length - 4, 'n') + ".log";
    const std::string path = dir / name;
    EXPECT_EQ(SaveMessage(path), "");
    EXPECT_EQ(ReadFile(path), NewText);
    WriteFile(path, "old\n");
    EXPECT_EQ(SaveMessage(path), "") << "replacing it too";
    EXPECT_EQ(ReadFile(path), NewText);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
    std::filesystem::remove(path);
  }
});

// A run stopped by a signal while it writes leaves the old file as it was
// and no temporary file, and ends as the signal says.
// The output is compressed, which keeps the write going for a while on a
// small log, so the signal reliably comes while the temporary file exists.
TVK_POSIX_TEST(OutputFileTest, ASignalDuringTheWriteLeavesTheOldFileAndNoTemporary,
               "POSIX signals sent to a child process")
({
  TTempDir dir;
  std::string log;
  for (std::uint32_t k = 0; log.size() < (std::size_t{16} << 20); ++k) {
    log += "client-" + std::to_string(k * 2654435761u) +
           ".example - - [22/Dec/2026:10:00:00 +0000] \"GET /" + std::to_string(k * 40503u) +
           "\" 200 " + std::to_string(k % 9973) + "\n";
  }
  WriteFile(dir / "access.log", log);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    WriteFile(dir / "out.log.gz", "old content\n");
    bool sent = false;
    const test::TRunResult result =
        test::RunTool({"--fast", dir / "access.log", dir / "out.log.gz"},
                      {.whileRunning = SignalWhenNameShows(dir, ".out.log.gz.tvk-", signal, sent)});
    ASSERT_TRUE(sent) << "the temporary file never showed";
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(ReadFile(dir / "out.log.gz"), "old content\n");
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"access.log", "out.log.gz"}));
  }
});

// A signal the run was started ignoring (SIGHUP under nohup) stays ignored:
// the run goes on to write its output as if nothing had come.
TVK_POSIX_TEST(OutputFileTest, ASignalIgnoredAtTheStartStaysIgnored,
               "POSIX signals sent to a child process")
({
  TTempDir dir;
  std::string log;
  for (std::uint32_t k = 0; log.size() < (std::size_t{16} << 20); ++k) {
    log += "client-" + std::to_string(k * 2654435761u) + ".example - - [x] \"GET /" +
           std::to_string(k * 40503u) + "\" 200 1\n";
  }
  WriteFile(dir / "access.log", log);
  WriteFile(dir / "out.log.gz", "old content\n");
  bool sent = false;
  const test::TRunResult result =
      test::RunTool({"--fast", dir / "access.log", dir / "out.log.gz"},
                    {.ignoredSignals = {SIGHUP},
                     .whileRunning = SignalWhenNameShows(dir, ".out.log.gz.tvk-", SIGHUP, sent)});
  ASSERT_TRUE(sent) << "the temporary file never showed";
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(ReadFile(dir / "out.log.gz"), "old content\n");
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"access.log", "out.log.gz"}));
});

// The lookup cache is replaced the same way: a run stopped while it writes
// the cache leaves the old cache whole. The run learns one name (from a
// hosts file of its own), so that it writes the cache at all.
TVK_POSIX_TEST(OutputFileTest, ASignalDuringTheCacheWriteLeavesTheOldCache,
               "POSIX signals sent to a child process")
({
  TVK_REQUIRE_PRIVATE_NAMESPACES();
  TTempDir dir;
  std::string cache;
  const std::string learned = CacheTimeText(std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() -
                                            3600);
  for (int k = 0; k < 300000; ++k) {
    cache += "10." + std::to_string(k >> 16) + "." + std::to_string((k >> 8) & 255) + "." +
             std::to_string(k & 255) + " " + learned + " host-" + std::to_string(k) + ".example\n";
  }
  WriteFile(dir / "cache", cache);
  WriteFile(dir / "access.log", "127.0.0.1 - - x\n");
  bool sent = false;
  const test::TRunResult result = test::RunTool(
      {"--fast", "--cache", dir / "cache", dir / "access.log", dir / "out.log"},
      {.whileRunning = SignalWhenNameShows(dir, ".cache.tvk-", SIGTERM, sent, "out.log"),
       .hosts = "127.0.0.1 local.example\n"});
  ASSERT_TRUE(sent) << "the temporary cache never showed";
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_TRUE(ReadFile(dir / "cache") == cache) << "the old cache, whole";
  EXPECT_EQ(dir.Names(),
            (std::vector<std::string>{"access.log", "cache", "cache.lock", "out.log"}));
});

}  // namespace
}  // namespace tvk
