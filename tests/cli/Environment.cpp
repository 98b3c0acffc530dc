// SPDX-License-Identifier: MIT
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

// The commands read and write the user's saved mappings: give every test a config folder of
// its own, never the real one.
class PrivateConfig : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        folder_ = std::make_unique<vel::test::TempFolder>();
        setenv("XDG_CONFIG_HOME", folder_->path().c_str(), 1);
    }
    void OnTestEnd(const ::testing::TestInfo&) override { folder_.reset(); }

private:
    std::unique_ptr<vel::test::TempFolder> folder_;
};

struct Register : ::testing::Environment {
    void SetUp() override { ::testing::UnitTest::GetInstance()->listeners().Append(new PrivateConfig); }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new Register);

} // namespace
