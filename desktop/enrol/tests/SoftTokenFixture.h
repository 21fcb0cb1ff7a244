// A software self-enrolment against the enrolment test server, with the dialogs answered
// by the driver: the moment after a folder was checked, and the folder step.
#pragma once

#include "EnrolServerFixture.h"
#include "P12Contents.h"

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QObject>
#include <QString>

#include <functional>
#include <utility>

// Runs `what` with the file's full path the first time a folder dialog accepts a folder:
// after the dialog's own check, before the worker writes.
class AfterTheFolderCheck : public QObject
{
  public:
    explicit AfterTheFolderCheck(std::function<void(const QString&)> what) : what(std::move(what))
    {
        qApp->installEventFilter(this);
    }
    ~AfterTheFolderCheck() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Show || !watched->inherits("SelectFolderST"))
            return false;
        if (auto* edit = watched->findChild<QLineEdit*>(QStringLiteral("fileEdit")))
            connect(edit, &QLineEdit::textChanged, this,
                    [this](const QString& path)
                    {
                        if (ran || path.isEmpty())
                            return;
                        ran = true;
                        what(path);
                    });
        return false;
    }
    bool ran = false;

  private:
    std::function<void(const QString&)> what;
};

// The driver's step that chooses a folder and types the file's password twice.
inline QString folderStep(const QString& folder, bool ok = true)
{
    return QStringLiteral("SelectFolderST: choose fileButton=%1; type newPassword=p12pass9; type "
                          "confirmPassword=p12pass9%2")
        .arg(folder, ok ? QStringLiteral("; press okButton") : QString());
}
