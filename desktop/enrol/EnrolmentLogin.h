// The login an enrolment or renewal lost under one of its steps (the token ended it: another
// program changed the PIN, say), asked for again on the step's session with a box that says
// why it asks.
#pragma once

#include "pkcs11.h"

class Features;
class QPKCSManager;
class QWidget;

namespace EnrolmentLogin
{
// True when the user logged in again. `removed`: the login went with the token, which left the
// reader and is back; the box says that instead.
bool askAgain(QPKCSManager* manager, CK_SESSION_HANDLE session, QWidget* parent, bool removed = false);

// The worker's step whose login ended goes on after the new login, or takes its way out.
void answer(Features* worker, bool loggedIn);
} // namespace EnrolmentLogin
