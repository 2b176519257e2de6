// Files by path on every system we build for: the path's native form is
// UTF-16 on Windows, so the narrow fopen would not do there.
#pragma once

#include <cstdio>
#include <filesystem>

namespace pelmora {

// std::fopen for a path; nullptr when it cannot be opened.
std::FILE* OpenStdioFile(const std::filesystem::path& path, const char* mode);

// The file this process runs from, links resolved (/proc/self/exe, or the
// module file name on Windows); empty when it cannot be found.
std::filesystem::path RunningExecutable();

}  // namespace pelmora
