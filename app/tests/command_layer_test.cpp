#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/layer.h"
#include "command_fixture.h"

namespace vantor::testing {
namespace {

TEST(CommandLayer, NamesMatchExactly) {
  CommandHarness h;
  for (const char* name : {"Scan", "scan ", "", "config_read\n", "plugin:app|version"}) {
    EXPECT_EQ(error_of(h.run(name)), fmt::format("Command {} not found", name)) << name;
  }
}

}  // namespace
}  // namespace vantor::testing
