// The main of the test programs whose code makes HTTP requests through
// libcurl (talveron_package(... TEST_MAIN talveron::httpstream_main_testing),
// or linked by hand in place of GTest::gtest_main): GoogleTest's own main,
// with libcurl started first, before any test starts a thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "pkg/httpstream/global_init.h"

int main(int argc, char** argv) {
  if (auto started = talveron::httpstream::GlobalInit(); !started) {
    std::cerr << started.error().Message() << std::endl;
    return 1;
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
