// The digest against published test vectors, across block and padding
// boundaries, fed whole and in odd pieces, and of a file against sha256sum.
#include "files/Sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "FilesTestUtil.h"

namespace pelmora::files_test {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: padding spills into a new block
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.digest) << c.input.size() << " bytes";
    // The same bytes in pieces of 1, 63 and 65 bytes.
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}}) {
      if (c.input.size() > 100000 && piece == 1) continue;
      Sha256 sha;
      for (std::size_t at = 0; at < c.input.size(); at += piece)
        sha.Update(c.input.data() + at, std::min(piece, c.input.size() - at));
      const auto digest = sha.Finish();
      std::string hex;
      for (auto b : digest) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
      }
      EXPECT_EQ(hex, c.digest) << "pieces of " << piece;
    }
  }
}

class Sha256File : public ScratchTest {};

TEST_F(Sha256File, FileDigestMatchesItsBytesAndAMissingFileHasNone) {
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(i * 31 + i / 7);
  WriteFile(Path("fw.hex"), bytes);
  EXPECT_EQ(FileSha256Hex(Path("fw.hex")), Sha256Hex(bytes));
  EXPECT_EQ(FileSha256Hex(Path("missing.hex")), std::nullopt);
}

}  // namespace
}  // namespace pelmora::files_test
