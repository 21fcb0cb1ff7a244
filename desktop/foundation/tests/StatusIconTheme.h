// A theme folder whose tick and cross differ (green and red), made the configuration's
// theme, and which of the two a status label shows.
#pragma once

#include "Configuration.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QPixmap>
#include <QTemporaryDir>

class StatusIconTheme
{
  public:
    // In a temporary folder of its own; System/ThemeFolder and System/Direction point at it.
    bool install() { return folder.isValid() && install(folder.path(), false); }
    // In `at`; with `emptyFirst` the configuration is emptied before.
    bool install(const QString& at, bool emptyFirst = true)
    {
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        if (emptyFirst)
            configurationSettings->clear();
        configurationSettings->insert(QStringLiteral("System/ThemeFolder"), at);
        configurationSettings->insert(QStringLiteral("System/Direction"), QStringLiteral("ltr"));
        QDir(at).mkpath(QStringLiteral("ltr/icons"));
        correct = QImage(4, 4, QImage::Format_ARGB32);
        correct.fill(Qt::green);
        wrong = QImage(4, 4, QImage::Format_ARGB32);
        wrong.fill(Qt::red);
        return correct.save(at + QStringLiteral("/ltr/icons/icon_correct.png")) &&
               wrong.save(at + QStringLiteral("/ltr/icons/icon_wrong.png"));
    }
    QString path() const { return folder.path(); }
    // "correct", "wrong", "other", or "none" for a label without a picture.
    QString shownBy(const QLabel* label) const
    {
        const QPixmap shown = label->pixmap(Qt::ReturnByValue);
        if (shown.isNull())
            return QStringLiteral("none");
        const QImage image = shown.toImage().convertToFormat(QImage::Format_ARGB32);
        return image == correct ? QStringLiteral("correct")
               : image == wrong ? QStringLiteral("wrong")
                                : QStringLiteral("other");
    }

  private:
    QTemporaryDir folder;
    QImage correct;
    QImage wrong;
};
