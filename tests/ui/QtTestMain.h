// The main of the window's test programs: one QApplication for every test,
// on the platform the environment names (offscreen, or xcb under Xvfb).
// Listing the tests (CTest does it at build time) needs no display.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#define PELMORA_QT_TEST_MAIN()                                                       \
  int main(int argc, char** argv) {                                                  \
    ::testing::InitGoogleTest(&argc, argv);                                          \
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();                   \
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY"))                  \
      setenv("QT_QPA_PLATFORM", "offscreen", 0);                                     \
    QApplication app(argc, argv);                                                    \
    return RUN_ALL_TESTS();                                                          \
  }
