#include "EnrolmentLogin.h"

#include "Features.h"
#include "QPKCSManager.h"
#include "token/QLoginDialog.h"

#include <QMetaObject>

namespace EnrolmentLogin
{
bool askAgain(QPKCSManager* manager, CK_SESSION_HANDLE session, QWidget* parent, bool removed)
{
    // The token has dropped it already; a logout leaves no doubt about the session's state.
    manager->logout(session);
    QLoginDialog login(manager, session, parent);
    if (removed)
        login.setTokenRemoved();
    else
        login.setLoginEnded();
    return login.exec() == 1;
}

void answer(Features* worker, bool loggedIn)
{
    QMetaObject::invokeMethod(worker, loggedIn ? "resumeAfterLogin" : "abandonAfterLogin",
                              Qt::QueuedConnection);
}
} // namespace EnrolmentLogin
