// The account record's names for the storage: the container, the rclone
// remote path and the environment that defines the remote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/nimbo/account.h"

namespace davevizida::nimbo {
namespace {

TEST(Account, ContainerAndRemoteAreTheEmailUnchanged) {
  // Plus signs, dots and the at sign are all part of a container name and
  // must reach rclone as they are.
  Account a{"Jo.Doe+nimbo@Example.com", "pw"};
  EXPECT_EQ(a.Container(), "Jo.Doe+nimbo@Example.com");
  EXPECT_EQ(a.Remote(), "nimbo:Jo.Doe+nimbo@Example.com");
}

TEST(Account, RcloneEnvDefinesTheRemoteInOrder) {
  Account a{"me+x@example.com", "p=ss word&?"};
  std::vector<std::string> env = a.RcloneEnv("https://auth.example/v2.0");
  std::vector<std::string> want = {
      "RCLONE_CONFIG_NIMBO_TYPE=swift",      "RCLONE_CONFIG_NIMBO_USER=me+x@example.com",
      "RCLONE_CONFIG_NIMBO_KEY=p=ss word&?", "RCLONE_CONFIG_NIMBO_AUTH=https://auth.example/v2.0",
      "RCLONE_CONFIG_NIMBO_TENANT=storage",  "RCLONE_CONFIG_NIMBO_AUTH_VERSION=2",
  };
  EXPECT_EQ(env, want);
}

TEST(Account, RcloneEnvPassesTheSignInURLAsGiven) {
  // No trimming or rewriting: rclone gets the same URL the agent configured.
  Account a{"a@b.c", ""};
  std::vector<std::string> env = a.RcloneEnv("http://127.0.0.1:5000/v2.0/");
  ASSERT_EQ(env.size(), 6u);
  EXPECT_EQ(env[3], "RCLONE_CONFIG_NIMBO_AUTH=http://127.0.0.1:5000/v2.0/");
  EXPECT_EQ(env[2], "RCLONE_CONFIG_NIMBO_KEY=");
}

}  // namespace
}  // namespace davevizida::nimbo
