// The frame of the settings dialogs' forms: a column centred over the parent, and
// under the main frame the information icon beside a word-wrapped warning.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace SettingsDialogForm
{
// The column, centred in the dialog, that the form's frames go into.
inline QVBoxLayout* centredColumn(QDialog* dialog)
{
    dialog->resize(800, 600);
    auto* outer = new QVBoxLayout(dialog);
    auto* centre = new QHBoxLayout();
    auto* column = new QVBoxLayout();
    outer->addStretch();
    centre->addStretch();
    centre->addLayout(column);
    centre->addStretch();
    outer->addLayout(centre);
    outer->addStretch();
    return column;
}

// "dialogAlarmFrame" with "infoLabel" (20 x 20) and "warningLabel" of the given width.
inline QFrame* alarmFrame(QDialog* dialog, int warningWidth, QLabel*& infoLabel, QLabel*& warningLabel)
{
    auto* frame = new QFrame(dialog);
    frame->setObjectName(QStringLiteral("dialogAlarmFrame"));
    frame->setMinimumHeight(40);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* alarm = new QHBoxLayout(frame);
    alarm->setContentsMargins(5, 5, 5, 5);
    alarm->setSpacing(10);
    infoLabel = new QLabel(frame);
    infoLabel->setObjectName(QStringLiteral("infoLabel"));
    infoLabel->setFixedSize(20, 20);
    alarm->addWidget(infoLabel, 0, Qt::AlignTop);
    warningLabel = new QLabel(frame);
    warningLabel->setObjectName(QStringLiteral("warningLabel"));
    warningLabel->setFixedWidth(warningWidth);
    warningLabel->setStyleSheet(QStringLiteral("font-size: 11px;"));
    warningLabel->setWordWrap(true);
    alarm->addWidget(warningLabel);
    return frame;
}
} // namespace SettingsDialogForm
