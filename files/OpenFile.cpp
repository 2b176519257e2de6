/*
 * Turns UTF-8 text, environment variables and the running program into filesystem paths and back,
 * and opens stdio files by path; each function has a Windows branch using wide-character calls and
 * a POSIX branch using narrow ones.
 */
#include "files/OpenFile.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace pelmora {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
#ifdef _WIN32
  // Copying into std::u8string makes the path decode the bytes as UTF-8.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

std::string Utf8FromPath(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

std::filesystem::path PathFromEnvironment(const char* name) {
#ifdef _WIN32
  // Each byte becomes one wide character, so the name is expected to be ASCII.
  const std::wstring wideName(name, name + std::char_traits<char>::length(name));
  const wchar_t* value = ::_wgetenv(wideName.c_str());
  // A variable set to an empty string gives the same empty path as an unset one.
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
#else
  const char* value = std::getenv(name);
  return value && *value ? std::filesystem::path(value) : std::filesystem::path();
#endif
}

std::FILE* OpenStdioFile(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
  const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  return ::_wfopen(path.c_str(), wideMode.c_str());
#else
  // Close-on-exec: a program the tool starts (a reset command, a hook)
  // inherits none of its files.
  return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

std::filesystem::path RunningExecutable() {
#ifdef _WIN32
  std::vector<wchar_t> name(MAX_PATH);
  // A result equal to the buffer length means the name may be cut: 260 slots for a 300-character
  // path return 260, the buffer grows to 520, and the next call returns 300.
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) return std::filesystem::path(std::wstring(name.data(), n));
    name.resize(name.size() * 2);
  }
#else
  std::error_code ec;
  // Any error, including a system without /proc, yields an empty path.
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
#endif
}

}  // namespace pelmora
