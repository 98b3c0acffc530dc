// SPDX-License-Identifier: MIT
// The real window against the lab's miniupnpd: what a user sees, checked with the reference
// client and with traffic from the WAN host. Built only where the application is.
#if __has_include("Velmora.h")

#include "Lab.h"
#include "app/GuiTest.h"

#include "Addportmapdlg.h"
#include "Velmora.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

// Resources of a static library need an explicit start, outside any namespace.
static void initVelmoraResources() {
    Q_INIT_RESOURCE(velmora);
}

namespace vel::lab {
namespace {

// The search takes its whole 5 s budget; listings against miniupnpd take a little more.
constexpr int waitMs = 30000;

using guitest::waitUntil;

// Drives the real main window in-process; a single QApplication serves every test in the suite.
class LabWindowTest : public LabTest {
protected:
    // Reuses any QApplication that already exists; otherwise it defaults to the offscreen platform
    // so the tests run without a display, while respecting a platform that is already set.
    static void SetUpTestSuite() {
        if (QCoreApplication::instance())
            return;
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = new QApplication(argc_, argv_);
        initVelmoraResources();
    }

    // Deletes only the application this suite created; if one already existed, app_ stays null and
    // the delete does nothing.
    static void TearDownTestSuite() {
        delete app_;
        app_ = nullptr;
    }

    // A missing child records a non-fatal failure that names it, and the lookup result is returned
    // either way.
    template <typename T> static T* child(QObject& parent, const char* name) {
        T* found = parent.findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // The window counts as idle only when all four buttons and the router combo box are enabled
    // again; tests wait on this to know a search, listing, add or delete has ended.
    static bool idle(Velmora& w) {
        for (const char* name : {"btnScan", "btnGetPortMaps", "btnAdd", "btnDelete"})
            if (!child<QPushButton>(w, name)->isEnabled())
                return false;
        return child<QComboBox>(w, "comboBox")->isEnabled();
    }

    // A cell without an item yields an empty string, so the result keeps one entry per row and
    // stays aligned with upnpc's order.
    static std::vector<std::string> column(Velmora& w, int c) {
        auto* table = child<QTableWidget>(w, "table");
        std::vector<std::string> texts;
        for (int r = 0; r < table->rowCount(); ++r)
            texts.push_back(table->item(r, c) ? table->item(r, c)->text().toStdString() : "");
        return texts;
    }

    static std::vector<std::string> descriptions(const std::vector<Lab::Mapping>& list) {
        std::vector<std::string> names;
        for (const auto& m : list)
            names.push_back(m.description);
        return names;
    }

private:
    // QApplication keeps references to argc and argv, so they live in static storage that outlasts
    // it; argv must be writable, which is why the name is a char array.
    static inline int argc_ = 1;
    static inline char name_[9] = "test_lab";
    static inline char* argv_[2] = {name_, nullptr};
    static inline QApplication* app_ = nullptr;
};

TEST_F(LabWindowTest, FindsListsAddsAndDeletesOnTheRealGateway) {
    // The combo box shows each gateway as "external address - friendly name".
    const QString entry =
        QString::fromStdString(lab_->setting("VLAB_EXT_IP") + " - " + lab_->setting("VLAB_FRIENDLY_NAME"));
    Velmora window;
    window.show();
    // Opening the window starts a search and a listing on its own, so the test waits for them
    // before looking at anything.
    ASSERT_TRUE(waitUntil([&] { return idle(window); }, waitMs))
        << "the first search and listing did not end";

    // The gateway is found and its mappings are listed without a click.
    auto* combo = child<QComboBox>(window, "comboBox");
    ASSERT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->itemText(0), entry);
    std::vector<Lab::Mapping> ref = lab_->referenceListing();
    ASSERT_EQ(ref.size(), 3u);
    const std::vector<std::string> before = descriptions(ref);
    // The table's first column must hold the same descriptions, in the same order, as upnpc lists.
    EXPECT_EQ(column(window, 0), before);
    EXPECT_EQ(child<QLabel>(window, "status")->text(), "3 portmaps on " + entry);

    // Add through the dialog, as a user types it.
    child<QPushButton>(window, "btnAdd")->click();
    // The add dialog is found as a child of the window, and the same pointer is reused for the
    // second add further down.
    auto* dialog = window.findChild<Addportmapdlg*>();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    QTest::keyClicks(child<QLineEdit>(*dialog, "linePortMap"), "Lab web");
    QTest::keyClicks(child<QSpinBox>(*dialog, "spinExternalPort"), "9300");
    QTest::keyClicks(child<QLineEdit>(*dialog, "lineInternalHost"), lab_->setting("VLAB_LAN_IP").c_str());
    QTest::keyClicks(child<QSpinBox>(*dialog, "spinInternalPort"), "9301");
    // Index 0 selects TCP, which the upnpc check below confirms through the protocol "TCP".
    child<QComboBox>(*dialog, "comboProtocol")->setCurrentIndex(0);
    child<QPushButton>(*dialog, "okButton")->click();
    ASSERT_TRUE(waitUntil([&] { return idle(window); }, waitMs));

    ref = lab_->referenceListing();
    auto added = std::find_if(ref.begin(), ref.end(),
                              [](const Lab::Mapping& m) { return m.description == "Lab web"; });
    ASSERT_NE(added, ref.end()) << "upnpc does not list the mapping added through the dialog";
    EXPECT_EQ(added->protocol, "TCP");
    EXPECT_EQ(added->externalPort, 9300);
    EXPECT_EQ(added->internalClient, lab_->setting("VLAB_LAN_IP"));
    EXPECT_EQ(added->internalPort, 9301);
    EXPECT_EQ(column(window, 0), descriptions(ref));
    EXPECT_EQ(lab_->reachFromWan(0, 9300, 9301, 3000), "");

    // Delete its row.
    std::vector<std::string> names = column(window, 0);
    // Yields names.size() when the row is absent, which the ASSERT_LT on the next line catches.
    int row = static_cast<int>(std::find(names.begin(), names.end(), "Lab web") - names.begin());
    ASSERT_LT(row, static_cast<int>(names.size()));
    auto* table = child<QTableWidget>(window, "table");
    table->clearSelection();
    // Selects columns 0 to 4 of that single row, so the delete acts on exactly that mapping.
    table->setRangeSelected(QTableWidgetSelectionRange(row, 0, row, 4), true);
    child<QPushButton>(window, "btnDelete")->click();
    ASSERT_TRUE(waitUntil([&] { return idle(window); }, waitMs));

    ref = lab_->referenceListing();
    EXPECT_EQ(descriptions(ref), before);
    EXPECT_EQ(column(window, 0), before);
    EXPECT_NE(lab_->reachFromWan(0, 9300, 9301, 500), "");

    // An external port that the gateway maps to another computer already: the status line
    // names the gateway's refusal, also after the listing that follows it.
    child<QPushButton>(window, "btnAdd")->click();
    ASSERT_TRUE(dialog->isVisible());
    QTest::keyClicks(child<QLineEdit>(*dialog, "linePortMap"), "Lab conflict");
    // External port 8080 is already mapped to another computer by the lab's pre-made mappings, so
    // the gateway answers with UPnP error 718.
    QTest::keyClicks(child<QSpinBox>(*dialog, "spinExternalPort"), "8080");
    QTest::keyClicks(child<QLineEdit>(*dialog, "lineInternalHost"), "10.77.0.9");
    QTest::keyClicks(child<QSpinBox>(*dialog, "spinInternalPort"), "8080");
    child<QPushButton>(*dialog, "okButton")->click();
    ASSERT_TRUE(waitUntil([&] { return idle(window); }, waitMs));
    const QString status = child<QLabel>(window, "status")->text();
    EXPECT_TRUE(status.startsWith("Port map not created: 718 ConflictInMappingEntry: "))
        << status.toStdString();
    // The refusal stays on the first line, and the summary of the listing that follows is appended
    // after a newline.
    EXPECT_TRUE(status.endsWith("\n3 portmaps on " + entry)) << status.toStdString();
    EXPECT_EQ(descriptions(lab_->referenceListing()), before);
}

} // namespace
} // namespace vel::lab

namespace vel::lab {
namespace {

class LabWindowSharedAddressTest : public LabWindowTest {
protected:
    bool premadeMappings() const override { return false; } // it refuses every add
    std::string wanIP() const override { return "100.64.1.2"; }
};

// With a shared WAN address the gateway names no external address: the window says why.
TEST_F(LabWindowSharedAddressTest, StatusLineSaysWhyTheRouterHasNoAddress) {
    Velmora window;
    window.show();
    // Waits for the listing summary in the status line as well as for enabled controls, so the
    // check does not run before the summary appears.
    ASSERT_TRUE(waitUntil(
        [&] { return idle(window) && child<QLabel>(window, "status")->text().contains("portmaps"); },
        waitMs));
    // With no external address, the combo entry begins with the separator alone.
    EXPECT_EQ(child<QComboBox>(window, "comboBox")->currentText().toStdString(),
              " - " + lab_->setting("VLAB_FRIENDLY_NAME"));
    // The status line adds the text of the no-external-address finding below the listing summary.
    EXPECT_EQ(child<QLabel>(window, "status")->text().toStdString(),
              "0 portmaps on  - " + lab_->setting("VLAB_FRIENDLY_NAME") + "\n" +
                  (Finding{Finding::noExternalAddress, {}}).text());
}

} // namespace
} // namespace vel::lab

#endif
