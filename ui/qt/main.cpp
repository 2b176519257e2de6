// pelmora: the desktop window that programs firmware through a device's
// serial bootloader.
#include <QApplication>
#include <QStyleFactory>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/Form.h"
#include "app/Startup.h"
#include "ui/qt/CompanionBus.h"
#include "ui/qt/QtWindow.h"

namespace {

// What this platform adds to the window program's --help.
constexpr char kPlatformUsage[] =
    "F11 starts an upload from anywhere on an X11 desktop; elsewhere while the\n"
    "window has the focus. Companion programs talk to the window over the D-Bus\n"
    "session bus (name org.pelmora.window.TForm1).\n"
    "\n"
    "Environment:\n"
    "  PELMORA_CONFIG_DIR   where the settings file is kept\n"
    "  PELMORA_PORTS_DIR    the links COM<n> that name serial ports\n";

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts, so they work without a display.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Pelmora %s\n", PELMORA_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(pelmora::kWindowUsage, stdout);
      std::fputs(kPlatformUsage, stdout);
      return 0;
    }
  }

  QApplication app(argc, argv);
  // One look on every desktop: the colours the window sets show the same.
  QApplication::setStyle(QStyleFactory::create("Fusion"));

  // What Qt left of the command line; --connect is ours, the rest the window's.
  std::vector<std::string> parameters;
  bool connectAtStart = false;
  const QStringList arguments = QApplication::arguments();
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--connect")
      connectAtStart = true;
    else
      parameters.push_back(arguments[i].toStdString());
  }

  pelmora::qt::QtWindow window(parameters);
  pelmora::qt::CompanionBus bus;
  QString busError;
  if (bus.Start(&busError))
    window.SetCompanionBus(&bus);
  else
    std::fprintf(stderr, "pelmora: no companion messages: %s\n", busError.toLocal8Bit().constData());

  pelmora::TForm1 form(window);
  window.Attach(&form);
  int exitCode = 0;
  if (!form.CreateForm(exitCode)) return exitCode;
  if (!window.HotKeyIsGlobal())
    std::fputs("pelmora: F11 works only while the window has the focus (no desktop-wide key grab here)\n", stderr);
  if (connectAtStart && !form.chan.HasThread()) form.Connect(std::nullopt);
  window.show();
  const int result = QApplication::exec();
  window.Attach(nullptr);
  return result;
}
