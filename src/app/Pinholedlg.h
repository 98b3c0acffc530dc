// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class PinholedlgClass;
}

// Collects one IPv6 pinhole: a port of an IPv6 address of this computer that hosts outside may
// reach for a while. Like the add dialog, it checks its own fields and never closes itself on
// OK: its owner hides it.
class Pinholedlg : public QDialog {
    Q_OBJECT

public:
    // The lease offered when the dialog opens, in seconds.
    static constexpr int defaultLease = 7200;

    explicit Pinholedlg(QWidget* parent);
    ~Pinholedlg() override;

    int protocol() const; // 0 TCP, 1 UDP
    int port() const;
    QString address() const;
    int lease() const; // seconds
    bool keep() const;

    // Empties the fields for a new pinhole, fills in `address` (this computer's stable global
    // IPv6 address, or nothing) and says where the pinhole will be opened.
    void prepare(const QString& address, const QString& via);

signals:
    // As in the add dialog: Escape and the title-bar button do not reach the owner, and OK
    // reports only a complete entry.
    void accepted();
    void rejected();

public slots:
    void onOk();

private:
    std::unique_ptr<Ui::PinholedlgClass> ui;
};
