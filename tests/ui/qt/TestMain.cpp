/*
 * Supplies the Qt test executable's main function through the shared test macro.
 */
#include "ui/QtTestMain.h"

PELMORA_QT_TEST_MAIN()
