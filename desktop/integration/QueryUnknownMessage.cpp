/*
 * Asks the user to report a card whose ATR is not registered, and puts a short report on the
 * clipboard. The constructor builds the widgets in code, then fills in the texts, and last applies
 * the theme's colours and icon. The ATR and the provider name are kept as members because the copy
 * slot needs them after construction. Copying leaves the dialog open; only the other button closes
 * it from here.
 */
#include "QueryUnknownMessage.h"

#include "Configuration.h"
#include "GuiUtilities.h"
#include "Log.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

namespace
{
// Stands in as the contact when the Vendor/Email property is empty, so that the request to the
// user still names an address.
const char* const defaultSupportAddress = "support@dunvale.invalid";
}

QueryUnknownMessage::QueryUnknownMessage(const QString& atr, const QString& cspName, QWidget* parent)
    : QBaseDialog(parent), atr(atr), cspName(cspName)
{
    setObjectName(QStringLiteral("QueryUnknownMessage"));
    resize(800, 600);
    setWindowTitle(tr("Unknown ATR"));
    auto* outer = new QGridLayout(this);
    auto* frame = new QFrame(this);
    // The style sheet set at the end selects the frame by this name (QFrame#dialogMainFrame); with
    // another name the theme background would not apply.
    frame->setObjectName(QStringLiteral("dialogMainFrame"));
    frame->setFixedWidth(340);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(25, 15, 25, 15);
    layout->setSpacing(15);
    auto* head = new QHBoxLayout();
    auto* icon = new QLabel(frame);
    icon->setObjectName(QStringLiteral("messageIcon"));
    icon->setFixedSize(20, 20);
    head->addWidget(icon);
    auto* title = new QLabel(frame);
    title->setObjectName(QStringLiteral("titleLabel"));
    title->setStyleSheet(QStringLiteral("font-size: 18px;"));
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    head->addWidget(title);
    layout->addLayout(head);
    auto* message = new QTextEdit(frame);
    message->setObjectName(QStringLiteral("message"));
    message->setFixedHeight(100);
    // Together with the missing border and the transparent background this makes the text edit
    // look and act like a wrapped label: it takes no focus and cannot be edited.
    message->setFocusPolicy(Qt::NoFocus);
    message->setReadOnly(true);
    message->setStyleSheet(QStringLiteral("border:none; background:transparent;font-size: 11px;"));
    layout->addWidget(message);
    auto* atrNumber = new QTextEdit(frame);
    atrNumber->setObjectName(QStringLiteral("atrNumber"));
    atrNumber->setReadOnly(true);
    // Three lines: the longest ATR (33 bytes) wraps into them.
    atrNumber->setFixedHeight(3 * QFontMetrics(atrNumber->font()).lineSpacing() + 10);
    atrNumber->setMaximumWidth(400);
    atrNumber->setStyleSheet(QStringLiteral("color: rgb(0, 0, 0);"));
    layout->addWidget(atrNumber);
    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton(tr("Copy to clipboard "), frame);
    // The object names of the two buttons are part of the wiring: okButton leads to
    // on_okButton_clicked, cancelButton to on_cancelButton_clicked.
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setMinimumWidth(105);
    auto* cancel = new QPushButton(tr("Close"), frame);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    outer->addWidget(frame, 0, 0, Qt::AlignCenter);
    // Has to come after the buttons are created, parented and named, since it searches the
    // existing children for names that match the on_name_signal slots.
    QMetaObject::connectSlotsByName(this);

    title->setText(tr("Unknown ATR"));
    QString contact = vendorProperty(QStringLiteral("Vendor/Email"));
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "Vendor email: " << contact;
    if (contact.isEmpty())
        contact = QString::fromLatin1(defaultSupportAddress);
    message->setPlainText(
        tr("The ATR for this card is not registered correctly for use in Microsoft CryptoAPI "
           "applications. Please "
           "report this ATR and the type of card to %1. You can copy the ATR to the clipboard "
           "for use in e-mail "
           "messages by clicking \"Copy to clipboard\".")
            .arg(contact));
    // Whole: it is what the user is asked to report.
    atrNumber->setPlainText(atr);

    frame->setStyleSheet(QStringLiteral("QFrame#dialogMainFrame{background: %1;}")
                             .arg(readSetting(QStringLiteral("Theme/PRIMARY_COLOR_LIGHT"))));
    const QString fontColour = readSetting(QStringLiteral("Theme/QUESTION_FONTCOLOR"));
    // setStyleSheet replaces the whole sheet, so the colour is appended to the one set above;
    // setting the colour alone would lose the border, background and font size.
    message->setStyleSheet(message->styleSheet() + QStringLiteral(";color:%1;").arg(fontColour));
    title->setStyleSheet(
        title->styleSheet() +
        QStringLiteral(";color:%1;").arg(readSetting(QStringLiteral("Theme/QUESTION_TITLE_FONTCOLOR"))));
    // The buttons' grey: the white text reads on it at 5.7:1 (on plain gray it was 3.95:1).
    atrNumber->setStyleSheet(atrNumber->styleSheet() +
                             QStringLiteral(";background-color:%1;")
                                 .arg(readSetting(QStringLiteral("Theme/SECONDAY_COLOR_MEDIUM"))) +
                             QStringLiteral(";color:%1;").arg(fontColour));
    icon->setPixmap(QPixmap(themeFilePath(QStringLiteral("icons/icon_question.png"))));
}

QueryUnknownMessage::~QueryUnknownMessage() = default;

void QueryUnknownMessage::on_okButton_clicked()
{
    // The three-argument arg() fills all places in one pass, so a percent sign followed by a digit
    // in the provider name or the ATR is not taken for a place marker.
    QApplication::clipboard()->setText(
        QStringLiteral("CSP : %1\nATR :%2\nVERSION : %3 (4202)")
            .arg(cspName, atr, readSetting(QStringLiteral("Product/PROD_VERSION"))),
        QClipboard::Clipboard);
}

void QueryUnknownMessage::on_cancelButton_clicked()
{
    accept();
}
