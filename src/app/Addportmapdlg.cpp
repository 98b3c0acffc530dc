#include "Addportmapdlg.h"

#include "ui_Addportmapdlg.h"

#include <QMessageBox>

namespace {

// The spin boxes cannot go below 1, so 1 stands for "no port given".
constexpr int noPort = 1;

void complain(const QString& text, QWidget* field) {
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    box.exec();
    field->setFocus();
}

void resetPort(QSpinBox* spin) {
    spin->setValue(noPort);
    spin->clear();
}

} // namespace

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

int Addportmapdlg::externalPort() const {
    return ui->spinExternalPort->value();
}

QString Addportmapdlg::internalHost() const {
    return ui->lineInternalHost->text();
}

int Addportmapdlg::internalPort() const {
    return ui->spinInternalPort->value();
}

void Addportmapdlg::shown() {
    resetPort(ui->spinExternalPort);
    resetPort(ui->spinInternalPort);
    ui->linePortMap->clear();
    ui->lineInternalHost->clear();
    ui->linePortMap->setFocus();
}

void Addportmapdlg::onOk() {
    if (ui->linePortMap->text().isEmpty()) {
        complain(tr("No Portmap Name entered"), ui->linePortMap);
        return;
    }
    if (ui->spinExternalPort->value() == noPort) {
        complain(tr("No External Port specified"), ui->spinExternalPort);
        return;
    }
    if (ui->lineInternalHost->text().isEmpty()) {
        complain(tr("No Internal Host spacified"), ui->lineInternalHost);
        return;
    }
    if (ui->spinInternalPort->value() == noPort) {
        complain(tr("No Internal Port specified"), ui->spinInternalPort);
        return;
    }
    emit accepted();
}
