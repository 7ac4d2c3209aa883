// What to tell a user whom the system refused a serial device: read from
// the device's owner, group and mode, so that the advice can work (joining a
// group helps only where that group may read and write the device).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qx318::host {

// Who may open a device: its owner, its group and their names, its mode.
struct PortAccess {
  uid_t owner = 0;
  std::string owner_name;  // empty: no name for the uid
  gid_t group = 0;
  std::string group_name;  // empty: no name for the gid
  mode_t mode = 0;
};

// The device at path as stat(2) and the user and group databases see it;
// none when it cannot be read (a USB description, a network port).
std::optional<PortAccess> AccessOf(const std::string &path);

// The sentence that follows "permission denied": the group to join where a
// group may open the device, otherwise who may and how to give the device
// to a group (a udev rule for the converter).
std::string PermissionHintFor(const PortAccess &access);

// The hint where the device cannot be looked at (a converter opened by its
// USB description): the group that serial converters are usually given.
std::string UsualPermissionHint();

}  // namespace qx318::host
