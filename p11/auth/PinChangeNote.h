// What the processes of one user tell each other about a card's user PIN, at no cost in APDUs: a
// file per card in the user's runtime directory whose content changes whenever a process of the
// module changes or resets the PIN, or finds the PIN it remembers refused. A logged-in process
// that reads another content than at its login sends no PIN it remembers.
//
// The directory is $XDG_RUNTIME_DIR/dunvale; when the runtime directory is missing or not this
// user's, or its folder is not this user's alone, ~/.morvane/pin-notes (DUNVALE_HOME for HOME, as
// the registry), and without a home of the user's, /tmp/dunvale-UID. A folder is used only when it
// is a real directory of this user that no one else may enter (0700); the trace (standard error)
// says once why one was passed over.
// The file holds random digits, nothing of the PIN; its name is the card's serial number in hex,
// so a serial the card makes up names no other path.
#ifndef DUNVALE_PINCHANGENOTE_H
#define DUNVALE_PINCHANGENOTE_H

#include "BinString.h"

#include <string>

namespace PinChangeNote
{
// The note for the card with this serial number as it is now; empty when there is none or the
// directory is not safe to use.
CBinString Read(const CBinString& serial);
// Gives the card's note a new content that no process read before; false when nothing could be
// written (the directory is missing and cannot be made, or is not this user's alone).
bool Renew(const CBinString& serial);
// The directory the notes are in, as the environment and the folders are now; empty when none of
// the places can hold them.
std::string Directory();
} // namespace PinChangeNote

#endif
