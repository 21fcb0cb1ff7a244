// The one object through which the program reaches tokens: slots, tokens,
// sessions, login and PINs over the library binding. It keeps no session,
// slot or login state of its own; yes/no answers are 0 for yes, 1 for no, or
// the library's error code.
#pragma once

#include "QPKCS.h"

#include <QVector>

class QPKCSManager : public QPKCS
{
    Q_OBJECT

  public:
    QPKCSManager();

    quint32 getInfo(CK_INFO* info);
    quint32 getSlotList(bool tokenPresent, QVector<CK_SLOT_ID>* slotList);
    quint32 getSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info);
    quint32 getTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info);
    quint32 waitForSlotEvent(CK_SLOT_ID* slotID);

    quint32 openSession(CK_SLOT_ID slotID, CK_SESSION_HANDLE* session);
    quint32 closeSession(CK_SESSION_HANDLE session);
    quint32 closeAllSessions(CK_SLOT_ID slotID);
    quint32 getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info);
    CK_SLOT_ID sessionSlotID(CK_SESSION_HANDLE session);
    quint32 loggedIn(CK_SESSION_HANDLE session, CK_USER_TYPE userType);

    quint32 login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const QString& pin);
    quint32 logout(CK_SESSION_HANDLE session);
    quint32 initPIN(CK_SESSION_HANDLE session, const QString& pin);
    quint32 setPIN(CK_SESSION_HANDLE session, const QString& oldPin, const QString& newPin);
    quint32 setPIN(CK_SLOT_ID slotID, CK_USER_TYPE userType, const QString& oldPin, const QString& newPin);

    quint32 tokenPresent(CK_SLOT_ID slotID);
    quint32 sessionExist(CK_SESSION_HANDLE session);

  signals:
    void slotsChanged(CK_ULONG slotID, int status);
};
