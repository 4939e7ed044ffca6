// NetUMP session handler (Universal MIDI Packets over UDP with FEC).
// PLACEHOLDER CONTRACT: the public operations the engine uses. The transport
// work completes this class (fields, internal operations, tests).
#ifndef ORV_NETUMPHANDLER_H
#define ORV_NETUMPHANDLER_H

#include <stdint.h>

typedef void (*TNetUMPCallback)(void* context, unsigned int* ump);

class CNetUMPHandler {
 public:
  CNetUMPHandler(TNetUMPCallback callback, void* context);
  ~CNetUMPHandler();
  void SetCallback(TNetUMPCallback callback, void* context);
  void SetEndpointName(char* name);
  void SetProductInstanceID(char* id);
  int InitiateSession(unsigned int ip, unsigned short remotePort, unsigned short localPort,
                      bool initiator);
  void RunSession();
  void CloseSession();
  int GetSessionStatus();
  bool ReadAndResetConnectionLost();
  bool RemotePeerClosedSession();
  bool SendUMPMessage(unsigned int* ump);
};

#endif
