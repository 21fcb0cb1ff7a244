/*
 * Lists the certificates it is given in a four-column tree, one row per record, and lets the user
 * open one in a viewer or store the digests of the listed ones in a user setting. setupUi builds
 * the widgets and connects the on_ slots by object name, so the constructor runs it before filling
 * the tree. Each row carries a raw pointer to its record, which the viewer and check box slots
 * read back, so the records must outlive the dialog. `currentItem` follows the tree's current row
 * and decides what View Certificate opens. A change of slots closes the dialog.
 */
#include "QCheckCertificatesDialog.h"

#include "ColumnFit.h"
#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QCertificate.h"
#include "QPKCSManager.h"
#include "QSystemCertificate.h"
#include "QViewCertificateDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
const int logCategory = 11;
const char* const className = "QCheckCertificatesDialog";
} // namespace

namespace Ui
{
// Plain pointers with no initial values: none may be used before setupUi has run. The struct owns
// nothing; the widgets belong to their Qt parents.
struct QCheckCertificatesDialog
{
    QGridLayout* gridLayout;
    QVBoxLayout* verticalLayout;
    QFrame* dialogUpperFrame;
    QGridLayout* gridLayout_2;
    QVBoxLayout* verticalLayout_2;
    QLabel* label_4;
    QFrame* frame;
    QHBoxLayout* horizontalLayout_2;
    QLabel* infoLabel;
    QLabel* label_3;
    QFrame* sectionFrame;
    QGridLayout* gridLayout_3;
    QTreeWidget* certficatesTreeWidget;
    QCheckBox* warningCheckBox;
    QFrame* dialogLowerFrame;
    QGridLayout* gridLayout_4;
    QHBoxLayout* horizontalLayout;
    QPushButton* viewCertificateButton;
    QPushButton* cancelButton;

    void setupUi(QDialog* dialog)
    {
        // A name set before this call is kept.
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QCheckCertificatesDialog"));
        dialog->resize(809, 600);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        gridLayout->setContentsMargins(30, 30, 30, 30);
        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(0);
        dialogUpperFrame = new QFrame(dialog);
        dialogUpperFrame->setObjectName(QStringLiteral("dialogUpperFrame"));
        dialogUpperFrame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        dialogUpperFrame->setFrameShape(QFrame::StyledPanel);
        dialogUpperFrame->setFrameShadow(QFrame::Raised);
        gridLayout_2 = new QGridLayout(dialogUpperFrame);
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
        gridLayout_2->setContentsMargins(25, 25, 25, 25);
        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        verticalLayout_2->setSpacing(15);
        QFont bold;
        bold.setBold(true);
        label_4 = new QLabel(dialogUpperFrame);
        label_4->setObjectName(QStringLiteral("label_4"));
        label_4->setMinimumHeight(20);
        label_4->setFont(bold);
        label_4->setStyleSheet(QStringLiteral("font-size:23px;font-weight:bold;"));
        verticalLayout_2->addWidget(label_4);
        frame = new QFrame(dialogUpperFrame);
        frame->setObjectName(QStringLiteral("frame"));
        horizontalLayout_2 = new QHBoxLayout(frame);
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        // -1 leaves the style's own margin on that side; only the bottom margin is forced to 0.
        horizontalLayout_2->setContentsMargins(-1, -1, -1, 0);
        infoLabel = new QLabel(frame);
        infoLabel->setObjectName(QStringLiteral("infoLabel"));
        infoLabel->setFixedSize(50, 50);
        horizontalLayout_2->addWidget(infoLabel);
        label_3 = new QLabel(frame);
        label_3->setObjectName(QStringLiteral("label_3"));
        label_3->setMinimumHeight(50);
        label_3->setMaximumHeight(50);
        label_3->setStyleSheet(QStringLiteral("color: black;"));
        label_3->setTextFormat(Qt::PlainText);
        label_3->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        horizontalLayout_2->addWidget(label_3);
        verticalLayout_2->addWidget(frame);
        sectionFrame = new QFrame(dialogUpperFrame);
        sectionFrame->setObjectName(QStringLiteral("sectionFrame"));
        // The #sectionFrame selector limits the two lines to this frame; a bare border rule would
        // be inherited by the tree inside it.
        sectionFrame->setStyleSheet(QStringLiteral("QFrame#sectionFrame\n{\n    border-top: 2px solid "
                                                   "white;\n    border-bottom: 2px solid white;\n}"));
        sectionFrame->setFrameShape(QFrame::StyledPanel);
        sectionFrame->setFrameShadow(QFrame::Raised);
        gridLayout_3 = new QGridLayout(sectionFrame);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
        gridLayout_3->setSpacing(0);
        gridLayout_3->setContentsMargins(0, 15, 0, 15);
        certficatesTreeWidget = new QTreeWidget(sectionFrame);
        // The spelling "certficates" is part of the wiring: connectSlotsByName finds
        // on_certficatesTreeWidget_... through this exact object name, so the name and both slots
        // must be renamed together.
        certficatesTreeWidget->setObjectName(QStringLiteral("certficatesTreeWidget"));
        certficatesTreeWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        certficatesTreeWidget->setStyleSheet(QStringLiteral("font-size: 13px;"));
        certficatesTreeWidget->setIndentation(0);
        // Placeholder only; the constructor replaces it through setHeaderLabels.
        certficatesTreeWidget->headerItem()->setText(0, QStringLiteral("New Column"));
        gridLayout_3->addWidget(certficatesTreeWidget, 0, 0);
        verticalLayout_2->addWidget(sectionFrame);
        warningCheckBox = new QCheckBox(dialogUpperFrame);
        warningCheckBox->setObjectName(QStringLiteral("warningCheckBox"));
        warningCheckBox->setCursor(Qt::PointingHandCursor);
        warningCheckBox->setStyleSheet(QStringLiteral("color: black;"));
        verticalLayout_2->addWidget(warningCheckBox);
        gridLayout_2->addLayout(verticalLayout_2, 0, 0);
        verticalLayout->addWidget(dialogUpperFrame);
        dialogLowerFrame = new QFrame(dialog);
        dialogLowerFrame->setObjectName(QStringLiteral("dialogLowerFrame"));
        dialogLowerFrame->setFrameShape(QFrame::StyledPanel);
        dialogLowerFrame->setFrameShadow(QFrame::Raised);
        gridLayout_4 = new QGridLayout(dialogLowerFrame);
        gridLayout_4->setObjectName(QStringLiteral("gridLayout_4"));
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        // The expanding spacer takes the spare width and so pushes both buttons to the end of the
        // row.
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        viewCertificateButton = new QPushButton(dialogLowerFrame);
        viewCertificateButton->setObjectName(QStringLiteral("viewCertificateButton"));
        viewCertificateButton->setCursor(Qt::PointingHandCursor);
        viewCertificateButton->setFlat(false);
        viewCertificateButton->setDefault(false);
        horizontalLayout->addWidget(viewCertificateButton);
        cancelButton = new QPushButton(dialogLowerFrame);
        cancelButton->setObjectName(QStringLiteral("cancelButton"));
        cancelButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout->addWidget(cancelButton);
        gridLayout_4->addLayout(horizontalLayout, 0, 0);
        verticalLayout->addWidget(dialogLowerFrame);
        gridLayout->addLayout(verticalLayout, 0, 0);

        // The texts are looked up once, here; a language change while the dialog is open does not
        // alter them.
        const char* context = "QCheckCertificatesDialog";
        dialog->setWindowTitle(QApplication::translate(context, "Dialog"));
        label_4->setText(QApplication::translate(context, "Certificate Expiration Warning"));
        label_3->setText(QApplication::translate(
            context, "One or more Certificates have expired or about to expire in the next 30 days. \nPlease "
                     "contact your certificate provider to renew them.\nFailure to do so will render the "
                     "certificates unusable after they have expired."));
        warningCheckBox->setText(
            QApplication::translate(context, "Don't show this warning again for these certificates"));
        viewCertificateButton->setText(QApplication::translate(context, "View Certificate"));
        cancelButton->setText(QApplication::translate(context, "Close"));
        QObject::connect(cancelButton, SIGNAL(clicked()), dialog, SLOT(reject()));
        // Connects children to slots named on_<object name>_<signal>, so it has to come after
        // every child has been created and named. slotsChanged does not follow that pattern and is
        // connected by hand in the constructor.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// The order matters: form first, then columns, rows, the current row and last the check box, whose
// slot reads the rows. The list and its records stay the caller's; nothing here deletes them.
QCheckCertificatesDialog::QCheckCertificatesDialog(QPKCSManager* manager,
                                                   QList<QSystemCertificate*>* certificates, int ignoredCount,
                                                   QWidget* parent)
    : QBaseDialog(parent), manager(manager), certificates(certificates),
      form(new Ui::QCheckCertificatesDialog)
{
    LogScope scope(logCategory, "QCheckCertificatesDialog", className);
    form->setupUi(this);
    form->infoLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information_large.png"))));
    QTreeWidget* tree = form->certficatesTreeWidget;
    // The count comes before the widths because a width set on a column that does not exist is
    // ignored. The starting widths add up to 430 pixels, against at most 699 inside the margins of
    // an 809-pixel dialog (809 - 2*30 - 2*25).
    tree->setColumnCount(4);
    const int widths[] = {100, 90, 140, 100};
    for (int column = 0; column < 4; ++column)
        tree->setColumnWidth(column, widths[column]);
    tree->setHeaderLabels({tr("Issued to"), tr("Issued by"), tr("Expiration Date"), tr("Certificate Store")});
    applyRightToLeftLayout(tree);
    // The expiry and the store tell two certificates apart: kept whole, the names wrap.
    ColumnFit::install(tree, {2, 3});
    // A null list counts as an empty one: no rows, no current item and a hidden View Certificate
    // button.
    const int listed = certificates != nullptr ? certificates->size() : 0;
    for (int i = 0; i < listed; ++i)
    {
        QSystemCertificate* record = certificates->at(i);
        QStringList texts = record->listColumns();
        // Appended last, so it lands under the fourth header, Certificate Store, only as long as
        // listColumns returns three texts. Slot 0 stands for the trusted roots, any other slot
        // shows its token's label.
        texts << (record->slotID != 0 ? record->tokenLabel : QStringLiteral("Trusted Root CA's"));
        auto* item = new QTreeWidgetItem(texts);
        // Stored as void* so that QVariant needs no registered type; readers must cast back to
        // QSystemCertificate* and look in column 0 under the same role.
        item->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<void*>(record)));
        tree->addTopLevelItem(item);
        if (currentItem == nullptr)
            currentItem = item;
    }
    giveCellToolTips(tree);
    if (currentItem != nullptr)
    {
        // setCurrentItem runs the currentItemChanged slot, which writes `currentItem` itself; the
        // local copy keeps the first row at hand whatever the slot stored.
        QTreeWidgetItem* first = currentItem;
        tree->setCurrentItem(first);
        first->setSelected(true);
        currentItem = first;
    }
    form->viewCertificateButton->setVisible(tree->topLevelItemCount() > 0);
    // Checked only when every listed certificate is already ignored: 3 of 3 checks the box, 2 of 3
    // or an empty list does not. setChecked(true) emits stateChanged, so the setting is rewritten
    // at once from the rows; run before the rows exist, it would write an empty text.
    if (ignoredCount > 0 && ignoredCount == listed)
        form->warningCheckBox->setChecked(true);
    // Without a manager the dialog still works but does not close on slot changes.
    if (manager != nullptr)
        connect(manager, &QPKCSManager::slotsChanged, this, &QCheckCertificatesDialog::slotsChanged);
}

QCheckCertificatesDialog::~QCheckCertificatesDialog()
{
    // Frees only the struct of pointers; the widgets are deleted later by the QWidget base
    // destructor, as children of the dialog.
    delete form;
}

// Runs for the button and, called directly, for a double click. It opens the record of
// `currentItem` and returns only when the modal viewer is closed; with no current row or no record
// it does nothing.
void QCheckCertificatesDialog::on_viewCertificateButton_clicked()
{
    if (currentItem == nullptr)
        return;
    auto* record = static_cast<QSystemCertificate*>(currentItem->data(0, Qt::UserRole).value<void*>());
    if (record == nullptr)
        return;
    QViewCertificateDialog viewer(manager, record, this);
    viewer.exec();
}

void QCheckCertificatesDialog::on_certficatesTreeWidget_currentItemChanged(QTreeWidgetItem* current,
                                                                           QTreeWidgetItem*)
{
    // `current` is null when the tree has no current row any more; storing that null is what makes
    // View Certificate do nothing then.
    currentItem = current;
}

void QCheckCertificatesDialog::on_certficatesTreeWidget_itemDoubleClicked(QTreeWidgetItem* item, int)
{
    // The item serves only as a null check: the mouse press of the double click has already made
    // its row current, so `currentItem` is the row to open.
    if (item != nullptr)
        on_viewCertificateButton_clicked();
}

// Builds the whole setting anew from the rows, without reading what was stored before. Two records
// whose digests print as X and Y give "$X$Y"; each entry starts with '$', the first included.
// Unchecking skips the loop and writes an empty text. The constructor's setChecked can also
// trigger it.
void QCheckCertificatesDialog::on_warningCheckBox_stateChanged(int state)
{
    LogScope scope(logCategory, "on_warningCheckBox_stateChanged", className);
    QString entries;
    if (state != Qt::Unchecked)
    {
        QTreeWidget* tree = form->certficatesTreeWidget;
        for (int row = 0; row < tree->topLevelItemCount(); ++row)
        {
            auto* record = static_cast<QSystemCertificate*>(
                tree->topLevelItem(row)->data(0, Qt::UserRole).value<void*>());
            if (record != nullptr)
                entries += QLatin1Char('$') + toHexColonString(record->digest);
        }
    }
    writeUserSetting(QStringLiteral("System/IgnoredCertificates"), entries);
}

// Neither argument is looked at: a change in any slot ends the dialog instead of refreshing its
// rows. The result 0 equals QDialog::Rejected, so callers of exec see the same value as after
// Close.
void QCheckCertificatesDialog::slotsChanged(CK_ULONG, int)
{
    done(0);
}
