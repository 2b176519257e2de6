// pelmora.exe: the desktop window that programs firmware through a device's
// serial bootloader, on plain Win32.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/Form.h"
#include "app/Startup.h"
#include "ui/win32/Win32Text.h"
#include "ui/win32/Win32Window.h"

namespace {

// What this platform adds to the window program's --help.
constexpr char kPlatformUsage[] =
    "F11 starts an upload from anywhere on the desktop. Companion programs post the\n"
    "message 0x8309 to the window of class TForm1.\n";

// A GUI program has no console of its own: a line goes to the console it
// was started from, if any, else to whatever standard error is, and to the
// debugger.
void Say(const char* text, FILE* stream) {
  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    FILE* reopened = nullptr;
    freopen_s(&reopened, "CONOUT$", "w", stream);
  }
  std::fputs(text, stream);
  std::fflush(stream);
  OutputDebugStringW(pelmora::win32::Widen(text).c_str());
}

int Run(HINSTANCE instance, int showCommand) {
  std::vector<std::string> parameters;
  bool connectAtStart = false;
  for (const std::string& p : pelmora::win32::CommandLineParameters(GetCommandLineW())) {
    if (p == "--version") {
      Say("Pelmora " PELMORA_VERSION "\n", stdout);
      return 0;
    }
    if (p == "--help") {
      Say((std::string(pelmora::kWindowUsage) + kPlatformUsage).c_str(), stdout);
      return 0;
    }
    if (p == "--connect")
      connectAtStart = true;
    else
      parameters.push_back(p);
  }

  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  pelmora::win32::Win32Window window(instance, parameters);
  if (!window.Created()) {
    Say("pelmora: the window could not be created\n", stderr);
    return 1;
  }
  pelmora::TForm1 form(window);
  pelmora::win32::FormEvents events(form);
  window.Attach(&events);
  int exitCode = 0;
  if (!form.CreateForm(exitCode)) {
    window.Attach(nullptr);
    return exitCode;
  }
  if (!window.HotKeyIsGlobal())
    Say("pelmora: F11 works only while the window is active (another program holds it)\n", stderr);
  if (connectAtStart && !form.chan.HasThread()) form.Connect(std::nullopt);
  window.Show(showCommand);
  const int result = window.Run();
  window.Attach(nullptr);
  return result;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  // Nothing may leave the program as an exception; the handlers catch their
  // own, this is for the start and the end.
  try {
    return Run(instance, showCommand);
  } catch (const std::exception& e) {
    Say((std::string("pelmora: ") + e.what() + "\n").c_str(), stderr);
  } catch (...) {
    Say("pelmora: unknown failure\n", stderr);
  }
  return 1;
}
