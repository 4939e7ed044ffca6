// SPDX-License-Identifier: MIT
// Support for the tests of the desktop program under Xvfb: the modal-dialog
// hooks and expectations, "clicks" that go through the controls' event
// connections, a fixture that runs every test in its own current directory
// with a fresh engine, and a loopback RTP-MIDI peer that accepts one
// invitation. Include this before anything that includes wx/testing.h.
#ifndef ORV_GUITESTSUPPORT_H
#define ORV_GUITESTSUPPORT_H

#include <stdexcept>

class ThrowingHook;
#define wxTEST_DIALOG_HOOK_CLASS ThrowingHook
#include <wx/testing.h>

#include <gtest/gtest.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <wx/weakref.h>

#include "gui/AddRemotePeerDialog.h"
#include "gui/AddSessionDialog.h"
#include "gui/MainFrame.h"
#include "tests/common/TestUtil.h"

// wxTEST_DIALOG's hook: an unexpected or missing dialog throws out of the
// command under test (the default report would open an assert dialog and
// hang). Only for commands run directly by the test, never from inside the
// event loop.
class ThrowingHook : public wxTestingModalHook {
 public:
  using wxTestingModalHook::wxTestingModalHook;

 protected:
  void ReportFailure(const wxString& message) override {
    throw std::runtime_error(message.utf8_string());
  }
};

// The same for dialogs that open from inside the event loop (timer, real
// key presses): records a test failure instead of throwing through GTK.
class RecordingHook : public wxTestingModalHook {
 public:
  using wxTestingModalHook::wxTestingModalHook;

 protected:
  void ReportFailure(const wxString& message) override { ADD_FAILURE() << message.utf8_string(); }
};

// A message box with exactly this text, caption and icon, and only an OK
// button; answered with OK. seen, when given, counts the boxes shown.
class ExpectBox : public wxExpectModalBase<wxMessageDialog, ExpectBox> {
 public:
  ExpectBox(const wxString& message, const wxString& caption, long icon,
            std::atomic<int>* seen = nullptr)
      : Message(message), Caption(caption), Icon(icon), Seen(seen) {
    m_description = "message box \"" + message + "\"";
  }

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override;

  wxString Message;
  wxString Caption;
  long Icon;
  std::atomic<int>* Seen;
};

// The closing question (Yes and No, No the default, warning icon); answered
// with answer (wxID_YES or wxID_NO). seen, when given, is set when it opens.
class ExpectClosingQuestion : public wxExpectModalBase<wxMessageDialog, ExpectClosingQuestion> {
 public:
  explicit ExpectClosingQuestion(int answer, std::atomic<bool>* seen = nullptr)
      : Answer(answer), Seen(seen) {
    m_description = "closing question";
  }

 protected:
  int OnInvoked(wxMessageDialog* dialog) const override;

  int Answer;
  std::atomic<bool>* Seen;
};

// One of our own dialogs; act plays the user (fills fields, clicks) and
// returns what ShowModal returns.
template <class T>
class ExpectDialog : public wxExpectModalBase<T, ExpectDialog<T>> {
 public:
  explicit ExpectDialog(std::function<int(T*)> act) : Act(std::move(act)) {}

 protected:
  int OnInvoked(T* dialog) const override { return Act(dialog); }

  std::function<int(T*)> Act;
};

// Clicks as the toolkit delivers them: the command event goes to the
// control's own event handler, so the layout's connections are exercised.
void Click(wxButton* button);
void ClickCheck(wxCheckBox* check);
void SelectRow(wxListBox* list, int row);  // wxNOT_FOUND: deselect all
void DoubleClickRow(wxListBox* list, int row);
void ClickMenu(wxMenu* menu, const wxString& label);
void Choose(wxChoice* choice, int item);

// The dialog's return code after clicking OK: wxID_OK when accepted, 0 when
// the dialog refused and stays open.
int ClickOK(CAddSessionDialog* dialog);
int ClickOK(CAddRemoteDialog* dialog);
int ClickCancel(CAddSessionDialog* dialog);
int ClickCancel(CAddRemoteDialog* dialog);

// Runs the event loop until done() or timeoutMs passed; the result of done().
bool RunUntil(const std::function<bool()>& done, int timeoutMs);
// Runs the event loop for ms milliseconds.
void RunFor(int ms);

// Saves the part of the screen that window covers to ORV_SCREENSHOT_DIR/name
// (ImageMagick's import reads the display's frame buffer); false on failure.
bool Screenshot(wxWindow* window, const wxString& name);

// Cell of the participant row.
wxString Cell(wxListCtrl* list, int column);

// 127.0.0.1 in host byte order.
const uint32_t Loopback = 0x7F000001;

// What a test host sends a NetUMP session: an Invitation with an endpoint
// name, a BYE with a reason; and the code of a datagram's first command (0
// when it is no NetUMP datagram), with the codes the tests look for.
constexpr uint8_t NETUMP_INVITATION = 0x01;
constexpr uint8_t NETUMP_INVITATION_ACCEPTED = 0x10;
constexpr uint8_t NETUMP_BYE_REPLY = 0xF1;
constexpr uint8_t NETUMP_BYE_USER_TERMINATED = 0x01;
TBytes NetUMPInvitation(const char* name);
TBytes NetUMPBye(uint8_t reason);
uint8_t NetUMPCode(const TBytes& datagram);

// Every test runs in a fresh temporary current directory (where the window
// looks for config.xml) with a fresh engine in RTEngine; StartWindow builds
// the main window as the application does.
class GuiTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  void StartWindow();
  void WriteFile(const std::string& name, const std::string& text);
  std::string ReadFile(const std::string& name);
  bool FileExists(const std::string& name);
  // Adds a session straight into the engine, as a loaded file would.
  void DefineSession(int slot, const wxString& name, uint32_t port, uint32_t mode = 0,
                     const wxString& dns = wxEmptyString);
  // Selects the row showing session slot as a click would.
  void SelectSession(int slot);
  int RowOfSession(int slot);
  int RowOfPeer(int peer);
  // Makes session slot current and ticks "Enable"; asserts it worked.
  void EnableSession(int slot);

  std::string Dir;
  std::string OldDir;
  wxWeakRef<OrvalisMainFrame> Frame;
};

// A listener on 127.0.0.1, or on ip (control port Port, data port Port + 1) that
// accepts one invitation and answers the inviter's clock exchanges, so an
// RTP-MIDI session inviting it opens. Silent() stops every answer, as a
// peer that vanished.
class CFakeRTPPeer {
 public:
  explicit CFakeRTPPeer(const char* name, uint32_t ip = Loopback);
  ~CFakeRTPPeer();
  uint16_t Port;
  void Silent() { Quiet = true; }
  // From now on it answers every data packet that carries a journal with an
  // "RS" naming the journal's checkpoint as one 32-bit number, as a peer
  // does that reads (and misreads) every journal.
  void ReadsEveryJournal() { EchoCheckpoints = true; }
  bool Opened() const { return ClockAnswered; }

 private:
  void Run();
  void Answer(CUdpPeer& socket, const TBytes& datagram, uint16_t fromPort);
  std::string Name;
  uint32_t IP;
  CUdpPeer* Control;
  CUdpPeer* Data;
  std::atomic<bool> Stop{false};
  std::atomic<bool> Quiet{false};
  std::atomic<bool> EchoCheckpoints{false};
  std::atomic<bool> ClockAnswered{false};
  std::thread Worker;
};

#endif
