// The process-wide table of card objects: all card managers of one session
// share one card object per reader, counted by its users.
#pragma once

#include "BinString.h"

namespace Prynn23Card
{
class CPrynn23Smartcard;
class CPrynn23SmartcardDelegate;

const unsigned long MaxCards = 900;

// The card of that reader and session, with one more use; null when none.
CPrynn23Smartcard* FindCard(const CBinString& readerName, unsigned long sessionId);
// False when the table is full; otherwise the card is entered with one use.
bool AddCard(CPrynn23Smartcard* card, unsigned long sessionId);
// One use less; the last use (or a card the table does not hold) disconnects
// the card, leaving it in the reader, and deletes the card object.
void DeleteCard(CPrynn23Smartcard* card);
// DeleteCard by a card manager that goes away: a card that outlives this use
// no longer asks the manager about its reader.
void DeleteCard(CPrynn23Smartcard* card, CPrynn23SmartcardDelegate* manager);
// Diagnostics: cards entered, and the uses of one (0 when absent).
unsigned long CardCount();
unsigned long CardUses(const CPrynn23Smartcard* card);
// A forked child: the parent's cards (their connections, contexts and locks)
// are left alone, never used or freed, and the table starts empty.
void ForgetInheritedCards();
} // namespace Prynn23Card
