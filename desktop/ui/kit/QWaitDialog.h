// The busy overlay put over a window while a token operation runs, and its spinner.
#pragma once

#include "QBaseDialog.h"

#include <QWidget>

class QPushButton;

class QWaitingCircle : public QWidget
{
    Q_OBJECT

  public:
    explicit QWaitingCircle(QWidget* parent);

    QSize sizeHint() const override;
    int heightForWidth(int w) const override;
    int currentAngle() const { return angle; }
    bool isStarted() const { return timerId != -1; }

  public slots:
    void start();
    void stop();

  protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int angle;
    int timerId;
};

namespace Ui
{
struct QWaitDialog;
}

class QWaitDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    QWaitDialog(const QString& message, QWidget* parent, double parentOpacity);
    ~QWaitDialog() override;

    void startShow();
    int startExec();
    QWaitingCircle* waitingCircle() const { return circle; }
    QString message() const;
    // A Cancel button, while what the dialog waits for can be stopped.
    void setCancelable(bool cancelable);
    bool isCancelable() const;

  signals:
    // The text shown changed (for tools that follow the program).
    void messageChanged(const QString& text);
    void cancelRequested();

  public slots:
    void setMessage(QString waitMessage);
    void setMessageWithoutAppend(QString waitMessage);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void startCircle();

    double parentOpacity;
    QWaitingCircle* circle = nullptr;
    QPushButton* cancelButton = nullptr;
    Ui::QWaitDialog* form;
};
