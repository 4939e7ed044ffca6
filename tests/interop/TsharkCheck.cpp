// SPDX-License-Identifier: MIT
#include "tests/interop/TsharkCheck.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Low byte first, the order the capture file's own header and record fields use; the IP and UDP
// headers inside the packets take PutBE16.
void PutLE16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}
void PutLE32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutBE16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

// An IPv4 header and a UDP header from 127.0.0.1 to 127.0.0.1:port, then the
// datagram (link type 101: raw IP).
std::string IPv4Datagram(uint16_t port, const TBytes& payload) {
  std::string ip;
  const uint16_t udpLength = static_cast<uint16_t>(8 + payload.size());
  ip.push_back(0x45);
  ip.push_back(0);
  PutBE16(&ip, static_cast<uint16_t>(20 + udpLength));
  PutBE16(&ip, 0);   // identification
  PutBE16(&ip, 0);   // flags, fragment offset
  ip.push_back(64);  // TTL
  ip.push_back(17);  // UDP
  PutBE16(&ip, 0);   // checksum, below
  // The explicit length keeps the zero bytes of the addresses; without it the string would end
  // after the first 0x7F.
  ip += std::string("\x7F\x00\x00\x01\x7F\x00\x00\x01", 8);
  uint32_t sum = 0;
  // Sums the 20 header bytes as ten big-endian words while the checksum field is still zero. For a
  // 12-byte payload the total length is 40, the sum 0x1833B folds to 0x833C, and its complement
  // 0x7CC3 is stored.
  for (size_t i = 0; i < 20; i += 2)
    sum += (static_cast<uint8_t>(ip[i]) << 8) | static_cast<uint8_t>(ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t checksum = static_cast<uint16_t>(~sum);
  ip[10] = static_cast<char>(checksum >> 8);
  ip[11] = static_cast<char>(checksum & 0xFF);
  PutBE16(&ip, port);  // source port: the same, as between two session ports
  PutBE16(&ip, port);
  PutBE16(&ip, udpLength);
  PutBE16(&ip, 0);  // no UDP checksum
  ip.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return ip;
}

bool RunTshark(const std::string& arguments, std::string* output) {
  const std::string command = "tshark " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  // A non-zero exit of tshark counts as failure, even when it has printed something.
  return pclose(pipe) == 0;
}

}  // namespace

// Searches for marks only, so an empty result passes too: check what TsharkDecode returned first.
bool TTsharkResult::Clean() const {
  return Verbose.find("Malformed") == std::string::npos &&
         Expert.find("Errors (") == std::string::npos &&
         Expert.find("Warns (") == std::string::npos;
}

bool IsTsharkInstalled() {
  return system("command -v tshark >/dev/null 2>&1") == 0;
}

// Builds the whole capture in memory, writes it to a temporary file and has tshark read that file
// twice, once for each field of the result.
bool TsharkDecode(const std::vector<TCapturedDatagram>& datagrams, TTsharkResult* result) {
  *result = TTsharkResult();
  if (!IsTsharkInstalled()) return false;
  char path[] = "/tmp/orv-tshark-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  std::string file;
  // Readers tell the file's byte order from this number, so it must be written in the same order
  // as the fields after it.
  PutLE32(&file, 0xA1B2C3D4);  // pcap, microseconds
  PutLE16(&file, 2);
  PutLE16(&file, 4);
  PutLE32(&file, 0);
  PutLE32(&file, 0);
  PutLE32(&file, 65535);
  PutLE32(&file, 101);  // raw IP
  uint32_t second = 1000;
  for (const TCapturedDatagram& d : datagrams) {
    const std::string packet = IPv4Datagram(d.Port, d.Bytes);
    // Each packet is stamped one second after the one before, starting at 1000.
    PutLE32(&file, second++);
    PutLE32(&file, 0);
    // Captured length, then original length: equal, as no packet is cut short.
    PutLE32(&file, static_cast<uint32_t>(packet.size()));
    PutLE32(&file, static_cast<uint32_t>(packet.size()));
    file += packet;
  }
  // A short write counts as failure, and tshark is then not run.
  const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
  close(fd);
  bool ok = false;
  if (written) {
    // Session commands are recognised by their signature on any port.
    const std::string decode = std::string("-r ") + path +
                               " -d udp.port==" + std::to_string(TSHARK_DATA_PORT) +
                               ",rtp -d rtp.pt==97,rtpmidi";
    ok = RunTshark(decode + " -V", &result->Verbose) &&
         RunTshark(decode + " -q -z expert", &result->Expert);
  }
  unlink(path);
  return ok;
}
