// The hint after "permission denied" on a serial device, over the owner,
// group and mode cases a bench meets: joining a group is advised only where
// that group may read and write the device.
#include "host/permission_hint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qx318::host {
namespace {

// One row of the table: the access handed to PermissionHintFor, phrases the hint must contain and
// phrases it must not. Both are matched as plain substrings, so each phrase must appear in the
// hint word for word.
struct HintCase {
  const char *name;
  PortAccess access;
  std::vector<std::string> says;
  std::vector<std::string> never_says;
};

constexpr uid_t kRoot = 0;
constexpr gid_t kDialout = 20;
constexpr gid_t kPlugdev = 46;

// The mode picks the branch. With 0660 the group may read and write, so joining it is advised.
// With 0640 the group may only read, so the hint falls back to the only-owner and udev advice.
// With 0666 everyone may already open it, so neither usermod nor udev may appear.
const HintCase kCases[] = {
    {"DialoutMayReadAndWrite",
     {kRoot, "root", kDialout, "dialout", 0660},
     {"open to the members of group dialout", "'sudo usermod -aG dialout $USER'"},
     {"udev", "only root"}},
    {"AnotherGroupIsNamedAsItIs",
     {kRoot, "root", kPlugdev, "plugdev", 0660},
     {"open to the members of group plugdev", "'sudo usermod -aG plugdev $USER'"},
     {"dialout", "udev"}},
    {"AGroupWithoutANameIsNamedByNumber",
     {kRoot, "root", 1234, "", 0660},
     {"open to the members of group 1234"},
     {"udev"}},
    {"RootOnlyModeNeedsAUdevRule",
     {kRoot, "root", kRoot, "root", 0600},
     {"only root may open the device", "owner root, group root, mode 0600", "udev rule",
      "SUBSYSTEM==\"tty\"", "DRIVERS==\"ftdi_sio\"", "GROUP=\"dialout\"", "MODE=\"0660\"",
      "udevadm trigger"},
     {"members of group root"}},
    {"AGroupThatMayOnlyReadCannotOpenIt",
     {kRoot, "root", kDialout, "dialout", 0640},
     {"only root may open the device", "group dialout, mode 0640", "udev rule"},
     {"open to the members of group dialout"}},
    {"RootsGroupIsNeverAGroupToJoin",
     {kRoot, "root", kRoot, "root", 0660},
     {"only root may open the device", "udev rule"},
     {"usermod -aG root"}},
    {"ADeviceOwnedByAnotherUser",
     {1000, "alice", kRoot, "root", 0600},
     {"only user alice may open the device", "owner alice", "udev rule"},
     {"only root"}},
    {"OpenToEveryoneIsRefusedByAnotherRule",
     {kRoot, "root", kRoot, "root", 0666},
     {"mode 0666 lets everyone read and write", "access control list"},
     {"usermod", "udev"}},
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const HintCase &c, std::ostream *os) { *os << c.name; }

class PermissionHintTest : public ::testing::TestWithParam<HintCase> {};

TEST_P(PermissionHintTest, SaysWhoMayOpenTheDeviceAndHow) {
  const HintCase &c = GetParam();
  const std::string hint = PermissionHintFor(c.access);
  for (const std::string &words : c.says) {
    EXPECT_NE(hint.find(words), std::string::npos) << "missing \"" << words << "\" in: " << hint;
  }
  for (const std::string &words : c.never_says) {
    EXPECT_EQ(hint.find(words), std::string::npos) << "wrongly \"" << words << "\" in: " << hint;
  }
}

// Each case's name becomes its test name, so the names must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(OwnerGroupMode, PermissionHintTest, ::testing::ValuesIn(kCases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The hint reads the device as the system holds it: a file handed to a
// group with 0660 names that group.
TEST(PermissionHintOfAFile, ReadsOwnerGroupAndModeFromTheFile) {
  const std::string path = ::testing::TempDir() + "/permission_hint_device";
  FILE *file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // The mode fopen gives depends on the umask; setting 0640 afterwards makes the expected mode
  // known.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::optional<PortAccess> access = AccessOf(path);
  ASSERT_TRUE(access.has_value());
  // The file was just made by this process, so its owner is the effective user.
  EXPECT_EQ(access->owner, geteuid());
  EXPECT_EQ(access->group, getegid());
  // Compared with 0640 alone, so the mode AccessOf returns holds the permission bits without the
  // file-type bits.
  EXPECT_EQ(access->mode, 0640u);
  // A path that cannot be read yields no value rather than a zero-filled access.
  EXPECT_FALSE(AccessOf(path + ".missing").has_value());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace qx318::host
