#include "PutOnlyData.h"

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
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("dialogMainFrame"));
    frame->setFixedWidth(290);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(30, 15, 30, 15);
    layout->setSpacing(4);
    auto* title = new QLabel(tr("Enter name"), frame);
    title->setObjectName(QStringLiteral("titleLabel"));
    title->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    title->setAlignment(Qt::AlignCenter);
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
    ok->setDefault(true);
    auto* cancel = new QPushButton(tr("Cancel"), frame);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    outer->addWidget(frame, 0, 0, Qt::AlignCenter);
    QMetaObject::connectSlotsByName(this);

    lineEdit->setText(text);
    lineEdit->setFocus();
}

PutOnlyData::~PutOnlyData() = default;

QString PutOnlyData::getText() const
{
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
