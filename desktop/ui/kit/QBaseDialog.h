// The base of every dialog: a frameless child laid over the widget that opens
// it, painted as a white veil with its content on opaque white.
#pragma once

#include <QDialog>

class QBaseDialog : public QDialog
{
    Q_OBJECT

  public:
    explicit QBaseDialog(QWidget* parent);

    // The veil's alpha over the window and over another dialog.
    static const int veilOverWindow = 243;
    static const int veilOverDialog = 190;

  protected:
    // Where the dialog's own widgets lie, the dialogs opened over it left out.
    QRect contentRect() const;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

    bool noReposition;
};
