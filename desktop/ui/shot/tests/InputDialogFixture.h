// An input dialog over a shown window, run modally and answered by the dialog
// driver; the theme's tick and cross are two plain images that differ, so a
// status label's value in the dump says which one it shows.
#pragma once

#include "Configuration.h"
#include "DialogDriver.h"
#include "DialogDump.h"
#include "FileDialogs.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"

#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <memory>

#include <gtest/gtest.h>

class InputDialogFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(theme.isValid());
        if (configurationSettings == nullptr)
            configurationSettings = new QMap<QString, QString>();
        configurationSettings->clear();
        configurationSettings->insert(QStringLiteral("System/ThemeFolder"), theme.path());
        configurationSettings->insert(QStringLiteral("System/Direction"), QStringLiteral("ltr"));
        ASSERT_TRUE(QDir(theme.path()).mkpath(QStringLiteral("ltr/icons")));
        tick = QImage(4, 4, QImage::Format_ARGB32);
        tick.fill(Qt::green);
        cross = QImage(4, 4, QImage::Format_ARGB32);
        cross.fill(Qt::red);
        ASSERT_TRUE(tick.save(theme.filePath(QStringLiteral("ltr/icons/icon_correct.png"))));
        ASSERT_TRUE(cross.save(theme.filePath(QStringLiteral("ltr/icons/icon_wrong.png"))));
        QMessageDialog::clearShownBoxes();
        FileDialogs::clearAnswers();
        FileDialogs::setAnswersOnly(true);
        window.resize(800, 600);
        window.show();
    }
    void TearDown() override
    {
        FileDialogs::clearAnswers();
        QMessageDialog::clearShownBoxes();
        configurationSettings->clear();
    }

    // Runs the dialog modally under the driver, one step a turn; its exec result.
    int drive(QDialog& dialog, const QStringList& texts)
    {
        QVector<DialogDriver::Step> steps;
        for (const QString& text : texts)
        {
            DialogDriver::Step step;
            QString why;
            EXPECT_TRUE(DialogDriver::parseStep(text, step, &why)) << qPrintable(text) << qPrintable(why);
            steps << step;
        }
        DialogDriver driver(*dump, QString());
        driver.setSteps(steps);
        driver.start();
        // A step that never comes must not hang the run.
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &dialog, &QDialog::reject);
        guard.start(60000);
        const int result = dialog.exec();
        driver.stop();
        EXPECT_FALSE(driver.failed()) << qPrintable(dump->lines().join(QLatin1Char('\n')));
        EXPECT_EQ(driver.stepsLeft(), 0);
        turns = driver.turns();
        return result;
    }

    // The fields of the dump line that starts with these fields; empty when there is none.
    QStringList line(const QStringList& start) const
    {
        const QString prefix = DialogDump::line(start) + QLatin1Char('\t');
        for (const QString& l : dump->lines())
            if (l.startsWith(prefix))
                return l.mid(prefix.size()).split(QLatin1Char('\t'));
        return {};
    }
    // A widget at a turn: shown or hidden, its state and its value.
    QStringList widget(int turn, const char* name) const
    {
        return line({QStringLiteral("WIDGET"), QString::number(turn), QString::fromLatin1(name)}).mid(1);
    }
    QString state(int turn, const char* name) const { return widget(turn, name).value(1); }
    QString value(int turn, const char* name) const { return widget(turn, name).value(2); }
    // What a status label shows: "tick", "cross", "none" or "other".
    QString icon(int turn, const char* name) const
    {
        const QString shown = value(turn, name);
        if (shown == QLatin1String("<image icon_correct.png>"))
            return QStringLiteral("tick");
        if (shown == QLatin1String("<image icon_wrong.png>"))
            return QStringLiteral("cross");
        return shown.isEmpty() ? QStringLiteral("none") : QStringLiteral("other");
    }
    // The balloon's text at a turn, or "hidden".
    QString balloon(int turn) const
    {
        const QStringList fields = line({QStringLiteral("BALLOON"), QString::number(turn)});
        if (fields.value(0) != QLatin1String("shown"))
            return QStringLiteral("hidden");
        return fields.value(1).replace(QLatin1String("\\n"), QLatin1String("\n"));
    }
    // The same for a label of a dialog driven directly.
    QString icon(const QLabel* label) const
    {
        const QPixmap shown = label->pixmap(Qt::ReturnByValue);
        if (shown.isNull())
            return QStringLiteral("none");
        const QImage image = shown.toImage().convertToFormat(QImage::Format_ARGB32);
        return image == tick    ? QStringLiteral("tick")
               : image == cross ? QStringLiteral("cross")
                                : QStringLiteral("other");
    }
    static QZedkaBalloonTip* balloonOf(QWidget* dialog)
    {
        for (QWidget* child : dialog->findChildren<QWidget*>())
            if (auto* tip = dynamic_cast<QZedkaBalloonTip*>(child))
                return tip;
        return nullptr;
    }
    QStringList boxTexts() const
    {
        QStringList texts;
        for (const QMessageDialog::ShownBox& box : QMessageDialog::shownBoxes())
            texts << box.text;
        return texts;
    }
    QTemporaryDir theme;
    QImage tick;
    QImage cross;
    QWidget window;
    // A case of a table starts with a fresh one.
    void freshDump() { dump = std::make_unique<DumpFile>(); }

    std::unique_ptr<DumpFile> dump = std::make_unique<DumpFile>();
    int turns = 0;
};
