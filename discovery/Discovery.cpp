// SPDX-License-Identifier: MIT
#include "discovery/Discovery.h"

struct TDiscoveryState {};

CDiscovery::CDiscovery() : State(nullptr) {}
CDiscovery::~CDiscovery() { Stop(); }
bool CDiscovery::Start() { return false; }
void CDiscovery::Stop() {}
bool CDiscovery::Available() const { return false; }
int CDiscovery::Advertise(unsigned int, const std::string&, uint32_t, uint16_t, const std::string&) { return 0; }
void CDiscovery::Withdraw(unsigned int) {}
std::string CDiscovery::AdvertisedName(unsigned int) const { return std::string(); }
int CDiscovery::FoundPeers(TFOUND_PEER*, int) const { return 0; }
uint32_t CDiscovery::Generation() const { return 0; }
int CDiscovery::ResolveHost(const std::string&, int, uint32_t*) { return RESOLVE_NOT_FOUND; }
bool IsValidHostName(const std::string&) { return false; }
