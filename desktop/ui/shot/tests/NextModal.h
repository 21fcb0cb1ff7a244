// Answers the next dialog that shows (the dialogs are overlays on their parent, not
// windows of their own): runs a body on it, then ends it with reject().
#pragma once

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QTimer>

#include <functional>

class NextDialog : public QObject
{
  public:
    explicit NextDialog(std::function<void(QDialog*)> body) : body(std::move(body))
    {
        qApp->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog == nullptr || event->type() != QEvent::Show)
            return false;
        qApp->removeEventFilter(this);
        QTimer::singleShot(0, dialog,
                           [this, dialog]
                           {
                               body(dialog);
                               dialog->reject();
                               deleteLater();
                           });
        return false;
    }

  private:
    std::function<void(QDialog*)> body;
};

inline void onNextModal(std::function<void(QDialog*)> body)
{
    new NextDialog(std::move(body));
}
