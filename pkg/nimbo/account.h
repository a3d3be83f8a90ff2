// The storage account: the e-mail address and password that sign in to the
// identity service. The e-mail address also names the account's container.
#pragma once

#include <string>

namespace davevizida::nimbo {

struct Account {
  std::string Email;
  std::string Password;
};

}  // namespace davevizida::nimbo
