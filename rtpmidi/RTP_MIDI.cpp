// PLACEHOLDER: replaced by the RTP-MIDI transport.
#include "rtpmidi/RTP_MIDI.h"
CRTP_MIDI::CRTP_MIDI(unsigned int, TRTPMIDICallback, void*) {}
CRTP_MIDI::~CRTP_MIDI() {}
void CRTP_MIDI::SetCallback(TRTPMIDICallback, void*) {}
void CRTP_MIDI::setSessionName(char*) {}
int CRTP_MIDI::InitiateSession(unsigned int, unsigned short, unsigned short, unsigned short,
                               unsigned short, bool) { return -3; }
void CRTP_MIDI::RunSession() {}
void CRTP_MIDI::CloseSession() {}
int CRTP_MIDI::getSessionStatus() { return 0; }
int CRTP_MIDI::GetLatency() { return -1; }
bool CRTP_MIDI::ReadAndResetConnectionLost() { return false; }
bool CRTP_MIDI::RemotePeerHasClosedSession() { return false; }
bool CRTP_MIDI::RemotePeerHasRefusedSession() { return false; }
bool CRTP_MIDI::SendRTPMIDIBlock(unsigned int, unsigned char*) { return false; }
