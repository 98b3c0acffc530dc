// SPDX-License-Identifier: MIT
// The window, the dialogs and the library's failure reasons in German, and unchanged in English.

#include "Addportmapdlg.h"
#include "GuiTest.h"
#include "Translations.h"
#include "Velmora.h"
#include "support/FakeGateway.h"
#include "support/FakeSsdpResponder.h"
#include "upnp/UPnPFailure.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace {

using vel::test::FakeGateway;
using vel::test::FakeSsdpResponder;
using PortMapInfo = vel::UPnPRouter::PortMapInfo;

using guitest::Language;
const QString buildTranslations = Language::buildTranslations();

// A wrapping label shows its whole text: no word is wider than the label, and the lines fit.
void expectFits(const QLabel* label) {
    // The trace names the label and its text, so a failure below says which label in which
    // language does not fit.
    SCOPED_TRACE(label->objectName().toStdString() + ": " + label->text().toStdString());
    const QFontMetrics metrics(label->font());
    // contentsRect leaves out the frame and margins, so words are compared with the width the text
    // is actually drawn in.
    const QRect room = label->contentsRect();
    // A wrapping label may break between words but never inside one, so it is checked word by word
    // and then by height; a single-line label is checked by width alone.
    if (label->wordWrap()) {
        // Splits on any run of whitespace: "Externer Port" gives "Externer" and "Port", and each
        // must be no wider than the room, since a longer word would be clipped rather than broken.
        for (const QString& word : label->text().split(QRegularExpression(QStringLiteral("\\s+"))))
            EXPECT_LE(metrics.horizontalAdvance(word), room.width()) << word.toStdString();
        // heightForWidth is the height the wrapped text needs at the label's current width; if it
        // is more than the label's height, the last lines are cut off.
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
    } else {
        // A label that does not wrap has a size hint of its one line, which must not be wider than
        // the label.
        EXPECT_LE(label->sizeHint().width(), label->width());
    }
}

// A button shows its whole text: what the style asks for it, except a minimum width that a style
// gives short texts for looks.
void expectFits(const QAbstractButton* button) {
    SCOPED_TRACE(button->objectName().toStdString() + ": " + button->text().toStdString());
    // The style's button margin is counted on both sides of the text.
    const int margins = 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    // The mnemonic '&' is not drawn, so it is removed from a copy before measuring: "&Add Port
    // Map" is measured as "Add Port Map".
    const int text = button->fontMetrics().horizontalAdvance(QString(button->text()).remove('&'));
    // Taking the smaller value forgives a style's minimum width: with a size hint of 80 px and
    // text plus margins of 40 px, a 40 px button passes.
    EXPECT_LE(std::min(button->sizeHint().width(), text + margins), button->width());
}

// A button's text keeps the style's margin from the frame on both sides, not only the one margin
// its size hint adds: a text that fills the hint touches the edges.
void expectRoomFor(const QAbstractButton* button) {
    SCOPED_TRACE(button->objectName().toStdString() + ": " + button->text().toStdString());
    const QStyle* style = button->style();
    // Both margins and both frame widths are counted: with a margin of 6 and a frame of 2, the
    // text needs its advance plus 16 px.
    const int room = 2 * style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                     2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
    // Unlike expectFits, there is no minimum with the size hint, so a button sized exactly to its
    // hint can fail here.
    EXPECT_LE(button->fontMetrics().horizontalAdvance(QString(button->text()).remove('&')) + room, button->width());
}

// --- the library's failure reasons ---------------------------------------------------------

vel::UPnPFailure failure(vel::UPnPFailure::Kind kind) {
    // Only the kind is set; each case below adds the one detail its message carries: a code, a
    // system error, an HTTP status or seconds.
    vel::UPnPFailure f;
    f.kind = kind;
    return f;
}

TEST(Translation, FailureReasonsInGermanWithTheirDetailsInPlace) {
    Language german("de_DE");
    // Without a German file every expectation below would compare English text, so the test stops
    // here.
    ASSERT_FALSE(german.translations().file().isEmpty());

    vel::UPnPFailure conflict = failure(vel::UPnPFailure::fault);
    conflict.code = 718;
    // 899 has no known name, so the German line is the code followed by the gateway's own
    // description.
    vel::UPnPFailure unknownCode = failure(vel::UPnPFailure::fault);
    unknownCode.code = 899;
    // "%2" is expected back as it stands in the German line, so the description is not treated as
    // a placeholder pattern.
    unknownCode.description = "Busy %2 now"; // the gateway's words stay as they are
    vel::UPnPFailure noRoute = failure(vel::UPnPFailure::unreachable);
    // The system error's own text appears translated in parentheses: "(keine Route zum Host)".
    noRoute.systemError = EHOSTUNREACH;
    vel::UPnPFailure notFound = failure(vel::UPnPFailure::notUPnP);
    notFound.httpStatus = 404;
    vel::UPnPFailure slow = failure(vel::UPnPFailure::timedOut);
    // The seconds go into the German text as "innerhalb von 60 s".
    slow.seconds = 60;

    const struct {
        vel::UPnPFailure failure;
        const char* german;
    } cases[] = {
        {conflict, "718 ConflictInMappingEntry: der externe Port wird bereits an einen anderen Computer "
                   "weitergeleitet"},
        {unknownCode, "899 Busy %2 now"},
        {noRoute, "der Router ist nicht erreichbar (keine Route zum Host)"},
        {notFound, "die Antwort ist keine UPnP-Antwort (HTTP 404)"},
        {slow, "keine Antwort innerhalb von 60 s"},
        {failure(vel::UPnPFailure::refused), "Verbindung abgelehnt"},
    };
    // Each reason's message() is passed through translated() and compared with the German text
    // read as UTF-8, since the expected lines hold umlauts.
    for (const auto& c : cases) {
        // The English text() names the case when a comparison fails.
        SCOPED_TRACE(c.failure.text().c_str());
        EXPECT_EQ(translated(c.failure.message()), QString::fromUtf8(c.german));
    }
}

TEST(Translation, EnglishStaysAsItIsUnderAnEnglishLocale) {
    Language english("en_US");
    // Under an English locale no translation file is loaded.
    EXPECT_TRUE(english.translations().file().isEmpty());

    vel::UPnPFailure conflict = failure(vel::UPnPFailure::fault);
    conflict.code = 718;
    vel::UPnPFailure noRoute = failure(vel::UPnPFailure::unreachable);
    noRoute.systemError = EHOSTUNREACH;
    // Translating each message() gives exactly the English text(), so the English strings are the
    // sources themselves.
    for (const vel::UPnPFailure& f : {conflict, noRoute, failure(vel::UPnPFailure::noService)})
        EXPECT_EQ(translated(f.message()), QString::fromLatin1(f.text().c_str()));

    // Counts keep the one English form they always had.
    Velmora window;
    auto* status = window.findChild<QLabel*>("status");
    EXPECT_EQ(status->text(), "Scanning for UPnP routers...");
    vel::Array<PortMapInfo> list;
    list.append(PortMapInfo("alpha", "", 9, "192.168.1.10", 22, 0, 0, true));
    // With one entry the English count keeps its plural "portmaps", and with no router found yet
    // nothing follows "on ".
    window.onPortMapsExtracted(list);
    EXPECT_EQ(status->text(), "1 portmaps on ");
    EXPECT_EQ(window.findChild<QPushButton*>("btnAdd")->text(), "&Add Port Map");
    Addportmapdlg dialog(nullptr);
    EXPECT_EQ(dialog.findChild<QLabel*>("labelPortMapName")->text(), "Port map name");
}

// --- where the program finds its translations ------------------------------------------------

TEST(Translation, FoundBesideTheProgramAndInTheInstalledDataFolder) {
    // The German file must already be built in the build tree; each layout below gets a copy of
    // it.
    const QString qm = buildTranslations + QStringLiteral("/velmora_de.qm");
    ASSERT_TRUE(QFile::exists(qm));
    const QLocale german(QStringLiteral("de_DE"));
    // The temporary folder and every copy in it go away when the test ends.
    QTemporaryDir root;
    QDir dir(root.path());
    // Each layout pairs the folder that holds the file with the program folder given to
    // Translations::folders: beside the program in a build tree, and under share relative to bin
    // in an installation.
    const struct {
        const char* folder;
        const char* program;
    } layouts[] = {
        {"build/src/app/translations", "build/src/app"}, // the build tree
        {"usr/share/velmora/translations", "usr/bin"},   // an installation
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.folder);
        ASSERT_TRUE(dir.mkpath(layout.folder) && dir.mkpath(layout.program));
        const QString copy = dir.filePath(QLatin1String(layout.folder) + QStringLiteral("/velmora_de.qm"));
        ASSERT_TRUE(QFile::copy(qm, copy));
        // The program folder is what the lookup starts from; the expectation below requires it to
        // find the copy.
        Translations found(german, Translations::folders(dir.filePath(layout.program)));
        // Canonical paths make the same file compare equal whatever path form file() returns.
        EXPECT_EQ(QFileInfo(found.file()).canonicalFilePath(), QFileInfo(copy).canonicalFilePath());
        EXPECT_TRUE(found.hasQtTranslation());
        // While found lives, the window's texts are expected in German, so finding the file also
        // makes it the active translation.
        EXPECT_EQ(QCoreApplication::translate("Velmora", "No UPnP Routers found"),
                  "Keine UPnP-Router gefunden");
        // The copy is removed before the next layout, so the installed layout cannot pass by
        // finding the build-tree copy, and the lookup below finds nothing.
        QFile::remove(copy);
    }
    // Nothing there: English.
    Translations none(german, Translations::folders(dir.filePath("usr/bin")));
    EXPECT_TRUE(none.file().isEmpty());
    // With the earlier lookups gone and this one finding nothing, the source text comes back
    // unchanged.
    EXPECT_EQ(QCoreApplication::translate("Velmora", "No UPnP Routers found"), "No UPnP Routers found");
}

// --- the dialogs --------------------------------------------------------------------------

TEST(Translation, AddDialogInGermanFitsItsFixedSize) {
    Language german("de_DE");
    Addportmapdlg dialog(nullptr);
    dialog.show();
    // shown() follows show() as it would for a user, and the short wait lets pending layout events
    // run before any size is read.
    dialog.shown();
    QTest::qWait(20);
    EXPECT_EQ(dialog.windowTitle(), "Portweiterleitung anlegen");
    // The dialog keeps one fixed size in German; the fit checks below prove the longer German
    // texts still fit in it.
    EXPECT_EQ(dialog.size(), QSize(279, 249));

    const struct {
        const char* name;
        const char* text;
    } labels[] = {{"labelPortMapName", "Name"},
                  {"labelProtocol", "Protokoll"},
                  {"labelExternalPort", "Externer Port"},
                  {"labelInternalHost", "Interner Host"},
                  {"labelInternalPort", "Interner Port"}};
    for (const auto& l : labels) {
        auto* label = dialog.findChild<QLabel*>(l.name);
        ASSERT_NE(label, nullptr) << l.name;
        EXPECT_EQ(label->text(), l.text);
        expectFits(label);
    }
    for (const char* name : {"okButton", "cancelButton"})
        expectFits(dialog.findChild<QPushButton*>(name));
    auto* keep = dialog.findChild<QCheckBox*>("checkKeep");
    ASSERT_NE(keep, nullptr);
    EXPECT_EQ(keep->text(), "Diese Portweiterleitung behalten");
    expectFits(keep);
    EXPECT_EQ(dialog.findChild<QPushButton*>("cancelButton")->text(), "Abbrechen");
    // The fields keep room for an address and a port.
    const int address = QFontMetrics(dialog.font()).horizontalAdvance(QStringLiteral("192.168.100.200"));
    EXPECT_GE(dialog.findChild<QLineEdit*>("lineInternalHost")->width(), address);
    EXPECT_GE(dialog.findChild<QSpinBox*>("spinExternalPort")->width(), address / 2);
    // The protocols are names, the same in every language.
    EXPECT_EQ(dialog.findChild<QComboBox*>("comboProtocol")->itemText(0), "TCP");

    // Its complaints, in a box whose standard button Qt's own translation names.
    guitest::MessageBoxAnswerer boxes;
    // With every field empty, exactly one complaint appears: the missing name.
    dialog.onOk();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "Kein Name für die Portweiterleitung eingegeben");
    // The box's standard button is named from Qt's own QPlatformTheme context, so it is German
    // only if Qt's translation was loaded as well.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
}

// --- the window -------------------------------------------------------------------------------

struct GermanWindow {
    QLabel* status() const { return window.findChild<QLabel*>("status"); }
    QPushButton* button(const char* name) const { return window.findChild<QPushButton*>(name); }
    QTableWidget* table() const { return window.findChild<QTableWidget*>("table"); }

    // Every text of the window fits where it is shown at the default size.
    void expectAllFits() {
        // The window's default size; the short wait lets the layout follow the resize before
        // widths are read.
        window.resize(589, 487);
        QTest::qWait(50);
        for (const char* name : {"btnScan", "btnGetPortMaps", "btnAdd", "btnDelete"}) {
            expectFits(button(name));
            expectRoomFor(button(name));
        }
        expectFits(status());
        // A header word is drawn in bold while a selected row crosses its column when sections
        // are highlighted: it must fit so, or it is cut. The style draws it inside its header
        // margin on both sides: a word that only fills the section loses its last letters.
        const QHeaderView* header = table()->horizontalHeader();
        QFont bold = header->font();
        // Bold is used only when sections are highlighted, since only then is the word drawn bold.
        bold.setBold(header->highlightSections());
        const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        for (int c = 0; c < table()->columnCount(); ++c) {
            // Header texts wrap between words, so each word alone must fit its column plus the
            // margins.
            for (const QString& word : table()->horizontalHeaderItem(c)->text().split(' '))
                EXPECT_GE(table()->columnWidth(c), QFontMetrics(bold).horizontalAdvance(word) + margins)
                    << word.toStdString();
        }
    }

    // Members are built in declaration order, so the German translation is in place before the
    // window builds its texts, and it is removed only after the window is gone.
    Language german{"de_DE"};
    Velmora window;
};

TEST(Translation, WindowInGermanSaysEverythingInGermanAndFits) {
    FakeGateway gw;
    gw.setDescription(FakeGateway::description(
        {FakeGateway::service(FakeGateway::ipType, FakeGateway::ipPath)}, "", "Heimrouter"));
    gw.setExternalIP(FakeGateway::ipPath, "11.22.33.44");
    // The lease 90060 s is 86400 + 3600 + 60, shown in the tool tip below as 1 T 1 Std. 1 Min.
    gw.addMapping(FakeGateway::ipPath,
                  {"198.51.100.4", "2222", "TCP", "22", "10.0.0.3", "1", "Fernwartung", "90060"});
    FakeSsdpResponder ssdp;
    ssdp.addReply(FakeSsdpResponder::igdType, gw.location());

    GermanWindow view;
    view.window.show();
    // The search starts with the window, so its German status is there at once.
    EXPECT_EQ(view.status()->text(), "Suche nach UPnP-Routern ...");
    EXPECT_EQ(view.button("btnScan")->text(), "UPnP-Router &suchen");
    EXPECT_EQ(view.button("btnGetPortMaps")->text(), "&Portweiterleitungen laden");
    EXPECT_EQ(view.button("btnAdd")->text(), "&Neue Portweiterleitung");
    EXPECT_EQ(view.button("btnDelete")->text(), "Portweiterleitung &löschen");
    EXPECT_EQ(view.table()->horizontalHeaderItem(2)->text(), "Externer Port");
    EXPECT_EQ(view.window.findChild<QMenu*>("menuPortMaps")->title(), "Portweiterleitungen");
    EXPECT_EQ(view.window.findChild<QLabel*>("keeperStatus")->text(), "Wächter läuft nicht");
    view.expectAllFits();

    // One mapping takes the German singular "Portweiterleitung"; three take the plural further
    // below.
    const QString listed = QStringLiteral("1 Portweiterleitung auf 11.22.33.44 - Heimrouter");
    ASSERT_TRUE(guitest::waitUntil([&] { return view.status()->text() == listed; }, 30000))
        << view.status()->text().toStdString();
    // The reachability findings of the row may follow.
    const QString tip = view.table()->item(0, 0)->toolTip();
    EXPECT_TRUE(tip.startsWith("Entfernter Host: 198.51.100.4\nLaufzeit: 1 T 1 Std. 1 Min.\nAktiv: ja"))
        << tip.toStdString();
    view.expectAllFits();

    // A refusal of the gateway, told in German above the listing that follows it.
    gw.failAction(FakeGateway::ipPath, "AddPortMapping", 1, 718);
    view.button("btnAdd")->click();
    Addportmapdlg* dialog = view.window.findChild<Addportmapdlg*>();
    ASSERT_TRUE(dialog->isVisible());
    // The suggestion is the address this computer uses towards the gateway, here loopback.
    EXPECT_EQ(dialog->findChild<QLineEdit*>("lineInternalHost")->placeholderText(),
              "dieser Computer: 127.0.0.1");
    QTest::keyClicks(dialog->findChild<QLineEdit*>("linePortMap"), "web");
    QTest::keyClicks(dialog->findChild<QSpinBox*>("spinExternalPort"), "2222");
    QTest::keyClicks(dialog->findChild<QLineEdit*>("lineInternalHost"), "10.0.0.9");
    QTest::keyClicks(dialog->findChild<QSpinBox*>("spinInternalPort"), "80");
    dialog->findChild<QPushButton*>("okButton")->click();
    // The refusal comes first, then a newline, then the listing that followed it, so the refusal
    // is not lost in the refresh.
    const QString refused =
        QStringLiteral("Portweiterleitung nicht angelegt: 718 ConflictInMappingEntry: der "
                       "externe Port wird bereits an einen anderen Computer weitergeleitet\n") +
        listed;
    ASSERT_TRUE(guitest::waitUntil([&] { return view.status()->text() == refused; }, 30000))
        << view.status()->text().toStdString();
    view.expectAllFits();

    // The statuses of the other steps, with their numbers in German plural forms.
    vel::Array<PortMapInfo> list;
    for (int i = 0; i < 3; ++i)
        list.append(PortMapInfo("Medienserver", "", 32400 + i, "192.168.100.200", 32400, 0, 0, true));
    view.window.onPortMapsExtracted(list);
    EXPECT_EQ(view.status()->text(), "3 Portweiterleitungen auf 11.22.33.44 - Heimrouter");
    // The delete-start status uses the German "Int. Port"/"Ext. Port" labels and is checked for
    // fit, like the other statuses.
    view.window.onPortMapDeleteStarted(PortMapInfo("web", "", 8080, "192.168.1.10", 80, 0, 0, true));
    EXPECT_EQ(view.status()->text(),
              "Portweiterleitung wird gelöscht: web - 192.168.1.10 - TCP - Int. Port: 80 Ext. Port: 8080");
    view.expectAllFits();
    view.window.stopBusy();
}

} // namespace
