/*
 * Gathers a label, a PUK and a PIN, each secret typed twice, and optionally a folder of CA
 * certificates, hands them to a worker object and ends with the worker's answer. It runs as a
 * wizard of three pages or, on request, as the PUK and PIN page alone. A form struct builds the
 * widgets, a table of rules describes the checks of the five text fields, and one routine applies
 * them on edits and focus changes. The worker supplies the current label, the model and the length
 * limits through signals, which are connected before it is asked for them. On OK a wait overlay
 * covers the dialog until the worker reports the end.
 */
#include "QInitTokenDialog.h"

#include "Configuration.h"
#include "Features.h"
#include "FileDialogs.h"
#include "Log.h"
#include "QCertificate.h"
#include "QMessageDialog.h"
#include "QOSManager.h"
#include "QWaitDialog.h"
#include "QZedkaBalloonTip.h"

#include <QApplication>
#include <QKeyEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QShortcut>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace
{
const int logCategory = 10;
const char* const className = "QInitTokenDialog";
// Counted in UTF-8 bytes by validate(), whereas the field's own maximum of 32 counts characters:
// 20 two-byte letters fit the field but make 40 bytes and fail the check.
const int labelLimit = 32;

// The level is tested before a log line is made, but the caller has already built the text by
// then.
void logDebug(const QString& text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}

// The form struct and the rule table have no tr() of the dialog, so the context is named here. It
// has to stay the one given to QT_TRANSLATE_NOOP below, or the check texts would come out
// untranslated.
QString translated(const char* text)
{
    return QCoreApplication::translate("QInitTokenDialog", text);
}
} // namespace

namespace Ui
{
// Holds plain pointers and owns nothing: the widgets belong to their Qt parents, so deleting this
// struct leaves them alive until the dialog destroys its children.
struct QInitTokenDialog
{
    QGridLayout* gridLayout_7;
    QFrame* frame;
    QGridLayout* gridLayout_5;
    QVBoxLayout* verticalLayout_5;
    QFrame* dialogMainFrame;
    QGridLayout* gridLayout;
    QVBoxLayout* verticalLayout;
    QLabel* titleLabel;
    QStackedWidget* stackedWidget;
    QWidget* page1;
    QGridLayout* gridLayout_3;
    QVBoxLayout* verticalLayout_3;
    QLabel* label_2;
    QLineEdit* tokenModelEdit;
    QLabel* label_3;
    QComboBox* profilesComboBox;
    QLabel* label_4;
    QHBoxLayout* horizontalLayout_4;
    QLineEdit* labelEdit;
    QLabel* labelStatus;
    QSpacerItem* verticalSpacer;
    QWidget* page2;
    QGridLayout* gridLayout_2;
    QVBoxLayout* verticalLayout_2;
    QLabel* label_14;
    QHBoxLayout* horizontalLayout_13;
    QLineEdit* PUKEdit;
    QLabel* PUKStatus;
    QLabel* confirmLabel;
    QHBoxLayout* confirmHorizontalLayout;
    QLineEdit* confirmPUKEdit;
    QLabel* confirmPUKStatus;
    QLabel* label_15;
    QHBoxLayout* horizontalLayout_12;
    QLineEdit* newPINEdit;
    QLabel* newPINStatus;
    QLabel* label_21;
    QHBoxLayout* horizontalLayout_11;
    QLineEdit* confirmNewPINEdit;
    QLabel* confirmNewPINStatus;
    QSpacerItem* verticalSpacer_2;
    QWidget* page3;
    QGridLayout* gridLayout_4;
    QVBoxLayout* verticalLayout_4;
    QLabel* label_24;
    QHBoxLayout* horizontalLayout_2;
    QLineEdit* fileEdit;
    QPushButton* fileButton;
    QListWidget* filesListWidget;
    QSpacerItem* verticalSpacer_3;
    QHBoxLayout* horizontalLayout;
    QPushButton* previousButton;
    QSpacerItem* horizontalSpacer;
    QPushButton* okButton;
    QPushButton* cancelButton;
    QSpacerItem* horizontalSpacer_2;
    QPushButton* nextButton;
    QLabel* progressLabel;
    QFrame* dialogAlarmFrame;
    QGridLayout* gridLayout_6;
    QHBoxLayout* horizontalLayout_3;
    QVBoxLayout* verticalLayout_6;
    QLabel* infoLabel;
    QSpacerItem* verticalSpacer_4;
    QLabel* warningLabel;

    // Returns the widget so that it can be created, named and stored in one expression. The names
    // matter beyond debugging: connectSlotsByName() finds the senders of the on_..._... slots by
    // them.
    template <typename T> static T* named(T* widget, const char* name)
    {
        widget->setObjectName(QString::fromLatin1(name));
        return widget;
    }
    // A password field; `fixed` gives it a fixed height, otherwise a minimum with a fixed policy.
    static QLineEdit* secret(QWidget* parent, const char* name, bool fixed)
    {
        QLineEdit* edit = named(new QLineEdit(parent), name);
        if (fixed)
            edit->setFixedHeight(27);
        else
        {
            edit->setMinimumHeight(27);
            edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        }
        edit->setEchoMode(QLineEdit::Password);
        edit->setContextMenuPolicy(Qt::NoContextMenu);
        return edit;
    }
    // The row is created without a parent; addLayout() hands it to the column, which owns it from
    // then on.
    static QHBoxLayout* row(QVBoxLayout* into, const char* name, QWidget* edit, QWidget* statusLabel)
    {
        auto* layout = new QHBoxLayout();
        layout->setObjectName(QString::fromLatin1(name));
        layout->addWidget(edit);
        layout->addWidget(statusLabel);
        into->addLayout(layout);
        return layout;
    }

    // One caption above a password field and its status label, on the second page.
    void secretRow(QWidget* page, QLabel*& captionLabel, const char* captionName, QLineEdit*& edit,
                   const char* editName, bool fixed, QLabel*& statusLabel, const char* statusName,
                   QHBoxLayout*& layout, const char* layoutName)
    {
        // The members are passed as references to pointers, so this fills the form's own fields.
        // It appends to verticalLayout_2, which must therefore exist already, and the order of the
        // calls is the order on the page.
        captionLabel = FormKit::fieldLabel(page, captionName);
        verticalLayout_2->addWidget(captionLabel);
        edit = secret(page, editName, fixed);
        statusLabel = FormKit::statusLabel(page, statusName, 9);
        layout = row(verticalLayout_2, layoutName, edit, statusLabel);
    }

    // Builds from the outside in, then sets the tab order and the texts, and connects last, since
    // both the texts and the by-name connections need the finished widgets.
    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QInitTokenDialog"));
        dialog->resize(800, 600);
        gridLayout_7 = named(new QGridLayout(dialog), "gridLayout_7");
        int top, bottom;
        // The style's top and bottom margins are read first so that only the sides change, to 9
        // pixels.
        gridLayout_7->getContentsMargins(nullptr, &top, nullptr, &bottom);
        gridLayout_7->setContentsMargins(9, top, 9, bottom);
        frame = FormKit::raisedPanel(dialog, "frame");
        // The height is the sum of the parts stacked without spacing: at most 340 for the main
        // panel, 20 for the step image and at least 40 for the alarm panel make 400.
        frame->setFixedSize(320, 400);
        gridLayout_5 = named(new QGridLayout(frame), "gridLayout_5");
        gridLayout_5->setSpacing(0);
        gridLayout_5->setContentsMargins(0, 0, 0, 0);
        verticalLayout_5 = new QVBoxLayout();
        verticalLayout_5->setObjectName(QStringLiteral("verticalLayout_5"));
        verticalLayout_5->setSpacing(0);

        dialogMainFrame = FormKit::raisedPanel(frame, "dialogMainFrame");
        dialogMainFrame->setFixedWidth(320);
        dialogMainFrame->setMaximumHeight(340);
        gridLayout = named(new QGridLayout(dialogMainFrame), "gridLayout");
        // Four buttons and a 32-character label need 290 of the panel's 320 pixels.
        gridLayout->setContentsMargins(15, 15, 15, 15);
        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(15);
        titleLabel = FormKit::titleLabel(dialogMainFrame);
        verticalLayout->addWidget(titleLabel);
        stackedWidget = named(new QStackedWidget(dialogMainFrame), "stackedWidget");

        page1 = named(new QWidget(), "page1");
        gridLayout_3 = named(new QGridLayout(page1), "gridLayout_3");
        verticalLayout_3 = new QVBoxLayout();
        verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
        label_2 = FormKit::fieldLabel(page1, "label_2");
        verticalLayout_3->addWidget(label_2);
        tokenModelEdit = FormKit::lineEdit(page1, "tokenModelEdit");
        tokenModelEdit->setReadOnly(true);
        verticalLayout_3->addWidget(tokenModelEdit);
        label_3 = FormKit::fieldLabel(page1, "label_3");
        verticalLayout_3->addWidget(label_3);
        profilesComboBox = named(new QComboBox(page1), "profilesComboBox");
        profilesComboBox->setFixedHeight(27);
        profilesComboBox->setCursor(Qt::PointingHandCursor);
        // An empty entry holds the place: retranslateUi() sets the text of item 0, which does
        // nothing unless that item exists.
        profilesComboBox->addItem(QString());
        verticalLayout_3->addWidget(profilesComboBox);
        label_4 = FormKit::fieldLabel(page1, "label_4");
        verticalLayout_3->addWidget(label_4);
        labelEdit = FormKit::lineEdit(page1, "labelEdit");
        // Limits characters, not bytes; validate() still has to measure the encoded label against
        // labelLimit.
        labelEdit->setMaxLength(32);
        labelStatus = FormKit::statusLabel(page1, "labelStatus", 9);
        horizontalLayout_4 = row(verticalLayout_3, "horizontalLayout_4", labelEdit, labelStatus);
        gridLayout_3->addLayout(verticalLayout_3, 0, 0, 1, 1);
        verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
        gridLayout_3->addItem(verticalSpacer, 1, 0, 1, 1);
        // The order of the three addWidget() calls gives the page numbers 0, 1 and 2 that
        // updatePage() and the Next and Previous slots count with. The call also gives the page,
        // created without a parent, its owner.
        stackedWidget->addWidget(page1);

        page2 = named(new QWidget(), "page2");
        gridLayout_2 = named(new QGridLayout(page2), "gridLayout_2");
        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        int right, bottom2, top2;
        verticalLayout_2->getContentsMargins(nullptr, &top2, &right, &bottom2);
        verticalLayout_2->setContentsMargins(0, top2, right, bottom2);
        secretRow(page2, label_14, "label_14", PUKEdit, "PUKEdit", true, PUKStatus, "PUKStatus",
                  horizontalLayout_13, "horizontalLayout_13");
        secretRow(page2, confirmLabel, "confirmLabel", confirmPUKEdit, "confirmPUKEdit", false,
                  confirmPUKStatus, "confirmPUKStatus", confirmHorizontalLayout, "confirmHorizontalLayout");
        secretRow(page2, label_15, "label_15", newPINEdit, "newPINEdit", false, newPINStatus, "newPINStatus",
                  horizontalLayout_12, "horizontalLayout_12");
        secretRow(page2, label_21, "label_21", confirmNewPINEdit, "confirmNewPINEdit", false,
                  confirmNewPINStatus, "confirmNewPINStatus", horizontalLayout_11, "horizontalLayout_11");
        gridLayout_2->addLayout(verticalLayout_2, 0, 0, 1, 1);
        verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
        gridLayout_2->addItem(verticalSpacer_2, 1, 0, 1, 1);
        stackedWidget->addWidget(page2);

        page3 = named(new QWidget(), "page3");
        gridLayout_4 = named(new QGridLayout(page3), "gridLayout_4");
        verticalLayout_4 = new QVBoxLayout();
        verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
        label_24 = named(new QLabel(page3), "label_24");
        label_24->setMinimumHeight(18);
        label_24->setStyleSheet(QStringLiteral("color:white; font-size: 12px;"));
        label_24->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
        verticalLayout_4->addWidget(label_24);
        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        horizontalLayout_2->setSpacing(0);
        fileEdit = FormKit::fileEdit(page3);
        fileEdit->setContextMenuPolicy(Qt::NoContextMenu);
        horizontalLayout_2->addWidget(fileEdit);
        fileButton = FormKit::fileButton(page3);
        fileButton->setFocusPolicy(Qt::NoFocus);
        horizontalLayout_2->addWidget(fileButton);
        verticalLayout_4->addLayout(horizontalLayout_2);
        filesListWidget = named(new QListWidget(page3), "filesListWidget");
        filesListWidget->setContextMenuPolicy(Qt::NoContextMenu);
        filesListWidget->setFocusPolicy(Qt::ClickFocus);
        filesListWidget->setSelectionMode(QAbstractItemView::SingleSelection);
        verticalLayout_4->addWidget(filesListWidget);
        verticalSpacer_3 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
        verticalLayout_4->addItem(verticalSpacer_3);
        gridLayout_4->addLayout(verticalLayout_4, 0, 0, 1, 1);
        stackedWidget->addWidget(page3);
        verticalLayout->addWidget(stackedWidget);

        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setSpacing(6);
        previousButton = named(new QPushButton(dialogMainFrame), "previousButton");
        previousButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout->addWidget(previousButton);
        horizontalSpacer = new QSpacerItem(18, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout->addItem(horizontalSpacer);
        okButton = named(new QPushButton(dialogMainFrame), "okButton");
        okButton->setCursor(Qt::PointingHandCursor);
        // A click on OK leaves the focus where it was, so it does not set off another field check
        // through focusChanged().
        okButton->setFocusPolicy(Qt::NoFocus);
        okButton->setAutoDefault(true);
        okButton->setDefault(false);
        horizontalLayout->addWidget(okButton);
        cancelButton = named(new QPushButton(dialogMainFrame), "cancelButton");
        cancelButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout->addWidget(cancelButton);
        horizontalSpacer_2 = new QSpacerItem(13, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout->addItem(horizontalSpacer_2);
        nextButton = named(new QPushButton(dialogMainFrame), "nextButton");
        nextButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout->addWidget(nextButton);
        verticalLayout->addLayout(horizontalLayout);
        gridLayout->addLayout(verticalLayout, 0, 0, 1, 1);
        verticalLayout_5->addWidget(dialogMainFrame);

        progressLabel = named(new QLabel(frame), "progressLabel");
        progressLabel->setFixedHeight(20);
        progressLabel->setPixmap(QPixmap(QStringLiteral(":/ltr/step1of3.png")));
        verticalLayout_5->addWidget(progressLabel);

        dialogAlarmFrame = FormKit::raisedPanel(frame, "dialogAlarmFrame");
        dialogAlarmFrame->setMinimumHeight(40);
        dialogAlarmFrame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        gridLayout_6 = named(new QGridLayout(dialogAlarmFrame), "gridLayout_6");
        gridLayout_6->setSpacing(5);
        gridLayout_6->setContentsMargins(5, 5, 5, 5);
        horizontalLayout_3 = new QHBoxLayout();
        horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
        horizontalLayout_3->setSpacing(10);
        verticalLayout_6 = new QVBoxLayout();
        verticalLayout_6->setObjectName(QStringLiteral("verticalLayout_6"));
        verticalLayout_6->setSpacing(0);
        infoLabel = named(new QLabel(dialogAlarmFrame), "infoLabel");
        infoLabel->setFixedSize(20, 20);
        infoLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        verticalLayout_6->addWidget(infoLabel);
        verticalSpacer_4 = new QSpacerItem(20, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
        verticalLayout_6->addItem(verticalSpacer_4);
        horizontalLayout_3->addLayout(verticalLayout_6);
        warningLabel = named(new QLabel(dialogAlarmFrame), "warningLabel");
        // Fits the 320-pixel panel: margins of 5 on both sides, the 20-pixel icon, a spacing of 10
        // and these 270 make 310.
        warningLabel->setFixedWidth(270);
        warningLabel->setStyleSheet(QStringLiteral("font-size: 11px;"));
        // The worker's messageErrorPIN text is put straight into this label, so any markup in it
        // is shown as characters rather than interpreted.
        warningLabel->setTextFormat(Qt::PlainText);
        warningLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        warningLabel->setWordWrap(true);
        horizontalLayout_3->addWidget(warningLabel);
        gridLayout_6->addLayout(horizontalLayout_3, 0, 0, 1, 1);
        verticalLayout_5->addWidget(dialogAlarmFrame);
        gridLayout_5->addLayout(verticalLayout_5, 0, 0, 1, 1);
        gridLayout_7->addWidget(frame, 0, 0, 1, 1);

        QWidget* order[] = {PUKEdit,  confirmPUKEdit, newPINEdit,       confirmNewPINEdit, previousButton,
                            okButton, cancelButton,   nextButton,       fileButton,        filesListWidget,
                            fileEdit, labelEdit,      profilesComboBox, tokenModelEdit};
        // setTabOrder() links two widgets at a time, so the loop starts at 1 and joins each entry
        // to the one before it: 14 widgets give 13 links.
        for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
            QWidget::setTabOrder(order[i - 1], order[i]);

        // Must follow the creation of the widgets, whose pointers it uses without a check.
        retranslateUi(dialog);
        // The form leaves the second page shown; the wizard chooses the page.
        stackedWidget->setCurrentIndex(1);
        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        nextButton->setDefault(true);
        // Has to come after the widgets are named and placed under the dialog, as it searches the
        // dialog's children by name. Renaming a widget or a slot such as on_PUKEdit_textEdited
        // silently breaks their link.
        QMetaObject::connectSlotsByName(dialog);
    }

    // Sets the initializing texts; the constructor afterwards replaces the title and the warning
    // for a wipe or a recycle, so a later call would bring the initializing ones back.
    void retranslateUi(QDialog* dialog)
    {
        dialog->setWindowTitle(translated("Dialog"));
        titleLabel->setText(translated("Initialize Token"));
        label_2->setText(translated("Token Model"));
        label_3->setText(translated("Token Profile"));
        profilesComboBox->setItemText(0, translated("Default Profile"));
        label_4->setText(translated("Token Label"));
        label_14->setText(translated("Enter PUK"));
        confirmLabel->setText(translated("Confirm PUK"));
        label_15->setText(translated("Enter PIN"));
        label_21->setText(translated("Confirm PIN"));
        label_24->setText(translated("Import CA Certificates"));
        okButton->setText(translated("OK"));
        cancelButton->setText(translated("Cancel"));
        warningLabel->setText(translated("Initializing a Token will delete all existing data stored on it."));
    }
};
} // namespace Ui

namespace
{
using Form = Ui::QInitTokenDialog;

// What validate() does after a field's own check, where the outcome also affects another widget.
enum Further
{
    NoFurtherStep,
    NextFollowsLabel,
    // Initialise only: the PUK's edit also refreshes its confirmation's icon.
    RefreshPukConfirmation,
    // Done in every mode, because the PIN has a visible confirmation in each of them.
    RefreshPinConfirmation,
};

// The checks of each field, in the order their texts join; %1 is the limit.
struct FieldRule
{
    // Pointers to members rather than to widgets: the table is constant and shared, and each
    // dialog applies it to its own form.
    QLineEdit* Form::*edit;
    QLabel* Form::*status;
    // Chooses the label checks; the two length texts below are then not read and may be null.
    bool label;
    const char* less;
    const char* more;
    // The field this one has to repeat, or null when there is nothing to compare, in which case
    // `differs` is null too.
    QLineEdit* Form::*sameAs;
    const char* differs;
    Further further;
};

// The macro only marks the text for translation; translated() looks it up when it is shown. The
// closing newline separates messages that are joined, and validate() trims the last one.
const char* const labelTooLong =
    QT_TRANSLATE_NOOP("QInitTokenDialog", "Label length more than maximum (32 bytes).\n");
const char* const labelEmpty =
    QT_TRANSLATE_NOOP("QInitTokenDialog", "Empty value, you must provide a label.\n");
const char* const pukLess =
    QT_TRANSLATE_NOOP("QInitTokenDialog", "PUK length less than\nminimum (%1 bytes).\n");
const char* const pukMore =
    QT_TRANSLATE_NOOP("QInitTokenDialog", "PUK length more than\nmaximum (%1 bytes).\n");
const char* const pinLess =
    QT_TRANSLATE_NOOP("QInitTokenDialog", "PIN length less than\nminimum (%1 bytes).\n");
const char* const pinMore =
    QT_TRANSLATE_NOOP("QInitTokenDialog", "PIN length more than\nmaximum (%1 bytes).\n");

// Indexes into fieldRules, used without a range check: the entries here and the rows of the table
// must keep the same order.
enum FieldIndex
{
    LabelField,
    PukField,
    ConfirmPukField,
    PinField,
    ConfirmPinField,
};

// Adding a checked field means a row here and an entry in FieldIndex at the same position. The
// focus handler walks the whole table, so it picks up a new row by itself.
const FieldRule fieldRules[] = {
    {&Form::labelEdit, &Form::labelStatus, true, nullptr, nullptr, nullptr, nullptr, NextFollowsLabel},
    {&Form::PUKEdit, &Form::PUKStatus, false, pukLess, pukMore, nullptr, nullptr, RefreshPukConfirmation},
    {&Form::confirmPUKEdit, &Form::confirmPUKStatus, false, pukLess, pukMore, &Form::PUKEdit,
     QT_TRANSLATE_NOOP("QInitTokenDialog", "PUK not equal to confirmed PUK.\n"), NoFurtherStep},
    {&Form::newPINEdit, &Form::newPINStatus, false, pinLess, pinMore, nullptr, nullptr,
     RefreshPinConfirmation},
    {&Form::confirmNewPINEdit, &Form::confirmNewPINStatus, false, pinLess, pinMore, &Form::newPINEdit,
     QT_TRANSLATE_NOOP("QInitTokenDialog", "PIN not equal to confirmed PIN.\n"), NoFurtherStep},
};

// The step image of each page.
const char* const stepImages[] = {"other/step1of3.png", "other/step2of3.png", "other/step3of3.png"};
} // namespace

// Lays out the form, adapts it to the mode, connects the worker and only then asks it for the
// token's values. The worker and the parent are not owned here; the wait dialog, the balloon and
// the shortcut are.
QInitTokenDialog::QInitTokenDialog(int type, Features* worker, bool directToPinPage, QWidget* parent)
    : QBaseDialog(parent), form(new Ui::QInitTokenDialog), worker(worker)
{
    LogScope scope(logCategory, "QInitTokenDialog", className);
    form->setupUi(this);
    form->okButton->setFocusPolicy(Qt::NoFocus);

    if (directToPinPage)
    {
        // With one page there is nowhere to go, so the navigation, the step image and the warning
        // disappear and the PUK and PIN page is all that is left.
        form->previousButton->hide();
        form->nextButton->hide();
        form->dialogAlarmFrame->hide();
        form->progressLabel->hide();
        form->stackedWidget->setCurrentIndex(1);
        // Working limits of 4 to 15 bytes for the checks until tokenInfoPinValues() brings the
        // token's own.
        maxLength = 15;
        minLength = 4;
    }
    else
    {
        form->stackedWidget->setCurrentIndex(0);
        updatePage();
        updateButtonsState();
    }
    // Makes the layout place both by their real rectangles instead of the style's adjusted ones,
    // so that the button joins the field in a row that has no spacing.
    form->fileButton->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    form->fileEdit->setAttribute(Qt::WA_LayoutUsesWidgetRect);

    this->type = type;
    form->profilesComboBox->setEnabled(false);

    form->infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));
    // The fields are still empty and would not pass, so each starts with the error icon until a
    // check replaces it.
    for (const FieldRule& rule : fieldRules)
        (form->*rule.status)->setPixmap(icons.errorIcon);

    // Created before focusChanged() is connected, since that slot ends in validate(), which hands
    // the balloon to the form helper.
    balloon = new QZedkaBalloonTip(this);
    balloon->hide();
    configureValidationBalloon(balloon);

    // The signal is the application's and reports focus moves in other windows too; the slot acts
    // only on the fields of this form. One connection replaces a focus handler for each field.
    connect(qApp, &QApplication::focusChanged, this, &QInitTokenDialog::focusChanged);

    if (type == Wipe)
    {
        // A wipe asks for the PUK once. The hidden confirmation still takes part in the rule for
        // OK, so updateButtonsState() copies the PUK into it.
        form->confirmLabel->hide();
        form->confirmPUKEdit->hide();
        form->confirmPUKStatus->hide();
        form->titleLabel->setText(tr("Wipe Token"));
        // The mode's own sentence in place of the initialising one: one warning, not two.
        form->warningLabel->setText(tr("Wiping a Token will delete all existing data stored on it."));
    }
    else if (type == Recycle)
    {
        form->titleLabel->setText(tr("Recycle Token"));
        form->warningLabel->setText(tr("Recycling a Token will delete all existing data stored on it."));
    }

    // Works anywhere in the window, which is why onDelete() checks for itself that the file list
    // has the focus.
    auto* del = new QShortcut(keySequenceFromText(QStringLiteral("Del")), this);
    del->setContext(Qt::WindowShortcut);
    shortcuts.append(del);
    connect(del, &QShortcut::activated, this, &QInitTokenDialog::onDelete);

    const QString being = tr("Your token is being");
    const QString mayTake = tr("This operation may take up to 90 seconds to complete.");
    QString waitText;
    // Both parts are filled in one pass, giving for a wipe "Your token is being wiped!" and the
    // 90-second notice on the next line.
    if (type == Wipe)
        waitText = QStringLiteral("%1 wiped!\n%2").arg(being, mayTake);
    else if (type == Recycle)
        waitText = QStringLiteral("%1 recycled!\n%2").arg(being, mayTake);
    else
        waitText = QStringLiteral("%1 initialized!\n%2").arg(being, mayTake);
    // Made once and kept hidden: on_okButton_clicked() shows it, dones() closes it and the
    // destructor deletes it.
    waitDialog = new QWaitDialog(waitText, this, 1.0);

    // These connections have to precede the getValuesToken call at the end: if the worker lives in
    // this thread that call runs at once, and signals sent during it would otherwise be lost.
    connect(worker, &Features::tokenInfoPinValues, this, &QInitTokenDialog::tokenInfoPinValues);
    connect(worker, &Features::tokenLabel, this, &QInitTokenDialog::setTextInLabelToken);
    connect(worker, &Features::tokenModel, form->tokenModelEdit, &QLineEdit::setText);
    connect(worker, &Features::dialogAlarmeFrame, form->dialogAlarmFrame, &QWidget::setVisible);
    connect(worker, &Features::messageErrorPIN, form->warningLabel, &QLabel::setText);
    connect(worker, &Features::done, this, &QInitTokenDialog::dones);
    connect(worker, &Features::setMessage, waitDialog, &QWaitDialog::setMessage);

    // A hidden field takes no focus: for a wipe, Return in the PUK goes to the PIN.
    auto focusIfShown = [](QWidget* target)
    {
        // isHidden() is true for a widget hidden explicitly, not for one whose window is simply
        // not shown yet, so it tells the wipe's missing field apart from an ordinary one.
        if (!target->isHidden())
            target->setFocus(Qt::OtherFocusReason);
    };
    // In this mode the PUK field has two handlers for Return: this one goes to the PIN, and the
    // general one below aims at the hidden confirmation and does nothing.
    if (type == Wipe)
        connect(form->PUKEdit, &QLineEdit::returnPressed, this,
                [this, focusIfShown] { focusIfShown(form->newPINEdit); });
    // click() has no effect on a disabled button, so Return leaves the label only when Next is
    // enabled.
    connect(form->labelEdit, &QLineEdit::returnPressed, form->nextButton, &QPushButton::click);
    connect(form->PUKEdit, &QLineEdit::returnPressed, this,
            [this, focusIfShown] { focusIfShown(form->confirmPUKEdit); });
    connect(form->confirmPUKEdit, &QLineEdit::returnPressed, this,
            [this, focusIfShown] { focusIfShown(form->newPINEdit); });
    connect(form->newPINEdit, &QLineEdit::returnPressed, this,
            [this, focusIfShown] { focusIfShown(form->confirmNewPINEdit); });
    connect(form->confirmNewPINEdit, &QLineEdit::returnPressed, form->nextButton, &QPushButton::click);

    if (directToPinPage)
    {
        // The label is not on the page shown: the PUK takes the keyboard, and OK follows
        // its rule from the start, so that an empty PUK and PIN can never be sent.
        form->PUKEdit->setFocus(Qt::OtherFocusReason);
        updateButtonsState();
    }
    else
        form->labelEdit->setFocus(Qt::OtherFocusReason);

    // Called by name, so getValuesToken has to stay invokable in the worker. When the worker lives
    // in another thread the call is queued, and the label, model and limits arrive after the
    // constructor has returned.
    QMetaObject::invokeMethod(worker, "getValuesToken", Qt::AutoConnection);
}

QInitTokenDialog::~QInitTokenDialog()
{
    // Focus moves while the children go; this part of the dialog is gone by then.
    disconnect(qApp, &QApplication::focusChanged, this, &QInitTokenDialog::focusChanged);
    // These are children of the dialog as well; deleting one takes it off the parent's list, so
    // the base destructor does not delete it again.
    if (balloon != nullptr)
    {
        balloon->close();
        delete balloon;
    }
    qDeleteAll(shortcuts);
    shortcuts.clear();
    delete waitDialog;
    // Last, because it only drops the pointers; the widgets themselves go with the base class.
    delete form;
}

// The base handler is not called, so other keys that reach the dialog end here; the base would let
// Return press the default button, Next. While the worker runs, the disabled frame disables Cancel
// too, and Escape does nothing.
void QInitTokenDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape is Cancel while Cancel can be pressed; Return presses no default button.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        form->cancelButton->isVisibleTo(this) && form->cancelButton->isEnabled())
        form->cancelButton->click();
}

// Brings the step image, the buttons and the focus in line with the page already shown, so callers
// must change the page first.
void QInitTokenDialog::updatePage()
{
    const int page = form->stackedWidget->currentIndex();
    if (page < 0 || page > 2)
        return;
    const QPixmap step(themeFilePath(QString::fromLatin1(stepImages[page])));
    // A theme without this image leaves the label blank rather than showing the previous page's
    // step.
    if (step.isNull())
        form->progressLabel->clear();
    else
        form->progressLabel->setPixmap(step);
    if (page == 0)
    {
        form->previousButton->setEnabled(false);
        form->nextButton->setFocus(Qt::OtherFocusReason);
    }
    else if (page == 1)
    {
        // Disabled before the focus moves: focus arriving in the PUK runs its check through
        // focusChanged(), which can enable Next again when the fields are already filled in. In
        // the opposite order that result would be overwritten.
        form->nextButton->setEnabled(false);
        form->previousButton->setEnabled(true);
        form->PUKEdit->setFocus(Qt::OtherFocusReason);
    }
    else
    {
        form->nextButton->setEnabled(false);
        // setFocus() works whatever the focus policy, so OK can take the keyboard here although
        // clicks and Tab do not give it the focus.
        form->okButton->setFocus(Qt::OtherFocusReason);
    }
}

// One rule for OK and Next: a label that is not blank, a PUK and a PIN within the limits, and both
// confirmations equal. Lengths are in UTF-8 bytes, so "ééé" counts as 6 and passes a minimum of 4.
void QInitTokenDialog::updateButtonsState()
{
    // Must precede the comparison below, which would otherwise fail on the hidden field. setText()
    // does not emit textEdited, so the copy does not start another check.
    if (type == Wipe)
        form->confirmPUKEdit->setText(form->PUKEdit->text());
    const QString puk = form->PUKEdit->text();
    const QString pin = form->newPINEdit->text();
    const int pukLength = puk.toUtf8().size();
    const int pinLength = pin.toUtf8().size();
    const bool ok = !form->labelEdit->text().trimmed().isEmpty() && pukLength >= minLength &&
                    pukLength <= maxLength && puk == form->confirmPUKEdit->text() && pinLength >= minLength &&
                    pinLength <= maxLength && pin == form->confirmNewPINEdit->text();
    form->okButton->setEnabled(ok);
    form->nextButton->setEnabled(ok);
}

// The common check of a field: collects the texts of what fails, shows them with the field's icon,
// then updates whatever depends on the field. `field` is a FieldIndex, and `text` is the field's
// content.
void QInitTokenDialog::validate(int field, const QString& text)
{
    const FieldRule& rule = fieldRules[field];
    // Has to come before the switch at the end. On the first page the PUK and PIN are still empty,
    // so this disables Next, and the label's own step then enables it; the other way round the
    // wizard could not leave that page.
    updateButtonsState();
    QString message;
    const int length = text.toUtf8().size();
    if (rule.label)
    {
        if (length > labelLimit)
            message += translated(labelTooLong);
        if (text.trimmed().isEmpty())
            message += translated(labelEmpty);
    }
    else
    {
        // With limits of 4 and 15, "123" gives the "less than" text with 4 filled in, and 16
        // digits give the "more than" text with 15.
        if (length < minLength)
            message += translated(rule.less).arg(minLength);
        if (length > maxLength)
            message += translated(rule.more).arg(maxLength);
        // Joins the length texts instead of replacing them: a confirmation of "12" against "1234"
        // is reported both as too short and as different.
        if (rule.sameAs != nullptr && text != (form->*rule.sameAs)->text())
            message += translated(rule.differs);
    }
    // Removes the newline after the last text. An empty result is what counts as a pass from here
    // on.
    message = message.trimmed();
    QLabel* status = form->*rule.status;
    FormKit::showCheck(balloon, form->*rule.edit, status, message, icons);

    // Only the icon of the confirmation changes, without a balloon, as the user is typing
    // elsewhere. After "1234" was confirmed, extending the first field to "12345" turns the
    // confirmation's icon to the error one at once.
    auto refresh = [&](QLineEdit* confirmation, QLabel* confirmationStatus)
    {
        const bool matches = text == confirmation->text() && !text.isEmpty() && message.isEmpty();
        confirmationStatus->setPixmap(matches ? icons.okIcon : icons.errorIcon);
    };
    switch (rule.further)
    {
    case NextFollowsLabel:
        // Replaces the result of updateButtonsState() for Next only; OK keeps the full rule.
        form->nextButton->setEnabled(message.isEmpty());
        break;
    case RefreshPukConfirmation:
        if (type == Initialize)
            refresh(form->confirmPUKEdit, form->confirmPUKStatus);
        break;
    case RefreshPinConfirmation:
        refresh(form->confirmNewPINEdit, form->confirmNewPINStatus);
        break;
    case NoFurtherStep:
        break;
    }
}

// textEdited comes from the user's edits and not from setText(), so values set by the program are
// checked only where the code asks for it, as setTextInLabelToken() does.
void QInitTokenDialog::on_PUKEdit_textEdited(QString PUK)
{
    validate(PukField, PUK);
}

void QInitTokenDialog::on_confirmPUKEdit_textEdited(QString confirmPUK)
{
    validate(ConfirmPukField, confirmPUK);
}

void QInitTokenDialog::on_newPINEdit_textEdited(QString newPIN)
{
    validate(PinField, newPIN);
}

void QInitTokenDialog::on_confirmNewPINEdit_textEdited(QString confirmNewPIN)
{
    validate(ConfirmPinField, confirmNewPIN);
}

void QInitTokenDialog::on_labelEdit_textEdited(QString label)
{
    validate(LabelField, label);
}

void QInitTokenDialog::on_labelEdit_editingFinished() {}

void QInitTokenDialog::on_PUKEdit_editingFinished() {}

void QInitTokenDialog::on_newPINEdit_editingFinished() {}

void QInitTokenDialog::on_confirmNewPINEdit_editingFinished() {}

void QInitTokenDialog::on_confirmPUKEdit_editingFinished() {}

// Entering a field checks what it already holds, so its message appears before anything is typed.
// The widget that lost the focus does not matter here.
void QInitTokenDialog::focusChanged(QWidget*, QWidget* now)
{
    // Null means that no widget of the application has the focus now, for example after switching
    // to another program.
    if (now == nullptr)
        return;
    for (int field = 0; field < int(sizeof fieldRules / sizeof fieldRules[0]); ++field)
        if (now == form->*fieldRules[field].edit)
        {
            validate(field, (form->*fieldRules[field].edit)->text());
            return;
        }
}

// Moves one page on, staying on the last one; updatePage() comes second because it reads the page
// now shown.
void QInitTokenDialog::on_nextButton_clicked()
{
    const int page = form->stackedWidget->currentIndex();
    if (page < 2)
        form->stackedWidget->setCurrentIndex(page + 1);
    updatePage();
}

void QInitTokenDialog::on_previousButton_clicked()
{
    const int page = form->stackedWidget->currentIndex();
    if (page > 0)
        form->stackedWidget->setCurrentIndex(page - 1);
    updatePage();
}

// Replaces the starting limits; checks that run from now on use these, and nothing is checked
// again here.
void QInitTokenDialog::tokenInfoPinValues(int min, int max)
{
    minLength = min;
    maxLength = max;
}

// setText() does not emit textEdited, so the slot is called by hand. Without it a label read from
// the token would keep its error icon and leave Next and OK as they were.
void QInitTokenDialog::setTextInLabelToken(QString label)
{
    form->labelEdit->setText(label);
    on_labelEdit_textEdited(label);
}

void QInitTokenDialog::setModel(QString msg)
{
    form->tokenModelEdit->setText(msg);
}

// Starts the operation and returns; the result arrives later in dones(). The frame is not enabled
// again, because that slot ends the dialog.
void QInitTokenDialog::on_okButton_clicked()
{
    LogScope scope(logCategory, "on_okButton_clicked", className);
    // Nothing under the overlay answers the keyboard until the worker is done.
    form->frame->setEnabled(false);
    // The balloon is a child of the dialog, not of the frame just disabled, so it would stay up
    // beside the overlay.
    balloon->hide();
    // Set before showing, as Qt does not apply a change of modality to a window that is already
    // visible.
    waitDialog->setWindowModality(Qt::WindowModal);
    waitDialog->startShow();
    // The values must reach the worker before initializeToken; calls queued from one thread to one
    // object keep their order. All three arguments are strings, so exchanging the PUK, the label
    // and the PIN would not be noticed by the compiler.
    QMetaObject::invokeMethod(worker, "setValuesBoxes", Qt::AutoConnection,
                              Q_ARG(QString, form->PUKEdit->text()), Q_ARG(QString, form->labelEdit->text()),
                              Q_ARG(QString, form->newPINEdit->text()));
    QMetaObject::invokeMethod(worker, "initializeToken", Qt::AutoConnection);
}

// Any nonzero answer becomes a dialog result of 1, zero stays 0. The overlay closes first so that
// it does not outlast the dialog beneath it.
void QInitTokenDialog::dones(int v)
{
    logDebug(QStringLiteral("Token operation ended with %1.").arg(v));
    waitDialog->close();
    done(v != 0 ? 1 : 0);
}

void QInitTokenDialog::messageDialogString(QString msg, QString arg)
{
    QMessageDialog::showError(msg.arg(arg), this, nullptr);
}

// The number is written in base 16 without a prefix: 160 appears as "a0", so a "0x" has to be part
// of the message.
void QInitTokenDialog::messageDialogQuint32(QString msg, uint arg)
{
    QMessageDialog::showError(msg.arg(arg, 0, 16), this, nullptr);
}

void QInitTokenDialog::on_fileButton_clicked()
{
    LogScope scope(logCategory, "on_fileButton_clicked", className);
    const QString folder = FileDialogs::getExistingDirectory(
        this, tr("Select CA Certificates Folder (*.p7b, *.der, *.cer, *.crt, *.pem)"),
        defaultFileDialogFolder);
    // A cancelled choice keeps the folder and files picked before.
    if (folder.isEmpty())
        return;
    caCertificatePath = folder;
    defaultFileDialogFolder = folder;
    // The list and caCertsFiles are emptied and filled together: row n shows the name of the file
    // whose path is entry n, and onDelete() relies on that.
    caCertsFiles.clear();
    form->filesListWidget->clear();
    // Looks in this folder only, not below it. The patterns ignore case by default, so "ROOT.CER"
    // is found as well.
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("*.p7b"), QStringLiteral("*.der"), QStringLiteral("*.cer"),
                                QStringLiteral("*.crt"), QStringLiteral("*.pem")});
    QSet<QByteArray> digests;
    for (const QString& name : names)
    {
        const QString path = folder + QLatin1Char('/') + name;
        QCertificate certificate;
        // A file that does not open as a certificate is passed over without a message; only an
        // empty result is reported, at the end.
        if (certificate.open(path) != 0)
            continue;
        const QByteArray digest = certificate.digest(1);
        // The same certificate saved under two names, say ca.cer and ca.crt, is taken once, under
        // the name listed first.
        if (digests.contains(digest))
            continue;
        digests.insert(digest);
        caCertsFiles.append(path);
        form->filesListWidget->addItem(name);
    }
    form->fileEdit->setText(folder);
    // Sent even when nothing was found, so that the worker does not keep the files of an earlier
    // choice.
    handOverCAFiles();
    // An empty list alone would let the user go on believing the CA certificates are taken.
    if (caCertsFiles.isEmpty())
        QMessageDialog::showInformation(tr("No CA certificate (*.p7b, *.der, *.cer, *.crt, *.pem) was found "
                                           "in %1. Choose another folder, "
                                           "or go on to initialize the token without CA certificates.")
                                            .arg(QDir::toNativeSeparators(folder)),
                                        this, nullptr);
}

// Queued like the worker's other calls, so that they land between the token's values
// and the ones OK sends, and never while the worker reads its lists.
void QInitTokenDialog::handOverCAFiles()
{
    QMetaObject::invokeMethod(worker, "setCACertificateFiles", Qt::AutoConnection,
                              Q_ARG(QStringList, caCertsFiles));
    QMetaObject::invokeMethod(worker, "setCACertificatePath", Qt::AutoConnection,
                              Q_ARG(QString, caCertificatePath));
}

// The folder is chosen through the button alone, so an edit made by hand is taken back.
void QInitTokenDialog::on_fileEdit_textEdited(QString)
{
    form->fileEdit->undo();
    // The field shows only the folder chosen, whatever the edit was.
    if (form->fileEdit->text() != caCertificatePath)
        form->fileEdit->setText(caCertificatePath);
}

void QInitTokenDialog::onDelete()
{
    if (!form->filesListWidget->hasFocus())
        return;
    const QList<QListWidgetItem*> selected = form->filesListWidget->selectedItems();
    if (!selected.isEmpty())
    {
        // The list allows a single selection, so the first item is the whole of it. The row is
        // read before the item is taken out, since afterwards the item no longer has one.
        const int row = form->filesListWidget->row(selected.first());
        // takeItem() gives the item up to the caller, so it has to be deleted here.
        delete form->filesListWidget->takeItem(row);
        // Keeps the paths in step with the rows: removing row 1 of three moves the third file to
        // row 1 in both.
        if (row >= 0 && row < caCertsFiles.size())
            caCertsFiles.removeAt(row);
    }
    // Once the last file is gone the folder is dropped too, so that neither the field nor the
    // worker still names it.
    if (caCertsFiles.isEmpty())
    {
        form->fileEdit->clear();
        caCertificatePath.clear();
        form->filesListWidget->clear();
    }
    // Replaces the worker's list and path as a whole; with nothing selected it merely sends the
    // same values again.
    handOverCAFiles();
}
