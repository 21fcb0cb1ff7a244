// Tokens alike read apart: two tokens with the same label (two demo tokens, two cards of one
// issuer) would give two lines nobody can choose between, say to wipe one of them.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

struct TokenIdentity
{
    QString label;
    QString reader;
};

// What each token is shown as, in the list's order: its label where no other token of the list
// has the same one; otherwise the label with its reader, or with the card's serial (asked of
// `serial` by the token's place in the list) where the readers read the same too.
QStringList tokenNamesApart(const QVector<TokenIdentity>& tokens,
                            const std::function<QString(int)>& serial = {});
