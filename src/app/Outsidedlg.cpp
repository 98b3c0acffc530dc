// SPDX-License-Identifier: MIT
// The outside view's options dialog.
#include "Outsidedlg.h"

#include "ui_Outsidedlg.h"

#include <QMessageBox>
#include <QRegularExpression>

Outsidedlg::Outsidedlg(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::OutsidedlgClass>()) {
    ui->setupUi(this);
    // Drops the title bar's context-help button.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    connect(ui->okButton, &QPushButton::clicked, this, &Outsidedlg::onOk);
    // Cancel closes at once; only OK goes through onOk's check.
    connect(ui->cancelButton, &QPushButton::clicked, this, &Outsidedlg::reject);
    setWindowIcon(QIcon(QStringLiteral(":/Velmora/Resources/upnp-big.png")));
}

Outsidedlg::~Outsidedlg() = default;

void Outsidedlg::setValues(const QString& probeServer, const QStringList& stunServers) {
    ui->lineProbeServer->setText(probeServer);
    // Joined with spaces; stunServers() splits on whitespace, commas or semicolons, so the list
    // reads back unchanged.
    ui->lineStunServers->setText(stunServers.join(QLatin1Char(' ')));
}

QString Outsidedlg::probeServer() const {
    return ui->lineProbeServer->text().trimmed();
}

QStringList Outsidedlg::stunServers() const {
    // Built once for every call. For example, "a.org, b.org;;c.org" gives three servers, since
    // SkipEmptyParts drops the empty pieces between runs of separators.
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    return ui->lineStunServers->text().split(separators, Qt::SkipEmptyParts);
}

void Outsidedlg::onOk() {
    const QString url = probeServer();
    // An empty field passes and means no probe server; otherwise the dialog stays open with the
    // focus back on the field.
    if (!url.isEmpty() && !url.startsWith(QStringLiteral("http://"))) {
        QMessageBox box(QMessageBox::Critical, QString(),
                        tr("The probe server's URL must start with http://"), QMessageBox::Ok);
        box.exec();
        ui->lineProbeServer->setFocus();
        return;
    }
    accept();
}
