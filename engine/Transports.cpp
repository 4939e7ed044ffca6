// SPDX-License-Identifier: MIT
// The one place in the engine that knows the transports apart.
#include "engine/Transports.h"

#include <new>

#include "discovery/Discovery.h"
#include "engine/RTEngine.h"
#include "netump/NetUMPHandler.h"
#include "rtpmidi/RTP_MIDI.h"

namespace {

// Bytes of an RTP-MIDI handler's buffer for incoming SysEx: a received
// SysEx of up to 2047 bytes reaches the virtual output whole.
constexpr unsigned int RTP_SYSEX_BUFFER_BYTES = 2048;

int StartRTPMIDI(const TTransportStart& start, TStartedHandler* started) {
  // The data port is the next port: a control port of 65535 has none, on
  // either side (the peer's would be port 0, which no datagram can reach).
  if (start.LocalPort + 1 > MAX_UDP_PORT || start.PeerPort + 1 > MAX_UDP_PORT)
    return ENGINE_NO_DATA_PORT;
  CRTP_MIDI* handler = new (std::nothrow) CRTP_MIDI(RTP_SYSEX_BUFFER_BYTES, nullptr, nullptr);
  if (handler == nullptr) return ENGINE_NO_HANDLER;
  handler->SetCallback(RTPMIDICallback, start.Context);
  handler->setSessionName(const_cast<char*>(start.Name));
  handler->SetJournalEnabled(start.RecoveryJournal);
  handler->SetAdmission(start.Admit, start.Context);
  const int result = handler->InitiateSession(
      start.PeerAddress, static_cast<unsigned short>(start.PeerPort),
      static_cast<unsigned short>(start.PeerPort + 1), static_cast<unsigned short>(start.LocalPort),
      static_cast<unsigned short>(start.LocalPort + 1), start.Initiator);
  if (result != 0) {
    delete handler;
    return result == -1   ? ENGINE_LOCAL_PORT_TAKEN
           : result == -2 ? ENGINE_DATA_PORT_TAKEN
                          : ENGINE_NOT_STARTED;
  }
  started->Handler = handler;
  started->RTP = handler;
  return ENGINE_OK;
}

int StartNetUMP(const TTransportStart& start, TStartedHandler* started) {
  CNetUMPHandler* handler = new (std::nothrow) CNetUMPHandler(nullptr, nullptr);
  if (handler == nullptr) return ENGINE_NO_HANDLER;
  handler->SetMIDICallback(NetUMPCallback, start.Context);
  handler->SetEndpointName(const_cast<char*>(start.Name));
  if (start.ProductInstanceId != nullptr)
    handler->SetProductInstanceID(const_cast<char*>(start.ProductInstanceId));
  handler->SetAdmission(start.Admit, start.Context);
  if ((start.Required != nullptr && !handler->SetRequiredCredentials(*start.Required)) ||
      (start.Given != nullptr && !handler->SetCredentials(*start.Given))) {
    delete handler;
    return ENGINE_NO_SECRET;
  }
  const int result =
      handler->InitiateSession(start.PeerAddress, static_cast<unsigned short>(start.PeerPort),
                               static_cast<unsigned short>(start.LocalPort), start.Initiator);
  if (result != 0) {
    delete handler;
    return result == -1 ? ENGINE_LOCAL_PORT_TAKEN : ENGINE_NOT_STARTED;
  }
  started->Handler = handler;
  started->UMP = handler;
  return ENGINE_OK;
}

const TTransport TRANSPORTS[] = {
    // Control port and data port; one message behind its delta time per block.
    {SESSION_MODE_RTPMIDI, 2, RTP_MAX_BLOCK - 1, DISCOVERY_MODE_RTPMIDI, false, StartRTPMIDI},
    {SESSION_MODE_NETUMP, 1, CNetUMPMIDI1::MAX_MESSAGE, DISCOVERY_MODE_NETUMP, true, StartNetUMP},
};

}  // namespace

const TTransport* TransportOf(uint32_t mode) {
  for (const TTransport& t : TRANSPORTS) {
    if (t.Mode == mode) return &t;
  }
  return nullptr;
}

int StartTransportHandler(const TTransport& t, const TTransportStart& start,
                          TStartedHandler* started) {
  *started = TStartedHandler();
  const int result = t.Start(start, started);
  // A peer known by a name that did not resolve yet: no invitation until an
  // address comes.
  if (result == 0 && !start.PeerAddressKnown) started->Handler->SetPeerAddress(0);
  return result;
}
