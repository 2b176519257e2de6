// Paths are UTF-8 text inside the program. A name with characters outside
// any 8-bit code page (Czech and Greek letters, an emoji) must reach the
// file system as those characters, and come back as the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "FilesTestUtil.h"
#include "files/HexFile.h"
#include "files/OpenFile.h"

namespace pelmora::files_test {
namespace {

class PathTextTest : public ScratchTest {};

TEST_F(PathTextTest, Utf8NamesReachTheFileSystemAsTheirCharacters) {
  const std::string folder = "firmware \xC5\xBE\x6C\x75\xC5\xA5";            // "firmware žluť"
  const std::string name = "210401a_\xCE\xB1\xCE\xB2_\xF0\x9F\x94\xA5.hex";  // "210401a_αβ_🔥.hex"
  const fs::path dir = PathFromUtf8(Utf8FromPath(dir_) + "/" + folder);
  ASSERT_TRUE(fs::create_directory(dir));
  const std::string file = Utf8FromPath(dir) + "/" + name;

  // Written and read through the engine's own file access.
  THexFile image(0x100);
  image.data[0] = 0x12;
  image.data[1] = 0x34;
  ASSERT_EQ(image.StoreHex(PathFromUtf8(file)), 0) << image.message;
  THexFile back(0x100);
  ASSERT_EQ(back.LoadHex(PathFromUtf8(file)), 0) << back.message;
  EXPECT_EQ(back.data[0], 0x12);
  EXPECT_EQ(back.data[1], 0x34);

  // The directory holds exactly that name, character for character.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(Utf8FromPath(entry.path().filename()));
  ASSERT_EQ(found, std::vector<std::string>{name});
#ifdef _WIN32
  EXPECT_EQ(PathFromUtf8(folder).wstring(), L"firmware \u017elu\u0165");
  EXPECT_EQ(PathFromUtf8(name).wstring(), L"210401a_\u03b1\u03b2_\U0001F525.hex");
#endif
  std::FILE* f = OpenStdioFile(PathFromUtf8(file), "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

}  // namespace
}  // namespace pelmora::files_test
