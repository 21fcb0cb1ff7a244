/*
 * Builds an overlay as large as its parent window, with a message, a spinner and an optional
 * Cancel button. The constructor creates everything but leaves the dialog hidden; startShow() or
 * startExec() then dims the parent, starts the spinner and shows the dialog. Hiding the dialog
 * stops the spinner, while the parent's opacity comes back only in the destructor. The spinner's
 * timer id doubles as its running flag, which painting, starting and stopping all consult.
 */
#include "QWaitDialog.h"

#include "Configuration.h"
#include "Log.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimerEvent>

namespace
{
const int logCategory = 9;
} // namespace

namespace Ui
{
struct QWaitDialog
{
    QGridLayout* gridLayout;
    QFrame* waitframe;
    QHBoxLayout* horizontalLayout_2;
    QHBoxLayout* horizontalLayout;
    QLabel* waitingLabel;
    QLabel* waitMessage;
    QLabel* gifLabel;

    void setupUi(QDialog* dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("QWaitDialog"));
        // Only a starting size: the constructor resizes the dialog to its parent right after this
        // setup.
        dialog->resize(800, 600);
        gridLayout = new QGridLayout(dialog);
        gridLayout->setObjectName(QStringLiteral("gridLayout"));
        waitframe = new QFrame(dialog);
        waitframe->setObjectName(QStringLiteral("waitframe"));
        waitframe->setMinimumWidth(400);
        // The fixed policy keeps the frame at its size hint although the dialog around it covers
        // the whole parent.
        waitframe->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        waitframe->setStyleSheet(QString());
        horizontalLayout_2 = new QHBoxLayout(waitframe);
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setSpacing(6);
        waitingLabel = new QLabel(waitframe);
        waitingLabel->setObjectName(QStringLiteral("waitingLabel"));
        waitingLabel->setFixedSize(50, 50);
        waitingLabel->setAlignment(Qt::AlignCenter);
        horizontalLayout->addWidget(waitingLabel);
        waitMessage = new QLabel(waitframe);
        waitMessage->setObjectName(QStringLiteral("waitMessage"));
        waitMessage->setMinimumHeight(50);
        // A long message wraps within 400 pixels instead of running out of the frame.
        waitMessage->setFixedWidth(400);
        waitMessage->setStyleSheet(QStringLiteral("font-size: 12px;"));
        // Plain text shows a message literally, so characters such as < in it are not taken as
        // markup.
        waitMessage->setTextFormat(Qt::PlainText);
        waitMessage->setScaledContents(false);
        waitMessage->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        waitMessage->setWordWrap(true);
        horizontalLayout->addWidget(waitMessage);
        gifLabel = new QLabel(waitframe);
        gifLabel->setObjectName(QStringLiteral("gifLabel"));
        gifLabel->setFixedSize(48, 48);
        horizontalLayout->addWidget(gifLabel);
        horizontalLayout_2->addLayout(horizontalLayout);
        gridLayout->addWidget(waitframe, 0, 0, 1, 1);
        dialog->setWindowTitle(QCoreApplication::translate("QWaitDialog", "Dialog"));
        waitingLabel->setText(QString());
        gifLabel->setText(QString());
        QMetaObject::connectSlotsByName(dialog);
    }
};
} // namespace Ui

// A timerId of -1 means stopped; any other value is the running timer, which stop() must kill.
QWaitingCircle::QWaitingCircle(QWidget* parent) : QWidget(parent), angle(0), timerId(-1)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize QWaitingCircle::sizeHint() const
{
    return QSize(40, 40);
}

int QWaitingCircle::heightForWidth(int w) const
{
    return w;
}

void QWaitingCircle::start()
{
    // A second start must not replace the id: the first timer would go on firing and stop() could
    // no longer reach it.
    if (timerId == -1)
        timerId = startTimer(100);
}

// A closed dialog's circle stops turning; a new start turns it again.
void QWaitingCircle::stop()
{
    if (timerId == -1)
        return;
    killTimer(timerId);
    timerId = -1;
}

void QWaitingCircle::timerEvent(QTimerEvent*)
{
    // One step of 30 degrees per 100 ms tick makes a full turn in 12 ticks, or 1.2 seconds. The
    // remainder keeps the angle within 0 to 359.
    angle = (angle + 30) % 360;
    update();
}

void QWaitingCircle::paintEvent(QPaintEvent*)
{
    // A stopped circle paints nothing, but the widget keeps its place in the layout.
    if (timerId == -1)
        return;
    const int side = qMin(width(), height());
    const int s = side - 1;
    const int outerRadius = int(0.5 * s);
    const int innerRadius = int(s * 0.6 * 0.38);
    // At the hinted side of 40, s is 39, the radii are cut to 19 and 8, and the width is int(11 *
    // 0.29) = 3. The integer division below then gives a dot of 7 * 1 = 7 pixels.
    const int capsuleWidth = int((outerRadius - innerRadius) * (side > 32 ? 0.29 : 0.25));
    const int dot = 7 * (capsuleWidth / 2);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 12; ++i)
    {
        QColor colour(Qt::black);
        // The first dot is opaque and each later one fainter by a twelfth, down to 1/12 for the
        // last.
        colour.setAlphaF(1.0f - float(i) / 12.0f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.save();
        painter.translate(rect().center());
        painter.rotate(angle - 40 * i);
        painter.drawEllipse(QRectF(-1.9 * capsuleWidth, -outerRadius, dot, dot));
        painter.restore();
    }
}

QWaitDialog::QWaitDialog(const QString& message, QWidget* parent, double parentOpacity)
    : QBaseDialog(parent), form(new Ui::QWaitDialog)
{
    LogScope scope(logCategory, "QWaitDialog", "QWaitDialog");
    form->setupUi(this);
    hide();
    // The parent is used here without a check, so it must not be null, although later methods
    // allow for a missing one.
    resize(parent->size());
    setGeometry(parent->geometry());
    form->waitMessage->setText(message);
    form->waitingLabel->setPixmap(QPixmap(themeFilePath(QStringLiteral("common/icon_information.png"))));
    circle = new QWaitingCircle(this);
    // The layout belongs to the frame, so adding the circle also makes it a child of the frame.
    form->horizontalLayout->addWidget(circle);
    cancelButton = new QPushButton(tr("Cancel"), form->waitframe);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->hide();
    form->horizontalLayout_2->addWidget(cancelButton);
    connect(cancelButton, &QPushButton::clicked, this, &QWaitDialog::cancelRequested);
    this->parentOpacity = parentOpacity;
    if (logLevel() <= LOG_DEBUG)
        LogLine(LOG_DEBUG) << "QWaitDialog was opened.";
    // Pending events are handled before the constructor returns, so other slots of the program can
    // run at this point.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QWaitDialog::~QWaitDialog()
{
    // Full opacity is set whatever the value was before the dialog dimmed the parent.
    if (parentWidget() != nullptr)
        parentWidget()->setWindowOpacity(1.0);
    // This frees only the struct of pointers; the widgets themselves are owned by their Qt
    // parents.
    delete form;
}

QString QWaitDialog::message() const
{
    return form->waitMessage->text();
}

void QWaitDialog::setCancelable(bool cancelable)
{
    cancelButton->setVisible(cancelable);
}

bool QWaitDialog::isCancelable() const
{
    // isHidden() reflects the button's own flag, so the answer is right even before the dialog is
    // shown, when isVisible() would still be false.
    return !cancelButton->isHidden();
}

void QWaitDialog::setMessage(QString waitMessage)
{
    // The new text is appended: "Reading" followed by "..." shows, and emits, "Reading...".
    form->waitMessage->setText(form->waitMessage->text() + waitMessage);
    // repaint() draws at once, without waiting for control to return to the event loop.
    repaint();
    emit messageChanged(message());
}

void QWaitDialog::setMessageWithoutAppend(QString waitMessage)
{
    form->waitMessage->setText(waitMessage);
    repaint();
    emit messageChanged(message());
}

void QWaitDialog::startCircle()
{
    if (parentWidget() != nullptr)
        parentWidget()->setWindowOpacity(parentOpacity);
    circle->start();
}

void QWaitDialog::startShow()
{
    startCircle();
    show();
}

// Blocks in a nested event loop until the dialog is finished, whereas startShow() returns at once.
// Keys cannot end it, so code elsewhere has to.
int QWaitDialog::startExec()
{
    startCircle();
    return exec();
}

// No key closes, accepts or rejects the dialog.
void QWaitDialog::keyPressEvent(QKeyEvent*) {}

void QWaitDialog::hideEvent(QHideEvent* event)
{
    // The pointer is null until the constructor has made the circle, so a hide event before that
    // is harmless.
    if (circle != nullptr)
        circle->stop();
    QBaseDialog::hideEvent(event);
}
