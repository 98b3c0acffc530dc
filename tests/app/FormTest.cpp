// SPDX-License-Identifier: MIT
// The forms and the two dialogs on their own: no window, no network.

#include "Addportmapdlg.h"
#include "GuiTest.h"
#include "aboutdlg.h"
#include "ui_Velmora.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMovie>
#include <QPixmap>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace {

// One expected row of the main window check: the object name to look up, the exact meta-object
// class name, the label or button text, the enabled state, the minimum and maximum sizes and both
// size policies. The test finds each widget by name and compares every field.
struct WidgetRow {
    const char* name;
    const char* className;
    const char* text; // nullptr: not a text widget
    bool enabled;
    QSize minimum;
    QSize maximum;
    QSizePolicy::Policy horizontal;
    QSizePolicy::Policy vertical;
};

// QWIDGETSIZE_MAX is the maximum size Qt reports for a widget whose maximum was never limited, so
// a row with {big, big} asserts that the widget has no size cap.
constexpr int big = QWIDGETSIZE_MAX;

// Rows are looked up by name, so their order here does not matter. Of the four buttons only
// btnScan starts enabled. Every button is fixed at 25 pixels high and at least 150 wide, or 160
// for Scan. labelMovie is pinned to 48x48, the frame size the resource test expects of the busy
// animation.
const WidgetRow mainWindowWidgets[] = {
    {"centralWidget",
     "QWidget",
     nullptr,
     true,
     {0, 0},
     {big, big},
     QSizePolicy::Preferred,
     QSizePolicy::Preferred},
    {"status", "QLabel", "Idle ...", true, {0, 0}, {big, big}, QSizePolicy::Expanding, QSizePolicy::Fixed},
    {"comboBox", "QComboBox", nullptr, true, {0, 0}, {big, big}, QSizePolicy::Expanding, QSizePolicy::Fixed},
    {"labelMovie", "QLabel", "", true, {48, 48}, {48, 48}, QSizePolicy::Fixed, QSizePolicy::Fixed},
    {"btnScan",
     "QPushButton",
     "&Scan for UPnP Routers",
     true,
     {160, 25},
     {100000, 25},
     QSizePolicy::Preferred,
     QSizePolicy::Fixed},
    {"btnGetPortMaps",
     "QPushButton",
     "&Get Port Maps",
     false,
     {150, 25},
     {100000, 25},
     QSizePolicy::Preferred,
     QSizePolicy::Fixed},
    {"btnAdd",
     "QPushButton",
     "&Add Port Map",
     false,
     {150, 25},
     {100000, 25},
     QSizePolicy::Preferred,
     QSizePolicy::Fixed},
    {"btnDelete",
     "QPushButton",
     "&Delete Port Map",
     false,
     {150, 25},
     {100000, 25},
     QSizePolicy::Preferred,
     QSizePolicy::Fixed},
    {"table",
     "QTableWidget",
     nullptr,
     true,
     {0, 0},
     {big, big},
     QSizePolicy::MinimumExpanding,
     QSizePolicy::Expanding},
};

// Tries QLabel first, then any QAbstractButton, and returns an empty QString for anything else.
// Every row with a non-null text is a label or a push button, so the empty fallback is never
// compared.
QString widgetText(QWidget* w) {
    if (auto* label = qobject_cast<QLabel*>(w))
        return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return button->text();
    return {};
}

// Returns nullptr in two cases: when the index is past the end, where itemAt gives null, and when
// the item there is a widget or a nested layout rather than a spacer. In either case
// expectSpacer's assertion reports the failure instead of dereferencing null.
QSpacerItem* spacerAt(QLayout* layout, int index) {
    QLayoutItem* item = layout->itemAt(index);
    return item ? item->spacerItem() : nullptr;
}

// ASSERT_NE returns only from this void helper. A missing spacer ends this check, but the calling
// test carries on with its next lines.
void expectSpacer(QSpacerItem* spacer, QSize hint, QSizePolicy::Policy h, QSizePolicy::Policy v) {
    ASSERT_NE(spacer, nullptr);
    EXPECT_EQ(spacer->sizeHint(), hint);
    EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), h);
    EXPECT_EQ(spacer->sizePolicy().verticalPolicy(), v);
}

// Applies the generated form to a bare QMainWindow with no application logic. What it sees is
// exactly the initial state that setupUi produces: title, size, icon, per-widget properties, table
// headers and the menu structure.
TEST(MainWindowForm, WidgetsTextsAndInitialStates) {
    QMainWindow window;
    Ui::VelmoraClass form;
    form.setupUi(&window);

    EXPECT_EQ(window.objectName(), "VelmoraClass");
    EXPECT_EQ(window.windowTitle(), "Velmora");
    EXPECT_EQ(window.size(), QSize(589, 487));
    EXPECT_TRUE(window.font().kerning());
    EXPECT_FALSE(window.hasMouseTracking());
    EXPECT_FALSE(window.windowIcon().isNull());

    // SCOPED_TRACE adds the row name to any failure. ASSERT_NE stops the whole test at the first
    // missing widget, since the checks that follow would dereference null.
    for (const WidgetRow& row : mainWindowWidgets) {
        SCOPED_TRACE(row.name);
        auto* w = window.findChild<QWidget*>(row.name);
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), row.className);
        // centralWidget, comboBox and table carry no text and skip this comparison.
        if (row.text) {
            EXPECT_EQ(widgetText(w), row.text);
        }
        EXPECT_EQ(w->isEnabled(), row.enabled);
        EXPECT_EQ(w->minimumSize(), row.minimum);
        EXPECT_EQ(w->maximumSize(), row.maximum);
        EXPECT_EQ(w->sizePolicy().horizontalPolicy(), row.horizontal);
        EXPECT_EQ(w->sizePolicy().verticalPolicy(), row.vertical);
    }

    // Proves that form.centralWidget is the widget setupUi installed as the central widget, not
    // just some child with that name.
    EXPECT_EQ(window.centralWidget(), form.centralWidget);
    EXPECT_TRUE(form.status->wordWrap());
    EXPECT_EQ(form.status->font().weight(), QFont::Bold);
    EXPECT_EQ(form.table->font().weight(), QFont::Normal);
    EXPECT_EQ(form.labelMovie->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(form.btnScan->isDefault());
    EXPECT_FALSE(form.btnScan->isCheckable());
    EXPECT_FALSE(form.btnScan->isFlat());
    EXPECT_TRUE(form.btnScan->toolTip().isEmpty());
    EXPECT_TRUE(form.btnGetPortMaps->toolTip().isEmpty());

    // horizontalHeaderItem takes a logical column index, so these five texts are checked in model
    // order whatever the visual order of the header sections.
    const char* headers[] = {"Port map Name", "Protocol", "External Port", "Internal Host", "Internal Port"};
    ASSERT_EQ(form.table->columnCount(), 5);
    for (int c = 0; c < 5; ++c)
        EXPECT_EQ(form.table->horizontalHeaderItem(c)->text(), headers[c]);

    EXPECT_EQ(window.menuBar(), form.menuBar);
    // Port Maps (the saved port maps), Options (the IGD:2 search option, checkable and off),
    // then Help.
    ASSERT_EQ(form.menuBar->actions().size(), 3);
    // A QMenu appears in its menu bar as its menuAction(). Comparing those pointers position by
    // position proves the order of the three top-level menus.
    EXPECT_EQ(form.menuBar->actions()[0], form.menuPortMaps->menuAction());
    EXPECT_EQ(form.menuPortMaps->title(), "Port Maps");
    const QList<QAction*> portMaps = form.menuPortMaps->actions();
    // Five entries: Keep and Stop Keeping, a separator, then Restore and Forget Missing.
    ASSERT_EQ(portMaps.size(), 5);
    EXPECT_EQ(portMaps[0], form.actionKeep);
    EXPECT_EQ(portMaps[1], form.actionStopKeeping);
    EXPECT_TRUE(portMaps[2]->isSeparator());
    EXPECT_EQ(portMaps[3], form.actionRestore);
    EXPECT_EQ(portMaps[4], form.actionForgetMissing);
    EXPECT_EQ(form.menuBar->actions()[1], form.menuOptions->menuAction());
    EXPECT_EQ(form.menuOptions->title(), "Options");
    ASSERT_EQ(form.menuOptions->actions().size(), 1);
    EXPECT_EQ(form.menuOptions->actions()[0], form.actionIncludeIGD2);
    EXPECT_EQ(form.actionIncludeIGD2->text(), "Include IGD:2 gateways");
    EXPECT_TRUE(form.actionIncludeIGD2->isCheckable());
    EXPECT_FALSE(form.actionIncludeIGD2->isChecked());
    EXPECT_EQ(form.menuBar->actions()[2], form.menuAbout->menuAction());
    EXPECT_EQ(form.menuAbout->title(), "Help");
    // The router report comes before About, which stays last as desktops place it.
    ASSERT_EQ(form.menuAbout->actions().size(), 2);
    EXPECT_EQ(form.menuAbout->actions()[0], form.actionReport);
    EXPECT_EQ(form.actionReport->text(), "Router Report...");
    EXPECT_EQ(form.menuAbout->actions()[1], form.actionAbout);
    EXPECT_EQ(form.actionAbout->objectName(), "actionAbout");
    EXPECT_EQ(form.actionAbout->text(), "About");
}

// The grid keeps the status and combo column above the table on the left. The right column spans
// both rows, holding the busy animation and the buttons beside the table.
TEST(MainWindowForm, Layouts) {
    QMainWindow window;
    Ui::VelmoraClass form;
    form.setupUi(&window);

    QGridLayout* grid = form.gridLayout;
    EXPECT_EQ(grid->spacing(), 6);
    EXPECT_EQ(grid->contentsMargins(), QMargins(11, 11, 11, 11));
    struct Cell {
        QLayoutItem* item;
        int row, column, rowSpan, columnSpan;
    };
    // verticalLayout_2 sits at row 0, column 0. verticalLayout_3 sits at row 0, column 1 with a
    // row span of 2, so it runs down beside the table at row 1, column 0. The table is a widget,
    // so its layout item is found through indexOf(widget) and then itemAt.
    const Cell cells[] = {{form.verticalLayout_2, 0, 0, 1, 1},
                          {form.verticalLayout_3, 0, 1, 2, 1},
                          {grid->itemAt(grid->indexOf(form.table)), 1, 0, 1, 1}};
    for (const Cell& cell : cells) {
        // indexOf gives -1 for an item that is not a direct child of this grid. The assertion
        // stops before getItemPosition is handed that index.
        int index = grid->indexOf(cell.item);
        ASSERT_GE(index, 0);
        int r, c, rs, cs;
        grid->getItemPosition(index, &r, &c, &rs, &cs);
        // std::tie packs the four found numbers and the four expected numbers, so one check
        // compares all of them together.
        EXPECT_EQ(std::tie(r, c, rs, cs), std::tie(cell.row, cell.column, cell.rowSpan, cell.columnSpan));
    }

    // The four nested layouts have different static types, so each is cast to QBoxLayout to fit in
    // a single braced list.
    for (QBoxLayout* box :
         {static_cast<QBoxLayout*>(form.verticalLayout_2), static_cast<QBoxLayout*>(form.verticalLayout_3),
          static_cast<QBoxLayout*>(form.horizontalLayout_2), static_cast<QBoxLayout*>(form.verticalLayout)})
        EXPECT_EQ(box->spacing(), 6);

    // Left column from the top: the status label, the combo box, then a 20x8 spacer.
    QVBoxLayout* left = form.verticalLayout_2;
    ASSERT_EQ(left->count(), 3);
    EXPECT_EQ(left->itemAt(0)->widget(), form.status);
    EXPECT_EQ(left->itemAt(1)->widget(), form.comboBox);
    expectSpacer(spacerAt(left, 2), {20, 8}, QSizePolicy::Minimum, QSizePolicy::Preferred);

    ASSERT_EQ(form.verticalLayout_3->count(), 2);
    EXPECT_EQ(form.verticalLayout_3->itemAt(0)->layout(), form.horizontalLayout_2);
    EXPECT_EQ(form.verticalLayout_3->itemAt(1)->layout(), form.verticalLayout);

    ASSERT_EQ(form.horizontalLayout_2->count(), 2);
    // An Ignored-width spacer sits to the left of labelMovie. Its 48x48 hint matches the label's
    // fixed size.
    expectSpacer(spacerAt(form.horizontalLayout_2, 0), {48, 48}, QSizePolicy::Ignored, QSizePolicy::Minimum);
    EXPECT_EQ(form.horizontalLayout_2->itemAt(1)->widget(), form.labelMovie);

    // Button column from the top: Scan and Get Port Maps, a MinimumExpanding spacer, Add and
    // Delete, then an Expanding spacer at the bottom.
    QVBoxLayout* buttons = form.verticalLayout;
    ASSERT_EQ(buttons->count(), 6);
    EXPECT_EQ(buttons->itemAt(0)->widget(), form.btnScan);
    EXPECT_EQ(buttons->itemAt(1)->widget(), form.btnGetPortMaps);
    expectSpacer(spacerAt(buttons, 2), {20, 13}, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
    EXPECT_EQ(buttons->itemAt(3)->widget(), form.btnAdd);
    EXPECT_EQ(buttons->itemAt(4)->widget(), form.btnDelete);
    expectSpacer(spacerAt(buttons, 5), {20, 13}, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// Paths starting with ":/" are read from the Qt resource system. A non-null pixmap proves each
// image was compiled into the binary.
TEST(Resources, ImagesLoadFromTheResourceFolder) {
    for (const char* name : {":/Velmora/Resources/upnp-big.png", ":/Velmora/Resources/icon1.ico"}) {
        QPixmap pixmap(name);
        EXPECT_FALSE(pixmap.isNull()) << name;
    }
    // busy.gif must be a real animation with more than one frame, and its frames must be 48x48,
    // the size labelMovie is fixed to.
    QMovie busy(":/Velmora/Resources/busy.gif");
    ASSERT_TRUE(busy.isValid());
    EXPECT_GT(busy.frameCount(), 1);
    // Loads the first frame, so that currentPixmap holds a decoded image whose size can be
    // measured.
    ASSERT_TRUE(busy.jumpToFrame(0));
    EXPECT_EQ(busy.currentPixmap().size(), QSize(48, 48));
}

// --- add dialog -----------------------------------------------------------------------------

struct AddDialog : ::testing::Test {
    // Every test starts with the dialog shown and with shown() already run. The
    // OpensEmptyAndKeepsTheProtocol test calls shown() again to show what that call resets.
    AddDialog() {
        dialog.show();
        dialog.shown();
    }
    // Finds a child by object name and type together. It yields nullptr when either one does not
    // match, so every accessor below returns null for a renamed or retyped widget.
    template <typename T> T* child(const char* name) { return dialog.findChild<T*>(name); }
    QLineEdit* name() { return child<QLineEdit>("linePortMap"); }
    QComboBox* protocol() { return child<QComboBox>("comboProtocol"); }
    QSpinBox* externalPort() { return child<QSpinBox>("spinExternalPort"); }
    QLineEdit* host() { return child<QLineEdit>("lineInternalHost"); }
    QSpinBox* internalPort() { return child<QSpinBox>("spinInternalPort"); }
    QPushButton* ok() { return child<QPushButton>("okButton"); }
    QPushButton* cancel() { return child<QPushButton>("cancelButton"); }

    // Built with no parent, so it is a top-level window. Each test gets a fresh one through the
    // fixture.
    Addportmapdlg dialog{nullptr};
};

TEST_F(AddDialog, Form) {
    EXPECT_EQ(dialog.objectName(), "AddportmapdlgClass");
    EXPECT_EQ(dialog.windowTitle(), "Add port map");
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    // One row taller than the form it grew from, for the keep check box.
    EXPECT_EQ(dialog.size(), QSize(279, 249));
    EXPECT_EQ(dialog.minimumSize(), QSize(279, 249));
    EXPECT_EQ(dialog.maximumSize(), QSize(279, 249));
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_FALSE(dialog.windowIcon().isNull());

    struct Geometry {
        const char* name;
        QRect rect;
    };
    // The geometry of both layout containers is asserted exactly. Inside the fixed 279x249 dialog,
    // layoutWidget ends at y 17+189=206 and layoutWidget_2 starts below it at y 208.
    for (const Geometry& g :
         {Geometry{"layoutWidget_2", {10, 208, 261, 33}}, Geometry{"layoutWidget", {11, 17, 261, 189}}})
        EXPECT_EQ(child<QWidget>(g.name)->geometry(), g.rect) << g.name;

    struct Label {
        const char* name;
        const char* text;
        int row, columnSpan;
    };
    auto* grid = child<QGridLayout>("gridLayout");
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->spacing(), 6);
    EXPECT_EQ(grid->contentsMargins(), QMargins());
    // Each label sits in column 0 and its input widget in column 3. The labels for rows 0 and 4
    // span two columns, so the 40x13 spacer between label and field sits in column 2; the others
    // span one, so it sits in column 1.
    for (const Label& l :
         {Label{"labelPortMapName", "Port map name", 0, 2}, Label{"labelProtocol", "Protocol", 1, 1},
          Label{"labelExternalPort", "External Port", 2, 1},
          Label{"labelInternalHost", "Internal Host", 3, 1},
          Label{"labelInternalPort", "Internal Port", 4, 2}}) {
        SCOPED_TRACE(l.name);
        auto* label = child<QLabel>(l.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), l.text);
        int r, c, rs, cs;
        grid->getItemPosition(grid->indexOf(label), &r, &c, &rs, &cs);
        EXPECT_EQ(r, l.row);
        EXPECT_EQ(c, 0);
        EXPECT_EQ(cs, l.columnSpan);
        // The field of the row sits in column 3, the spacer between them.
        QLayoutItem* field = grid->itemAtPosition(l.row, 3);
        ASSERT_NE(field, nullptr);
        EXPECT_NE(field->widget(), nullptr);
        // Worked through: labelPortMapName has columnSpan 2, so its gap is looked up at (0, 2);
        // labelProtocol has columnSpan 1, so at (1, 1).
        QLayoutItem* gap = grid->itemAtPosition(l.row, l.columnSpan == 2 ? 2 : 1);
        ASSERT_NE(gap, nullptr);
        ASSERT_NE(gap->spacerItem(), nullptr);
        EXPECT_EQ(gap->spacerItem()->sizeHint(), QSize(40, 13));
    }

    ASSERT_EQ(protocol()->count(), 2);
    EXPECT_EQ(protocol()->itemText(0), "TCP");
    EXPECT_EQ(protocol()->itemText(1), "UDP");
    // Both port spin boxes take values from 1 to 65535. The acceptance test later shows that a
    // value of 1 is treated as no port given.
    for (QSpinBox* spin : {externalPort(), internalPort()}) {
        EXPECT_EQ(spin->minimum(), 1);
        EXPECT_EQ(spin->maximum(), 65535);
    }
    EXPECT_EQ(ok()->text(), "OK");
    EXPECT_TRUE(ok()->isDefault());
    EXPECT_EQ(cancel()->text(), "Cancel");
    EXPECT_FALSE(cancel()->autoDefault());

    // Tab order, read along the focus chain (spin boxes hold an inner line edit).
    QList<QWidget*> wanted{name(), protocol(),     externalPort(),
                           host(), internalPort(), child<QWidget>("checkKeep"),
                           ok(),   cancel()};
    // Walks nextInFocusChain from the name field until it comes back to it, since Qt's focus chain
    // is circular. Only wanted widgets are recorded, each once. The spin boxes' inner line edits
    // and any other widgets are skipped, so the list gives the relative tab order.
    QList<QWidget*> order;
    QWidget* w = name();
    do {
        if (wanted.contains(w) && !order.contains(w))
            order.append(w);
        w = w->nextInFocusChain();
    } while (w != name());
    EXPECT_EQ(order, wanted);
}

// Fills every field and checks Keep, then calls shown() again. The keep flag and the text and port
// fields are reset, but the protocol stays at index 1, and focus moves to the name field.
TEST_F(AddDialog, OpensEmptyAndKeepsTheProtocol) {
    name()->setText("web");
    host()->setText("10.0.0.2");
    externalPort()->setValue(8080);
    internalPort()->setValue(80);
    protocol()->setCurrentIndex(1);
    auto* keep = child<QCheckBox>("checkKeep");
    EXPECT_FALSE(keep->isChecked());
    EXPECT_EQ(keep->text(), "Keep this port map");
    keep->setChecked(true);
    EXPECT_TRUE(dialog.keep());

    dialog.shown();
    EXPECT_FALSE(dialog.keep()) << "each new port map starts unkept";
    EXPECT_TRUE(name()->text().isEmpty());
    EXPECT_TRUE(host()->text().isEmpty());
    for (QSpinBox* spin : {externalPort(), internalPort()}) {
        EXPECT_EQ(spin->value(), 1);
        // After the reset each port spin box holds its minimum of 1 and shows no text.
        EXPECT_TRUE(spin->text().isEmpty());
    }
    EXPECT_EQ(protocol()->currentIndex(), 1);
    EXPECT_EQ(dialog.focusWidget(), name());
}

// Each step completes the field that the previous step complained about, then presses Enter. The
// dialog must raise exactly one parentless critical box, move focus to the field still missing and
// not accept. Protocol is never reported, because the combo always has a choice.
TEST_F(AddDialog, ChecksEachFieldInOrderThenAccepts) {
    QSignalSpy accepted(&dialog, &Addportmapdlg::accepted);
    // Records the message boxes raised while it lives. The test clears the record before each
    // attempt and reads it afterwards.
    guitest::MessageBoxAnswerer boxes;

    struct Step {
        std::function<void()> fill; // completes the field that the previous step complained about
        const char* message;
        QWidget* focus;
    };
    const Step steps[] = {
        {[] {}, "No Portmap Name entered", name()},
        {[this] { QTest::keyClicks(name(), "web server"); }, "No External Port specified", externalPort()},
        {[this] { QTest::keyClicks(externalPort(), "8080"); }, "No Internal Host spacified", host()},
        {[this] { QTest::keyClicks(host(), "10.0.0.2"); }, "No Internal Port specified", internalPort()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.message);
        step.fill();
        boxes.clear();
        // Enter in a text field presses the default button.
        QTest::keyClick(name(), Qt::Key_Return);
        // 1u matches the unsigned size type of the list, keeping the comparison free of sign
        // mismatches.
        ASSERT_EQ(boxes.seen().size(), 1u);
        EXPECT_EQ(boxes.seen()[0].text, step.message);
        EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);
        EXPECT_FALSE(boxes.seen()[0].hadParent);
        EXPECT_EQ(dialog.focusWidget(), step.focus);
        EXPECT_EQ(accepted.count(), 0);
    }

    // A port of 1 counts as no port.
    internalPort()->setValue(1);
    boxes.clear();
    // This time the OK button is clicked directly, rather than reaching the default button through
    // Enter.
    ok()->click();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].text, "No Internal Port specified");

    // clear() empties the spin box first, so the typed digits form the whole value, 80.
    internalPort()->clear();
    QTest::keyClicks(internalPort(), "80");
    protocol()->setCurrentIndex(1);
    boxes.clear();
    ok()->click();
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(accepted.count(), 1);
    EXPECT_TRUE(dialog.isVisible()); // its owner hides it
    // protocol() reports the combo index, so 1 is the UDP entry set just above.
    EXPECT_EQ(dialog.portMapName(), "web server");
    EXPECT_EQ(dialog.protocol(), 1);
    EXPECT_EQ(dialog.externalPort(), 8080);
    EXPECT_EQ(dialog.internalHost(), "10.0.0.2");
    EXPECT_EQ(dialog.internalPort(), 80);
}

// Escape hides the dialog without emitting rejected. Because of that, the dialog must be shown
// again before Cancel is clicked, and only Cancel produces the single rejected signal.
TEST_F(AddDialog, OnlyCancelReportsRejection) {
    QSignalSpy rejected(&dialog, &Addportmapdlg::rejected);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(rejected.count(), 0);

    dialog.show();
    cancel()->click();
    EXPECT_EQ(rejected.count(), 1);
}

// --- about dialog ---------------------------------------------------------------------------

TEST(AboutDialog, FormAndTexts) {
    // The dialog is checked without being shown. Its fixed 384x240 size, modality, icon and the
    // absolute rectangles of its two labels and the Ok button all come straight from the form.
    aboutdlg dialog(nullptr);
    EXPECT_EQ(dialog.objectName(), "aboutdlgClass");
    EXPECT_EQ(dialog.windowTitle(), "About Velmora");
    EXPECT_EQ(dialog.windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(dialog.isModal());
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_FALSE(dialog.windowIcon().isNull());
    // Not resizable.
    EXPECT_EQ(dialog.size(), QSize(384, 240));
    EXPECT_EQ(dialog.minimumSize(), QSize(384, 240));
    EXPECT_EQ(dialog.maximumSize(), QSize(384, 240));

    auto* text = dialog.findChild<QLabel*>("labelText");
    auto* text2 = dialog.findChild<QLabel*>("labelText_2");
    auto* ok = dialog.findChild<QPushButton*>("btnOk");
    ASSERT_TRUE(text && text2 && ok);
    EXPECT_EQ(text->geometry(), QRect(10, 10, 361, 91));
    EXPECT_EQ(text2->geometry(), QRect(10, 120, 361, 61));
    EXPECT_EQ(ok->geometry(), QRect(290, 200, 75, 24));
    EXPECT_EQ(ok->text(), "Ok");
    EXPECT_TRUE(text->openExternalLinks());
    EXPECT_TRUE(text2->openExternalLinks());
    EXPECT_TRUE(text2->wordWrap());
    EXPECT_TRUE(text2->alignment() & Qt::AlignTop);

    // Loading the label's rich text into a QTextDocument lets the checks read plain text without
    // markup. The raw text is searched separately for the image resource path.
    QTextDocument doc;
    doc.setHtml(text->text());
    EXPECT_TRUE(doc.toPlainText().contains("Velmora version 1.0")) << doc.toPlainText().toStdString();
    EXPECT_TRUE(text->text().contains(":/Velmora/Resources/upnp-big.png"));
    EXPECT_TRUE(doc.toPlainText().contains("Copyright (C) the Velmora developers."));
    // No web address: the project has none to name.
    EXPECT_FALSE(text->text().contains("<a href=")) << text->text().toStdString();
    doc.setHtml(text2->text());
    EXPECT_EQ(doc.toPlainText(),
              "Velmora searches the local network for UPnP compatible routers and displays a "
              "list of port maps. You can add and delete portmaps.");
}

// Runs once in English and once in German. guitest::Language keeps its translation installed while
// it lives. English loads no translation file and German does, which the assertion on file()
// confirms before the dialog is built.
TEST(AboutDialog, EveryLabelShowsAllOfItsTextAtTheFixedSize) {
    for (const char* language : {"en_US", "de_DE"}) {
        SCOPED_TRACE(language);
        guitest::Language chosen(language);
        const bool german = QLatin1String(language) == QLatin1String("de_DE");
        ASSERT_EQ(chosen.translations().file().isEmpty(), !german);
        aboutdlg dialog(nullptr);
        dialog.show();
        EXPECT_EQ(dialog.windowTitle(), german ? "Über Velmora" : "About Velmora");
        const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
        ASSERT_EQ(labels.size(), 2);
        for (QLabel* label : labels) {
            SCOPED_TRACE(label->objectName().toStdString());
            EXPECT_TRUE(dialog.rect().contains(label->geometry()));
            // What the label needs for its text, wrapped to its width where it wraps.
            QSize needed = label->sizeHint();
            // For a wrapping label, sizeHint's height does not reflect wrapping at the label's
            // width. heightForWidth at the actual width gives the height the wrapped text needs.
            if (label->wordWrap())
                needed.setHeight(label->heightForWidth(label->width()));
            EXPECT_LE(needed.width(), label->width());
            EXPECT_LE(needed.height(), label->height());
        }
        auto* ok = dialog.findChild<QPushButton*>("btnOk");
        // The button's text width plus the style's button margin on each side must fit within the
        // button's fixed width.
        EXPECT_LE(ok->fontMetrics().horizontalAdvance(ok->text()) +
                      2 * ok->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, ok),
                  ok->width());
    }
}

// exec() runs a modal event loop that returns only once the dialog closes. The zero-delay timer
// fires inside that loop and presses Ok or Escape, so each pass returns and leaves the dialog
// hidden.
TEST(AboutDialog, OkAndEscapeEndTheModalRun) {
    for (bool useEscape : {false, true}) {
        SCOPED_TRACE(useEscape ? "Escape" : "Ok");
        aboutdlg dialog(nullptr);
        // The dialog is the timer's context object, so the callback runs only while that dialog
        // exists.
        QTimer::singleShot(0, &dialog, [&dialog, useEscape] {
            if (useEscape)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                dialog.findChild<QPushButton*>("btnOk")->click();
        });
        dialog.exec();
        EXPECT_FALSE(dialog.isVisible());
    }
}

} // namespace
