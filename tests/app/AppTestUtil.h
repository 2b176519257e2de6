// Helpers for the app tests: a UI with scripted answers that records every
// box and every drawing, executables with hand-made archives behind them,
// and small HEX files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/Ui.h"
#include "device/DeviceTestUtil.h"
#include "device/Station.h"
#include "device/VersionMarks.h"
#include "files/HexFile.h"
#include "files/HexRecords.h"
#include "files/Vorax.h"

namespace pelmora::app_test {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

struct Box {
  std::string text;
  std::string caption;
  BoxButtons buttons;
  BoxIcon icon;
};

class ScriptedUi : public Ui {
 public:
  // Answers for the Yes/No boxes, in order. A question with no answer left
  // fails the test.
  std::deque<BoxAnswer> answers;
  std::vector<Box> boxes;
  std::vector<std::string> systemMessages;
  std::string drawnStatus;
  Colour drawnColour = Colour::ButtonFace;
  std::string createList;
  bool createListVisible = false;
  bool openWhileShowing = false;

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const Box& b : boxes) texts.push_back(b.text);
    return texts;
  }

  void ShowSystemMessage(const std::string& text, const std::string& caption) override {
    systemMessages.push_back(caption + ": " + text);
  }

 protected:
  BoxAnswer RunMessageBox(const std::string& text, const std::string& caption, BoxButtons buttons,
                          BoxIcon icon) override {
    boxes.push_back({text, caption, buttons, icon});
    openWhileShowing = MessageBoxOpen();
    if (buttons == BoxButtons::Ok) return BoxAnswer::Ok;
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected question: " << text;
      return BoxAnswer::No;
    }
    BoxAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
  void DrawStatus(const std::string& text, Colour colour) override {
    drawnStatus = text;
    drawnColour = colour;
  }
  void DrawCreateList(const std::string& text, bool visible) override {
    createList = text;
    createListVisible = visible;
  }
};

// One entry of a hand-made archive: a file with content, or an empty one.
struct Entry {
  std::string name;
  std::string content;
};

// Writes `host` to `path` and appends an archive holding `entries` in the
// root, or inside a root directory "VORAX" when `wrap` is set (`rootExtra`
// entries then go beside that directory).
inline void MakeExecutable(const fs::path& path, const std::string& host,
                           const std::vector<Entry>& entries, bool wrap = false,
                           const std::vector<Entry>& rootExtra = {}) {
  std::ofstream(path, std::ios::binary) << host;
  if (entries.empty() && rootExtra.empty()) return;
  CVorax archive;
  archive.Open(path, true);
  std::string dir = "\\";
  if (wrap) {
    VORAX_FILE vorax = VORAX_FILE::EmptyDir();
    std::snprintf(vorax.name, sizeof vorax.name, "VORAX");
    archive.root.children.push_back(std::move(vorax));
    archive.root.flags = static_cast<std::uint16_t>(VORAX_FILE::kDirFlag | 1);
    dir = "\\VORAX";
  }
  const fs::path source = path.parent_path() / "entry.tmp";
  auto add = [&](const std::string& where, const Entry& e) {
    if (e.content.empty()) {
      ASSERT_EQ(archive.AddEmpty(where, e.name), 0) << e.name;
    } else {
      std::ofstream(source, std::ios::binary) << e.content;
      ASSERT_EQ(archive.Import(where, source, e.name), 0) << e.name;
    }
  };
  for (const Entry& e : entries) add(dir, e);
  for (const Entry& e : rootExtra) add("\\", e);
  ASSERT_EQ(archive.Save(), 0);
  fs::remove(source);
}

// An Intel HEX text with `count` bytes counting up from `first` at
// address 0, 16 to a line.
inline std::string SmallHex(int count, int first = 0) {
  std::string text;
  for (int at = 0; at < count; at += 16) {
    const int n = std::min(16, count - at);
    std::string body = files_test::Hex2(n) + files_test::Hex2(at >> 8) + files_test::Hex2(at) + "00";
    for (int i = 0; i < n; ++i) body += files_test::Hex2(first + at + i);
    text += files_test::Ihex(body);
  }
  return text + ":00000001FF\n";
}

// The first `count` bytes a firmware read of `path` gives (the included
// firmware while one is set), or nothing when the read fails.
inline std::vector<std::uint8_t> ReadFirmware(const fs::path& path, int count) {
  THexFile image(0x10000);
  if (image.LoadHex(path) != 0) return {};
  return std::vector<std::uint8_t>(image.data.get(), image.data.get() + count);
}

inline std::vector<std::uint8_t> CountingBytes(int count, int first = 0) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(first + i));
  return bytes;
}

// The start-up switches reading for the whole process; every test that
// may change them puts them back, so that no pointer into a finished
// test's archive survives it.
class FirmwareReadReset : public ::testing::Test {
 protected:
  void TearDown() override {
    SetIncludedHex(nullptr, {});
    SetVersionMarkFileDates(true);
  }
};

}  // namespace pelmora::app_test
