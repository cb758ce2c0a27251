/*
 * Exercises the lock on real files: two opens within one process, descriptors that cannot be
 * locked, and a Python child that uses a classic record lock on the same byte. The fixture gives
 * each test its own directory and lock path, and Open creates the file on first use. The tests
 * close their descriptors themselves, while TearDown removes only the directory.
 */
#include "internal/ports/filelock/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/ports/process/process.h"

namespace talveron::ports::filelock {
namespace {

namespace fs = std::filesystem;

// The system's Python when there is one (starts fastest), else the one on PATH.
std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id together keep tests running at the same time from sharing a
    // lock file.
    dir_ = fs::temp_directory_path() / (std::string("filelock-") + info->name() + "-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "instance.lock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Open(int flags = O_RDWR) {
    // Without O_CLOEXEC a started child could inherit the descriptor and keep the open file, and
    // with it the lock, alive after the test closes its own copy.
    int fd = ::open(path_.c_str(), flags | O_CREAT | O_CLOEXEC, 0640);
    EXPECT_GE(fd, 0);
    return fd;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(FileLockTest, SecondOpenInSameProcessIsBusy) {
  int a = Open();
  int b = Open();
  ASSERT_TRUE(TryLock(a, path_));
  auto busy = TryLock(b, path_);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(core::Is(busy.error(), ErrBusy));
  EXPECT_EQ(busy.error().Message(), "lock " + path_ + ": instance lock is already held");

  // Taking it again through the same open is no conflict.
  EXPECT_TRUE(TryLock(a, path_));

  ASSERT_TRUE(Unlock(a, path_));
  ASSERT_TRUE(TryLock(b, path_));
  // The roles are now swapped: b holds the lock, so the open that held it first is refused.
  EXPECT_TRUE(core::Is(TryLock(a, path_).error(), ErrBusy));

  // Closing the holder's file drops the lock.
  ::close(b);
  EXPECT_TRUE(TryLock(a, path_));
  ::close(a);
}

TEST_F(FileLockTest, InvalidFiles) {
  auto none = TryLock(-1, path_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), ErrInvalid));
  // The descriptor check comes before the prefix is built, so this message has no "lock" and path
  // in front.
  EXPECT_EQ(none.error().Message(), "invalid argument");
  EXPECT_TRUE(core::Is(Unlock(-1, path_).error(), ErrInvalid));

  // An exclusive lock needs a file open for writing.
  int ro = Open(O_RDONLY);
  auto denied = TryLock(ro, path_);
  ASSERT_FALSE(denied);
  EXPECT_FALSE(core::Is(denied.error(), ErrBusy));
  // The kernel refuses a write lock on a read-only descriptor with EBADF, which is reported as
  // system text and not as ErrBusy.
  EXPECT_EQ(denied.error().Message(), "lock " + path_ + ": Bad file descriptor");
  ::close(ro);
}

// Another process holding a classic record lock on the byte, until it ends.
TEST_F(FileLockTest, HeldByAnotherProcessUntilItEnds) {
  int out[2];
  // The pipe tells the test when the child holds the lock, since the script prints only after
  // lockf has succeeded.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  process::Command cmd{.path = Python(),
                       .args = {"-c",
                                "import fcntl, sys, time\n"
                                "f = open(sys.argv[1], 'r+')\n"
                                "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                                "print('locked', flush=True)\n"
                                "time.sleep(300)\n",
                                path_},
                       .stdout_fd = out[1]};
  int fd = Open();
  auto tree = process::Start(cmd);
  ::close(out[1]);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Six letters of "locked" plus a terminating zero, so the buffer can be compared as a C string.
  char buf[7] = {};
  pollfd p{out[0], POLLIN, 0};
  // Waits at most 20 seconds. The parent's write end is already closed, so a child that dies early
  // ends the pipe and the read check fails instead of blocking.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_EQ(::read(out[0], buf, 6), 6);
  EXPECT_STREQ(buf, "locked");
  ::close(out[0]);

  EXPECT_TRUE(core::Is(TryLock(fd, path_).error(), ErrBusy));
  ASSERT_TRUE((*tree)->Kill());
  // The kernel drops a record lock when its process ends, so the child must be gone before the
  // lock is tried again.
  ASSERT_TRUE((*tree)->Wait(core::Context::Background()));
  EXPECT_TRUE(TryLock(fd, path_));

  // And the other way round: the other process cannot take it now.
  process::Command probe{.path = Python(),
                         .args = {"-c",
                                  "import fcntl, sys\n"
                                  "f = open(sys.argv[1], 'r+')\n"
                                  "try:\n"
                                  "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                                  "except OSError:\n"
                                  "    sys.exit(3)\n",
                                  path_}};
  auto probing = process::Start(probe);
  ASSERT_TRUE(probing);
  auto exit = (*probing)->Wait(core::Context::Background());
  ASSERT_TRUE(exit);
  // Code 3 comes only from the except branch around lockf; a lock that was granted would exit with
  // 0, and a failed open with Python's 1.
  EXPECT_EQ(exit->code, 3);
  ::close(fd);
}

}  // namespace
}  // namespace talveron::ports::filelock
