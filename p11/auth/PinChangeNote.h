// What the processes of one user tell each other about a card's user PIN, at no cost in APDUs: a
// file per card in the user's note places (UserNoteDirectory: the runtime directory's folder and
// the home's) whose content changes whenever a process of the module changes or resets the PIN, or
// finds the PIN it remembers refused. A logged-in process that reads another content than at its
// login sends no PIN it remembers. A renewal writes every place that takes it and a read looks at
// every place, so processes with and without a runtime directory see each other's changes.
// The file holds random digits, nothing of the PIN; its name is the card's serial number in hex,
// so a serial the card makes up names no other path.
#ifndef DUNVALE_PINCHANGENOTE_H
#define DUNVALE_PINCHANGENOTE_H

#include "BinString.h"

#include <cstdint>
#include <string>

namespace PinChangeNote
{
// The card's notes as they are now, each with its place; empty when there is none. Read once in a
// card lock (lock: its serial, 0 outside one): a note is renewed only under a lock of the card, so
// none of another process's changes while this one holds it, and this process's own renewal is
// read afresh. A later read looks at each place's note once and reads them again when one moved.
CBinString Read(const CBinString& serial, uint64_t lock = 0);
// Gives the card's note a new content that no process read before, in every place that takes it;
// false when no place could.
bool Renew(const CBinString& serial);
} // namespace PinChangeNote

#endif
