// The program's application object: an exception that escapes the handling of
// an event is logged and offered to the user as Restart or Exit.
#pragma once

#include <QApplication>

class Zedka_Application : public QApplication
{
    Q_OBJECT

  public:
    Zedka_Application(int& argc, char** argv);
    ~Zedka_Application() override;

    bool notify(QObject* receiver, QEvent* event) override;

    void exitApplication();
    [[noreturn]] void restartApplication();

  public slots:
    void showMessage(QString message);

  private:
    void queueMessage(const QString& message);
};
