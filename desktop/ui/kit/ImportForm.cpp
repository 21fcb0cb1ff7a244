/*
 * Builds the widgets of a dialog form one call at a time: a frame with its layouts, then labels,
 * fields, check boxes and a button row, which the caller arranges. Every widget is made with a
 * parent, so Qt frees it, and gets an object name, since style sheets and the wiring of slots by
 * name find widgets through it. Texts are left unset for the caller. `connect` goes last, once the
 * named widgets exist.
 */
#include "ImportForm.h"

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ImportForm
{
QFrame* mainFrame(QDialog* dialog, const char* name, const QMargins& margins, QGridLayout*& gridLayout,
                  QGridLayout*& gridLayout_2, QVBoxLayout*& verticalLayout)
{
    // A name the caller has already set is kept; only a nameless dialog takes `name`.
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QString::fromLatin1(name));
    dialog->resize(800, 600);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    auto* frame = new QFrame(dialog);
    frame->setObjectName(QStringLiteral("dialogMainFrame"));
    // Equal minimum and maximum pin the width, while the height is left to the size policy below.
    frame->setMinimumWidth(290);
    frame->setMaximumWidth(290);
    // As tall as its rows, centred over the window.
    frame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    gridLayout->addWidget(frame, 0, 0);
    gridLayout_2 = new QGridLayout(frame);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    gridLayout_2->setContentsMargins(margins);
    // Made without a parent: addLayout below hands it to gridLayout_2, which then owns it.
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    gridLayout_2->addLayout(verticalLayout, 0, 0);
    return frame;
}

QLabel* titleLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("titleLabel"));
    label->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QLabel* fieldLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QLineEdit* fileEdit(QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QStringLiteral("fileEdit"));
    // The same 27 px as the side of fileButton, so that the two line up in one row.
    edit->setFixedHeight(27);
    return edit;
}

QPushButton* fileButton(QWidget* parent)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("fileButton"));
    button->setFixedSize(27, 27);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QCheckBox* checkBox(QWidget* parent, const char* name)
{
    auto* box = new QCheckBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setCursor(Qt::PointingHandCursor);
    box->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
    return box;
}

// The buttons are children of `parent` from the start, but the row itself has no owner until the
// caller adds it to a layout.
QHBoxLayout* buttons(QWidget* parent, QPushButton*& okButton, QPushButton*& cancelButton)
{
    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->setSpacing(30);
    row->addStretch();
    okButton = new QPushButton(parent);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setCursor(Qt::PointingHandCursor);
    row->addWidget(okButton);
    cancelButton = new QPushButton(parent);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setCursor(Qt::PointingHandCursor);
    row->addWidget(cancelButton);
    row->addStretch();
    return row;
}

void connect(QDialog* dialog, QPushButton* cancelButton)
{
    QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
    // Matches slots named like on_okButton_clicked to the children that exist now, so a widget
    // created or renamed later stays unconnected. OK gets no connection of its own here: it needs
    // such a slot or one made by the caller.
    QMetaObject::connectSlotsByName(dialog);
}
} // namespace ImportForm
