// Files by path on every system we build for: the path's native form is
// UTF-16 on Windows, so the narrow fopen would not do there.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora {

// Paths travel through the program as UTF-8 text (the window, the command
// line, the settings). A std::filesystem::path made from a narrow string
// takes its bytes as they are on POSIX but as the ANSI code page on Windows,
// so these two convert explicitly.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

// The path an environment variable names (its wide form on Windows); empty
// when the variable is unset or empty.
std::filesystem::path PathFromEnvironment(const char* name);

// std::fopen for a path; nullptr when it cannot be opened.
std::FILE* OpenStdioFile(const std::filesystem::path& path, const char* mode);

// The file this process runs from, links resolved (/proc/self/exe, or the
// module file name on Windows); empty when it cannot be found.
std::filesystem::path RunningExecutable();

}  // namespace pelmora
