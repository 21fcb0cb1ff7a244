// The PIN dialogs over the fake module: a theme whose correct and wrong icons
// differ, so that a status label tells which it shows, a shown parent window, and
// the boxes the dialogs raise.
#pragma once

#include "Configuration.h"
#include "ManagerFixture.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"

#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>

// Gives PIN dialog tests a theme in a temporary folder with a green correct icon and a red wrong
// one, both 4 by 4 pixels, and points the global configuration at it. A test builds its dialog
// over the shown window, finds its parts by object name, and reads a status by comparing the
// label's pixmap with the two images kept here. SetUp() and TearDown() both clear the
// configuration and the recorded boxes, so nothing carries over from one test to the next.
class PinDialogFixture : public ManagerFixture
{
  protected:
    void SetUp() override
    {
        ManagerFixture::SetUp();
        ASSERT_TRUE(theme.isValid());
        // The map is global and is emptied, not deleted, in TearDown(), so later tests in the same
        // process reuse it.
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        configurationSettings->insert(QStringLiteral("System/ThemeFolder"), theme.path());
        configurationSettings->insert(QStringLiteral("System/Direction"), QStringLiteral("ltr"));
        // The folder name has to match the direction set above, and it must exist before the icons
        // are saved.
        QDir(theme.path()).mkpath(QStringLiteral("ltr/icons"));
        correct = QImage(4, 4, QImage::Format_ARGB32);
        correct.fill(Qt::green);
        wrong = QImage(4, 4, QImage::Format_ARGB32);
        wrong.fill(Qt::red);
        ASSERT_TRUE(correct.save(theme.filePath("ltr/icons/icon_correct.png")));
        ASSERT_TRUE(wrong.save(theme.filePath("ltr/icons/icon_wrong.png")));
        QMessageDialog::clearShownBoxes();
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        QMessageDialog::clearShownBoxes();
        configurationSettings->clear();
        ManagerFixture::TearDown();
    }

    template <typename T> static T* part(QDialog& dialog, const char* name)
    {
        T* widget = dialog.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    static QZedkaBalloonTip* balloon(QDialog& dialog)
    {
        // Gives the first match among all descendants, or null when the dialog has no balloon.
        for (QWidget* widget : dialog.findChildren<QWidget*>())
            if (auto* tip = dynamic_cast<QZedkaBalloonTip*>(widget))
                return tip;
        return nullptr;
    }
    // "correct", "wrong", "none" or "other": what the status label shows.
    QString icon(QDialog& dialog, const char* status = "PINStatus")
    {
        const QPixmap shown = part<QLabel>(dialog, status)->pixmap(Qt::ReturnByValue);
        if (shown.isNull())
            return QStringLiteral("none");
        // Images of different formats do not compare equal, so the pixmap is brought to the format
        // of the stored icons first.
        const QImage image = shown.toImage().convertToFormat(QImage::Format_ARGB32);
        return image == correct ? QStringLiteral("correct")
               : image == wrong ? QStringLiteral("wrong")
                                : QStringLiteral("other");
    }
    QStringList boxTexts() const
    {
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }

    QTemporaryDir theme;
    QImage correct;
    QImage wrong;
    QWidget window;
};
