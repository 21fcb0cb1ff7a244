// The one way the program asks for a file name to save to or open, so that
// tests can answer without a dialog.
#pragma once

#include <QString>

class QWidget;

namespace FileDialogs
{
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter);
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& folder,
                        const QString& filter);

// Tests: the next dialog is not shown and answers this name (empty = cancelled).
void setNextFileName(const QString& name);
// Tests: the caption and filter of the last dialog that was asked for.
QString lastCaption();
QString lastFilter();
} // namespace FileDialogs
