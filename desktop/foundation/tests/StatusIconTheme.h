// A theme folder of the test's own whose tick and cross differ (green and red), made
// the configuration's theme, and which of the two a status label shows.
#pragma once

#include "Configuration.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMap>
#include <QTemporaryDir>

class StatusIconTheme
{
  public:
    // Writes both pictures and points System/ThemeFolder and System/Direction at them.
    bool install()
    {
        if (!folder.isValid())
            return false;
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->insert(QStringLiteral("System/ThemeFolder"), folder.path());
        configurationSettings->insert(QStringLiteral("System/Direction"), QStringLiteral("ltr"));
        QDir(folder.path()).mkpath(QStringLiteral("ltr/icons"));
        correct = QImage(4, 4, QImage::Format_ARGB32);
        correct.fill(Qt::green);
        wrong = QImage(4, 4, QImage::Format_ARGB32);
        wrong.fill(Qt::red);
        return correct.save(folder.filePath(QStringLiteral("ltr/icons/icon_correct.png"))) &&
               wrong.save(folder.filePath(QStringLiteral("ltr/icons/icon_wrong.png")));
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
