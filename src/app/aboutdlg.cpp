// SPDX-License-Identifier: MIT
// The about box.
#include "aboutdlg.h"

#include "ui_aboutdlg.h"

aboutdlg::aboutdlg(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::aboutdlgClass>()) {
    ui->setupUi(this);
    connect(ui->btnOk, &QPushButton::clicked, this, &aboutdlg::onOk);
    // Clearing the context-help hint removes the title bar's "?" button, and fixing the size to
    // the one setupUi produced keeps the form's layout from being resized.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setFixedSize(size());
    setWindowIcon(QIcon(QStringLiteral(":/Velmora/Resources/upnp-big.png")));
}

aboutdlg::~aboutdlg() = default;

void aboutdlg::onOk() {
    hide();
}
