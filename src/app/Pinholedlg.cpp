// SPDX-License-Identifier: MIT
// The pinhole dialog: the IPv6 port the user asks to open.
#include "Pinholedlg.h"

#include "net/IpAddress.h"
#include "ui_Pinholedlg.h"

#include <QMessageBox>

namespace {

// The spin box cannot go below 1, so 1 stands for "no port given", as in the add dialog.
constexpr int noPort = 1;

void complain(const QString& text, QWidget* field) {
    QMessageBox box(QMessageBox::Critical, QString(), text, QMessageBox::Ok);
    box.exec();
    field->setFocus();
}

} // namespace

Pinholedlg::Pinholedlg(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::PinholedlgClass>()) {
    ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(ui->okButton, &QPushButton::clicked, this, &Pinholedlg::onOk);
    connect(ui->cancelButton, &QPushButton::clicked, this, &Pinholedlg::rejected);
    setWindowIcon(QIcon(QStringLiteral(":/Velmora/Resources/upnp-big.png")));
}

Pinholedlg::~Pinholedlg() = default;

int Pinholedlg::protocol() const {
    return ui->comboProtocol->currentIndex();
}

int Pinholedlg::port() const {
    return ui->spinPort->value();
}

QString Pinholedlg::address() const {
    return ui->lineAddress->text().trimmed();
}

int Pinholedlg::lease() const {
    return ui->spinLease->value();
}

bool Pinholedlg::keep() const {
    return ui->checkKeep->isChecked();
}

void Pinholedlg::prepare(const QString& address, const QString& via) {
    ui->spinPort->setValue(noPort);
    ui->spinPort->clear();
    ui->lineAddress->setText(address);
    ui->spinLease->setValue(defaultLease);
    ui->checkKeep->setChecked(false);
    ui->labelVia->setText(via);
    ui->spinPort->setFocus();
}

void Pinholedlg::onOk() {
    if (ui->spinPort->value() == noPort) {
        complain(tr("No Port specified"), ui->spinPort);
        return;
    }
    // Gateways compare the address as text in its one canonical form; the library writes it so.
    const auto parsed = vel::IpAddress::parse(address().toStdString());
    if (!parsed || parsed->isV4()) {
        complain(tr("The address is not an IPv6 address"), ui->lineAddress);
        return;
    }
    emit accepted();
}
