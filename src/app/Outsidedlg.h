// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class OutsidedlgClass;
}

// The outside view's options: the probe server that tests port maps from outside, and the STUN
// servers that tell the address and port the internet sees.
class Outsidedlg : public QDialog {
    Q_OBJECT

public:
    explicit Outsidedlg(QWidget* parent);
    ~Outsidedlg() override;

    void setValues(const QString& probeServer, const QStringList& stunServers);
    QString probeServer() const;
    QStringList stunServers() const;

public slots:
    // Checks the fields; accepts only a URL that starts with http:// (or none).
    void onOk();

private:
    std::unique_ptr<Ui::OutsidedlgClass> ui;
};
