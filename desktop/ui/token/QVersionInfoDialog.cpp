/*
 * Shows the product's registered name, version, build and distribution together with a table of
 * installed libraries, and can save a fuller text report. The constructor builds the widgets and
 * fills them from QOSManager, adding the running program as the last row. The report does not read
 * the widgets: it asks QOSManager again when the user saves, so it can list things the table
 * leaves out. A save attempt with a chosen file ends by closing the dialog, with a result that
 * tells success from failure.
 */
#include "QVersionInfoDialog.h"

#include "BuildVersion.h"
#include "Configuration.h"
#include "FileDialogs.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "QMessageDialog.h"
#include "QOSManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <QTextStream>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
const int logCategory = 10;
const char* const className = "QVersionInfoDialog";
const char* const context = "QVersionInfoDialog";

// The free functions and the Ui struct have no tr() of their own, so they look their texts up
// through here under the dialog's context name. Changing that name would lose their translations.
QString translated(const char* text)
{
    return QCoreApplication::translate(context, text);
}

QString programFileName()
{
    // Taken from the path of the running executable, so a renamed program appears under its
    // current name.
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

// "Dunvale.007": the distributor and its version, at least three digits.
QString distributionText()
{
    return QOSManager::getStringInRegistry("ProductDistributor") + QLatin1Char('.') +
           QStringLiteral("%1").arg(QOSManager::getIntegerInRegistry("ProductDistributorVersion"), 3, 10,
                                    QLatin1Char('0'));
}

// Builds the text from fresh queries, in the order product, libraries, program, system. It opens
// with an empty line and the last line has no line end.
QString reportText()
{
    // Written out as CRLF because the file is opened without text mode, so nothing else converts
    // the line ends.
    const QString end = QStringLiteral("\r\n");
    QString text = end;
    text += translated("Product Name: %1").arg(QOSManager::getStringInRegistry("ProductName")) + end;
    text += translated("Product Version: %1").arg(QOSManager::getStringInRegistry("ProductVersion")) + end;
    text += translated("Product Build: %1").arg(QOSManager::getStringInRegistry("ProductBuild")) + end;
    text += translated("Product Distribution: %1").arg(distributionText()) + end;
    text += end;
    QVector<LibraryInfo> libraries;
    QOSManager::enumerateLibrariesInfos(libraries);
    // Libraries that were not found are listed too, unlike in the dialog's table; an empty version
    // reads "not installed". The two-argument form of arg fills the lowest marker first, so %2
    // takes the name and %3 the version, and a percent sign inside the name is not taken for a
    // marker.
    for (const LibraryInfo& library : qAsConst(libraries))
        text +=
            QStringLiteral("%2: %3\r\n")
                .arg(library.name, library.version.isEmpty() ? translated("not installed") : library.version);
    text += QStringLiteral("%1: %2\r\n").arg(programFileName(), QString::fromLatin1(buildVersion()));
    text += end;
    OSInformation os;
    // The system line is left out when the query fails; the architecture line after it does not
    // depend on that query.
    if (QOSManager::getOSInformation(os) == 0)
        text += translated("Operating system: %1, %2").arg(QSysInfo::prettyProductName(), os.platform) + end;
    // The two can differ, for example an i386 build running on an x86_64 system.
    text +=
        QStringLiteral("Application was built in %1 architecture and is currently running in %2 architecture")
            .arg(QSysInfo::buildCpuArchitecture(), QSysInfo::currentCpuArchitecture());
    return text;
}

// Makes the bold caption at the left of a product row. The parent owns the label, and the caption
// text is set later in setupUi.
QLabel* captionLabel(QWidget* parent, const char* name, const char* style)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    QFont font;
    font.setPointSize(9);
    font.setBold(true);
    label->setFont(font);
    label->setMaximumWidth(300);
    label->setStyleSheet(QString::fromLatin1(style));
    return label;
}

// Makes the label for a product value. It stays empty until the dialog's constructor fills it, so
// the widget code needs no access to the product data.
QLabel* valueLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    QFont font;
    font.setPointSize(9);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: black;"));
    return label;
}
} // namespace

namespace Ui
{
// A set of pointers to widgets and layouts that Qt's parent chain owns; it has no destructor of
// its own because it has nothing to free.
struct QVersionInfoDialog
{
    QGridLayout* gridLayout;
    QVBoxLayout* verticalLayout;
    QFrame* dialogUpperFrame;
    QGridLayout* gridLayout_3;
    QVBoxLayout* verticalLayout_2;
    QLabel* label_4;
    QLabel* label;
    QGridLayout* gridLayout_2;
    QLabel* label_2;
    QLabel* productName;
    QLabel* label_3;
    QLabel* productVersion;
    QLabel* label_5;
    QLabel* productBuild;
    QLabel* label_7;
    QLabel* productDistribution;
    QLabel* label_6;
    QTreeWidget* installedFilesTreeWidget;
    QFrame* dialogLowerFrame;
    QGridLayout* gridLayout_4;
    QHBoxLayout* horizontalLayout;
    QPushButton* saveButton;
    QPushButton* cancelButton;

    // Creates the widgets from the outside in, then sets their texts and finally the connections.
    // The constructor calls it before it touches a member of this struct.
    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QVersionInfoDialog"));
        dialog->resize(800, 600);
        dialog->setModal(true);
        dialog->setWindowOpacity(1.0);
        dialog->setAutoFillBackground(false);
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
        gridLayout_3 = new QGridLayout(dialogUpperFrame);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
        gridLayout_3->setContentsMargins(20, 20, 20, 20);
        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        verticalLayout_2->setSpacing(6);
        label_4 = new QLabel(dialogUpperFrame);
        label_4->setObjectName(QStringLiteral("label_4"));
        QFont bold;
        bold.setBold(true);
        label_4->setFont(bold);
        label_4->setStyleSheet(QStringLiteral("font-size:23px;font-weight:bold;"));
        label_4->setMinimumHeight(20);
        verticalLayout_2->addWidget(label_4);
        verticalLayout_2->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));
        label = new QLabel(dialogUpperFrame);
        label->setObjectName(QStringLiteral("label"));
        QFont heading;
        heading.setPointSize(12);
        heading.setBold(true);
        label->setFont(heading);
        label->setStyleSheet(QString());
        verticalLayout_2->addWidget(label);
        gridLayout_2 = new QGridLayout();
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
        gridLayout_2->setVerticalSpacing(10);
        // A margin of -1 leaves that side unset, so the layout uses its default there; only left
        // and right are forced to 0.
        gridLayout_2->setContentsMargins(0, -1, 0, -1);
        label_2 = captionLabel(dialogUpperFrame, "label_2", "color: black;");
        productName = valueLabel(dialogUpperFrame, "productName");
        label_3 = captionLabel(dialogUpperFrame, "label_3", "color: black;");
        productVersion = valueLabel(dialogUpperFrame, "productVersion");
        label_5 = captionLabel(dialogUpperFrame, "label_5", "color:black;");
        productBuild = valueLabel(dialogUpperFrame, "productBuild");
        label_7 = captionLabel(dialogUpperFrame, "label_7", "color:black;");
        productDistribution = valueLabel(dialogUpperFrame, "productDistribution");
        // Pairs each caption with its value, and the position in the array is the grid row. A
        // further pair also needs the loop's limit of 4 raised.
        QLabel* rows[][2] = {{label_2, productName},
                             {label_3, productVersion},
                             {label_5, productBuild},
                             {label_7, productDistribution}};
        for (int row = 0; row < 4; ++row)
        {
            gridLayout_2->addWidget(rows[row][0], row, 0, 1, 1);
            gridLayout_2->addWidget(rows[row][1], row, 1, 1, 1);
        }
        verticalLayout_2->addLayout(gridLayout_2);
        verticalLayout_2->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
        label_6 = new QLabel(dialogUpperFrame);
        label_6->setObjectName(QStringLiteral("label_6"));
        QFont arial(QStringLiteral("Arial"), 12);
        arial.setBold(true);
        label_6->setFont(arial);
        label_6->setStyleSheet(QString());
        verticalLayout_2->addWidget(label_6);
        installedFilesTreeWidget = new QTreeWidget(dialogUpperFrame);
        installedFilesTreeWidget->setObjectName(QStringLiteral("installedFilesTreeWidget"));
        installedFilesTreeWidget->setColumnCount(3);
        installedFilesTreeWidget->setIndentation(0);
        installedFilesTreeWidget->setStyleSheet(QStringLiteral("font-size: 13px;"));
        installedFilesTreeWidget->setFocusPolicy(Qt::WheelFocus);
        installedFilesTreeWidget->headerItem()->setFont(0, bold);
        verticalLayout_2->addWidget(installedFilesTreeWidget);
        gridLayout_3->addLayout(verticalLayout_2, 0, 0, 1, 1);
        verticalLayout->addWidget(dialogUpperFrame);
        dialogLowerFrame = new QFrame(dialog);
        dialogLowerFrame->setObjectName(QStringLiteral("dialogLowerFrame"));
        dialogLowerFrame->setMinimumHeight(40);
        dialogLowerFrame->setFrameShape(QFrame::StyledPanel);
        dialogLowerFrame->setFrameShadow(QFrame::Raised);
        gridLayout_4 = new QGridLayout(dialogLowerFrame);
        gridLayout_4->setObjectName(QStringLiteral("gridLayout_4"));
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        saveButton = new QPushButton(dialogLowerFrame);
        saveButton->setObjectName(QStringLiteral("saveButton"));
        saveButton->setCursor(Qt::PointingHandCursor);
        saveButton->setFlat(false);
        // Push buttons in a dialog are auto-default unless told otherwise. Turning that off keeps
        // Enter from starting a save by accident.
        saveButton->setAutoDefault(false);
        saveButton->setDefault(false);
        horizontalLayout->addWidget(saveButton);
        cancelButton = new QPushButton(dialogLowerFrame);
        cancelButton->setObjectName(QStringLiteral("cancelButton"));
        cancelButton->setCursor(Qt::PointingHandCursor);
        horizontalLayout->addWidget(cancelButton);
        gridLayout_4->addLayout(horizontalLayout, 0, 0, 1, 1);
        verticalLayout->addWidget(dialogLowerFrame);
        gridLayout->addLayout(verticalLayout, 0, 0, 1, 1);

        dialog->setWindowTitle(translated("Dialog"));
        label_4->setText(translated("Version Information"));
        label->setText(translated("Product Information"));
        label_2->setText(translated("Product Name"));
        label_3->setText(translated("Version"));
        label_5->setText(translated("Build"));
        label_7->setText(translated("Distribution"));
        label_6->setText(translated("Installed Files"));
        // Placeholder titles, replaced when the constructor sets the real header labels.
        for (int column = 0; column < 3; ++column)
            installedFilesTreeWidget->headerItem()->setText(column, translated("New Column"));
        saveButton->setText(translated("Save to File"));
        cancelButton->setText(translated("Close"));

        // Close ends the dialog through reject, so its result is 0, the same as after a failed
        // save.
        QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
        // Binds on_saveButton_clicked by its name, so the button has to keep the object name
        // "saveButton" and exist before this call.
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// Fills the product labels first and the table after them. Fonts and the width of the version
// column are set once the last row is in, because they depend on the rows present.
QVersionInfoDialog::QVersionInfoDialog(QWidget* parent)
    : QBaseDialog(parent), form(new Ui::QVersionInfoDialog)
{
    LogScope scope(logCategory, "QVersionInfoDialog", className);
    form->setupUi(this);
    form->productName->setText(QOSManager::getStringInRegistry("ProductName"));
    form->productVersion->setText(QOSManager::getStringInRegistry("ProductVersion"));
    form->productBuild->setText(QOSManager::getStringInRegistry("ProductBuild"));
    form->productDistribution->setText(distributionText());

    QTreeWidget* tree = form->installedFilesTreeWidget;
    tree->setColumnCount(3);
    // The file name column holds the longest library name in its bold row font.
    tree->setColumnWidth(0, 250);
    tree->setColumnWidth(1, 175);
    tree->setColumnWidth(2, 125);
    tree->setHeaderLabels({tr("Description"), tr("File Name"), tr("File Version")});
    applyRightToLeftLayout(tree);
    QFont rowFont = QApplication::font();
    rowFont.setBold(true);
    rowFont.setPixelSize(13);

    QVector<LibraryInfo> libraries;
    QOSManager::enumerateLibrariesInfos(libraries);
    // Only libraries marked as found get a row; the saved report lists the missing ones as well.
    for (const LibraryInfo& library : qAsConst(libraries))
        if (library.found)
            tree->addTopLevelItem(new QTreeWidgetItem({library.description, library.name, library.version}));
    // The running program is not taken from the library list, so it is added by hand, with the
    // version built into it.
    tree->addTopLevelItem(
        new QTreeWidgetItem({tr("Morvane IC"), programFileName(), QString::fromLatin1(buildVersion())}));
    // Fonts are set per cell in Qt's tree items, so each column of each row is visited, the
    // program's own row included.
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        for (int column = 0; column < tree->columnCount(); ++column)
            tree->topLevelItem(i)->setFont(column, rowFont);
    // A build's version (3.0+git, its date and commit) is longer than a release number.
    tree->resizeColumnToContents(2);
    // The fitted width is used only when it exceeds 125 pixels: contents of 90 give 125, contents
    // of 210 give 210.
    tree->setColumnWidth(2, qMax(tree->columnWidth(2), 125));
    giveCellToolTips(tree);
}

QVersionInfoDialog::~QVersionInfoDialog()
{
    // Only the struct is freed here; the widgets are destroyed with the dialog as its children.
    delete form;
}

// Asks for a file, writes the report and closes the dialog with 1 on success or 0 on failure.
// Without a file name it returns at once and the dialog stays open.
void QVersionInfoDialog::on_saveButton_clicked()
{
    LogScope scope(logCategory, "on_saveButton_clicked", className);
    const QString name =
        appendFileExtension(FileDialogs::getSaveFileName(this, tr("Save Version information"),
                                                         defaultFileDialogFolder, tr("Text File (*.txt)")),
                            QStringLiteral(".txt"));
    if (name.isEmpty())
        return;
    QFile file(name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    {
        QTextStream stream(&file);
        // Codec and byte order mark are set before the first output, since the mark goes out at
        // the start of the text and lets an editor recognise UTF-16. This encoding keeps
        // characters of translated texts that an 8-bit one could lose.
        stream.setCodec("UTF-16");
        stream.setGenerateByteOrderMark(true);
        stream << reportText();
        // The stream has a buffer of its own. This empties it into the file object, and the file's
        // flush afterwards passes the bytes on to the system, so a write error shows up before
        // success is decided.
        stream.flush();
        // A write that fails after the open (a full disk) is a failed save, not a report.
        const bool written = stream.status() == QTextStream::Ok && file.flush();
        file.close();
        // The file's error is read after the close, which can itself fail; success therefore needs
        // the stream, the flush and the close to have gone well.
        if (written && file.error() == QFileDevice::NoError)
        {
            done(1);
            return;
        }
    }
    QMessageDialog::showError(tr("Failed to save (0x%1).").arg(0xFFFFFFFFu, 0, 16), this, nullptr);
    // Reached after a failed open as well as a failed write. The message is shown first, while the
    // dialog is still there to be its parent.
    done(0);
}
