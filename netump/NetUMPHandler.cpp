// PLACEHOLDER: replaced by the NetUMP transport.
#include "netump/NetUMPHandler.h"
CNetUMPHandler::CNetUMPHandler(TNetUMPCallback, void*) {}
CNetUMPHandler::~CNetUMPHandler() {}
void CNetUMPHandler::SetCallback(TNetUMPCallback, void*) {}
void CNetUMPHandler::SetEndpointName(char*) {}
void CNetUMPHandler::SetProductInstanceID(char*) {}
int CNetUMPHandler::InitiateSession(unsigned int, unsigned short, unsigned short, bool) { return -3; }
void CNetUMPHandler::RunSession() {}
void CNetUMPHandler::CloseSession() {}
int CNetUMPHandler::GetSessionStatus() { return 0; }
bool CNetUMPHandler::ReadAndResetConnectionLost() { return false; }
bool CNetUMPHandler::RemotePeerClosedSession() { return false; }
bool CNetUMPHandler::SendUMPMessage(unsigned int*) { return false; }
