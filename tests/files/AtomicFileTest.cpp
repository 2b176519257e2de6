// Files are replaced whole or not at all: the write goes to a temporary
// file beside the target, and only a complete one is renamed into place.
#include "files/AtomicFile.h"

#include <gtest/gtest.h>

#include <string>

#include "FilesTestUtil.h"
#include "files/HexFile.h"
#include "files/Vorax.h"

namespace pelmora::files_test {
namespace {

class AtomicFileTest : public ScratchTest {
 protected:
  // True only when fwrite takes every byte; the bytes may still sit in the stream's buffer, so a
  // failing write can show only at Commit.
  static bool Write(AtomicFile& out, const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), out.Stream()) == text.size();
  }
};

TEST_F(AtomicFileTest, CommitReplacesTheTargetAndKeepsItsPermissions) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits and symbolic links are POSIX matters";
#endif
  const fs::path target = Path("out.hex");
  WriteFile(target, "old");
  // The old file gets unusual permission bits so that the check after Commit shows they were
  // carried over to the new file.
  fs::permissions(target, fs::perms(0750));
  AtomicFile out(target);
  ASSERT_TRUE(out.Create());
  ASSERT_TRUE(Write(out, "new content"));
  EXPECT_EQ(ReadText(target), "old");  // untouched until the commit
  ASSERT_TRUE(out.Commit());
  EXPECT_EQ(ReadText(target), "new content");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
  // Only the target is left in the directory, so no temporary file stays behind after the commit.
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"out.hex"});

  // A new file is made as well.
  AtomicFile fresh(Path("fresh.bin"));
  ASSERT_TRUE(fresh.Create());
  ASSERT_TRUE(Write(fresh, "x"));
  ASSERT_TRUE(fresh.Commit());
  EXPECT_EQ(ReadText(Path("fresh.bin")), "x");
}

TEST_F(AtomicFileTest, FailedOrAbandonedWritesLeaveTheOldFileWhole) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  const fs::path target = Path("out.hex");
  WriteFile(target, "old");
  {
    // 10000 bytes against a 4096-byte limit make the write fail; the limit ends with this block,
    // before the file is read back.
    FileSizeLimit limit(4096);
    AtomicFile out(target);
    ASSERT_TRUE(out.Create());
    Write(out, std::string(10000, 'x'));
    EXPECT_FALSE(out.Commit());
  }
  {
    // Destroyed without Commit: the old file must stay and the temporary file must be gone, as the
    // checks below show.
    AtomicFile out(target);
    ASSERT_TRUE(out.Create());
    ASSERT_TRUE(Write(out, "never committed"));
  }
  EXPECT_EQ(ReadText(target), "old");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"out.hex"});
}

TEST_F(AtomicFileTest, ReplacesOnlyRegularFilesAndFollowsLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "permission bits and symbolic links are POSIX matters";
#endif
  fs::create_directory(Path("sub"));
  AtomicFile directory(Path("sub"));
  // Create refuses a directory as target and leaves it in place.
  EXPECT_FALSE(directory.Create());
  EXPECT_TRUE(fs::is_directory(Path("sub")));

  WriteFile(Path("real.hex"), "old");
  // The link's relative target resolves beside the link; Commit writes through it to real.hex and
  // keeps the link itself.
  fs::create_symlink("real.hex", Path("link.hex"));
  AtomicFile out(Path("link.hex"));
  ASSERT_TRUE(out.Create());
  ASSERT_TRUE(Write(out, "new"));
  ASSERT_TRUE(out.Commit());
  EXPECT_TRUE(fs::is_symlink(Path("link.hex")));
  EXPECT_EQ(ReadText(Path("real.hex")), "new");
}

TEST_F(AtomicFileTest, FailedStoreHexKeepsTheOldFile) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  const fs::path target = Path("flash.hex");
  WriteFile(target, ":00000001FF\r\n");
  // 64 KiB of data make hex text far past the 4096-byte limit; StoreHex returns 1 and sets its
  // message on failure.
  THexFile image(0x10000);
  for (std::uint32_t a = 0; a < image.size; ++a) image.data[a] = static_cast<std::uint8_t>(a);
  {
    FileSizeLimit limit(4096);
    EXPECT_EQ(image.StoreHex(target), 1);
  }
  EXPECT_STREQ(image.message, "StoreHex: error writing to hex file !");
  EXPECT_EQ(ReadText(target), ":00000001FF\r\n");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"flash.hex"});
}

TEST_F(AtomicFileTest, FailedArchiveSaveKeepsTheOldFile) {
  SKIP_WITHOUT_FILE_SIZE_LIMIT();
  const fs::path host = Path("host.exe");
  WriteFile(host, std::string(700, 'H'));
  fs::permissions(host, fs::perms(0755));
  CVorax a;
  a.Open(host, false);
  ASSERT_EQ(a.AddEmpty("", "150201b_ZAM.exe"), 0);
  // The first Save runs without a limit and makes the archive that the later failing Save must
  // leave intact.
  ASSERT_EQ(a.Save(), 0);
  const Bytes before = ReadFile(host);
  EXPECT_EQ(fs::status(host).permissions(), fs::perms(0755));

  // An incompressible payload far past the limit.
  Bytes noise(20000);
  std::uint32_t x = 12345;
  // A linear congruential sequence, taken by its top byte, gives bytes that packing cannot shrink
  // below the limit.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 24);
  WriteFile(Path("noise.bin"), noise);
  ASSERT_EQ(a.Import("", Path("noise.bin"), "noise.bin"), 0);
  {
    FileSizeLimit limit(4096);
    EXPECT_NE(a.Save(), 0);
  }
  EXPECT_EQ(ReadFile(host), before);
  // noise.bin is the test's own input; no temporary file is left beside it.
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"host.exe", "noise.bin"}));
}

}  // namespace
}  // namespace pelmora::files_test
