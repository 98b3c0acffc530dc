// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class aboutdlgClass;
}

// Name, version and a short description of the program; run modally and thrown away.
class aboutdlg : public QDialog {
    Q_OBJECT

public:
    explicit aboutdlg(QWidget* parent);
    ~aboutdlg() override;

public slots:
    void onOk();

private:
    std::unique_ptr<Ui::aboutdlgClass> ui;
};
