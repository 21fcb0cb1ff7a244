// The PC/SC test double: a shared library with the SCard* functions that the
// token library binds by name, over simulated readers and cards, with faults
// that a real resource manager cannot be made to show. Tests drive it through
// these control functions (resolve them from the same library handle).
#pragma once

#ifdef __cplusplus
extern "C"
{
#endif

    // Forgets every reader, context, handle, fault and counter; the service runs.
    void ScardDoubleReset(void);

    // Readers come and go like hot-plugged ones (the PnP notification fires).
    // The per-reader functions below act only on readers that exist.
    void ScardDoubleAddReader(const char* reader);
    void ScardDoubleRemoveReader(const char* reader);

    void ScardDoubleInsertCard(const char* reader, const unsigned char* atr, unsigned long atrLength);
    void ScardDoubleRemoveCard(const char* reader);
    // The state and protocol SCardStatus reports for the reader's card.
    void ScardDoubleSetCardStatus(const char* reader, unsigned long state, unsigned long protocol);

    // The next `times` calls of SCardEstablishContext fail with `rv`.
    void ScardDoubleFailEstablish(unsigned long times, long rv);
    // Every SCardGetStatusChange that names the reader fails with `rv` (0 ends the fault).
    void ScardDoubleFailReader(const char* reader, long rv);
    // The service goes away: waits in progress end with `waitResult`, later calls
    // give SCARD_E_NO_SERVICE. ScardDoubleStartService brings it back.
    void ScardDoubleStopService(long waitResult);
    void ScardDoubleStartService(void);
    // The next `times` calls of SCardCancel come too early: like a cancel that
    // reaches pcsc-lite before the wait it means has begun, they are lost.
    void ScardDoubleLoseCancels(unsigned long times);

    // Number of calls of one SCard* function, by its name.
    unsigned long ScardDoubleCalls(const char* function);
    // Blocks until `waiters` calls of SCardGetStatusChange are blocked waiting
    // for a change, or the time runs out; non-zero when they are.
    int ScardDoubleWaitForWaiters(unsigned long waiters, unsigned long milliseconds);
    // The protocol of the send PCI of the last SCardTransmit.
    unsigned long ScardDoubleLastTransmitProtocol(void);
    // Contexts established and not released; lists not given back.
    unsigned long ScardDoubleOpenContexts(void);
    unsigned long ScardDoubleOpenAllocations(void);

#ifdef __cplusplus
}
#endif
