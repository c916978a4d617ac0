// Built into a folder of its own with the stand-in core beside it: these tests change who
// may write the core and its folder, which the other connect tests must not see.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/connect.h"
#include "core/stop.h"
#include "platform/files.h"
#include "support/core_fixture.h"

namespace twvpn_desktop {
namespace {

namespace fs = std::filesystem;

fs::path core_folder() { return *platform::executable_folder() / "core"; }
fs::path core_file() { return core_folder() / "sing-box"; }

// Gives a path back its owner and mode when it goes.
class Restore {
 public:
  explicit Restore(fs::path path) : path_(std::move(path)) { ::stat(path_.c_str(), &before_); }
  ~Restore() {
    ::chown(path_.c_str(), before_.st_uid, before_.st_gid);
    ::chmod(path_.c_str(), before_.st_mode & 07777);
  }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  fs::path path_;
  struct stat before_ {};
};

void add_mode(const fs::path& path, mode_t bits) {
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  ASSERT_EQ(::chmod(path.c_str(), (now.st_mode & 07777) | bits), 0);
}

struct Change {
  const char* what;
  fs::path path;
  std::function<void(const fs::path&)> apply;
};

// Run as root, the core runs as root too, so it must be one that no other user can have
// replaced; run as a user, it could only ever have been replaced by that user.
std::vector<Change> unsafe_changes() {
  return {
      {"folder writable by others", core_folder(), [](const fs::path& p) { add_mode(p, S_IWOTH); }},
      {"folder writable by its group", core_folder(), [](const fs::path& p) { add_mode(p, S_IWGRP); }},
      {"core writable by others", core_file(), [](const fs::path& p) { add_mode(p, S_IWOTH); }},
      {"core writable by its group", core_file(), [](const fs::path& p) { add_mode(p, S_IWGRP); }},
      {"core owned by another user", core_file(), [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, -1), 0); }},
      {"folder owned by another user", core_folder(), [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, -1), 0); }},
  };
}

using CoreTrust = testing::CoreTest;

TEST_F(CoreTrust, AsRootACoreThatAnotherUserCanChangeIsNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to a program that runs as root";
  for (const Change& change : unsafe_changes()) {
    SCOPED_TRACE(change.what);
    {
      const Restore restore(change.path);
      change.apply(change.path);
      if (::testing::Test::HasFatalFailure()) return;
      const auto result = connect_blocking(app);
      ASSERT_FALSE(result.ok());
      const std::string reason = change.path.string();
      EXPECT_EQ(result.error().rfind("core_failed:", 0), 0u) << result.error();
      EXPECT_NE(result.error().find(reason), std::string::npos) << result.error();
      const auto lines = log_lines();
      ASSERT_EQ(lines.size(), 1u) << "one line says why";
      EXPECT_EQ("core_failed:" + lines[0], result.error());
      EXPECT_EQ(core_id(), 0) << "no core runs";
      EXPECT_FALSE(fs::exists(work_folder() / "received.json")) << "the core never started";
    }
    // Put back as it was, the same core starts.
    const auto result = connect_blocking(app);
    ASSERT_TRUE(result.ok()) << result.error();
    stop_core(*app.state->lock_state());
    fs::remove(work_folder() / "received.json");
  }
}

// The rule itself on files of a temporary folder: who owns them and who may write them.
TEST(CoreTrustRule, AsRootOnlyRootMayChangeTheFileOrItsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to a program that runs as root";
  const testing::TempDir dir;
  const fs::path folder = dir.path() / "core";
  const fs::path file = folder / "sing-box";
  struct Case {
    const char* what;
    mode_t folder_mode;
    mode_t file_mode;
    uid_t folder_owner;
    uid_t file_owner;
    bool refused;
  };
  const Case cases[] = {
      {"root's, writable by root alone", 0755, 0755, 0, 0, false},
      {"read-only for all", 0555, 0555, 0, 0, false},
      {"folder sticky but writable by all", 01777, 0755, 0, 0, true},
      {"folder writable by group", 0775, 0755, 0, 0, true},
      {"file writable by others", 0755, 0757, 0, 0, true},
      {"file another user's", 0755, 0755, 0, 1000, true},
      {"folder another user's", 0755, 0755, 1000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(folder);
    testing::write_file(file, "#!/bin/sh\n");
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chown(file.c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    const auto reason = platform::replaceable_by_others(file);
    EXPECT_EQ(reason.has_value(), c.refused) << reason.value_or("");
    if (reason) {
      EXPECT_EQ(reason->find('\n'), std::string::npos) << "one line";
    }
    fs::remove_all(folder);
  }
  EXPECT_TRUE(platform::replaceable_by_others(folder / "missing")) << "what cannot be examined is not trusted";
}

// A core that is a link (as to a copy of the core elsewhere that has a capability) is as safe
// as the file it leads to, that file's folder and the link's own folder.
TEST(CoreTrustRule, AsRootALinkIsFollowedToItsFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to a program that runs as root";
  const testing::TempDir dir;
  const fs::path real = dir.path() / "lib" / "core";
  const fs::path link = dir.path() / "build" / "core" / "sing-box";
  fs::create_directories(real);
  fs::create_directories(link.parent_path());
  testing::write_file(real / "sing-box", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((real / "sing-box").c_str(), 0750), 0);
  for (const fs::path& folder : {real, link.parent_path(), dir.path() / "lib", dir.path() / "build"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  fs::create_symlink(real / "sing-box", link);
  const auto safe = platform::replaceable_by_others(link);
  EXPECT_FALSE(safe) << *safe;

  ASSERT_EQ(::chmod(real.c_str(), 0777), 0);
  const auto reason = platform::replaceable_by_others(link);
  ASSERT_TRUE(reason) << "the folder of the file it leads to may be written by others";
  EXPECT_NE(reason->find(real.string()), std::string::npos) << *reason;
}

// A chain of links is only as safe as each link in it: one that another user owns, or that
// lies in a folder that others may write, can be pointed elsewhere between the check and
// the start. The chain: build/core/sing-box -> middle/sing-box -> lib/core/sing-box, and
// a folder link on the way (build/core -> the real folder).
TEST(CoreTrustRule, AsRootEveryLinkOnTheWayMustBeRootsInAFolderOnlyRootCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to a program that runs as root";
  struct Case {
    const char* what;
    uid_t middle_link_owner;
    uid_t middle_folder_owner;
    mode_t middle_folder_mode;
    uid_t folder_link_owner;
    bool refused;
    const char* named;  // the part of the path that the reason names
  };
  const Case cases[] = {
      {"every link root's in root's folders", 0, 0, 0755, 0, false, ""},
      {"the middle link another user's", 1000, 0, 0755, 0, true, "middle/sing-box"},
      {"the middle link in a folder another user owns", 0, 1000, 0755, 0, true, "middle/sing-box"},
      {"the middle link in a folder all may write", 0, 0, 0777, 0, true, "middle/sing-box"},
      {"the middle link in a sticky folder all may write", 0, 0, 01777, 0, true, "middle/sing-box"},
      {"a folder link on the way another user's", 0, 0, 0755, 1000, true, "build/core"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testing::TempDir dir;
    const fs::path real = dir.path() / "lib" / "core" / "sing-box";
    const fs::path middle = dir.path() / "middle" / "sing-box";
    const fs::path core_folder = dir.path() / "build" / "core";
    fs::create_directories(real.parent_path());
    fs::create_directories(middle.parent_path());
    fs::create_directories(dir.path() / "build" / "real-core");
    testing::write_file(real, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
    for (const fs::path& folder : {dir.path() / "lib", real.parent_path(), dir.path() / "build",
                                   dir.path() / "build" / "real-core"}) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    fs::create_symlink(real, middle);
    fs::create_symlink(dir.path() / "build" / "real-core", core_folder);
    fs::create_symlink(middle, core_folder / "sing-box");
    ASSERT_EQ(::lchown(middle.c_str(), c.middle_link_owner, 0), 0);
    ASSERT_EQ(::chown(middle.parent_path().c_str(), c.middle_folder_owner, 0), 0);
    ASSERT_EQ(::chmod(middle.parent_path().c_str(), c.middle_folder_mode), 0);
    ASSERT_EQ(::lchown(core_folder.c_str(), c.folder_link_owner, 0), 0);

    const auto reason = platform::replaceable_by_others(core_folder / "sing-box");
    EXPECT_EQ(reason.has_value(), c.refused) << reason.value_or("");
    if (reason) {
      EXPECT_NE(reason->find((dir.path() / c.named).string()), std::string::npos) << *reason;
      EXPECT_EQ(reason->find('\n'), std::string::npos) << "one line";
    }
  }
}

}  // namespace
}  // namespace twvpn_desktop
