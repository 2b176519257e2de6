// F11 from anywhere: the keys come from xdotool (another X client) while
// xmessage (another program) has the focus. A second hot key on F12 is the
// fence: X delivers events in order, so once F12 has arrived every key sent
// before it has been seen too, and a count can be judged without sleeping.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <cstdlib>
#include <memory>

#include "ui/QtWaitFor.h"
#include "ui/qt/GlobalHotKey.h"

namespace pelmora::qt {
namespace {

constexpr xcb_keysym_t kF11 = 0xffc8;
constexpr xcb_keysym_t kNumLock = 0xff7f;

QString Xdotool(const QStringList& args) {
  QProcess p;
  p.start("xdotool", args);
  if (!p.waitForFinished(20000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    ADD_FAILURE() << "xdotool " << args.join(' ').toStdString() << " failed: "
                  << p.readAllStandardError().toStdString();
    return {};
  }
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// A plain X client of its own, to hold grabs and read the keyboard state.
class OtherClient {
 public:
  OtherClient() : conn(xcb_connect(nullptr, nullptr)) {
    root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
  }
  ~OtherClient() { xcb_disconnect(conn); }
  bool Ok() const { return xcb_connection_has_error(conn) == 0; }

  xcb_keycode_t Keycode(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr),
        &std::free);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    for (int i = 0; i < count; ++i)
      if (syms[i * reply->keysyms_per_keycode] == keysym) return static_cast<xcb_keycode_t>(setup->min_keycode + i);
    return 0;
  }
  // The modifier bit the key sits on (NumLock: Mod2 on most keyboards).
  std::uint16_t ModifierOf(xcb_keysym_t keysym) {
    const xcb_keycode_t code = Keycode(keysym);
    std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr), &std::free);
    const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply.get());
    for (int i = 0; i < 8 * reply->keycodes_per_modifier; ++i)
      if (code != 0 && map[i] == code) return static_cast<std::uint16_t>(1u << (i / reply->keycodes_per_modifier));
    return 0;
  }
  // True when the server let this client have the key.
  bool TryGrab(xcb_keycode_t code, std::uint16_t modifiers) {
    xcb_generic_error_t* error = xcb_request_check(
        conn, xcb_grab_key_checked(conn, 0, root, modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::free(error);
    return error == nullptr;
  }
  void Ungrab(xcb_keycode_t code, std::uint16_t modifiers) {
    xcb_ungrab_key(conn, code, root, modifiers);
    xcb_flush(conn);
  }
  // The modifier and lock state of the keyboard.
  std::uint16_t State() {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(conn, xcb_query_pointer(conn, root), nullptr), &std::free);
    return reply ? reply->mask : 0;
  }

 private:
  xcb_connection_t* conn;
  xcb_window_t root = 0;
};

class GlobalHotKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    other = new QProcess;
    other->start("xmessage", {"-name", "pelmora-focus", "hello"});
    ASSERT_TRUE(other->waitForStarted(10000));
    QProcess search;
    search.start("xdotool", {"search", "--sync", "--classname", "pelmora-focus"});
    ASSERT_TRUE(search.waitForFinished(20000));
    otherWindow = QString::fromUtf8(search.readAllStandardOutput()).split('\n').value(0).trimmed();
  }
  static void TearDownTestSuite() {
    other->kill();
    other->waitForFinished(10000);
    delete other;
    other = nullptr;
  }

  void SetUp() override {
    QObject::connect(&fence, &GlobalHotKey::activated, [this] { ++fences; });
    QObject::connect(&hotKey, &GlobalHotKey::activated, [this] { ++presses; });
    ASSERT_FALSE(otherWindow.isEmpty()) << "xmessage's window did not show";
    Xdotool({"windowfocus", "--sync", otherWindow});
    ASSERT_EQ(Xdotool({"getwindowfocus"}), otherWindow);
    ASSERT_TRUE(fence.Register(Qt::Key_F12));
  }

  // Sends `keys` (xdotool key names) and then the fence key, and waits
  // until the fence has been seen.
  void Press(const QStringList& keys) {
    const int before = fences;
    Xdotool(QStringList{"key"} + keys + QStringList{"F12"});
    ASSERT_TRUE(test::QtWaitFor([&] { return fences > before; })) << "the fence key never came";
  }

  static inline QProcess* other = nullptr;
  static inline QString otherWindow;
  GlobalHotKey fence;
  int fences = 0;
  GlobalHotKey hotKey;
  int presses = 0;
};

TEST_F(GlobalHotKeyTest, FiresOncePerPressOfItsKeyOnly) {
  ASSERT_TRUE(hotKey.Register(Qt::Key_F11));
  EXPECT_TRUE(hotKey.IsRegistered());
  Press({"F11"});
  EXPECT_EQ(presses, 1);
  Press({"F10", "F1"});
  EXPECT_EQ(presses, 1);
  Press({"F11", "F11"});
  EXPECT_EQ(presses, 3);
  // The focus stays where it was.
  EXPECT_EQ(Xdotool({"getwindowfocus"}), otherWindow);
}

TEST_F(GlobalHotKeyTest, HeldDownFiresOnce) {
  ASSERT_TRUE(hotKey.Register(Qt::Key_F11));
  // Held for a second, the server repeats the key (from 660 ms on); the
  // hold is one press however many repeats came.
  Xdotool({"keydown", "F11", "sleep", "1", "keyup", "F11"});
  Press({"F11"});
  EXPECT_EQ(presses, 2);
}

TEST_F(GlobalHotKeyTest, FiresWithTheLockKeysOn) {
  ASSERT_TRUE(hotKey.Register(Qt::Key_F11));
  OtherClient x;
  ASSERT_TRUE(x.Ok());
  const std::uint16_t numLock = x.ModifierOf(kNumLock);
  ASSERT_NE(numLock, 0);
  const std::uint16_t before = x.State();
  ASSERT_EQ(before & (numLock | XCB_MOD_MASK_LOCK), 0);
  // The lights go back off whatever happens, for the tests after this one.
  struct Unlock {
    OtherClient& x;
    std::uint16_t numLock;
    ~Unlock() {
      if (x.State() & numLock) Xdotool({"key", "Num_Lock"});
      if (x.State() & XCB_MOD_MASK_LOCK) Xdotool({"key", "Caps_Lock"});
    }
  } unlock{x, numLock};

  Xdotool({"key", "Num_Lock", "Caps_Lock"});
  ASSERT_EQ(x.State() & (numLock | XCB_MOD_MASK_LOCK), numLock | XCB_MOD_MASK_LOCK);
  Press({"F11"});
  EXPECT_EQ(presses, 1);
  Xdotool({"key", "Caps_Lock"});
  ASSERT_EQ(x.State() & (numLock | XCB_MOD_MASK_LOCK), numLock);
  Press({"F11"});
  EXPECT_EQ(presses, 2);
}

TEST_F(GlobalHotKeyTest, HoldsTheKeyAgainstOtherClientsUntilLetGo) {
  OtherClient x;
  ASSERT_TRUE(x.Ok());
  const xcb_keycode_t f11 = x.Keycode(kF11);
  const std::uint16_t numLock = x.ModifierOf(kNumLock);
  ASSERT_NE(f11, 0);
  ASSERT_NE(numLock, 0);
  {
    GlobalHotKey held;
    ASSERT_TRUE(held.Register(Qt::Key_F11));
    EXPECT_FALSE(x.TryGrab(f11, 0));
    EXPECT_FALSE(x.TryGrab(f11, XCB_MOD_MASK_LOCK));
    EXPECT_FALSE(x.TryGrab(f11, numLock | XCB_MOD_MASK_LOCK));
    held.Unregister();
    EXPECT_FALSE(held.IsRegistered());
    ASSERT_TRUE(x.TryGrab(f11, 0));
    x.Ungrab(f11, 0);
    ASSERT_TRUE(held.Register(Qt::Key_F11));
  }
  // Gone with its owner.
  EXPECT_TRUE(x.TryGrab(f11, numLock));
  x.Ungrab(f11, numLock);
}

TEST_F(GlobalHotKeyTest, RefusedWhileAnotherClientHoldsTheKey) {
  auto x = std::make_unique<OtherClient>();
  ASSERT_TRUE(x->Ok());
  ASSERT_TRUE(x->TryGrab(x->Keycode(kF11), 0));
  EXPECT_FALSE(hotKey.Register(Qt::Key_F11));
  EXPECT_FALSE(hotKey.IsRegistered());
  x.reset();  // the other program ends
  ASSERT_TRUE(hotKey.Register(Qt::Key_F11));
  Press({"F11"});
  EXPECT_EQ(presses, 1);
}

TEST_F(GlobalHotKeyTest, SilentAfterUnregister) {
  ASSERT_TRUE(hotKey.Register(Qt::Key_F11));
  hotKey.Unregister();
  Press({"F11"});
  EXPECT_EQ(presses, 0);
  ASSERT_TRUE(hotKey.Register(Qt::Key_F11));
  Press({"F11"});
  EXPECT_EQ(presses, 1);
}

}  // namespace
}  // namespace pelmora::qt
