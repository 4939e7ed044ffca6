// SPDX-License-Identifier: MIT
// Entry of the desktop program: the toolkit creates the one OrvalisApp and
// runs it. (Kept apart from the library so the tests can bring their own.)
#include "gui/MainFrame.h"

wxIMPLEMENT_APP(OrvalisApp);
