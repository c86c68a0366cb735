// The engine for every native test that makes a Task: started once before
// the first test of the program and disposed after the last, in the order
// the entry point uses (runtime/Engine.h).
#include <gtest/gtest.h>

#include <memory>

#include "runtime/Engine.h"

namespace {

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { _engine.reset(new Engine("", 0)); }
  void TearDown() override { _engine.reset(); }

 private:
  std::unique_ptr<Engine> _engine;
};

::testing::Environment* const engineEnvironment =
    ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace
