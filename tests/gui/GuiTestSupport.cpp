// SPDX-License-Identifier: MIT
#include "tests/gui/GuiTestSupport.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include "engine/RTEngine.h"

// --- Expectations --------------------------------------------------------

int ExpectBox::OnInvoked(wxMessageDialog* dialog) const {
  // The checks here are EXPECTs, so a wrong text or icon is reported while the box still gets its
  // answer and the test goes on.
  const long style = dialog->GetMessageDialogStyle();
  EXPECT_EQ(dialog->GetMessage(), Message);
  EXPECT_EQ(dialog->GetCaption(), Caption);
  // The style also carries button bits; the mask leaves just the icon for an exact comparison.
  EXPECT_EQ(style & wxICON_MASK, Icon) << "icon of \"" << Message << "\"";
  EXPECT_TRUE(style & wxOK) << "OK button of \"" << Message << "\"";
  EXPECT_FALSE(style & (wxYES_NO | wxCANCEL)) << "only OK for \"" << Message << "\"";
  // Counts up rather than setting a flag, so one counter can be shared by several expected boxes;
  // null means nobody counts.
  if (Seen != nullptr) (*Seen)++;
  return wxID_OK;
}

// Checks the question asked on closing and gives the answer the test chose, so one class serves
// both the Yes and the No path.
int ExpectClosingQuestion::OnInvoked(wxMessageDialog* dialog) const {
  const long style = dialog->GetMessageDialogStyle();
  EXPECT_EQ(
      dialog->GetMessage(),
      "Closing this application will terminate all active sessions.\nAre you sure you want to "
      "continue ?");
  EXPECT_EQ(dialog->GetCaption(), "Closing Orvalis");
  EXPECT_EQ(style & wxICON_MASK, wxICON_WARNING);
  // Compares the whole set of buttons, so an additional OK or Cancel fails as well as a missing
  // Yes or No.
  EXPECT_EQ(style & (wxYES_NO | wxOK | wxCANCEL), wxYES_NO);
  EXPECT_TRUE(style & wxNO_DEFAULT);
  if (Seen != nullptr) *Seen = true;
  return Answer;
}

// --- Clicks --------------------------------------------------------------

static void Deliver(wxWindow* control, wxEvent& event) {
  // A native event names its control as the sender, so this one must too. ProcessEvent runs the
  // handlers before it returns, and callers can check the effects at once.
  event.SetEventObject(control);
  control->GetEventHandler()->ProcessEvent(event);
}

// An event sent by hand would reach the handler of a disabled button too, hence the check. A
// failed ASSERT leaves just this function; the calling test continues.
void Click(wxButton* button) {
  ASSERT_TRUE(button->IsEnabled()) << "a disabled button takes no click";
  wxCommandEvent event(wxEVT_BUTTON, button->GetId());
  Deliver(button, event);
}

// SetValue sends no event of its own. The box is toggled first, so a handler sees the new state in
// the control as well as in the event.
void ClickCheck(wxCheckBox* check) {
  ASSERT_TRUE(check->IsEnabled()) << "a disabled check box takes no click";
  check->SetValue(!check->GetValue());
  wxCommandEvent event(wxEVT_CHECKBOX, check->GetId());
  event.SetInt(check->GetValue() ? 1 : 0);
  Deliver(check, event);
}

// With wxNOT_FOUND it clears the selection and sends an event carrying -1. SetSelection and
// Deselect do not report a change themselves, so the event is sent by hand.
void SelectRow(wxListBox* list, int row) {
  if (row == wxNOT_FOUND) {
    for (unsigned int i = 0; i < list->GetCount(); i++) list->Deselect(static_cast<int>(i));
  } else {
    ASSERT_LT(row, static_cast<int>(list->GetCount()));
    list->SetSelection(row);
  }
  wxCommandEvent event(wxEVT_LISTBOX, list->GetId());
  event.SetInt(row);
  Deliver(list, event);
}

// Selects first, as the first click of a real double click does, so handlers that go by the
// current selection find the row.
void DoubleClickRow(wxListBox* list, int row) {
  SelectRow(list, row);
  wxCommandEvent event(wxEVT_LISTBOX_DCLICK, list->GetId());
  event.SetInt(row);
  Deliver(list, event);
}

// Looks the item up by its label, so a renamed menu item fails here instead of being silently
// skipped.
void ClickMenu(wxMenu* menu, const wxString& label) {
  int id = menu->FindItem(label);
  ASSERT_NE(id, wxNOT_FOUND) << "no menu item " << label;
  menu->SendEvent(id);
}

void Choose(wxChoice* choice, int item) {
  ASSERT_TRUE(choice->IsEnabled()) << "a disabled choice takes no selection";
  ASSERT_LT(item, static_cast<int>(choice->GetCount()));
  choice->SetSelection(item);
  wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
  event.SetInt(item);
  Deliver(choice, event);
}

// Returns what the handler made of the click: 0 when the dialog is still open, otherwise the code
// it ended with. An ExpectDialog lambda can pass this on as the dialog's result.
int ClickOK(CAddSessionDialog* dialog) {
  Click(dialog->AcceptButton);
  return dialog->GetReturnCode();
}
int ClickOK(CAddRemoteDialog* dialog) {
  Click(dialog->AcceptButton);
  return dialog->GetReturnCode();
}
int ClickCancel(CAddSessionDialog* dialog) {
  Click(dialog->CancelButton);
  return dialog->GetReturnCode();
}
int ClickCancel(CAddRemoteDialog* dialog) {
  Click(dialog->CancelButton);
  return dialog->GetReturnCode();
}

// Keeps timers, events and idle work going while it waits. The condition is tested before the
// clock, so one that already holds succeeds even with a timeout of 0.
bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  double end = NowMs() + timeoutMs;
  while (!done()) {
    // A last look at the condition, in case it came true just as the time ran out.
    if (NowMs() > end) return done();
    // With true, a call made while another yield is in progress returns quietly instead of raising
    // an assertion.
    wxTheApp->Yield(true);
    wxTheApp->ProcessIdle();
    wxMilliSleep(5);
  }
  return true;
}

// The condition never holds, so the full time passes and the result means nothing.
void RunFor(int ms) {
  RunUntil([] { return false; }, ms);
}

// Reads the first row, so the list must have one.
wxString Cell(wxListCtrl* list, int column) {
  return list->GetItemText(0, column);
}

// --- NetUMP datagrams ----------------------------------------------------

// Written here from the wire layout, apart from the handler's own builders:
// "MIDI", then each command's header word (code, payload words, two bytes
// of its own) and payload.
TBytes NetUMPInvitation(const char* name) {
  const size_t length = strlen(name);
  // Rounds the name and its terminating zero up to whole words of four bytes: "Bob" takes (3 + 1 +
  // 3) / 4 = 1 word, "Keys" takes 8 / 4 = 2.
  const uint8_t nameWords = static_cast<uint8_t>((length + 1 + 3) / 4);
  TBytes out = Bytes("'MIDI'");
  // The name's words in byte 2, no capabilities; an empty product
  // instance id (one word of zeros) after the name.
  out.insert(out.end(), {0x01, static_cast<uint8_t>(nameWords + 1), nameWords, 0x00});
  out.insert(out.end(), name, name + length);
  // One resize adds the terminator, the padding and the empty id as zeros. For "Keys" that is 8
  // bytes of signature and header, 8 of name and 4 of id: 20 in all, matching a payload of 3
  // words.
  out.resize(8 + 4 * static_cast<size_t>(nameWords) + 4, 0);
  return out;
}

// The reason travels in the header word itself, so the payload length is 0 and the datagram ends
// after 8 bytes.
TBytes NetUMPBye(uint8_t reason) {
  TBytes out = Bytes("'MIDI' F0 00");
  out.insert(out.end(), {reason, 0x00});
  return out;
}

// Gives the code of the first command alone; 0 stands for a datagram that is too short or lacks
// the signature.
uint8_t NetUMPCode(const TBytes& datagram) {
  if (datagram.size() < 8 || !std::equal(datagram.begin(), datagram.begin() + 4, "MIDI")) return 0;
  return datagram[4];
}

// --- Fixture -------------------------------------------------------------

void GuiTest::SetUp() {
  // The old folder is stored before anything changes. If a later step fails, TearDown sees from
  // the empty strings what there is to undo.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  OldDir = cwd;
  // mkdtemp writes the final name into this array, so it can not be a string literal.
  char pattern[] = "/tmp/orvgui.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  Dir = pattern;
  ASSERT_EQ(chdir(Dir.c_str()), 0);
  RTEngine = new CRTEngine();
}

// The order matters: the timer stops first so that no refresh runs during the shutdown, and the
// engine is deleted after the idle rounds because Destroy merely schedules the window for
// deletion.
void GuiTest::TearDown() {
  if (Frame) {
    Frame->RefreshTimer.Stop();
    RTEngine->StopEngine();
    Frame->Destroy();
  }
  // Destroyed windows and dialogs go at idle time.
  for (int i = 0; i < 5; i++) {
    wxTheApp->Yield(true);
    wxTheApp->ProcessIdle();
  }
  delete RTEngine;
  RTEngine = nullptr;
  // Leaves the test's folder before removing it.
  if (!OldDir.empty()) {
    EXPECT_EQ(chdir(OldDir.c_str()), 0);
  }
  if (!Dir.empty()) wxFileName::Rmdir(Dir, wxPATH_RMDIR_RECURSIVE);
}

void GuiTest::StartWindow() {
  // The secrets go to the file in the test's folder, never to the desktop's keyring.
  Frame = new OrvalisMainFrame(nullptr, false);
  Frame->Show(true);
  // Gives the toolkit time to show and lay out the window before a test uses it.
  RunFor(50);
}

void GuiTest::WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary);
  out << text;
}

// A missing file reads as empty text; FileExists tells the two apart.
std::string GuiTest::ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool GuiTest::FileExists(const std::string& name) {
  return access(name.c_str(), F_OK) == 0;
}

// Writes the slot directly, past the session dialog. The session is left without a peer and is not
// enabled here; EnableSession does that through the window.
void GuiTest::DefineSession(int slot, const wxString& name, uint32_t port, uint32_t mode,
                            const wxString& dns) {
  TSESSION_CONTROL& s = RTEngine->Sessions[slot];
  s.SessionName = name;
  s.DNSName = dns;
  s.LocalPort = port;
  s.Mode = mode;
  s.PeerIndex = -1;
  s.InUse = true;
}

// Searches the map from row to slot backwards, since a slot number is no row number once entries
// are missing.
int GuiTest::RowOfSession(int slot) {
  for (int row = 0; row < MAX_SESSION_SLOTS; row++)
    if (Frame->SessionRowMap[row] == slot) return row;
  return wxNOT_FOUND;
}

int GuiTest::RowOfPeer(int peer) {
  for (int row = 0; row < MAX_DIRECTORY_SLOTS; row++)
    if (Frame->PeerRowMap[row] == peer) return row;
  return wxNOT_FOUND;
}

void GuiTest::SelectSession(int slot) {
  int row = RowOfSession(slot);
  ASSERT_NE(row, wxNOT_FOUND) << "session " << slot << " is not listed";
  SelectRow(Frame->SessionListBox, row);
  // Shows that the window's handler took the event, not just that the row is highlighted.
  ASSERT_EQ(Frame->CurrentSession, slot);
}

void GuiTest::EnableSession(int slot) {
  SelectSession(slot);
  {
    ThrowingHook noDialog;
    ClickCheck(Frame->EnableCheck);
    noDialog.CheckUnmetExpectations();
  }
  // Both sides are checked: the engine's session is running and the window has kept the tick.
  ASSERT_TRUE(RTEngine->Sessions[slot].Enabled);
  ASSERT_TRUE(Frame->EnableCheck->GetValue());
}

// --- Loopback RTP-MIDI peer ----------------------------------------------

CFakeRTPPeer::CFakeRTPPeer(const char* name, uint32_t ip) : Name(name), IP(ip) {
  Port = FindFreeUdpPort(true, true);
  Control = new CUdpPeer(Port, ip);
  // The data socket sits one port above the control socket, the pairing RTP-MIDI expects.
  Data = new CUdpPeer(static_cast<uint16_t>(Port + 1), ip);
  // Started last, because Run uses both sockets at once.
  Worker = std::thread([this] { Run(); });
}

// The thread must have ended before the sockets go, or Run would still be receiving on them.
CFakeRTPPeer::~CFakeRTPPeer() {
  Stop = true;
  Worker.join();
  delete Control;
  delete Data;
}

// A single thread serves both sockets in turn, so two answers never overlap.
void CFakeRTPPeer::Run() {
  TBytes datagram;
  uint16_t from = 0;
  while (!Stop) {
    if (Control->Receive(&datagram, 5, &from)) Answer(*Control, datagram, from);
    if (Data->Receive(&datagram, 5, &from)) Answer(*Data, datagram, from);
  }
}

// Most significant byte first, as the network expects: 0x0BADCAFE becomes 0B AD CA FE.
static void Put32(TBytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void CFakeRTPPeer::Answer(CUdpPeer& socket, const TBytes& datagram, uint16_t fromPort) {
  const uint32_t ssrc = 0x0BADCAFE;
  // Handled ahead of the Quiet test, so a quiet peer still echoes checkpoints. The minimum of 14
  // bytes makes the second length octet readable for a long header.
  if (EchoCheckpoints && &socket == Data && datagram.size() >= 14 && datagram[0] == 0x80 &&
      (datagram[1] & 0x7F) == 0x61 && (datagram[12] & 0x40) != 0) {
    // The journal follows the MIDI list; its checkpoint is its second and
    // third octets.
    const bool longHeader = (datagram[12] & 0x80) != 0;
    // The low four bits are the list's length, extended by the next octet in a long header: 0x43
    // puts the journal at 13 + 3 = 16, while 0xC1 0x02 puts it at 14 + 258 = 272.
    const size_t journal =
        longHeader ? 14 + ((datagram[12] & 0x0F) << 8 | datagram[13]) : 13 + (datagram[12] & 0x0F);
    if (journal + 3 > datagram.size()) return;
    TBytes rs = Bytes("FF FF 'RS'");
    Put32(rs, ssrc);
    rs.insert(rs.end(), {0, 0, datagram[journal + 1], datagram[journal + 2]});
    // The packet came from the sender's data port, but feedback belongs on its control port, one
    // below.
    Control->SendTo(static_cast<uint16_t>(fromPort - 1), rs, IP);
    return;
  }
  if (Quiet || datagram.size() < 16 || datagram[0] != 0xFF || datagram[1] != 0xFF) return;
  if (datagram[2] == 'I' && datagram[3] == 'N') {
    // "OK" with the inviter's token, our SSRC and name.
    TBytes ok = Bytes("FF FF 'OK' 00000002");
    ok.insert(ok.end(), datagram.begin() + 8, datagram.begin() + 12);
    Put32(ok, ssrc);
    ok.insert(ok.end(), Name.begin(), Name.end());
    ok.push_back(0);
    // Answers on the socket the invitation came in on, so the control and data invitations are
    // both accepted by the same code.
    socket.SendTo(fromPort, ok, IP);
  } else if (datagram[2] == 'C' && datagram[3] == 'K' && datagram.size() >= 36 &&
             datagram[8] == 0) {
    // Count 1: timestamp 1 echoed, our clock as timestamp 2.
    TBytes ck = Bytes("FF FF 'CK'");
    Put32(ck, ssrc);
    ck.insert(ck.end(), {1, 0, 0, 0});
    ck.insert(ck.end(), datagram.begin() + 12, datagram.begin() + 20);
    Put32(ck, 0);
    // The lower half of a 64-bit timestamp in units of 0.1 ms: 1500 ms is sent as 15000.
    Put32(ck, static_cast<uint32_t>(NowMs() * 10));
    Put32(ck, 0);
    Put32(ck, 0);
    socket.SendTo(fromPort, ck, IP);
    ClockAnswered = true;
  }
}

// Crops the picture of the whole screen to the window's rectangle, so anything covering the window
// is in it too; raise the window first.
bool Screenshot(wxWindow* window, const wxString& name) {
  wxFileName::Mkdir(ORV_SCREENSHOT_DIR, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
  wxRect r = window->GetScreenRect();
  wxString command = wxString::Format("import -window root -crop %dx%d+%d+%d +repage '%s/%s'",
                                      r.width, r.height, r.x, r.y, ORV_SCREENSHOT_DIR, name);
  // Waits without dispatching events, so the window does not change meanwhile. An exit code of 0
  // is success; a command that can not be started counts as failure.
  return wxExecute(command, wxEXEC_SYNC | wxEXEC_NOEVENTS) == 0;
}
