// One program per user. The first start claims the user's program data folder for as
// long as its process lives, and the system lets go of the claim when the process dies,
// however it dies. A later start finds the claim taken, asks the running copy to show its
// window and ends. The main thread, once, before anything reads the settings.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace twvpn_desktop::platform {

// The running copy's claim, held until it is destroyed or the process ends. Linux: a lock
// (flock) on a file in the folder, and a socket beside it on which later starts ask for
// the window. Windows: a named mutex in the session's namespace; later starts post a
// registered message to the tray window.
class InstanceLock {
 public:
  struct Held;  // the system's handles
  explicit InstanceLock(std::unique_ptr<Held> held);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  Held& held() const { return *held_; }

 private:
  std::unique_ptr<Held> held_;
};

struct InstanceClaim {
  enum class Outcome {
    claimed,      // this start is the running copy; `lock` holds the claim
    handed_over,  // another copy runs and has been asked to show its window
    unchecked,    // the claim could not be examined (`problem` says why); run without it
  };
  Outcome outcome = Outcome::unchecked;
  std::shared_ptr<InstanceLock> lock;
  std::string problem;
};

// Claims the program for the user whose program data folder is `folder`, creating the
// folder when it is missing. When another copy holds the claim, asks it to show its window
// (waiting a few seconds for a copy that is still starting) and gives handed_over.
InstanceClaim claim_instance(const std::filesystem::path& folder);

}  // namespace twvpn_desktop::platform
