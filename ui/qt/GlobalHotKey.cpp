#include "ui/qt/GlobalHotKey.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace pelmora::qt {
namespace {

constexpr xcb_keysym_t kKeysymF1 = 0xffbe;  // F1..F35 follow in a row
constexpr xcb_keysym_t kKeysymNumLock = 0xff7f;
constexpr xcb_keysym_t kKeysymScrollLock = 0xff14;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

xcb_keysym_t KeysymOf(Qt::Key key) {
  if (key >= Qt::Key_F1 && key <= Qt::Key_F35) return kKeysymF1 + (key - Qt::Key_F1);
  return 0;
}

// Keycodes whose unshifted symbol is `keysym`: a grab without modifiers
// only makes sense for a key that gives the symbol without modifiers.
std::vector<xcb_keycode_t> KeycodesOf(xcb_connection_t* conn, xcb_keysym_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
      conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr));
  std::vector<xcb_keycode_t> codes;
  if (!reply || reply->keysyms_per_keycode == 0) return codes;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  const int perCode = reply->keysyms_per_keycode;
  const int rows = xcb_get_keyboard_mapping_keysyms_length(reply.get()) / perCode;
  for (int i = 0; i < rows; ++i) {
    if (syms[i * perCode] == keysym) codes.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + i));
  }
  return codes;
}

// The modifier bit (Mod1..Mod5) a lock key sits on; 0 when it is on none.
std::uint16_t ModifierMaskOf(xcb_connection_t* conn, xcb_keysym_t keysym) {
  const std::vector<xcb_keycode_t> codes = KeycodesOf(conn, keysym);
  if (codes.empty()) return 0;
  XcbReply<xcb_get_modifier_mapping_reply_t> reply(
      xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr));
  if (!reply) return 0;
  const xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(reply.get());
  const int perMod = reply->keycodes_per_modifier;
  for (int mod = 0; mod < 8; ++mod) {
    for (int k = 0; k < perMod; ++k) {
      const xcb_keycode_t code = map[mod * perMod + k];
      if (code != 0 && std::find(codes.begin(), codes.end(), code) != codes.end())
        return static_cast<std::uint16_t>(1u << mod);
    }
  }
  return 0;
}

// Every combination of the lock modifiers, so the key works whatever the
// Num, Caps and Scroll lights say.
std::vector<std::uint16_t> LockCombinations(xcb_connection_t* conn) {
  const std::uint16_t locks[] = {XCB_MOD_MASK_LOCK, ModifierMaskOf(conn, kKeysymNumLock),
                                 ModifierMaskOf(conn, kKeysymScrollLock)};
  std::vector<std::uint16_t> combos{0};
  for (std::uint16_t lock : locks) {
    if (lock == 0 || std::find(combos.begin(), combos.end(), lock) != combos.end()) continue;
    const std::size_t n = combos.size();
    for (std::size_t i = 0; i < n; ++i) combos.push_back(combos[i] | lock);
  }
  return combos;
}

}  // namespace

struct GlobalHotKey::Grab {
  xcb_connection_t* conn = nullptr;
  std::vector<xcb_window_t> roots;
  std::vector<xcb_keycode_t> keycodes;
  std::vector<std::uint16_t> modifiers;
  // Auto-repeat of a held key: the server sends a release and a press with
  // the same time for every repeat (or, to clients that asked for it,
  // presses without releases).
  bool down = false;
  xcb_timestamp_t releasedAt = 0;
};

GlobalHotKey::GlobalHotKey(QObject* parent) : QObject(parent) {}

GlobalHotKey::~GlobalHotKey() { Unregister(); }

bool GlobalHotKey::Register(Qt::Key key) {
  Unregister();
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* conn = x11 ? x11->connection() : nullptr;
  const xcb_keysym_t keysym = KeysymOf(key);
  if (!conn || keysym == 0) return false;

  auto taken = std::make_unique<Grab>();
  taken->conn = conn;
  taken->keycodes = KeycodesOf(conn, keysym);
  if (taken->keycodes.empty()) return false;
  taken->modifiers = LockCombinations(conn);
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn)); it.rem; xcb_screen_next(&it))
    taken->roots.push_back(it.data->root);

  // Checked one by one: the first refusal (BadAccess: another client holds
  // the key) undoes what was taken so far.
  auto takeAll = [&] {
    for (xcb_window_t root : taken->roots)
      for (xcb_keycode_t code : taken->keycodes)
        for (std::uint16_t mods : taken->modifiers) {
          // Not owner_events: the press goes to the root window even when
          // one of our own windows has the focus, so it is seen only here.
          XcbReply<xcb_generic_error_t> error(xcb_request_check(
              conn, xcb_grab_key_checked(conn, 0, root, mods, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
          if (error) return false;
        }
    return true;
  };
  const bool granted = takeAll();
  grab = std::move(taken);
  if (!granted) {
    Unregister();
    return false;
  }
  QCoreApplication::instance()->installNativeEventFilter(this);
  return true;
}

void GlobalHotKey::Unregister() {
  if (!grab) return;
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  // Ungrabbing a combination that was never taken is harmless.
  for (xcb_window_t root : grab->roots)
    for (xcb_keycode_t code : grab->keycodes)
      for (std::uint16_t mods : grab->modifiers) xcb_ungrab_key(grab->conn, code, root, mods);
  xcb_flush(grab->conn);
  grab.reset();
}

bool GlobalHotKey::IsRegistered() const { return grab != nullptr; }

bool GlobalHotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* /*result*/) {
  if (!grab || eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  const int type = event->response_type & 0x7f;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  // Press and release events share one layout.
  const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
  const auto& roots = grab->roots;
  const auto& codes = grab->keycodes;
  if (std::find(roots.begin(), roots.end(), key->event) == roots.end() ||
      std::find(codes.begin(), codes.end(), key->detail) == codes.end())
    return false;
  if (type == XCB_KEY_RELEASE) {
    grab->down = false;
    grab->releasedAt = key->time;
    return true;
  }
  const bool repeat = grab->down || (grab->releasedAt != 0 && key->time == grab->releasedAt);
  grab->down = true;
  if (!repeat) emit activated();
  return true;
}

}  // namespace pelmora::qt
