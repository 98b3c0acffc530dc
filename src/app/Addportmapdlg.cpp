// SPDX-License-Identifier: MIT
// The add dialog: the port map the user asks for, checked field by field.
#include "Addportmapdlg.h"

#include "ui_Addportmapdlg.h"

#include <QMessageBox>

namespace {

// The spin boxes cannot go below 1, so 1 stands for "no port given".
constexpr int noPort = 1;

// The box has no title and waits for OK. Focus then moves to the field to fill, so the user can
// type at once.
void complain(const QString& text, QWidget* field) {
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    box.exec();
    field->setFocus();
}

// Setting noPort before clearing leaves value() reading as "no port" for onOk's checks, while the
// box shows no text.
void resetPort(QSpinBox* spin) {
    spin->setValue(noPort);
    spin->clear();
}

} // namespace

// OK goes to onOk, which emits accepted only after its checks pass. Cancel emits this class's own
// rejected signal instead of calling QDialog::reject, so the dialog stays open and its owner
// decides. The context help button is removed from the title bar.
Addportmapdlg::Addportmapdlg(QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::AddportmapdlgClass>()) {
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(ui->okButton, &QPushButton::clicked, this, &Addportmapdlg::onOk);
    connect(ui->cancelButton, &QPushButton::clicked, this, &Addportmapdlg::rejected);
    setWindowIcon(QIcon(QStringLiteral(":/Velmora/Resources/upnp-big.png")));
}

Addportmapdlg::~Addportmapdlg() = default;

QString Addportmapdlg::portMapName() const {
    return ui->linePortMap->text();
}

int Addportmapdlg::protocol() const {
    return ui->comboProtocol->currentIndex();
}

// Reads 1 when the field was left as shown() reset it.
int Addportmapdlg::externalPort() const {
    return ui->spinExternalPort->value();
}

QString Addportmapdlg::internalHost() const {
    return ui->lineInternalHost->text();
}

int Addportmapdlg::internalPort() const {
    return ui->spinInternalPort->value();
}

bool Addportmapdlg::keep() const {
    return ui->checkKeep->isChecked();
}

void Addportmapdlg::setInternalHostHint(const QString& hint) {
    ui->lineInternalHost->setPlaceholderText(hint);
}

// Every field is reset, so each opening starts empty, with the cursor in the name field.
void Addportmapdlg::shown() {
    resetPort(ui->spinExternalPort);
    resetPort(ui->spinInternalPort);
    ui->linePortMap->clear();
    ui->lineInternalHost->clear();
    ui->checkKeep->setChecked(false);
    ui->linePortMap->setFocus();
}

// accepted is emitted only when no check reports a missing field. QT_TR_NOOP only marks the texts
// for translation; tr translates them when one is shown.
void Addportmapdlg::onOk() {
    struct Check {
        bool missing;
        const char* text;
        QWidget* field;
    };
    // In the order the user is told about them; the first missing field is the only one named.
    const Check checks[] = {
        {ui->linePortMap->text().isEmpty(), QT_TR_NOOP("No Portmap Name entered"), ui->linePortMap},
        {ui->spinExternalPort->value() == noPort, QT_TR_NOOP("No External Port specified"),
         ui->spinExternalPort},
        {ui->lineInternalHost->text().isEmpty(), QT_TR_NOOP("No Internal Host spacified"),
         ui->lineInternalHost},
        {ui->spinInternalPort->value() == noPort, QT_TR_NOOP("No Internal Port specified"),
         ui->spinInternalPort},
    };
    for (const Check& check : checks) {
        if (check.missing) {
            complain(tr(check.text), check.field);
            return;
        }
    }
    emit accepted();
}
