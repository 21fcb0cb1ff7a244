/*
 * Searches the session for objects that match both the class and the role and hands back the first
 * handle; a failed search and an empty one both leave 0, so the returned code tells them apart.
 */
#include "UserPinObject.h"

#include "QPKCSManager.h"
#include "dunvale_vendor.h"

#include <QVector>

quint32 findUserPinObject(QPKCSManager* manager, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* object)
{
    CK_OBJECT_CLASS credentialClass = CKO_AUTHENTICATION_OBJECT;
    CK_ULONG role = CKAID_USER_PIN;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &credentialClass, sizeof credentialClass},
                             {CKA_CRED_ROLE, &role, sizeof role}};
    QVector<CK_OBJECT_HANDLE> found;
    const quint32 rv = manager->findObjects(session, search, 2, &found);
    *object = rv == 0 && !found.isEmpty() ? found.first() : 0;
    return rv;
}
