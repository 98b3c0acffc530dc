// SPDX-License-Identifier: MIT
#include "GuiTest.h"

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// Resources of a static library need an explicit start; the macro must be used outside
// any namespace.
static void initResources() {
    Q_INIT_RESOURCE(velmora);
}

namespace {

// One application object for the whole suite, made before the first test and destroyed
// after the last one.
class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
        initResources();
        // The window's settings go to a directory of this run, never to the user's own.
        settingsDir_ = std::make_unique<QTemporaryDir>();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_->path());
        guitest::resetSettings();
        // So do its saved port maps.
        qputenv("XDG_CONFIG_HOME", (settingsDir_->path() + QStringLiteral("/config")).toLocal8Bit());
    }
    void TearDown() override {
        // Workers a closed window left to finish free themselves through the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app_.reset();
        settingsDir_.reset();
    }

private:
    int argc_ = 1;
    char name_[9] = "test_app";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<QTemporaryDir> settingsDir_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

} // namespace
