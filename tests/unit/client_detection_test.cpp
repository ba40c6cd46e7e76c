#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#if !defined(_WIN32)
#include "../support/child_process.h"
#endif
#include "update/client_detection.h"

namespace loader {
namespace {

#if !defined(_WIN32)
using namespace std::chrono_literals;
using testing::ChildProcess;
#endif

TEST(ContainsLoaderDirectory, FoldsOnlyAsciiLetters) {
  struct Case {
    const char16_t* collected;
    const char16_t* loader;
    bool expected;
  };
  const Case cases[] = {
      {u"/opt/Client", u"/opt/Client", true},
      {u"/OPT/client", u"/opt/CLIENT", true},
      {u"/opt/Клиент", u"/opt/клиент", false},
      {u"/opt/Клиент", u"/opt/Клиент", true},
      {u"/opt/Client/", u"/opt/Client", false},
      {u"/opt/Client2", u"/opt/Client", false},
      {u"", u"/opt/Client", false},
  };
  for (const auto& c : cases) {
    const Text collected[] = {u"/elsewhere", c.collected};
    EXPECT_EQ(containsLoaderDirectory(collected, c.loader), c.expected)
        << toUtf8(c.collected) << " vs " << toUtf8(c.loader);
  }
  EXPECT_FALSE(containsLoaderDirectory({}, u"/opt/Client"));
}

#if !defined(_WIN32)
// An X server of our own for the client windows of these tests (the Linux window system).
class ClientWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<ChildProcess>(
        // -noreset: by default the server resets when its last client leaves, and a client
        // that connects during the reset is turned away.
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                                 "-screen", "0", "320x240x24"},
        3);
    const auto number = server_->readExtraLine(20s);
    if (number) display_ = ":" + *number;
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override { unsetenv("DISPLAY"); }

  // Starts the fake client from `program` with a window of `windowClass`.
  static std::unique_ptr<ChildProcess> startClient(const std::string& program,
                                                   const std::string& windowClass) {
    auto client = std::make_unique<ChildProcess>(
        std::vector<std::string>{program, "--class", windowClass});
    const auto line = client->readLine(10s);
    EXPECT_EQ(line.value_or("<nothing>"), "ready") << program;
    return client;
  }

  static inline std::unique_ptr<ChildProcess> server_;
  static inline std::string display_;
};

TEST_F(ClientWindows, FoundOnlyForClientClassesRunFromTheLoaderDirectory) {
  // The fake client is built beside this test program, whose directory is the "loader's".
  const std::filesystem::path besideLoader = FAKE_CLIENT_PATH;
  const std::filesystem::path elsewhere =
      std::filesystem::temp_directory_path() / ("fake-client-" + std::to_string(getpid()));
  std::filesystem::create_directories(elsewhere);
  std::filesystem::copy_file(besideLoader, elsewhere / "fake_client",
                             std::filesystem::copy_options::overwrite_existing);

  struct Case {
    const char* windowClass;
    bool fromLoaderDirectory;
    bool expected;
  };
  const Case cases[] = {
      {"TfmTarvik", true, true},   {"TfmAccess", true, true},    {"tfmtarvik", true, false},
      {"TfmTarvikX", true, false}, {"TfmTarvik", false, false},  {"Xterm", true, false},
  };
  EXPECT_FALSE(isClientRunning()) << "no client window at all";
  for (const auto& c : cases) {
    const std::string program =
        c.fromLoaderDirectory ? besideLoader.string() : (elsewhere / "fake_client").string();
    auto client = startClient(program, c.windowClass);
    EXPECT_EQ(isClientRunning(), c.expected)
        << c.windowClass << (c.fromLoaderDirectory ? " beside the loader" : " elsewhere");
  }
  {
    // A window elsewhere does not hide a matching one beside the loader.
    auto other = startClient((elsewhere / "fake_client").string(), "TfmTarvik");
    auto ours = startClient(besideLoader.string(), "TfmAccess");
    EXPECT_TRUE(isClientRunning());
  }
  std::filesystem::remove_all(elsewhere);
}

TEST_F(ClientWindows, NoDisplayMeansNoClient) {
  auto client = startClient(FAKE_CLIENT_PATH, "TfmTarvik");
  ASSERT_TRUE(isClientRunning());
  unsetenv("DISPLAY");
  EXPECT_FALSE(isClientRunning());
  setenv("DISPLAY", ":999", 1);  // a display nobody serves
  EXPECT_FALSE(isClientRunning());
}

#endif  // !_WIN32

}  // namespace
}  // namespace loader
