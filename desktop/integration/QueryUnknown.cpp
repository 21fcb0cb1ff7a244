/*
 * Lets the user set up a Java Card the system does not know by borrowing the registry settings of
 * a known one. The constructor shows the card's registry key, gathers its ATR, provider and mask
 * into cardInfo and loads the known cards as templates. Ticking the check box unlocks the two
 * actions. Both ask for a card name and pass the chosen template, the key and cardInfo to
 * UnknownCardRegistry: one writes the registry at once, the other produces text that is saved as a
 * .reg file. Either action closes the dialog once it has been carried out or has failed.
 */
#include "QueryUnknown.h"

#include "Configuration.h"
#include "FormKit.h"
#include "FileDialogs.h"
#include "GuiUtilities.h"
#include "Log.h"
#include "PutOnlyData.h"
#include "QMessageDialog.h"
#include "QPKCSManager.h"
#include "ResultCodes.h"
#include "UnknownCardRegistry.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>

// The card details are read once, while the dialog is built. A card changed afterwards is not
// noticed.
QueryUnknown::QueryUnknown(QPKCSManager* manager, const QString& cardKey, CK_SLOT_ID slotID, QWidget* parent)
    : QBaseDialog(parent), manager(manager), cardKey(cardKey), slotID(slotID)
{
    setObjectName(QStringLiteral("QueryUnknown"));
    setFixedSize(800, 600);
    setWindowTitle(tr("Dialog"));
    auto* outer = new QGridLayout(this);
    // A panel as tall as its rows in the middle of the window, wide enough for the key.
    QVBoxLayout* layout = nullptr;
    QFrame* frame = FormKit::mainFrame(this, 560, 9, layout, nullptr);
    frame->setFrameShadow(QFrame::Plain);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
    QLabel* title = FormKit::titleLabel(frame);
    title->setText(tr("Unknown Java Card"));
    layout->addWidget(title);
    auto* label = new QLabel(tr("Registry key for this Java Card:"), frame);
    label->setObjectName(QStringLiteral("labelOrderId"));
    label->setStyleSheet(QStringLiteral("color: white; font-size: 12px;"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(label);
    CPLCToken = FormKit::lineEdit(frame, "CPLCToken");
    CPLCToken->setReadOnly(true);
    layout->addWidget(CPLCToken);
    copyButton = new QPushButton(tr("Copy to clipboard"), frame);
    copyButton->setObjectName(QStringLiteral("copyButton"));
    copyButton->setMinimumHeight(25);
    copyButton->setMaximumWidth(150);
    layout->addWidget(copyButton);
    checkBox = new QCheckBox(tr("Copy a registry settings from a Known Java Card:"), frame);
    checkBox->setObjectName(QStringLiteral("checkBox"));
    layout->addWidget(checkBox);
    comboBox = new QComboBox(frame);
    comboBox->setObjectName(QStringLiteral("comboBox"));
    layout->addWidget(comboBox);
    auto* buttons = new QHBoxLayout();
    saveButton = new QPushButton(tr("Save Registry File"), frame);
    saveButton->setObjectName(QStringLiteral("saveButton"));
    okButton = new QPushButton(tr("Apply Settings"), frame);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    auto* cancelButton = new QPushButton(tr("Cancel"), frame);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(saveButton);
    buttons->addWidget(okButton);
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);
    outer->addWidget(frame, 0, 0, Qt::AlignCenter);
    // Runs after the object names above are set, since the on_... slots are matched to the widgets
    // by those names.
    QMetaObject::connectSlotsByName(this);

    // Matches the unticked check box: on_checkBox_stateChanged runs on a change only, so the
    // initial state has to be set by hand.
    comboBox->setEnabled(false);
    saveButton->setEnabled(false);
    okButton->setEnabled(false);

    CK_SLOT_INFO slotInfo;
    QString readerName;
    // PKCS #11 pads slotDescription with blanks and does not end it with a zero, hence the
    // explicit size. Without a manager, or when the query fails, readerName stays empty.
    if (manager != nullptr && manager->getSlotInfo(slotID, &slotInfo) == 0)
        readerName = fromFixedUtf8(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
    SmartCardInfo found;
    // If the lookup fails, cardInfo keeps its initial values and the dialog opens all the same.
    if (QOSManager::getSmartCardInfo(readerName, found) == 0)
    {
        cardInfo.atr = found.atr;
        if (logLevel() <= LOG_DEBUG)
            LogLine(LOG_DEBUG) << "ATR of the Unknown Token = " << QString::fromLatin1(found.atr.toHex());
        // A provisional name; askName replaces it before either action uses cardInfo.
        cardInfo.name = readerName;
        // With rebranding on, the provider name is fixed. Otherwise it is built from the product
        // name: "Sample" would give "Sample Cryptographic Service Provider".
        cardInfo.provider = readSetting(QStringLiteral("Product/Rebrand")) == QLatin1String("on")
                                ? QStringLiteral("Morvane CSP Version 1.0")
                                : QOSManager::getStringInRegistry("ProductName") +
                                      QStringLiteral(" Cryptographic Service Provider");
        // One 0xFF byte for each ATR byte keeps both the same length, so a 4-byte ATR gets FF FF
        // FF FF. In the usual ATR mask convention this makes every bit count in a comparison.
        cardInfo.mask = QByteArray(found.atr.size(), char(0xFF));
    }
    CPLCToken->setText(cardKey);
    // The key is copied to be reported: most needed when no known card can serve as a template.
    fillComboBox();
}

QueryUnknown::~QueryUnknown() = default;

void QueryUnknown::on_cancelButton_clicked()
{
    reject();
}

// Proposes the template's name and stores what the user enters in cardInfo. On cancel it returns
// false with cardInfo unchanged, and the calling slot stops with the dialog still open.
bool QueryUnknown::askName()
{
    PutOnlyData name(comboBox->currentText(), this);
    if (name.exec() != QDialog::Accepted)
        return false;
    cardInfo.name = name.getText();
    return true;
}

// Call this for failures only: any outcome other than CannotRead is worded as a write failure.
void QueryUnknown::showFailure(int outcome, const QString& path)
{
    const QString text = outcome == UnknownCardRegistry::CannotRead ? tr("Unable to open %1 for reading")
                                                                    : tr("Unable to open %1 for writing");
    QMessageDialog::showError(text.arg(path), this, manager);
}

void QueryUnknown::on_okButton_clicked()
{
    // The index is -1 when the list is empty. It is tested first so that no name is asked for
    // without a template.
    if (comboBox->currentIndex() < 0 || !askName())
        return;
    const unsigned int result = registerInRegistry();
    if (result == 0)
    {
        QMessageDialog::showInformation(tr("The registry settings for '%1' have successfully been copied "
                                           "from the settings for '%2'.\n\nYou "
                                           "should now be able to initialise the token.")
                                            .arg(cardInfo.name, comboBox->currentText()),
                                        this, manager);
        accept();
        return;
    }
    // The user has already seen a box from registerInRegistry, so the failure is just logged here
    // before closing.
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << "Registering the unknown card failed: 0x" << QString::number(result, 16);
    reject();
}

void QueryUnknown::on_saveButton_clicked()
{
    if (comboBox->currentIndex() < 0 || !askName())
        return;
    const QString fileName = appendFileExtension(FileDialogs::getSaveFileName(this, tr("Save Registry File"),
                                                                              defaultFileDialogFolder,
                                                                              tr("Registry File (*.reg)")),
                                                 QStringLiteral(".reg"));
    // No file name means no file to write, so the dialog stays open for another try.
    if (fileName.isEmpty())
        return;
    // The text comes first: a template that cannot be read leaves the file alone.
    const QString text = saveToFile();
    // Empty text is the sign of failure from saveToFile, which shows the box for it itself.
    if (text.isEmpty())
    {
        reject();
        return;
    }
    // The file holds the card's keys in clear: owner only, and in place only when whole.
    QSaveFile file(fileName);
    // Permissions are narrowed before the first byte is written. The && chain stops at the first
    // failure, so nothing is written to a file that could not be restricted.
    bool written = file.open(QIODevice::WriteOnly) &&
                   file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Latin-1 uses one byte per character, so a text of 120 characters must report 120 bytes
    // written; a shorter count is treated as failure.
    written = written && file.write(text.toLatin1()) == text.toLatin1().size();
    // QSaveFile writes to a temporary file, and commit puts it in place of the target. Until then
    // an existing file of that name keeps its content.
    written = written && file.commit();
    if (!written)
    {
        file.cancelWriting();
        QMessageDialog::showError(tr("Unable to save object. Cannot access file (0x%1).")
                                          .arg(resultCodeText(ZEDKA_FILE_ACCESS_FAILED)) +
                                      QStringLiteral("\r\n\r\n") + fileName,
                                  this, manager);
        reject();
        return;
    }
    emit updateMainStatus(tr("The registry file has been written successfully"));
    accept();
}

// Only Qt::Checked counts as on. With the box ticked but no templates found, the list is enabled
// while both buttons stay disabled.
void QueryUnknown::on_checkBox_stateChanged(int state)
{
    // Without a template neither operation has anything to copy.
    const bool on = state == Qt::Checked;
    comboBox->setEnabled(on);
    saveButton->setEnabled(on && !templates.isEmpty());
    okButton->setEnabled(on && !templates.isEmpty());
}

// Names and paths are parallel lists: the position in the combo box is the index into templates.
// Sorting or filtering one without the other would apply the settings of the wrong card. The
// legacy flag is kept because it must go back with the path on export and registration.
void QueryUnknown::fillComboBox()
{
    const UnknownCardRegistry::Templates found = UnknownCardRegistry::readTemplates();
    legacy = found.legacy;
    templates = found.paths;
    comboBox->clear();
    comboBox->addItems(found.names);
    if (!templates.isEmpty())
        comboBox->setCurrentIndex(0);
}

void QueryUnknown::on_copyButton_clicked()
{
    // Selecting the text shows the user what was copied; the clipboard takes it from the field
    // directly.
    CPLCToken->selectAll();
    QApplication::clipboard()->setText(CPLCToken->text());
    emit updateMainStatus(tr("The text was copied successfully."));
}

// Returns the registry text for the chosen template. The text starts out empty, and the caller
// relies on it being empty after a failure.
QString QueryUnknown::saveToFile()
{
    QString text;
    const UnknownCardRegistry::Result result = UnknownCardRegistry::exportText(
        templates.value(comboBox->currentIndex()), legacy, cardKey, cardInfo, text);
    if (result.outcome != UnknownCardRegistry::Done)
        showFailure(result.outcome, result.path);
    return text;
}

// Returns 0 on success and 1 on failure, after showing the box for the latter. The rebrand setting
// is read afresh for this call.
unsigned int QueryUnknown::registerInRegistry()
{
    const UnknownCardRegistry::Result result = UnknownCardRegistry::registerCard(
        templates.value(comboBox->currentIndex()), legacy, cardKey, cardInfo,
        readSetting(QStringLiteral("Product/Rebrand")) == QLatin1String("on"));
    if (result.outcome == UnknownCardRegistry::Done)
        return 0;
    showFailure(result.outcome, result.path);
    return 1;
}

QString QueryUnknown::tchar_to_qstring(const Regwrapper::TCHAR* str)
{
    return QString::fromLocal8Bit(str);
}

// Keeps the converted bytes in a member so that the returned pointer outlives this call. It is
// valid until the next call or the end of the dialog, so two results must not be held at once.
const Regwrapper::TCHAR* QueryUnknown::qstring_to_tchar(QString str)
{
    converted = str.toLocal8Bit();
    return converted.constData();
}
