/*
 * Builds display names by comparing every token with all the others, and adds a reader or serial
 * only to those whose label is shared.
 */
#include "TokenNames.h"

#include <QCoreApplication>

namespace
{
QString tr(const char* text)
{
    return QCoreApplication::translate("MainWindow", text);
}
} // namespace

QStringList tokenNamesApart(const QVector<TokenIdentity>& tokens, const std::function<QString(int)>& serial)
{
    QStringList names;
    for (int i = 0; i < tokens.size(); ++i)
    {
        bool sameLabel = false;
        bool sameReader = false;
        for (int j = 0; j < tokens.size(); ++j)
            if (j != i && tokens[j].label == tokens[i].label)
            {
                sameLabel = true;
                sameReader = sameReader || tokens[j].reader == tokens[i].reader;
            }
        // The serial is asked for only when the reader cannot tell the tokens apart. Two "Demo"
        // tokens in reader "A" become "Demo (serial 12)" and "Demo (serial 13)"; without a serial
        // they fall back to the reader, so names can still coincide.
        const QString number = sameLabel && (sameReader || tokens[i].reader.isEmpty()) && serial
                                   ? serial(i).trimmed()
                                   : QString();
        if (!sameLabel)
            names << tokens[i].label;
        else if (!number.isEmpty())
            names << tr("%1 (serial %2)").arg(tokens[i].label, number);
        else if (!tokens[i].reader.isEmpty())
            names << tr("%1 (%2)").arg(tokens[i].label, tokens[i].reader);
        else
            names << tokens[i].label;
    }
    return names;
}
