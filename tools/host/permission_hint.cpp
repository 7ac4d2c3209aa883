#include "host/permission_hint.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace qx318::host {
namespace {

constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
constexpr mode_t kOthersReadWrite = S_IROTH | S_IWOTH;

// The group a serial converter is given on Debian and Ubuntu.
constexpr const char *kSerialGroup = "dialout";

// The converter's USB serial driver and a rule that hands its devices to the
// serial group, as the distribution does for the serial ports it knows.
constexpr const char *kUdevRule =
    "/etc/udev/rules.d/50-qx318.rules: SUBSYSTEM==\"tty\", DRIVERS==\"ftdi_sio\", "
    "GROUP=\"dialout\", MODE=\"0660\"";

std::string NameOrNumber(const std::string &name, unsigned number) {
  return name.empty() ? std::to_string(number) : name;
}

std::string JoinGroup(const std::string &group) {
  return fmt::format(
      "the device is open to the members of group {}: 'sudo usermod -aG {} $USER', then log in "
      "again",
      group, group);
}

}  // namespace

std::optional<PortAccess> AccessOf(const std::string &path) {
  struct stat device {};
  if (stat(path.c_str(), &device) != 0) return std::nullopt;
  PortAccess access;
  access.owner = device.st_uid;
  access.group = device.st_gid;
  access.mode = device.st_mode & 07777;
  if (const passwd *user = getpwuid(device.st_uid); user != nullptr)
    access.owner_name = user->pw_name;
  if (const group *owners = getgrgid(device.st_gid); owners != nullptr) {
    access.group_name = owners->gr_name;
  }
  return access;
}

std::string PermissionHintFor(const PortAccess &access) {
  const std::string owner = NameOrNumber(access.owner_name, access.owner);
  const std::string group = NameOrNumber(access.group_name, access.group);
  // Root's group is no group to join: membership of it opens far more than
  // a serial port.
  if ((access.mode & kGroupReadWrite) == kGroupReadWrite && access.group != 0) {
    return JoinGroup(group);
  }
  if ((access.mode & kOthersReadWrite) == kOthersReadWrite) {
    return fmt::format(
        "mode {:04o} lets everyone read and write the device, so something else refuses it "
        "(an access control list or a security module)",
        access.mode);
  }
  return fmt::format(
      "only {} may open the device (owner {}, group {}, mode {:04o}); a udev rule gives it to "
      "group "
      "{}: {}, then 'sudo udevadm control --reload && sudo udevadm trigger', replug the converter "
      "and join {}: 'sudo usermod -aG {} $USER', then log in again",
      access.owner == 0 ? "root" : "user " + owner, owner, group, access.mode, kSerialGroup,
      kUdevRule, kSerialGroup, kSerialGroup);
}

std::string UsualPermissionHint() {
  return fmt::format(
      "serial converters are usually open to the members of group {}: "
      "'sudo usermod -aG {} $USER', then log in again",
      kSerialGroup, kSerialGroup);
}

}  // namespace qx318::host
