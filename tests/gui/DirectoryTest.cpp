// SPDX-License-Identifier: MIT
// Directory commands: add, edit and delete peers, and the peer dialog's
// checks of name, port and address.
#include "tests/gui/GuiTestSupport.h"

namespace {

// Drives the directory list and the peer dialog through synthetic clicks, then checks the outcome
// in two places: the engine's Directory slots and the rows of the list box. Tests that need
// existing entries add them to the engine before StartWindow, so the window shows them from the
// start. A dialog is answered by the lambda in ExpectDialog, whose return value stands for the
// user's answer, and the expectations in wxTEST_DIALOG are met in the order they are listed. Rows
// and slots agree until an entry is deleted; from then on PeerRowMap links them.
class gui_Directory : public GuiTest {};

struct TPeerInput {
  const char* name;
  const char* address;
  const char* port;
  bool listener;
};

// Fills in the fields without pressing a button, so the caller still chooses between ClickOK and
// ClickCancel.
void Type(AddRemotePeerDialog* d, const TPeerInput& in) {
  d->PeerNameText->SetValue(in.name);
  d->IPAddressText->SetValue(in.address);
  d->PeerPortText->SetValue(in.port);
  d->ListenerCheck->SetValue(in.listener);
}

// Refusals in their order: name first, then port, then address, for a
// listener as for a peer that is invited (a listener's address may be
// empty, not wrong). The dialog stays open with the input; nothing is
// stored.
TEST_F(gui_Directory, DialogRefusalsInOrder) {
  // Rows with several faults pin the order of the checks: with an empty name, "bad" and "70000"
  // the box must speak of the name, and with "Keys" in front of the same two values it must speak
  // of the port.
  struct Case {
    TPeerInput in;
    const char* message;
    const char* caption;
  } cases[] = {
      {{"", "bad", "70000", false}, "Name can not be empty", "Remote peer name"},
      {{"", "", "", true}, "Name can not be empty", "Remote peer name"},
      {{"Keys", "bad", "70000", false}, "Invalid port number", "Remote peer UDP port"},
      {{"Keys", "10.0.0.1", "-5", false}, "Invalid port number", "Remote peer UDP port"},
      {{"Keys", "10.0.0.256", "5004", false}, "Invalid IP address", "Remote peer IP address"},
      {{"Keys", "", "5004", false}, "Invalid IP address", "Remote peer IP address"},
      {{"Keys", "255.255.255.255", "5004", false}, "Invalid IP address", "Remote peer IP address"},
      {{"Laptop", "10.0.0.1", "99999", true}, "Invalid port number", "Remote peer UDP port"},
      {{"Laptop", "10.0.0.256", "", true}, "Invalid IP address", "Remote peer IP address"},
      {{"Laptop", "my laptop", "", true}, "Invalid IP address", "Remote peer IP address"},
  };
  // One window serves all the cases, which works because each of them must leave the directory
  // empty.
  StartWindow();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in.name) + "/" + c.in.address + "/" + c.in.port);
    // The message box opens inside ClickOK, while the dialog's lambda is still running, so it is
    // listed after the dialog.
    wxTEST_DIALOG(Click(Frame->AddPeerButton),
                  ExpectDialog<AddRemotePeerDialog>([&](AddRemotePeerDialog* d) {
                    Type(d, c.in);
                    // The return code stays 0 as long as nothing has ended the dialog.
                    EXPECT_EQ(ClickOK(d), 0) << "the dialog stays open";
                    EXPECT_EQ(d->PeerNameText->GetValue(), c.in.name);
                    EXPECT_EQ(d->IPAddressText->GetValue(), c.in.address);
                    return ClickCancel(d);
                  }),
                  ExpectBox(c.message, c.caption, wxICON_ERROR));
    // Slot 0 is where a first entry would go, so finding it free shows that neither OK nor Cancel
    // stored the input.
    EXPECT_FALSE(RTEngine->Directory[0].InUse);
    EXPECT_EQ(Frame->DirectoryListBox->GetCount(), 0u);
  }
}

TEST_F(gui_Directory, AcceptedPeersAreStoredAsParsed) {
  struct Case {
    TPeerInput in;
    uint32_t address;
    uint32_t port;
  } cases[] = {
      {{"Full", "10.0.0.1", "5004", false}, 0x0A000001, 5004},
      {{"Short", "10.1", "5004", false}, 0x0A000001, 5004},  // the C library's short form
      {{"PortZero", "192.168.1.20", "0", false}, 0xC0A80114, 0},
      // A listener: nobody in particular, or the one host that may invite.
      {{"Listener", "", "", true}, 0, 0},
      {{"ListenerAt", "127.0.0.2", "", true}, 0x7F000002, 0},
      {{"ListenerAtPort", "127.0.0.3", "5004", true}, 0x7F000003, 5004},
  };
  StartWindow();
  // The entries pile up from case to case, so slot is the index of the new entry in the engine and
  // of its row in the list.
  int slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.name);
    wxTEST_DIALOG(Click(Frame->AddPeerButton),
                  ExpectDialog<AddRemotePeerDialog>([&](AddRemotePeerDialog* d) {
                    EXPECT_EQ(d->GetTitle(), "Remote peer");
                    EXPECT_EQ(d->GetSize().GetWidth(), 338);
                    EXPECT_GE(d->GetSize().GetHeight(), 319);
                    // From the second case on, the empty fields also show that nothing is carried
                    // over from the previous dialog.
                    EXPECT_EQ(d->PeerNameText->GetValue(), "");
                    EXPECT_FALSE(d->ListenerCheck->GetValue());
                    Type(d, c.in);
                    return ClickOK(d);
                  }));
    const TREMOTE_ENTRY& e = RTEngine->Directory[slot];
    ASSERT_TRUE(e.InUse);
    EXPECT_EQ(e.Name, c.in.name);
    EXPECT_EQ(e.IPAddress, c.address);
    EXPECT_EQ(e.Port, c.port);
    EXPECT_EQ(e.Passive, c.in.listener);
    // Stops the test here if the row is missing, because GetString below needs a valid index.
    ASSERT_EQ(Frame->DirectoryListBox->GetCount(), static_cast<unsigned int>(slot + 1));
    EXPECT_EQ(Frame->DirectoryListBox->GetString(slot), c.in.name);
    EXPECT_EQ(Frame->DirectoryListBox->GetSelection(), wxNOT_FOUND);
    slot++;
  }
}

// Editing shows the entry (a listener for anyone with empty address and
// port, one for a host with them) and stores what the dialog returns.
TEST_F(gui_Directory, EditShowsEntryAndStoresChanges) {
  // Nothing is deleted in this test, so row and slot numbers stay the same.
  RTEngine->AddPeerEntry("Keys", 0x0A000001, 5004, false);
  RTEngine->AddPeerEntry("Laptop", 0, 0, true);
  RTEngine->AddPeerEntry("Tablet", 0x7F000003, 5006, true);
  StartWindow();
  wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 2),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  EXPECT_EQ(d->IPAddressText->GetValue(), "127.0.0.3");
                  EXPECT_EQ(d->PeerPortText->GetValue(), "5006");
                  EXPECT_TRUE(d->ListenerCheck->GetValue());
                  // Emptied: anyone the policy admits.
                  d->IPAddressText->SetValue("");
                  return ClickOK(d);
                }));
  // The address goes from 0x7F000003 to 0 while the untouched port 5006 survives, and the entry is
  // still a listener.
  EXPECT_EQ(RTEngine->Directory[2].IPAddress, 0u);
  EXPECT_EQ(RTEngine->Directory[2].Port, 5006u);
  EXPECT_TRUE(RTEngine->Directory[2].Passive);

  wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 1),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  EXPECT_EQ(d->PeerNameText->GetValue(), "Laptop");
                  EXPECT_EQ(d->IPAddressText->GetValue(), "");
                  EXPECT_EQ(d->PeerPortText->GetValue(), "");
                  EXPECT_TRUE(d->ListenerCheck->GetValue());
                  return ClickCancel(d);
                }));
  EXPECT_EQ(RTEngine->Directory[1].Name, "Laptop");

  wxTEST_DIALOG(DoubleClickRow(Frame->DirectoryListBox, 0),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  EXPECT_EQ(d->PeerNameText->GetValue(), "Keys");
                  EXPECT_EQ(d->IPAddressText->GetValue(), "10.0.0.1");
                  EXPECT_EQ(d->PeerPortText->GetValue(), "5004");
                  EXPECT_FALSE(d->ListenerCheck->GetValue());
                  d->PeerNameText->SetValue("Piano");
                  d->IPAddressText->SetValue("10.0.0.9");
                  d->PeerPortText->SetValue("6000");
                  return ClickOK(d);
                }));
  const TREMOTE_ENTRY& e = RTEngine->Directory[0];
  EXPECT_EQ(e.Name, "Piano");
  EXPECT_EQ(e.IPAddress, 0x0A000009u);
  EXPECT_EQ(e.Port, 6000u);
  EXPECT_FALSE(e.Passive);
  EXPECT_EQ(Frame->DirectoryListBox->GetString(0), "Piano");
}

TEST_F(gui_Directory, ThirtyThirdPeerIsRefused) {
  // Fills every slot with a distinct name and address; the last one is P31 at 0x0A000001 + 31,
  // which is 10.0.0.32.
  for (int i = 0; i < MAX_DIRECTORY_SLOTS; i++)
    RTEngine->AddPeerEntry(wxString::Format("P%d", i), 0x0A000001 + i, 5004, false);
  StartWindow();
  // The literal 32 also pins MAX_DIRECTORY_SLOTS: changing the constant makes this test fail.
  ASSERT_EQ(Frame->DirectoryListBox->GetCount(), 32u);
  // The dialog opens although the directory is full, and its input is valid, so the box can only
  // be about the missing slot.
  wxTEST_DIALOG(Click(Frame->AddPeerButton),
                ExpectDialog<AddRemotePeerDialog>([](AddRemotePeerDialog* d) {
                  Type(d, {"Extra", "10.0.0.99", "5004", false});
                  return ClickOK(d);
                }),
                ExpectBox("Too many peers created.\nCan not create a new one",
                          "Can not create new peer", wxICON_ERROR));
  ASSERT_EQ(Frame->DirectoryListBox->GetCount(), 32u);
  EXPECT_EQ(Frame->DirectoryListBox->GetString(31), "P31");
}

// Deleting takes the selected row's entry (rows and slots differ here);
// with no row selected "-" does nothing.
TEST_F(gui_Directory, DeleteRemovesTheSelectedEntry) {
  RTEngine->AddPeerEntry("A", 0x0A000001, 5004, false);
  RTEngine->AddPeerEntry("B", 0x0A000002, 5004, false);
  RTEngine->AddPeerEntry("C", 0x0A000003, 5004, false);
  // Leaves B in slot 1 and C in slot 2, which the window then lists as rows 0 and 1.
  RTEngine->DeletePeerEntry(0);
  StartWindow();
  {
    // Covers both clicks on "-": neither the one without a selection nor the real deletion may ask
    // anything.
    ThrowingHook noDialog;
    Click(Frame->DeletePeerButton);
    EXPECT_EQ(Frame->DirectoryListBox->GetCount(), 2u);
    // Row 1 stands for slot 2. Code that took the row for the slot would delete B instead of C,
    // which the checks on slots 1 and 2 below would catch.
    SelectRow(Frame->DirectoryListBox, 1);
    Click(Frame->DeletePeerButton);
    noDialog.CheckUnmetExpectations();
  }
  EXPECT_TRUE(RTEngine->Directory[1].InUse);
  EXPECT_FALSE(RTEngine->Directory[2].InUse);
  ASSERT_EQ(Frame->DirectoryListBox->GetCount(), 1u);
  EXPECT_EQ(Frame->DirectoryListBox->GetString(0), "B");
  // The map holds the slot for each listed row, and -1 for the row that has just become free.
  EXPECT_EQ(Frame->PeerRowMap[0], 1);
  EXPECT_EQ(Frame->PeerRowMap[1], -1);
}

}  // namespace
