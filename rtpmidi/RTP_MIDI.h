// RTP-MIDI session handler (RFC 6295 payload, session protocol IN/OK/NO/BY/CK/RS).
// PLACEHOLDER CONTRACT: the public operations the engine uses. The transport
// work completes this class (fields, internal operations, tests).
#ifndef ORV_RTP_MIDI_H
#define ORV_RTP_MIDI_H

#include <stdint.h>

typedef void (*TRTPMIDICallback)(void* context, unsigned int length, unsigned char* data,
                                 unsigned int timestamp);

class CRTP_MIDI {
 public:
  CRTP_MIDI(unsigned int sysexBufferSize, TRTPMIDICallback callback, void* context);
  ~CRTP_MIDI();
  void SetCallback(TRTPMIDICallback callback, void* context);
  void setSessionName(char* name);
  int InitiateSession(unsigned int remoteAddress, unsigned short remoteControlPort,
                      unsigned short remoteDataPort, unsigned short localControlPort,
                      unsigned short localDataPort, bool initiator);
  void RunSession();
  void CloseSession();
  int getSessionStatus();
  int GetLatency();
  bool ReadAndResetConnectionLost();
  bool RemotePeerHasClosedSession();
  bool RemotePeerHasRefusedSession();
  bool SendRTPMIDIBlock(unsigned int length, unsigned char* block);
};

#endif
