// The maker's applet installed, or installed anew, through the Java Card
// support library, which talks to the reader itself: the card access is let
// go around its work, and the card is powered down and recognised again after
// an installation. The layout writers of both applet generations use it.
#pragma once

#include "Prynn23Smartcard.h"

namespace TarskCard
{
class CCredentialAuthenticator;
}

namespace applet
{
// 0, or 2 when the library is missing, the card is no Java Card or the installation failed.
TarskCard::RV LoadPrynnApplet(Prynn23Card::CPrynn23Smartcard* card, unsigned int appletType);
// The card connected anew (already connected counts as done).
TarskCard::RV Reconnect(Prynn23Card::CPrynn23Smartcard* card);
// The applet installed with the card lock released, then the card reconnected and recognised,
// and the lock taken again with the authenticator whether the installation worked or not.
TarskCard::RV Renew(Prynn23Card::CPrynn23Smartcard* card, TarskCard::CCredentialAuthenticator* authenticator,
                    unsigned int appletType);
} // namespace applet
