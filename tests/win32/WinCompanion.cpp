// pelmora_wincompanion: a companion program of the pelmora.exe window, for
// tests. It makes hidden top-level windows of the companion classes, may
// hold a COM port until the window asks for it, may hand the window a
// calibration value, and prints every companion message it receives:
//
//   MSG TMainForm first=20 second=0x7FFFFFA2
//
// Options:
//   --hold COMn        open the port exclusively; close it when the window
//                      asks for it (second = 0x7FFFFFA2). Wine does not
//                      keep others out of an open COM port: there the
//                      test moves the port's link aside instead.
//   --calibrate VALUE  post the calibration message to every TForm1 window
//   --until HEX        end with status 0 once a message with this second
//                      parameter has come (to every class window)
//   --seconds N        give up after N seconds: status 1 with --until,
//                      0 without (default 30)
//   --class NAME       a window of this class only (default: both classes)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Ui.h"

namespace {

HANDLE port = INVALID_HANDLE_VALUE;
long long untilCode = -1;
int classesHeard = 0;
int classCount = 0;
bool done = false;

std::string ClassOf(HWND hwnd) {
  char name[64] = "";
  GetClassNameA(hwnd, name, 64);
  return name;
}

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == pelmora::kCompanionMessage) {
    const auto first = static_cast<long long>(wParam);
    const auto second = static_cast<long long>(lParam);
    std::printf("MSG %s first=%lld second=0x%llX\n", ClassOf(hwnd).c_str(), first, second);
    if (second == pelmora::kPortWanted && port != INVALID_HANDLE_VALUE) {
      CloseHandle(port);
      port = INVALID_HANDLE_VALUE;
      std::printf("released the port\n");
    }
    std::fflush(stdout);
    if (second == untilCode && ++classesHeard >= classCount) done = true;
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
  std::string hold, onlyClass;
  long long calibrate = 0;
  bool haveCalibration = false;
  double seconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--hold" && more)
      hold = argv[++i];

    else if (a == "--calibrate" && more)
      calibrate = std::strtoll(argv[++i], nullptr, 0), haveCalibration = true;
    else if (a == "--until" && more)
      untilCode = std::strtoll(argv[++i], nullptr, 0);
    else if (a == "--seconds" && more)
      seconds = std::atof(argv[++i]);
    else if (a == "--class" && more)
      onlyClass = argv[++i];
    else {
      std::printf("usage: pelmora_wincompanion [--hold COMn] [--calibrate VALUE] [--until HEX] [--seconds N] "
                  "[--class NAME]\n");
      return 2;
    }
  }

  std::vector<HWND> windows;
  for (std::string_view cls : pelmora::kCompanionClasses) {
    const std::string name(cls);
    if (!onlyClass.empty() && onlyClass != name) continue;
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = name.c_str();
    RegisterClassA(&wc);
    // Top level and never shown: the window finds companions by class
    // among the top-level windows.
    HWND h = CreateWindowExA(0, name.c_str(), "companion", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                             wc.hInstance, nullptr);
    if (!h) {
      std::printf("FAIL cannot make a %s window\n", name.c_str());
      return 1;
    }
    windows.push_back(h);
  }
  classCount = static_cast<int>(windows.size());

  if (!hold.empty()) {
    const std::string path = hold.rfind("\\\\.\\", 0) == 0 ? hold : "\\\\.\\" + hold;
    port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
      std::printf("FAIL cannot open %s (error %lu)\n", path.c_str(), GetLastError());
      return 1;
    }
    std::printf("holding %s\n", hold.c_str());
  }
  std::printf("READY\n");
  std::fflush(stdout);

  if (haveCalibration) {
    HWND target = FindWindowA("TForm1", nullptr);
    if (!target) {
      std::printf("FAIL no TForm1 window to calibrate\n");
      return 1;
    }
    PostMessageA(target, pelmora::kCompanionMessage, static_cast<WPARAM>(calibrate),
                 static_cast<LPARAM>(pelmora::kCalibrationCode));
    std::printf("posted calibration %lld\n", calibrate);
    std::fflush(stdout);
  }

  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  while (!done) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
  for (HWND h : windows) DestroyWindow(h);
  if (untilCode >= 0 && !done) {
    std::printf("FAIL no message with second=0x%llX within %g s\n", untilCode, seconds);
    return 1;
  }
  return 0;
}
