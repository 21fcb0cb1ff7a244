// A theme folder whose tick and cross differ, set as the configuration's theme, so
// that a test can tell which of the two a status label shows.
#pragma once

#include "Configuration.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPixmap>

class StatusIcons
{
  public:
    // Makes the icons in `folder` and points the configuration at it; false when they cannot be written.
    bool install(const QString& folder)
    {
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        configurationSettings->insert(QStringLiteral("System/ThemeFolder"), folder);
        configurationSettings->insert(QStringLiteral("System/Direction"), QStringLiteral("ltr"));
        QDir(folder).mkpath(QStringLiteral("ltr/icons"));
        correct = QImage(4, 4, QImage::Format_ARGB32);
        correct.fill(Qt::green);
        wrong = QImage(4, 4, QImage::Format_ARGB32);
        wrong.fill(Qt::red);
        return correct.save(folder + QStringLiteral("/ltr/icons/icon_correct.png")) &&
               wrong.save(folder + QStringLiteral("/ltr/icons/icon_wrong.png"));
    }
    // "correct", "wrong", "none" or "other".
    QString of(const QLabel* label) const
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
    QImage correct;
    QImage wrong;
};
