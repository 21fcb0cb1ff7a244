/*
 * Offers the Firefox browsers found on the machine in a list and installs the token library into
 * the chosen one or removes it. The constructor builds the widgets, fills a map from browser name
 * to path and shows either the list or a message that no browser exists. A click records the row
 * and unlocks the buttons. Both buttons and a double click then lead to one routine, which turns
 * the row back into name and path, runs the installer and reports the outcome. The row number and
 * the map are the state shared between these steps.
 */
#include "QInstallFirefoxDialog.h"

#include "Configuration.h"
#include "FirefoxInstaller.h"
#include "InstallFireFox.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QOSManager.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>

namespace
{
const int logCategory = 15;
const char* const className = "QInstallFirefoxDialog";
// Shown to the user when an installation fails, whatever the cause. Formatted in base 16 it reads
// 0x80001017.
const unsigned installFailureCode = 0x80001017;

// Lower levels are more verbose, so the line is written when the configured level is at or below
// LOG_DEBUG. The text itself is built by the caller before this test, so keep costly work out of
// the argument.
void logDebug(const QString& text)
{
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << text;
}
} // namespace

namespace Ui
{
// Plain holder of widget pointers. Parents and layouts take ownership of the widgets, so deleting
// this struct frees none of them.
struct QInstallFirefoxDialog
{
    QGridLayout* gridLayout;
    QFrame* frame_2;
    QVBoxLayout* panelLayout;
    QFrame* dialogUpperFrame;
    QGridLayout* upperGrid;
    QVBoxLayout* verticalLayout;
    QHBoxLayout* titleRow;
    QLabel* appIcon;
    QLabel* label_4;
    QLabel* msgInformation;
    QStackedWidget* stackedWidget;
    QWidget* page;
    QLabel* statusLabel;
    QWidget* page_2;
    QTreeWidget* treeWidget;
    QFrame* dialogLowerFrame;
    QHBoxLayout* buttonRow;
    QPushButton* installButton;
    QPushButton* uninstallButton;
    QPushButton* cancelButton;

    // Object names must be set and the widgets must hang below the dialog before the last line
    // runs, because the slots are connected by searching the dialog's children by name.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName(QStringLiteral("QInstallFirefoxDialog"));
        dialog->resize(800, 600);
        gridLayout = new QGridLayout(dialog);

        frame_2 = new QFrame(dialog);
        frame_2->setObjectName(QStringLiteral("frame_2"));
        frame_2->setFrameShape(QFrame::StyledPanel);
        frame_2->setFrameShadow(QFrame::Raised);
        // Equal minimum and maximum pin the panel at 500 pixels, so in the initial 800-pixel
        // window it sits centred with free space on both sides.
        frame_2->setMinimumWidth(500);
        frame_2->setMaximumWidth(500);
        panelLayout = new QVBoxLayout(frame_2);
        panelLayout->setContentsMargins(0, 0, 0, 0);
        panelLayout->setSpacing(0);

        dialogUpperFrame = new QFrame(frame_2);
        dialogUpperFrame->setObjectName(QStringLiteral("dialogUpperFrame"));
        dialogUpperFrame->setMinimumHeight(160);
        upperGrid = new QGridLayout(dialogUpperFrame);
        upperGrid->setContentsMargins(15, 15, 15, 15);
        // Created without a parent, as it is handed to the upper grid by addLayout once it has
        // been filled.
        verticalLayout = new QVBoxLayout();
        verticalLayout->setSpacing(15);

        titleRow = new QHBoxLayout();
        appIcon = new QLabel(dialogUpperFrame);
        appIcon->setObjectName(QStringLiteral("appIcon"));
        appIcon->setMinimumSize(50, 50);
        appIcon->setMaximumSize(50, 50);
        appIcon->setScaledContents(true);
        label_4 = new QLabel(dialogUpperFrame);
        label_4->setObjectName(QStringLiteral("label_4"));
        QFont bold = label_4->font();
        bold.setBold(true);
        label_4->setFont(bold);
        label_4->setStyleSheet(QStringLiteral("font-size:23px;font-weight:bold;"));
        label_4->setMinimumHeight(20);
        titleRow->addWidget(appIcon);
        titleRow->addWidget(label_4, 1);
        verticalLayout->addLayout(titleRow);

        msgInformation = new QLabel(dialogUpperFrame);
        msgInformation->setObjectName(QStringLiteral("msgInformation"));
        msgInformation->setStyleSheet(QStringLiteral("font-size:13px; color: black;"));
        msgInformation->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        msgInformation->setMinimumHeight(30);
        verticalLayout->addWidget(msgInformation);

        stackedWidget = new QStackedWidget(dialogUpperFrame);
        stackedWidget->setObjectName(QStringLiteral("stackedWidget"));
        QFont nine = stackedWidget->font();
        nine.setPointSize(9);
        stackedWidget->setFont(nine);
        stackedWidget->setMinimumSize(380, 80);
        // The page gets its parent from addWidget on the stack further down. The order of those
        // addWidget calls fixes the indexes the constructor uses: 0 is the message that no browser
        // was found, 1 is the list.
        page = new QWidget();
        page->setObjectName(QStringLiteral("page"));
        auto* pageLayout = new QVBoxLayout(page);
        statusLabel = new QLabel(page);
        statusLabel->setObjectName(QStringLiteral("statusLabel"));
        QFont eight = statusLabel->font();
        eight.setPointSize(8);
        statusLabel->setFont(eight);
        statusLabel->setStyleSheet(QStringLiteral("color: black;"));
        statusLabel->setAlignment(Qt::AlignJustify | Qt::AlignVCenter);
        statusLabel->setScaledContents(true);
        statusLabel->setMinimumWidth(375);
        pageLayout->addWidget(statusLabel);
        stackedWidget->addWidget(page);
        page_2 = new QWidget();
        page_2->setObjectName(QStringLiteral("page_2"));
        auto* page2Layout = new QVBoxLayout(page_2);
        page2Layout->setContentsMargins(0, 0, 0, 0);
        treeWidget = new QTreeWidget(page_2);
        treeWidget->setObjectName(QStringLiteral("treeWidget"));
        treeWidget->setColumnCount(1);
        treeWidget->setFrameShape(QFrame::StyledPanel);
        treeWidget->setMinimumSize(375, 65);
        page2Layout->addWidget(treeWidget);
        stackedWidget->addWidget(page_2);
        verticalLayout->addWidget(stackedWidget);
        upperGrid->addLayout(verticalLayout, 0, 0);
        panelLayout->addWidget(dialogUpperFrame);

        dialogLowerFrame = new QFrame(frame_2);
        dialogLowerFrame->setObjectName(QStringLiteral("dialogLowerFrame"));
        dialogLowerFrame->setFrameShape(QFrame::StyledPanel);
        dialogLowerFrame->setFrameShadow(QFrame::Raised);
        dialogLowerFrame->setMinimumHeight(40);
        buttonRow = new QHBoxLayout(dialogLowerFrame);
        // The expanding spacer takes the spare width and so pushes the buttons to the right edge.
        buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        installButton = new QPushButton(dialogLowerFrame);
        installButton->setObjectName(QStringLiteral("installButton"));
        installButton->setCursor(Qt::PointingHandCursor);
        // With both flags off, Install is not picked as the dialog's default button, so pressing
        // Enter does not start an installation.
        installButton->setAutoDefault(false);
        installButton->setDefault(false);
        uninstallButton = new QPushButton(dialogLowerFrame);
        uninstallButton->setObjectName(QStringLiteral("uninstallButton"));
        cancelButton = new QPushButton(dialogLowerFrame);
        cancelButton->setObjectName(QStringLiteral("cancelButton"));
        cancelButton->setCursor(Qt::PointingHandCursor);
        buttonRow->addWidget(installButton);
        buttonRow->addWidget(uninstallButton);
        buttonRow->addWidget(cancelButton);
        panelLayout->addWidget(dialogLowerFrame);

        gridLayout->addWidget(frame_2, 0, 0, Qt::AlignCenter);

        dialog->setWindowTitle(QCoreApplication::translate("QInstallFirefoxDialog", "Dialog"));
        label_4->setText(QCoreApplication::translate("QInstallFirefoxDialog", "Morvane Firefox Installer"));
        msgInformation->setText(QCoreApplication::translate(
            "QInstallFirefoxDialog", "Please select a browser from the list below and press the\nInstall "
                                     "button to start the installation of "
                                     "Morvane."));
        statusLabel->setText(QCoreApplication::translate(
            "QInstallFirefoxDialog",
            "Unable to find any Firefox or Netscape browser.\n\nPlease install a browser first "
            "and then run the\nMorvane Firefox Installer again."));
        installButton->setText(QCoreApplication::translate("QInstallFirefoxDialog", "Install"));
        uninstallButton->setText(QCoreApplication::translate("QInstallFirefoxDialog", "Uninstall"));
        cancelButton->setText(QCoreApplication::translate("QInstallFirefoxDialog", "Close"));
        // Close needs an explicit connection because the dialog class declares no slot named after
        // cancelButton.
        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        // Connects slots of the form on_objectName_signal, such as on_treeWidget_clicked to the
        // clicked signal of treeWidget. Renaming a widget or a slot breaks the link without a
        // compile error.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// The search for browsers runs once, here, so a browser installed while the dialog is open does
// not appear until the dialog is created again.
QInstallFirefoxDialog::QInstallFirefoxDialog(QWidget* parent)
    : QBaseDialog(parent), ui(new Ui::QInstallFirefoxDialog)
{
    LogScope scope(logCategory, "QInstallFirefoxDialog", className);
    ui->setupUi(this);
    ui->treeWidget->header()->hide();
    ui->appIcon->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/firefox.png"))));
    ui->msgInformation->show();

    {
        // The finder lives for this block alone. What later steps need, the names and paths, stays
        // behind in the browsers member.
        std::unique_ptr<InstallFireFox> finder(new InstallFireFox(nullptr));
        if (finder->FindBrowsers(browsers))
        {
            logDebug(QStringLiteral("Browser Found."));
            // QMap iterates in key order, so the rows come out sorted by name. The key becomes the
            // text of column 0, which selectedBrowser later uses to look up the path.
            for (auto it = browsers.constBegin(); it != browsers.constEnd(); ++it)
                ui->treeWidget->addTopLevelItem(new QTreeWidgetItem(QStringList(it.key())));
        }
        else
            logDebug(QStringLiteral("Not Found any browser."));
    }

    // Both actions stay locked until a row is clicked, since until then selectedRow is merely its
    // initial 0 and not a choice.
    ui->installButton->setEnabled(false);
    ui->uninstallButton->setEnabled(false);
    logDebug(QStringLiteral("Number of browsers found = %1").arg(ui->treeWidget->topLevelItemCount()));
    // The page is chosen by the number of rows and not by the result of the search, so a search
    // that succeeds with an empty map also ends at the message page.
    if (ui->treeWidget->topLevelItemCount() > 0)
        ui->stackedWidget->setCurrentIndex(1);
    else
    {
        // The hint asks the user to select from a list, which makes no sense when the other page
        // is showing.
        ui->msgInformation->hide();
        ui->stackedWidget->setCurrentIndex(0);
        ui->statusLabel->setEnabled(true);
    }
    emptyWidgetHook(ui->treeWidget);
}

QInstallFirefoxDialog::~QInstallFirefoxDialog()
{
    // The widgets are still alive here; the base class destructor deletes them later as children
    // of the dialog.
    delete ui;
}

// Remembers the row for the buttons. An invalid index leaves the earlier choice and the state of
// the buttons as they were.
void QInstallFirefoxDialog::on_treeWidget_clicked(QModelIndex index)
{
    if (!index.isValid())
        return;
    ui->installButton->setEnabled(true);
    ui->uninstallButton->setEnabled(true);
    selectedRow = index.row();
}

void QInstallFirefoxDialog::on_treeWidget_doubleClicked(QModelIndex index)
{
    if (!index.isValid())
    {
        logDebug(QStringLiteral("Index from Browser list is invalid."));
        return;
    }
    // Recording the row first is required, because the installation reads selectedRow and does not
    // receive the index.
    on_treeWidget_clicked(index);
    logDebug(QStringLiteral("Index from Browser list = %1").arg(index.row()));
    installSelectedBrowser();
}

void QInstallFirefoxDialog::on_installButton_clicked()
{
    installSelectedBrowser();
}

void QInstallFirefoxDialog::on_uninstallButton_clicked()
{
    uninstallSelectedBrowser();
}

// Turns the recorded row into a name and a path. On false the error box has already been shown, so
// the caller just returns; name and path may then be empty.
bool QInstallFirefoxDialog::selectedBrowser(QString& name, QString& path)
{
    // topLevelItem gives null for a row outside the list, for instance row 2 when there are two
    // entries. The name then becomes empty and the lookup below finds nothing.
    const QTreeWidgetItem* item = ui->treeWidget->topLevelItem(selectedRow);
    name = item ? item->text(0) : QString();
    // QMap::value returns an empty string for an unknown name without adding an entry, so a
    // missing browser and one with an empty path take the same failure branch.
    path = browsers.value(name);
    logDebug(QStringLiteral("Browser name = ") + name);
    logDebug(QStringLiteral("Browser path = ") + path);
    if (!path.isEmpty())
        return true;
    QMessageDialog::showError(tr("Failure. Browser was not found. Try to install Mozilla Firefox 32bits."),
                              this, nullptr);
    return false;
}

void QInstallFirefoxDialog::installSelectedBrowser()
{
    changeSelectedBrowser(true);
}

void QInstallFirefoxDialog::uninstallSelectedBrowser()
{
    changeSelectedBrowser(false);
}

// Shared body of both actions, so that selection, reporting and the hint about a running Firefox
// stay alike. The flag picks the installer call and the wording.
void QInstallFirefoxDialog::changeSelectedBrowser(bool install)
{
    QString name;
    QString path;
    if (!selectedBrowser(name, path))
        return;
    std::unique_ptr<InstallFireFox> installer(new InstallFireFox(nullptr));
    const bool ok = install ? installer->InstallInBrowser(path) : installer->UninstallFromBrowser(path);
    // Asked only after success, since the restart hint belongs to the success text, and before the
    // installer is released below.
    const bool running = ok && installer->BrowserRunning();
    // Releases the installer before a message box opens, so it does not stay alive while the user
    // reads the result.
    installer.reset();
    if (ok)
    {
        // The inner text is completed first and then placed in the outer one: a browser named
        // Firefox gives "Success. Morvane has been successfully installed in Firefox".
        QString text = tr("Success. %1")
                           .arg((install ? tr("Morvane has been successfully installed in %1")
                                         : tr("Morvane has been successfully uninstalled from %1"))
                                    .arg(name));
        if (running)
            text += QLatin1Char(' ') +
                    tr("Firefox is running: the change takes effect after you restart Firefox.");
        QMessageDialog::showInformation(text, this, nullptr);
    }
    else
    {
        // The code appears for a failed installation only. The first arg fills %1 with the name,
        // the second fills %2 with the hexadecimal digits, and the 0x prefix comes from the text.
        QString text = tr("Failure. %1")
                           .arg(install ? tr("Morvane failed to install in %1 (0x%2)")
                                              .arg(name)
                                              .arg(installFailureCode, 0, 16)
                                        : tr("Morvane failed to uninstall from %1").arg(name));
        // A Firefox never started has no profile yet: the way out is to start it once.
        QString profile;
        // Just the yes or no answer matters here; the directory written to profile is not used. A
        // failed removal skips the test.
        if (install && !FirefoxInstaller().GetFFConfigDir(profile))
            text += QLatin1Char(' ') + tr("Firefox has no profile yet: start Firefox once, close it and install "
                                          "again.");
        QMessageDialog::showError(text, this, nullptr);
    }
}
