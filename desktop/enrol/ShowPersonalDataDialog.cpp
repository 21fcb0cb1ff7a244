/*
 * Builds a two-column list of an order's data, fills it once in the constructor and gives the
 * user's answer as the dialog's result code. The widgets are made by hand in setupUi, which also
 * ties the buttons to their slots through object names. The renewal flag then replaces the texts
 * and decides which items fillList shows. Nothing is sent or stored here.
 */
#include "ShowPersonalDataDialog.h"

#include "ColumnFit.h"
#include "Configuration.h"
#include "DataRequestMessage.h"
#include "GuiUtilities.h"
#include "Log.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
const int logCategory = 1;
const char* const className = "ShowPersonalDataDialog";

void logAt(int level, const char* text)
{
    if (logLevel() <= level)
        LogLine(level) << text;
}
} // namespace

namespace Ui
{
struct ShowPersonalDataDialog
{
    QFrame* dialogUpperFrame;
    QLabel* dialogTitle;
    QTreeWidget* informationTreeWidget;
    QFrame* dialogLowerFrame;
    QLabel* labelInfo;
    QPushButton* okButton;
    QPushButton* cancelButton;

    // Each widget has the dialog or a frame as parent, so Qt deletes it with the dialog. The
    // object names are part of the wiring: renaming okButton or cancelButton without renaming its
    // slot would leave the button dead.
    void setupUi(QDialog* dialog)
    {
        auto named = [](QWidget* widget, const char* name)
        { widget->setObjectName(QString::fromLatin1(name)); };
        dialog->setObjectName(QStringLiteral("ShowPersonalDataDialog"));
        dialog->resize(800, 600);
        auto* layout = new QVBoxLayout(dialog);
        layout->setContentsMargins(60, 20, 60, 20);

        dialogUpperFrame = new QFrame(dialog);
        named(dialogUpperFrame, "dialogUpperFrame");
        dialogUpperFrame->setMinimumHeight(425);
        // Drawn panels: the dialog's white stands under them, not only under its texts.
        dialogUpperFrame->setFrameShape(QFrame::StyledPanel);
        auto* upper = new QVBoxLayout(dialogUpperFrame);
        dialogTitle = new QLabel(dialogUpperFrame);
        named(dialogTitle, "dialogTitle");
        dialogTitle->setStyleSheet(QStringLiteral("font-size:23px;font-weight:bold;"));
        upper->addWidget(dialogTitle);
        informationTreeWidget = new QTreeWidget(dialogUpperFrame);
        named(informationTreeWidget, "informationTreeWidget");
        informationTreeWidget->setColumnCount(2);
        informationTreeWidget->setHeaderHidden(true);
        informationTreeWidget->setIndentation(0);
        QFont headerFont = informationTreeWidget->headerItem()->font(0);
        headerFont.setBold(true);
        informationTreeWidget->headerItem()->setFont(0, headerFont);
        informationTreeWidget->headerItem()->setFont(1, headerFont);
        upper->addWidget(informationTreeWidget);
        layout->addWidget(dialogUpperFrame);

        dialogLowerFrame = new QFrame(dialog);
        named(dialogLowerFrame, "dialogLowerFrame");
        dialogLowerFrame->setFrameShape(QFrame::StyledPanel);
        auto* lower = new QHBoxLayout(dialogLowerFrame);
        labelInfo = new QLabel(dialogLowerFrame);
        named(labelInfo, "labelInfo");
        labelInfo->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
        labelInfo->setWordWrap(true);
        lower->addWidget(labelInfo, 1);
        okButton = new QPushButton(dialogLowerFrame);
        named(okButton, "okButton");
        cancelButton = new QPushButton(dialogLowerFrame);
        named(cancelButton, "cancelButton");
        for (QPushButton* button : {okButton, cancelButton})
        {
            button->setCursor(Qt::PointingHandCursor);
            lower->addWidget(button);
        }
        layout->addWidget(dialogLowerFrame);
        // Keyboard focus goes from the confirming button to the cancelling one and then to the
        // list; by creation order the list would come first.
        QWidget::setTabOrder(okButton, cancelButton);
        QWidget::setTabOrder(cancelButton, informationTreeWidget);

        // This struct is not a QObject and has no tr(), so the context is passed by hand. It
        // equals the class name, the context that tr() uses in the constructor.
        const char* context = "ShowPersonalDataDialog";
        dialogTitle->setText(QCoreApplication::translate(context, "Personal data  -  Confirmation"));
        labelInfo->setText(
            QCoreApplication::translate(context, "Please confirm personal information above."));
        okButton->setText(QCoreApplication::translate(context, "Confirm"));
        cancelButton->setText(QCoreApplication::translate(context, "Cancel"));
        // Must come after the buttons exist and have their names: it searches the dialog's
        // children and connects the clicked() signal of okButton to on_okButton_clicked(), and
        // likewise for cancelButton.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

ShowPersonalDataDialog::ShowPersonalDataDialog(PersonalData* data, bool renewal, QWidget* parent)
    : QBaseDialog(parent), data(data), renewal(renewal), form(new Ui::ShowPersonalDataDialog)
{
    LogScope scope(logCategory, "ShowPersonalDataDialog", className);
    form->setupUi(this);
    // The enrolment texts are already in place from setupUi, so only a renewal has to replace
    // them.
    if (renewal)
    {
        form->okButton->setText(tr("Sign"));
        form->dialogTitle->setText(tr("Renewal Request"));
        form->labelInfo->setText(tr("If you agree with the request data above, click on Sign button to sign "
                                    "and confirm the operation."));
    }
    form->informationTreeWidget->setColumnCount(2);
    form->informationTreeWidget->setColumnWidth(0, 300);
    form->informationTreeWidget->setColumnWidth(1, 350);
    form->informationTreeWidget->setHeaderLabels({tr("List name"), tr("Value")});
    applyRightToLeftLayout(form->informationTreeWidget);
    // Long values and the terms the user signs wrap in their cell: read whole, never cut.
    form->informationTreeWidget->setWordWrap(true);
    fillList();
    ColumnFit::install(form->informationTreeWidget);
}

ShowPersonalDataDialog::~ShowPersonalDataDialog()
{
    // Frees only the struct of pointers; the widgets belong to the dialog and go with its base
    // class.
    delete form;
}

void ShowPersonalDataDialog::fillList()
{
    LogScope scope(logCategory, "fillList", className);
    logAt(LOG_INFO, "Put user data in dialog.");
    QTreeWidget* list = form->informationTreeWidget;
    // Starting from an empty list keeps a repeated call from doubling the rows.
    list->clear();
    const QColor titleColour(readSetting(QStringLiteral("Theme/PRIMARY_FONTCOLOR")));
    QFont titleFont;
    titleFont.setWeight(75);
    titleFont.setPixelSize(15);
    QFont valueFont;
    valueFont.setWeight(QFont::Normal);
    valueFont.setPixelSize(15);
    for (const DataRequestMessage& item : data->getItems())
    {
        // An item is shown when its document flag equals the dialog's mode. In a renewal an item
        // with isDocToSign() true stays and one with false is skipped; in an enrolment it is the
        // reverse. A hidden item is skipped in both.
        if (item.isHidden() || item.isDocToSign() != renewal)
            continue;
        auto* row = new QTreeWidgetItem(list, {item.getTitle(), item.getValue()});
        // Only a long text gets a tooltip: a title of 35 characters has none, one of 36 has it.
        // For values the limit is 65.
        if (item.getTitle().size() > 35)
            row->setToolTip(0, plainToolTip(item.getTitle()));
        if (item.getValue().size() > 65)
            row->setToolTip(1, plainToolTip(item.getValue()));
        row->setFont(0, titleFont);
        row->setForeground(0, titleColour);
        row->setFont(1, valueFont);
    }
}

void ShowPersonalDataDialog::on_okButton_clicked()
{
    logAt(LOG_TRACE, "The user confirmed the data.");
    // 1 is QDialog::Accepted; done() closes the dialog and makes exec() return this value.
    done(1);
}

void ShowPersonalDataDialog::on_cancelButton_clicked()
{
    logAt(LOG_TRACE, "The user NOT confirmed the data.");
    done(0);
}
