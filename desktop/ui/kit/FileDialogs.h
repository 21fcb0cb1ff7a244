// The one way the program asks for a file or folder, so that tests and the dialog
// driver can answer without a dialog.
#pragma once

#include <QString>

class QWidget;

namespace FileDialogs
{
// `selectedFilter`, when given, receives the filter the user chose.
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& folder, const QString& filter,
                        QString* selectedFilter = nullptr);
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter);
QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& folder);

// Answers for the next choosers, in order; none is shown while one is queued (empty = cancelled).
void setNextFileName(const QString& name);
// An answer for the very next chooser, ahead of the queued ones.
void setFirstFileName(const QString& name);
// The answer setFirstFileName queued, taken back when no chooser used it.
void dropFirstFileName();
// With this on, a chooser never shows: an empty queue answers cancelled.
void setAnswersOnly(bool on);
// Drops the queue and starts the answered count again at 0.
void clearAnswers();
// Choosers answered from the queue since the last clearAnswers.
int answeredCount();

// The caption, filter and start folder of the last chooser that was asked for.
QString lastCaption();
QString lastFilter();
QString lastFolder();
} // namespace FileDialogs
