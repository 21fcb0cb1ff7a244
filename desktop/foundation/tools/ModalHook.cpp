// Test aid, preloaded into a Qt program: every message box that shows is
// printed on standard error as MODAL title=[...] text=[...] and answered with
// the button named in ZEDKA_MODALHOOK_ANSWER ("OK" when unset).
#include <QAbstractButton>
#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <cstdio>

namespace
{
// Prints the title and text of each message box as it is shown, then presses a button in it, so
// that the host program runs on without a user. The startup function puts one event filter on the
// application object, which sees the events of the program's objects before they do. The filter
// only prints and sets a timer; answer does the press later, comparing labels without their
// ampersands. A box that has no such button is reported with its labels and rejected.
QString buttonName(const QAbstractButton* button)
{
    return button->text().remove(QLatin1Char('&'));
}

void answer(QMessageBox* box)
{
    QString wanted = QString::fromLocal8Bit(qgetenv("ZEDKA_MODALHOOK_ANSWER"));
    if (wanted.isEmpty())
        wanted = QStringLiteral("OK");
    const QList<QAbstractButton*> buttons = box->buttons();
    for (QAbstractButton* button : buttons)
    {
        // Case is ignored, so "ok" also presses a button labelled "&OK".
        if (buttonName(button).compare(wanted, Qt::CaseInsensitive) == 0)
        {
            button->click();
            return;
        }
    }
    QStringList names;
    for (const QAbstractButton* button : buttons)
        names << buttonName(button);
    std::fprintf(stderr, "MODALHOOK no button [%s] among [%s]\n", qPrintable(wanted),
                 qPrintable(names.join(QLatin1Char('|'))));
    std::fflush(stderr);
    box->reject();
}

class ModalHook : public QObject
{
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
        {
            if (auto* box = qobject_cast<QMessageBox*>(watched))
            {
                const QByteArray line = QStringLiteral("MODAL title=[%1] text=[%2]\n")
                                            .arg(box->windowTitle(), box->text())
                                            .toLocal8Bit();
                std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
                std::fflush(stderr);
                QPointer<QMessageBox> guarded(box);
                // The press waits for the event loop, because a click from within the filter would
                // close the box before its show event is handled. The box may be deleted
                // meanwhile, which the context object and the guarded pointer cover.
                QTimer::singleShot(0, box,
                                   [guarded]
                                   {
                                       if (guarded)
                                           answer(guarded);
                                   });
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

void installModalHook()
{
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new ModalHook(app));
}
} // namespace

// Qt calls the function from the QCoreApplication constructor, so instance() is already set when
// the filter is installed.
Q_COREAPP_STARTUP_FUNCTION(installModalHook)
