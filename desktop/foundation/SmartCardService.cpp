/*
 * Opens a PC/SC context only to judge its return code, unless the environment variable already
 * answers.
 */
#include "SmartCardService.h"

#include <QByteArray>

#include <winscard.h>

bool smartCardServiceRunning()
{
    const QByteArray given = qgetenv("ZEDKA_SMARTCARD_SERVICE");
    if (given == "running" || given == "stopped")
        return given == "running";
    SCARDCONTEXT context = 0;
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
    if (rv == SCARD_S_SUCCESS)
        SCardReleaseContext(context);
    // Other failures, such as SCARD_E_NO_MEMORY, still give true.
    return rv != SCARD_E_NO_SERVICE && rv != SCARD_E_SERVICE_STOPPED;
}
