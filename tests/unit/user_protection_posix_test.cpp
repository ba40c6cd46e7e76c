#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "app/loader_state.h"
#include "platform/user_protection.h"
#include "../support/temporary_folder.h"

namespace loader {
namespace {

class UserProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
  }
  std::filesystem::path keyFile() const { return folder_ / "config/tarvik-loader/user.key"; }

  testing::TemporaryFolder folder_;
};

TEST_F(UserProtection, KeyIsPrivateToTheUserAndAnotherKeyCannotUnprotect) {
  Bytes sealed;
  ASSERT_TRUE(platform::protectForCurrentUser("dXNlcjpwYXNz", sealed));
  EXPECT_EQ(sealed.size(), 1 + 12 + 12 + 16u);
  EXPECT_EQ(sealed.find("dXNlcjpwYXNz"), Bytes::npos);

  struct stat facts {};
  ASSERT_EQ(::stat(keyFile().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0600u);
  EXPECT_EQ(facts.st_size, 32);
  ASSERT_EQ(::stat(keyFile().parent_path().c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0700u);

  Bytes plain;
  ASSERT_TRUE(platform::unprotectForCurrentUser(sealed, plain));
  EXPECT_EQ(plain, "dXNlcjpwYXNz");

  // Another user's (or another machine's) key.
  std::filesystem::remove(keyFile());
  EXPECT_FALSE(platform::unprotectForCurrentUser(sealed, plain)) << "no key at all";
  Bytes other;
  ASSERT_TRUE(platform::protectForCurrentUser("x", other));
  EXPECT_FALSE(platform::unprotectForCurrentUser(sealed, plain)) << "a new key";
}

TEST_F(UserProtection, KeyFileOthersCouldReadOrThatIsDamagedIsNotUsed) {
  Bytes sealed;
  ASSERT_TRUE(platform::protectForCurrentUser("token", sealed));
  LoaderState state(u"unused.ini");
  state.setProxyCredentials(u"ivanov", u"secret");

  struct Case {
    const char* label;
    std::filesystem::perms mode;
    Bytes contents;
  };
  const Case cases[] = {
      {"readable by others", std::filesystem::perms(0644), Bytes(32, 'k')},
      {"wrong size", std::filesystem::perms(0600), Bytes(31, 'k')},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(keyFile());
    folder_.write("config/tarvik-loader/user.key", c.contents);
    std::filesystem::permissions(keyFile(), c.mode);
    EXPECT_FALSE(platform::protectForCurrentUser("token", sealed)) << c.label;
    EXPECT_EQ(state.protectCredentials(), u"") << c.label << ": never stored in the clear";
  }

  std::filesystem::remove(keyFile());
  std::filesystem::permissions(keyFile().parent_path(), std::filesystem::perms(0777));
  EXPECT_FALSE(platform::protectForCurrentUser("token", sealed)) << "folder others can write";
}

TEST_F(UserProtection, ConcurrentFirstUsesMakeOneKey) {
  constexpr int threads = 8;
  std::vector<Bytes> sealed(threads);
  std::vector<char> protectedOk(threads, 0);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) {
      workers.emplace_back([&, i] {
        protectedOk[i] = platform::protectForCurrentUser("token " + std::to_string(i), sealed[i]);
      });
    }
  }
  for (int i = 0; i < threads; ++i) {
    ASSERT_TRUE(protectedOk[i]) << i;
    Bytes plain;
    EXPECT_TRUE(platform::unprotectForCurrentUser(sealed[i], plain)) << i;
    EXPECT_EQ(plain, "token " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keyFile().parent_path()), {}), 1)
      << "temporary key files left behind";
}

}  // namespace
}  // namespace loader
