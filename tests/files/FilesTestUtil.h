// Small helpers shared by the tests of files/: a scratch directory, whole
// file reading and writing, and running outside tools when they exist.
#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace pelmora::files_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline fs::path DataDir() { return fs::path(PELMORA_TEST_DATA) / "files"; }

inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline void WriteFile(const fs::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const fs::path& p) {
  Bytes b = ReadFile(p);
  return std::string(b.begin(), b.end());
}

// True when `tool` is on the PATH.
inline bool HaveTool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command; true when it exits with 0.
inline bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

// Runs a shell command and gives what it printed; false when it fails.
inline bool RunOutput(const std::string& command, std::string& output) {
  output.clear();
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return false;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
  return pclose(p) == 0;
}

#ifdef _WIN32
// Windows has no limit on the size of a process's files: the tests that
// need a write to fail half-way do not run there.
#define SKIP_WITHOUT_FILE_SIZE_LIMIT() GTEST_SKIP() << "no file size limit to make a write fail on this system"
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t) {}
};
// No memory streams there: a temporary file holding the bytes stands in.
inline FILE* fmemopen(void* bytes, std::size_t size, const char*) {
  FILE* f = std::tmpfile();
  if (f != nullptr && (std::fwrite(bytes, 1, size, f) != size || std::fseek(f, 0, SEEK_SET) != 0)) {
    std::fclose(f);
    return nullptr;
  }
  return f;
}
#else
#define SKIP_WITHOUT_FILE_SIZE_LIMIT() static_cast<void>(0)
// While it lives, no file of this process may grow past `bytes`: a write
// beyond fails (EFBIG) instead of raising SIGXFSZ. Makes a write fail on
// any file system, also for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldSignal_)(int) = SIG_DFL;
};

#endif

// The names in `dir`, to see that nothing was left behind.
inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory per test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const fs::path dir = fs::temp_directory_path() / ("pelmora-files-" + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(dir, ec)) dir_ = dir;
    }
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path Path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

}  // namespace pelmora::files_test
