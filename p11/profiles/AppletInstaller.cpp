/*
 * Installs the applet through the Java Card support library and then brings the card object back
 * in step with the card. Renew runs the whole sequence and calls LoadPrynnApplet and Reconnect as
 * its steps; power-down and reconnection follow only a successful installation.
 */
#include "AppletInstaller.h"

#include <string>

#include "JavaCardLibrary.h"

using TarskCard::RV;

namespace applet
{
RV LoadPrynnApplet(Prynn23Card::CPrynn23Smartcard* card, unsigned int appletType)
{
    if (!card || !jclib::LoadJavaCardHandlingLibrary())
        return TarskCard::RV_CARD_ERROR;
    const std::string reader(
        reinterpret_cast<const char*>(static_cast<const unsigned char*>(card->GetReaderName())),
        card->GetReaderName().Length());
    unsigned char isJavaCard = 0, appletPresent = 0;
    long rv = jclib::JC_IsAJavaCard(reader.c_str(), &isJavaCard, &appletPresent);
    // The applet type matters only for a first installation; a card that already has the applet is
    // reinstalled without it. A card that is no Java Card becomes -1 and so ends as RV_CARD_ERROR.
    if (rv == 0 && isJavaCard)
        rv = appletPresent ? jclib::JC_ReinstallCardApp(reader.c_str(), 0, 0, 0)
                           : jclib::JC_InitCardApp(reader.c_str(), appletType, 0, 0, 0);
    else if (rv == 0)
        rv = -1;
    jclib::UnloadJavaCardHandlingLibrary();
    return rv == 0 ? TarskCard::RV_OK : TarskCard::RV_CARD_ERROR;
}

RV Reconnect(Prynn23Card::CPrynn23Smartcard* card)
{
    const RV rv = card->RequestCard(3, true);
    return rv == TarskCard::RV_ALREADY_CONNECTED ? TarskCard::RV_OK : rv;
}

RV Renew(Prynn23Card::CPrynn23Smartcard* card, TarskCard::CCredentialAuthenticator* authenticator,
         unsigned int appletType)
{
    const bool held = card->IsCardAccessLocked();
    if (held)
        card->UnlockCardAccess(false);
    // The Java Card library reaches the card over a connection of its own.
    card->ReleaseKeptTransaction();
    RV rv = LoadPrynnApplet(card, appletType);
    if (rv == TarskCard::RV_OK)
    {
        card->DisconnectAndUnpowerCard();
        rv = Reconnect(card);
    }
    // Only a lock that was held on entry is taken again.
    if (held)
        card->LockCardAccess(true, false, authenticator);
    return rv;
}
} // namespace applet
