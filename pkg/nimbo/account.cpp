/*
 * Derives the container name, rclone path and rclone environment from the account's fields on each
 * call, caching nothing.
 */
#include "pkg/nimbo/account.h"

#include "internal/base/text.h"

namespace davevizida::nimbo {

std::string Account::Container() const {
  return Email;
}

std::string Account::Remote() const {
  return std::string(kRcloneRemote) + ":" + Email;
}

std::vector<std::string> Account::RcloneEnv(std::string_view authURL) const {
  // rclone looks up a remote's variables by its name in upper case, though Remote keeps "nimbo" in
  // lower case.
  const std::string prefix = "RCLONE_CONFIG_" + base::ToUpper(kRcloneRemote) + "_";
  // Values go in unquoted: a password "p=ss" gives "KEY=p=ss", still unambiguous because the name
  // ends at the first "=".
  return {
      prefix + "TYPE=swift",      prefix + "USER=" + Email,
      prefix + "KEY=" + Password, prefix + "AUTH=" + std::string(authURL),
      prefix + "TENANT=storage",  prefix + "AUTH_VERSION=2",
  };
}

}  // namespace davevizida::nimbo
