// The registry side of making an unknown Java Card usable: the known cards that
// can serve as templates, the copy of a template under the new card's key, and
// the same entries as REGEDIT4 text. No widget here; the dialog shows the results.
#pragma once

#include "QOSManager.h"

#include <QString>
#include <QStringList>

namespace UnknownCardRegistry
{
extern const char* const cardListPath;
extern const char* const legacyCardListPath;
extern const char* const smartCardsPath;

struct Templates
{
    QStringList names;   // combo-box texts
    QStringList paths;   // the template entry of each name
    bool legacy = false; // read from the 1.0.9 card list
};

// Reads the known cards, then drops the process's copy of the registry so that the
// next write starts from the file as it is then.
Templates readTemplates();

QString cardEntryPath(bool legacy, const QString& cardKey);
QString smartCardEntryPath(const QString& cardName);

// False for texts that would name another key than the one meant (or none).
bool isKeyName(const QString& name);

enum Outcome
{
    Done = 0,
    CannotWrite, // `path` names the entry that could not be written
    CannotRead,  // `path` names the template
};

struct Result
{
    Outcome outcome = Done;
    QString path;
};

// Copies the template's values under the card's key and adds the smart-card entry,
// then writes the registry back to its file. `info.name` is the new card's name.
Result registerCard(const QString& templatePath, bool legacy, const QString& cardKey,
                    const SmartCardInfo& info, bool rebrand);

// The REGEDIT4 text of the two entries; CannotRead when the template cannot be opened.
Result exportText(const QString& templatePath, bool legacy, const QString& cardKey, const SmartCardInfo& info,
                  QString& text);
} // namespace UnknownCardRegistry
