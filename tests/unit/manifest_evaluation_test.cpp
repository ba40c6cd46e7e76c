#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/loader_state.h"
#include "env/local_file.h"
#include "../support/versioned_pe.h"
#include "base/manifest_encoder.h"
#include "update/manifest_decoder.h"
#include "update/manifest_evaluation.h"

namespace loader {
namespace {

namespace fs = std::filesystem;

// Local time 15.06.2021 12:00:00, the last-write time of every local file below.
std::time_t localNoon() {
  std::tm fields{};
  fields.tm_year = 2021 - 1900;
  fields.tm_mon = 5;
  fields.tm_mday = 15;
  fields.tm_hour = 12;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

// A fresh directory standing in for the loader's own, with client files last written at
// local noon, 15.06.2021.
class ManifestEvaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() / ("manifest-evaluation-" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A tiny executable image with that version, or a plain file without one.
  void writeLocal(const std::string& name, std::optional<PeVersion> version = std::nullopt) {
    const fs::path path = dir_ / name;
    {
      std::ofstream file(path, std::ios::binary);
      if (version) {
        const auto image = testing::buildTinyPe({.version = *version}).bytes;
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
      } else {
        file << "local copy";
      }
    }
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                  std::chrono::system_clock::from_time_t(localNoon())));
  }

  // Evaluates as the worker does, comparing with the files in the directory.
  int32_t evaluate(LoaderState& state) {
    const Text loader = fromUtf8((dir_ / "setup.exe").string());
    return evaluateManifest(state.fileList, state.excludeIniFiles.load(),
                            [&loader](TextView name) { return pathBeside(loader, name); });
  }

  fs::path dir_;
};

struct Row {
  const char* label;
  const char* fileName;      // null: no "FileName" attribute
  const char* options;       // null: no "Options" attribute
  const char* version;       // null: no "Version" attribute
  const char* time;          // null: no "Time" attribute
  bool localExists;
  std::optional<PeVersion> localVersion;  // none: a file without version information
  bool excludeIniFiles;
  bool expected;
};

constexpr PeVersion v5_2_14_3{5, 2, 14, 3};  // 5021403
constexpr auto noVersion = std::nullopt;

// Local files are last written at local noon, 15.06.2021.
const Row rows[] = {
    {"missing, no options", "a.dll", nullptr, "1", "15.06.2021 12:00:00", false, noVersion, false, true},
    {"missing, optional", "a.dll", "1", "1", "15.06.2021 12:00:00", false, noVersion, false, false},
    {"missing, options beginning with 1", "a.dll", "10", "1", "", false, noVersion, false, false},
    {"missing, options with a blank before the 1", "a.dll", " 1", "1", "", false, noVersion, false, true},
    {"missing, options beginning with 0", "a.dll", "01", "1", "", false, noVersion, false, true},
    {"missing INI with -x is still fetched", "settings.INI", nullptr, "0", "", false, noVersion, true, true},
    {"missing optional INI with -x", "settings.ini", "1", "0", "", false, noVersion, true, false},
    {"no FileName names the directory itself", nullptr, nullptr, "0", nullptr, false, noVersion, false, true},
    {"no FileName, optional", nullptr, "1", "0", nullptr, false, noVersion, false, false},

    {"older version whatever the times", "a.exe", nullptr, "5021404", "01.01.2000 00:00:00", true, v5_2_14_3, false, true},
    {"older version, optional but present", "a.exe", "1", "5021404", nullptr, true, v5_2_14_3, false, true},
    {"no version resource against version 1", "a.dll", nullptr, "1", "01.01.2000 00:00:00", true, noVersion, false, true},
    {"version -1 reads as 4294967295", "a.exe", nullptr, "-1", nullptr, true, v5_2_14_3, false, true},
    {"version beyond 32 bits clamps to 2147483647", "a.exe", nullptr, "99999999999", nullptr, true, v5_2_14_3, false, true},
    {"version with leading blanks and a tail", "a.exe", nullptr, "  5021404th", nullptr, true, v5_2_14_3, false, true},
    {"same version, server a second later", "a.exe", nullptr, "5021403", "15.06.2021 12:00:01", true, v5_2_14_3, false, true},
    {"same version, equal time", "a.exe", nullptr, "5021403", "15.06.2021 12:00:00", true, v5_2_14_3, false, false},
    {"same version, server earlier", "a.exe", nullptr, "5021403", "15.06.2021 11:59:59", true, v5_2_14_3, false, false},
    {"newer local version, server later", "a.exe", nullptr, "5021402", "16.06.2021 12:00:00", true, v5_2_14_3, false, true},
    {"newer local version, server earlier", "a.exe", nullptr, "5021402", "14.06.2021 12:00:00", true, v5_2_14_3, false, false},
    {"no version either side, decided by time", "a.dll", nullptr, nullptr, "15.06.2021 12:01:00", true, noVersion, false, true},
    {"non-numeric version, decided by time", "a.dll", nullptr, "abc", "14.06.2021 12:00:00", true, noVersion, false, false},
    {"unreadable time is never later", "a.dll", nullptr, "0", "later", true, noVersion, false, false},
    {"no time is never later", "a.dll", nullptr, "0", nullptr, true, noVersion, false, false},

    {"kept INI, newer on the server", "settings.INI", nullptr, "0", "16.06.2021 12:00:00", true, noVersion, true, false},
    {"kept INI, older version", "settings.ini", nullptr, "5", nullptr, true, noVersion, true, false},
    {"INI without -x, newer on the server", "settings.INI", nullptr, "0", "16.06.2021 12:00:00", true, noVersion, false, true},
    {"not an INI with -x", "settings.ini.bak", nullptr, "5", nullptr, true, noVersion, true, true},
    {"INI under a server path with -x", "conf\\settings.Ini", nullptr, "5", nullptr, true, noVersion, true, false},

    // A name the loader refuses to write counts as missing, so that its download reports it;
    // Windows would open setup.ini for "setup.ini." and keep it as an INI file.
    {"refused name beside a current file", "setup.ini.", nullptr, "0", "14.06.2021 12:00:00", true, noVersion, true, true},
    {"refused device name", "bin/Nul.txt", nullptr, "0", nullptr, false, noVersion, false, true},
    {"refused optional name", "com1", "1", "0", nullptr, false, noVersion, false, false},
};

std::vector<Bytes> attributesOf(const Row& row) {
  std::vector<Bytes> texts;
  const auto add = [&texts](const char* name, const char* value) {
    if (value != nullptr) texts.push_back(Bytes(name) + "=" + value);
  };
  add("FileName", row.fileName);
  add("Options", row.options);
  add("Version", row.version);
  add("Time", row.time);
  return texts;
}

Bytes lastComponentOf(const char* fileName) {
  const Bytes name = fileName;
  const size_t slash = name.find_last_of("\\/");
  return slash == Bytes::npos ? name : name.substr(slash + 1);
}

TEST_F(ManifestEvaluation, DecisionTable) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
    if (row.localExists) {
      writeLocal(lastComponentOf(row.fileName), row.localVersion);
    }
    LoaderState state(u"unused.ini");
    state.excludeIniFiles = row.excludeIniFiles;
    state.fileList = decodeManifest(encodeManifest(
        {.name = "file", .value = {}, .data = {}, .attributes = attributesOf(row), .children = {}}));
    ASSERT_EQ(state.fileList.nodes().size(), 1u);

    const int32_t marked = evaluate(state);
    EXPECT_EQ(state.fileList.nodes()[0].needsDownload, row.expected);
    EXPECT_EQ(marked, row.expected ? 1 : 0);
  }
}

TEST_F(ManifestEvaluation, CountsEveryMarkedEntryOfAList) {
  writeLocal("current.dll");
  writeLocal("stale.dll");
  writeLocal("settings.ini");
  const std::vector<FileListEntry> entries = {
      {.fileName = "current.dll", .options = "0", .version = "0", .time = "15.06.2021 12:00:00", .size = "500"},
      {.fileName = "stale.dll", .options = "0", .version = "2", .time = "", .size = "400"},
      {.fileName = "missing.pkg", .options = "", .version = "0", .time = "", .size = "300"},
      {.fileName = "extra.dll", .options = "1", .version = "9", .time = "", .size = "200"},
      {.fileName = "settings.ini", .options = "", .version = "0", .time = "31.12.2030 00:00:00", .size = "100"},
  };
  LoaderState state(u"unused.ini");
  state.excludeIniFiles = true;
  state.fileList = decodeManifest(encodeFileList(entries));

  EXPECT_EQ(evaluate(state), 2);
  std::vector<Text> marked;
  for (const ManifestNode& node : state.fileList.nodes()) {
    if (node.needsDownload) marked.push_back(node.attribute("FileName"));
  }
  EXPECT_EQ(marked, (std::vector<Text>{u"stale.dll", u"missing.pkg"}));
}

TEST_F(ManifestEvaluation, EmptyListMarksNothingAndLooksAtNoFile) {
  LoaderState state(u"unused.ini");
  int lookups = 0;
  EXPECT_EQ(evaluateManifest(state.fileList, state.excludeIniFiles.load(),
                             [&lookups](TextView) {
                               ++lookups;
                               return Text();
                             }),
            0);
  EXPECT_EQ(lookups, 0);
}

TEST(ShellExtension, FindsTheLastDotAfterTheLastBackslashOrBlank) {
  struct Case {
    const char16_t* path;
    const char16_t* extension;
  };
  const Case cases[] = {
      {u"settings.ini", u".ini"},   {u"a.b.INI", u".INI"},         {u"dir.d\\file", u""},
      {u"dir\\a.ini", u".ini"},     {u"a.ini x", u""},             {u"my file.ini", u".ini"},
      {u"dir.d/file", u".d/file"},  {u"noext", u""},               {u"", u""},
      {u".ini", u".ini"},           {u"a.", u"."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shellExtension(c.path), TextView(c.extension)) << toUtf8(c.path);
  }
}

}  // namespace
}  // namespace loader
