// The base of every dialog: a frameless child laid over the widget that opens
// it, painted as a faint white veil.
#pragma once

#include <QDialog>

class QBaseDialog : public QDialog
{
    Q_OBJECT

  public:
    explicit QBaseDialog(QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

    bool noReposition;
};
