// The main of the window's test programs: one QApplication for every test,
// on the platform the environment names (offscreen, or xcb under Xvfb).
// Listing the tests (CTest's discovery after the build, which runs without
// the tests' environment and so without a platform) needs no application.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#define PELMORA_QT_TEST_MAIN()                       \
  int main(int argc, char** argv) {                  \
    ::testing::InitGoogleTest(&argc, argv);          \
    if (GTEST_FLAG_GET(list_tests))                  \
      return RUN_ALL_TESTS();                        \
    QApplication app(argc, argv);                    \
    return RUN_ALL_TESTS();                          \
  }
