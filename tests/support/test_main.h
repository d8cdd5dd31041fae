#pragma once
// Many QtTest classes in one program. Each test file ends with one of the macros below in place of
// QTEST_MAIN, QTEST_GUILESS_MAIN or QTEST_APPLESS_MAIN; the program's main (tests/test_main.cpp) runs
// the class named by its first argument, the test file's name without extension:
//
//     tivorn_unit_tests test_deck_json [QtTest options...]
//
// Each class runs in a process of its own, with the same application object its own main would
// have made, so CTest keeps one entry per class and a failure names its class.
//
// Every test file includes this header among its first lines, so it also brings the metatypes the
// test files share (test_metatypes.h): declared before any file of a batch can use those types.

#include "test_metatypes.h"

#include "platform/pending_events.h"

#include <QtTest/QTest>

namespace testsupport {

using TestRunner = int (*)(int argc, char *argv[]);

// Registers the test file `sourceFile` (its name without folder and extension is the key).
bool registerTest(const char *sourceFile, TestRunner run);

// Runs the class named by argv[1] with the remaining arguments; lists the classes when none is named.
int runRegisteredTest(int argc, char *argv[]);

}  // namespace testsupport

// The body is the one QTEST_MAIN_WRAPPER gives a test's own main, as a function of the file. Once
// the test object has gone, what its objects answered on going is delivered, as the application
// does at its end, so that waits still open when the last case ended end before the process does.
#define TIVORN_TEST_RUNNER(TestObject, ...)                                               \
    namespace {                                                                           \
    int tivornRun##TestObject(int argc, char *argv[])                                     \
    {                                                                                     \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                \
        __VA_ARGS__                                                                       \
        int result = 0;                                                                   \
        {                                                                                 \
            TestObject tc;                                                                \
            QTEST_SET_MAIN_SOURCE_PATH                                                    \
            result = QTest::qExec(&tc, argc, argv);                                       \
        }                                                                                 \
        ::async::deliverPending();                                                        \
        return result;                                                                    \
    }                                                                                     \
    [[maybe_unused]] const bool tivornRegistered##TestObject =                            \
        ::testsupport::registerTest(__FILE__, &tivornRun##TestObject);                    \
    }

// QTEST_MAIN: the application object the program's libraries call for (widgets, GUI or core).
#define TIVORN_TEST_MAIN(TestObject) TIVORN_TEST_RUNNER(TestObject, QTEST_MAIN_SETUP())
// QTEST_GUILESS_MAIN: a core application.
#define TIVORN_TEST_GUILESS_MAIN(TestObject) TIVORN_TEST_RUNNER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
// QTEST_APPLESS_MAIN: no application object.
#define TIVORN_TEST_APPLESS_MAIN(TestObject) TIVORN_TEST_RUNNER(TestObject)
