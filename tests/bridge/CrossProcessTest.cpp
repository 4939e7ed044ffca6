// The bridge across two processes: this test's engine and a bridge_peer
// process, each with one session, connected over 127.0.0.1; JACK clients of
// the test write into and read from both processes' virtual ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/RTEngine.h"
#include "platform/Platform.h"
#include "tests/bridge/BridgeSupport.h"
#include "tests/bridge/JackProbe.h"
#include "tests/common/TestUtil.h"

#ifndef ORV_BRIDGE_PEER
#error ORV_BRIDGE_PEER must name the bridge_peer program
#endif

namespace {

// A child process started with a pipe on its stdin and stdout; stopped by
// its process id.
class CChild {
 public:
  explicit CChild(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    Pid = fork();
    if (Pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    Stdin = in[1];
    Stdout = fdopen(out[0], "r");
  }
  ~CChild() { Stop(); }
  std::string ReadLine() {
    char line[256];
    if (Stdout == nullptr || fgets(line, sizeof(line), Stdout) == nullptr) return "";
    return line;
  }
  void Stop() {
    if (Pid <= 0) return;
    kill(Pid, SIGTERM);
    int status;
    waitpid(Pid, &status, 0);
    Pid = -1;
    close(Stdin);
    if (Stdout) fclose(Stdout);
    Stdout = nullptr;
  }
  pid_t Pid = -1;

 private:
  int Stdin = -1;
  FILE* Stdout = nullptr;
};

class CrossProcess : public testing::TestWithParam<uint32_t> {};

TEST_P(CrossProcess, MidiBothWaysBetweenTwoProcesses) {
  uint32_t mode = GetParam();
  std::string suffix = (mode == 0 ? "R" : "U") + std::to_string(getpid());
  std::string local = "XLocal" + suffix;
  std::string remote = "XRemote" + suffix;
  uint16_t localPort = FindFreeUdpPort(true, true);
  uint16_t remotePort = FindFreeUdpPort(true, true);
  CChild child({ORV_BRIDGE_PEER, std::to_string(mode), remote, std::to_string(remotePort),
                std::to_string(localPort), "1"});
  ASSERT_GT(child.Pid, 0);
  ASSERT_EQ(child.ReadLine(), "ready 0 0\n");

  CRTEngine engine;
  RTEngine = &engine;
  ASSERT_EQ(engine.AddSession(wxString::FromUTF8(local.c_str()), "", localPort, mode), 0);
  ASSERT_EQ(engine.AddPeerEntry("remote", 0x7F000001, remotePort, false), 0);
  ASSERT_EQ(engine.EnableSession(0), 0);
  ASSERT_EQ(engine.ConnectSessionToPeer(0, 0), 0);
  ASSERT_EQ(engine.StartEngine(), 0);
  ASSERT_TRUE(WaitUntil([&] { return SessionStatus(engine, 0) == 3; }, 5000));
  // The listener opens after the initiator's last clock message arrived.
  SystemSleepMillis(100);

  CMidiProbe near(local), farSide(remote);
  ASSERT_TRUE(near.Ok() && farSide.Ok());
  std::vector<TMidiMessage> messages = {Bytes("90 3C 64"), Bytes("C0 05"), Bytes("F8"),
                                        Bytes("F2 10 20"), SysEx(13, 3), SysEx(200, 4)};
  if (mode == 0) messages.push_back(SysEx(2000, 5));
  for (CMidiProbe* from : {&near, &farSide}) {
    CMidiProbe* to = from == &near ? &farSide : &near;
    to->Clear();
    for (size_t i = 0; i < messages.size(); i++) {
      from->Send(messages[i]);
      ASSERT_TRUE(to->WaitFor(i + 1, 5000)) << "message " << i;
    }
    std::vector<TMidiMessage> got = to->Received();
    for (size_t i = 0; i < messages.size(); i++) EXPECT_EQ(Hex(got[i]), Hex(messages[i]));
  }
  child.Stop();
  engine.StopEngine();
  RTEngine = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Transports, CrossProcess, testing::Values(0u, 1u),
                         [](const testing::TestParamInfo<uint32_t>& p) {
                           return p.param == 0 ? std::string("RTPMIDI") : std::string("NetUMP");
                         });

}  // namespace
