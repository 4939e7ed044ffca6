// PLACEHOLDER: config.xml reader and writer.
#include "engine/RTEngine.h"
int CRTEngine::LoadConfiguration(wxString) { return -1; }
int CRTEngine::SaveConfiguration(wxString) { return 0; }
