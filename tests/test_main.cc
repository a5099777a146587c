#include <gtest/gtest.h>

#include "util/task.h"

int main(int argc, char** argv) {
  lumacord::ignoreSigpipe();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
