// The storage account: the e-mail address and password that sign in to the
// identity service. The e-mail address also names the account's container.
//
// The account is also how the outside program rclone reaches the storage: a
// remote named "nimbo" of rclone's OpenStack Object Storage type, defined
// entirely by environment entries of the rclone process, so that nothing
// about the account is ever written into an rclone configuration file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace davevizida::nimbo {

// The name of the rclone remote that RcloneEnv defines.
inline constexpr std::string_view kRcloneRemote = "nimbo";

struct Account {
  std::string Email;
  std::string Password;

  // The account's container: the e-mail address.
  std::string Container() const;
  // The rclone path of the account's container: "nimbo:" and the e-mail
  // address.
  std::string Remote() const;
  // The six "NAME=value" entries that define the remote for rclone, in this
  // order: TYPE, USER, KEY, AUTH, TENANT, AUTH_VERSION, each name prefixed
  // with "RCLONE_CONFIG_NIMBO_". They give rclone the same Identity v2
  // password sign-in (tenant "storage") at authURL as the client's own. The
  // entries carry the password: hand them to a child's environment only,
  // never to a log.
  std::vector<std::string> RcloneEnv(std::string_view authURL) const;
};

}  // namespace davevizida::nimbo
