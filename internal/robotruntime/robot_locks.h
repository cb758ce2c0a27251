// One claim per robot at a time: operations on one robot run one after
// the other, operations on different robots side by side.
//
// A claim is not a mutex held by the thread: holding one across a call out
// (a launcher start that takes minutes) blocks only later claims of the
// same robot, and the table's own mutex is never held while waiting for a
// claim or while the claimer works.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pkg/core/mutex.h"
#include "pkg/core/thread_annotations.h"

namespace talveron::robotruntime {

class RobotLocks {
 public:
  // Called, without any lock held, when a claim has to wait for another
  // claim of the same robot.
  using WaitHook = std::function<void(const std::string& robot_id)>;

  explicit RobotLocks(WaitHook on_wait = nullptr) : on_wait_(std::move(on_wait)) {}
  RobotLocks(const RobotLocks&) = delete;
  RobotLocks& operator=(const RobotLocks&) = delete;

  // Held from Acquire until it is destroyed.
  class [[nodiscard]] Claim {
   public:
    Claim(Claim&& other) noexcept : locks_(other.locks_), robot_id_(std::move(other.robot_id_)) {
      other.locks_ = nullptr;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (locks_ != nullptr) locks_->Release(robot_id_);
    }

   private:
    friend class RobotLocks;
    Claim(RobotLocks* locks, std::string robot_id) : locks_(locks), robot_id_(std::move(robot_id)) {}
    RobotLocks* locks_;
    std::string robot_id_;
  };

  // Waits until no other claim of the robot is held, then claims it.
  Claim Acquire(const std::string& robot_id) EXCLUDES(mu_);

 private:
  struct Slot {
    bool held = false;
    core::CondVar released;
  };

  void Release(const std::string& robot_id) EXCLUDES(mu_);

  const WaitHook on_wait_;
  core::Mutex mu_;
  // One slot per robot, made on first use and never removed.
  std::map<std::string, std::unique_ptr<Slot>> slots_ GUARDED_BY(mu_);
};

}  // namespace talveron::robotruntime
