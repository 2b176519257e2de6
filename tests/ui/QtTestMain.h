// The main of the window's test programs: one QApplication for every test,
// on the platform the environment names (offscreen, or xcb under Xvfb).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>

#define PELMORA_QT_TEST_MAIN()                       \
  int main(int argc, char** argv) {                  \
    ::testing::InitGoogleTest(&argc, argv);          \
    QApplication app(argc, argv);                    \
    return RUN_ALL_TESTS();                          \
  }
