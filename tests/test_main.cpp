// The main of every test program: runs the test class its first argument names (support/test_main.h).
#include "test_main.h"

int main(int argc, char *argv[])
{
    return testsupport::runRegisteredTest(argc, argv);
}
