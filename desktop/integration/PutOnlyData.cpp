/*
 * Builds a modal-style form with one text field, filled with the caller's text, and closes with
 * accepted or rejected. The caller reads the field through getText, which works for as long as the
 * dialog object exists and does not depend on how it was closed.
 */
#include "PutOnlyData.h"

#include "FormKit.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

PutOnlyData::PutOnlyData(const QString& text, QWidget* parent) : QBaseDialog(parent)
{
    setObjectName(QStringLiteral("PutOnlyData"));
    resize(800, 600);
    setWindowTitle(tr("Dialog"));
    auto* outer = new QGridLayout(this);
    QVBoxLayout* layout = nullptr;
    QFrame* frame = FormKit::mainFrame(this, 290, 4, layout, nullptr);
    frame->setFrameShadow(QFrame::Plain);
    QLabel* title = FormKit::titleLabel(frame);
    title->setText(tr("Enter name"));
    layout->addWidget(title);
    auto* label = new QLabel(tr("Enter name for the new card"), frame);
    label->setObjectName(QStringLiteral("label"));
    label->setStyleSheet(QStringLiteral("color: white; font-size: 12px;\n"));
    layout->addWidget(label);
    lineEdit = new QLineEdit(frame);
    lineEdit->setObjectName(QStringLiteral("lineEdit"));
    layout->addWidget(lineEdit);
    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton(tr("OK"), frame);
    ok->setObjectName(QStringLiteral("okButton"));
    // Enter in the field then presses OK.
    ok->setDefault(true);
    auto* cancel = new QPushButton(tr("Cancel"), frame);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    outer->addWidget(frame, 0, 0, Qt::AlignCenter);
    // Connects on_okButton_clicked and on_cancelButton_clicked by object name, so it must come
    // after the buttons are named and placed under the dialog. A renamed button would lose its
    // slot.
    QMetaObject::connectSlotsByName(this);

    lineEdit->setText(text);
    lineEdit->setFocus();
}

PutOnlyData::~PutOnlyData() = default;

QString PutOnlyData::getText() const
{
    // Returned as typed: nothing is trimmed and an empty name is not refused.
    return lineEdit->text();
}

void PutOnlyData::on_okButton_clicked()
{
    accept();
}

void PutOnlyData::on_cancelButton_clicked()
{
    reject();
}
