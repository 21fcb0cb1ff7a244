// The sentence by which the client declares itself approved software to the
// card-management server; the server echoes it in every reply. Kept on one line:
// the test server's tools read it from here.
#pragma once

inline constexpr char kClientStatement[] = "Zedka is approved client software of the Quandel card server";

static_assert(sizeof kClientStatement == 61, "the statement is 60 characters");
