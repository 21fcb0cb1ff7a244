// The 77-byte statement by which the maker's applets make themselves known when
// the PKCS#15 application is selected, and the exchange in which the library
// answers it with the host statement. The applet statement is a machine setting
// beside the host statement, with the project's default when the setting is
// absent or malformed.
#pragma once

#include "BinString.h"
#include "IntrusivePtr.h"
#include "TransportAPDU.h"

namespace Prynn23Card
{
extern const char* const AppletStatementValue;
const size_t AppletStatementLength = 77;

CBinString GetAppletStatement();

// A0 00 00 00 63 "PKCS-15".
CBinString Pkcs15ApplicationId();

// What selecting an application by name led to.
struct StatementSelection
{
    // Of the last command sent: the SELECT, or the PUT DATA of the host statement.
    TarskCard::RV rv = 0;
    bool hostStatementSent = false;
    // The application the card asks to be selected next; empty when none.
    CBinString nextAid;

    // The applet made itself known and did not take the library's answer.
    bool HostStatementRefused() const { return hostStatementSent && rv != 0; }
};

// SELECT 00 A4 04 00 of `aid` on the transport's current channel. An answer that
// is the applet statement is answered with PUT DATA 00 DA 01 00 of the host
// statement, whose answer names the application to select next; any other
// answer that is not a file control template (6F) names it itself.
StatementSelection SelectWithStatementExchange(CTransportAPDU& transport, const CBinString& aid);

// PUT DATA of the host statement to an applet that was found selected already (it took part in no
// exchange); its answer does not matter.
void StateHostToSelectedApplet(CTransportAPDU& transport);
} // namespace Prynn23Card
