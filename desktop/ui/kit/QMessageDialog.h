// The program's message box: information, question or error, as an overlay.
#pragma once

#include "QBaseDialog.h"

#include "pkcs11.h"

#include <QList>
#include <QString>

class QPKCSManager;

namespace Ui
{
struct QMessageDialog;
}

class QMessageDialog : public QBaseDialog
{
    Q_OBJECT

  public:
    enum Kind
    {
        Information = 0,
        Question = 1,
        Error = 2,
    };

    QMessageDialog(const QString& text, int kind, QPKCSManager* manager, QWidget* parent);
    ~QMessageDialog() override;

    int messageKind() const { return kind; }
    QString messageText() const;

    static void showInformation(const QString& text, QWidget* parent, QPKCSManager* manager);
    static void showError(const QString& text, QWidget* parent, QPKCSManager* manager);
    static int showQuestion(const QString& text, QWidget* parent, QPKCSManager* manager);

    // Tests: the next box of the static functions is not shown and answers this.
    static void setNextAnswer(int answer);
    struct ShownBox
    {
        int kind;
        QString text;
    };
    // Tests: every box of the static functions, answered or shown, in order.
    static QList<ShownBox> shownBoxes();
    static void clearShownBoxes();

  private slots:
    void on_saveButton_clicked();
    void slotsChanged(CK_ULONG slotID, int status);

  private:
    static int run(const QString& text, int kind, QWidget* parent, QPKCSManager* manager);

    Ui::QMessageDialog* form;
    int kind;
};
