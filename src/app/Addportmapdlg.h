// SPDX-License-Identifier: MIT
#pragma once

#include <QDialog>
#include <QString>

#include <memory>

namespace Ui {
class AddportmapdlgClass;
}

// Collects one new port mapping. It checks its own fields and never closes itself on OK:
// its owner hides it.
class Addportmapdlg : public QDialog {
    Q_OBJECT

public:
    explicit Addportmapdlg(QWidget* parent);
    ~Addportmapdlg() override;

    QString portMapName() const;
    int protocol() const; // 0 TCP, 1 UDP
    int externalPort() const;
    QString internalHost() const;
    int internalPort() const;
    // The user asked to save the mapping as it is added; off each time the dialog opens.
    bool keep() const;

    // Shown in the empty Internal Host field as a suggestion; an empty hint shows none.
    void setInternalHostHint(const QString& hint);

signals:
    // Deliberately hide QDialog's signals: Escape and the title-bar button must not reach the
    // owner, and OK reports only a complete entry.
    void accepted();
    void rejected();

public slots:
    void shown();
    void onOk();

private:
    std::unique_ptr<Ui::AddportmapdlgClass> ui;
};
