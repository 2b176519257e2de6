// Runs the event loop until `done` holds or `ms` have passed, so a test
// waits only as long as what it waits for takes. The bound is for a fault,
// not for timing.
#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <functional>

namespace pelmora::test {

// `done` is asked once per turn and may consume what it looks at (a line
// of a process's output): the answer that ends the wait is the one given.
inline bool QtWaitFor(const std::function<bool()>& done, int ms = 20000) {
  if (done()) return true;
  QDeadlineTimer deadline(ms);
  bool ok = false;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    ok = done();
    if (ok || deadline.hasExpired()) loop.quit();
  });
  poll.start(5);
  loop.exec();
  return ok;
}

}  // namespace pelmora::test
