#include "ui/qt/GlobalHotKey.h"

#include <gtest/gtest.h>

namespace pelmora::qt {
namespace {

// Where there is no X11 (here Qt's offscreen platform) nothing can be
// grabbed, and the window falls back to its own shortcut.
TEST(GlobalHotKeyWithoutX11, RegisterIsRefused) {
  GlobalHotKey hotKey;
  EXPECT_FALSE(hotKey.Register(Qt::Key_F11));
  EXPECT_FALSE(hotKey.IsRegistered());
  hotKey.Unregister();
  EXPECT_FALSE(hotKey.IsRegistered());
}

}  // namespace
}  // namespace pelmora::qt
