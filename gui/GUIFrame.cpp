// SPDX-License-Identifier: MIT
// Layout of the main window, the two dialogs and the about box.
// User-interface thread only.
#include "gui/GUIFrame.h"

#include <wx/font.h>
#include <wx/settings.h>
#include <wx/statbox.h>

// --- Main window ---------------------------------------------------------

MainFrame::MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos,
                     const wxSize& size, long style)
    : wxFrame(parent, id, title, pos, size, style) {
  // Both limits are wxDefaultSize, so the frame gets no smallest or largest size from here. What
  // holds the layout open is the minimum size given to single controls below.
  SetSizeHints(wxDefaultSize, wxDefaultSize);
  SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_MENU));

  // Two columns side by side: leftSizer stacks three boxes, rightSizer (made further down) stacks
  // two. Windows belong to their parent window and sizers to the sizer or window they are added
  // to, so nothing made with new here is deleted by hand.
  wxBoxSizer* topSizer = new wxBoxSizer(wxHORIZONTAL);
  wxBoxSizer* leftSizer = new wxBoxSizer(wxVERTICAL);

  // "My Sessions"
  wxStaticBoxSizer* sessionsSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "My Sessions"), wxVERTICAL);
  // Controls shown inside a static box are created as children of that box, not of the frame. The
  // same pattern is kept for each box in this file; a control with another parent could be drawn
  // under the box or miss its clicks.
  wxStaticBox* sessionsBox = sessionsSizer->GetStaticBox();
  SessionListBox =
      new wxListBox(sessionsBox, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0);
  // A width of -1 leaves the width to the sizer; only the height, 100 pixels, is fixed.
  SessionListBox->SetMinSize(wxSize(-1, 100));
  // Proportion 0 keeps the list at its own height while wxEXPAND lets it follow the width. Spare
  // height goes to the button row below, which is added with proportion 1.
  sessionsSizer->Add(SessionListBox, 0, wxEXPAND | wxALL, 5);
  wxBoxSizer* sessionButtons = new wxBoxSizer(wxHORIZONTAL);
  AddSessionButton = new wxButton(sessionsBox, wxID_ANY, "+");
  AddSessionButton->SetMaxSize(wxSize(50, -1));
  sessionButtons->Add(AddSessionButton, 0, wxALL, 5);
  DeleteSessionButton = new wxButton(sessionsBox, wxID_ANY, "-");
  DeleteSessionButton->SetMaxSize(wxSize(50, -1));
  sessionButtons->Add(DeleteSessionButton, 0, wxALL, 5);
  sessionsSizer->Add(sessionButtons, 1, wxEXPAND, 5);
  // The three left boxes are each added with proportion 1, so they share spare height equally.
  leftSizer->Add(sessionsSizer, 1, wxEXPAND, 5);

  // "Directory"
  wxStaticBoxSizer* directorySizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Directory"), wxVERTICAL);
  wxStaticBox* directoryBox = directorySizer->GetStaticBox();
  DirectoryListBox =
      new wxListBox(directoryBox, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0);
  DirectoryListBox->SetMinSize(wxSize(-1, 100));
  directorySizer->Add(DirectoryListBox, 0, wxEXPAND | wxALL, 5);
  wxBoxSizer* directoryButtons = new wxBoxSizer(wxHORIZONTAL);
  AddPeerButton = new wxButton(directoryBox, wxID_ANY, "+");
  AddPeerButton->SetMaxSize(wxSize(50, -1));
  directoryButtons->Add(AddPeerButton, 0, wxALL, 5);
  DeletePeerButton = new wxButton(directoryBox, wxID_ANY, "-");
  DeletePeerButton->SetMaxSize(wxSize(50, -1));
  directoryButtons->Add(DeletePeerButton, 0, wxALL, 5);
  // An empty stretching item takes the free width of the row and so pushes Connect to the right
  // edge, away from + and -.
  directoryButtons->Add(0, 0, 1, wxEXPAND, 5);
  ConnectButton = new wxButton(directoryBox, wxID_ANY, "Connect");
  directoryButtons->Add(ConnectButton, 0, wxALL, 5);
  directorySizer->Add(directoryButtons, 1, wxEXPAND, 5);
  leftSizer->Add(directorySizer, 1, wxEXPAND, 5);

  // "On the network"
  NetworkBoxSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "On the network"), wxVERTICAL);
  wxStaticBox* networkBox = NetworkBoxSizer->GetStaticBox();
  FoundList = new wxListCtrl(networkBox, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                             wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VRULES);
  FoundList->SetMinSize(wxSize(-1, 100));
  // Column numbers 0 to 3 are what code filling a row must use, so inserting a column in the
  // middle shifts the meaning of the later ones. The widths are fixed pixels, 110 + 100 + 45 + 70
  // = 325 in all, and do not follow the width of the list.
  FoundList->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, 110);
  FoundList->InsertColumn(1, "Address", wxLIST_FORMAT_LEFT, 100);
  FoundList->InsertColumn(2, "Port", wxLIST_FORMAT_LEFT, 45);
  FoundList->InsertColumn(3, "Protocol", wxLIST_FORMAT_LEFT, 70);
  // Unlike the two list boxes above, this list has proportion 1 and its button row 0, so here it
  // is the list that grows with the window.
  NetworkBoxSizer->Add(FoundList, 1, wxEXPAND | wxALL, 5);
  DiscoveryStateText = new wxStaticText(networkBox, wxID_ANY, wxEmptyString);
  NetworkBoxSizer->Add(DiscoveryStateText, 0, wxLEFT | wxRIGHT, 5);
  wxBoxSizer* networkButtons = new wxBoxSizer(wxHORIZONTAL);
  networkButtons->Add(0, 0, 1, wxEXPAND, 5);
  AddFoundButton = new wxButton(networkBox, wxID_ANY, "Add to directory");
  networkButtons->Add(AddFoundButton, 0, wxALL, 5);
  NetworkBoxSizer->Add(networkButtons, 0, wxEXPAND, 5);
  leftSizer->Add(NetworkBoxSizer, 1, wxEXPAND, 5);

  // The left side keeps its minimum width; the Session box takes the rest.
  topSizer->Add(leftSizer, 0, wxEXPAND | wxALL, 5);

  // "Session"
  SessionBoxSizer = new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Session"), wxVERTICAL);
  wxStaticBox* sessionBox = SessionBoxSizer->GetStaticBox();
  wxBoxSizer* sessionInner = new wxBoxSizer(wxVERTICAL);
  // Rows 0, columns 2: the number of rows follows from the number of items. Cells fill from left
  // to right in the order of the Add calls, so each row needs exactly two of them.
  SessionGridSizer = new wxFlexGridSizer(0, 2, 0, 0);
  SessionGridSizer->SetFlexibleDirection(wxBOTH);
  SessionGridSizer->SetNonFlexibleGrowMode(wxFLEX_GROWMODE_SPECIFIED);

  EnableCheck = new wxCheckBox(sessionBox, wxID_ANY, "Enable");
  SessionGridSizer->Add(EnableCheck, 0, wxALL, 5);
  // Fills the second cell of the Enable row. Without it the "Session mode" label would land beside
  // the check box, and each later label and field would slip by one cell.
  SessionGridSizer->Add(0, 0, 1, wxEXPAND, 5);

  SessionModeLabel = new wxStaticText(sessionBox, wxID_ANY, "Session mode");
  // -1 means no wrapping: the label stays on one line however narrow its cell gets.
  SessionModeLabel->Wrap(-1);
  SessionGridSizer->Add(SessionModeLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  SessionModeText = new wxTextCtrl(sessionBox, wxID_ANY, wxEmptyString);
  // The four text fields of this grid are disabled because they only show values. Code can still
  // change them with SetValue; the user cannot.
  SessionModeText->Enable(false);
  SessionModeText->SetMinSize(wxSize(300, -1));
  SessionGridSizer->Add(SessionModeText, 0, wxALL, 5);

  PortLabel = new wxStaticText(sessionBox, wxID_ANY, "Port");
  PortLabel->Wrap(-1);
  // The one label of this grid aligned to the right, next to its short field; the others start at
  // the left of the column.
  SessionGridSizer->Add(PortLabel, 0, wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALL, 5);
  PortText = new wxTextCtrl(sessionBox, wxID_ANY, wxEmptyString);
  PortText->Enable(false);
  PortText->SetMinSize(wxSize(60, -1));
  SessionGridSizer->Add(PortText, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  LocalNameLabel = new wxStaticText(sessionBox, wxID_ANY, "Local name");
  LocalNameLabel->Wrap(-1);
  SessionGridSizer->Add(LocalNameLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  LocalNameText = new wxTextCtrl(sessionBox, wxID_ANY, wxEmptyString);
  LocalNameText->Enable(false);
  LocalNameText->SetMinSize(wxSize(300, -1));
  SessionGridSizer->Add(LocalNameText, 0, wxALL, 5);

  PublishedLabel = new wxStaticText(sessionBox, wxID_ANY, "Published as");
  PublishedLabel->Wrap(-1);
  SessionGridSizer->Add(PublishedLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  PublishedText = new wxTextCtrl(sessionBox, wxID_ANY, wxEmptyString);
  PublishedText->Enable(false);
  PublishedText->SetMinSize(wxSize(300, -1));
  SessionGridSizer->Add(PublishedText, 0, wxALL, 5);

  // Proportion 0 gives the grid just the height its rows need, and the participant list follows
  // directly under it.
  sessionInner->Add(SessionGridSizer, 0, wxEXPAND, 5);

  // The participant row takes the box's whole width: name, state (with a
  // refusal's reason) and the partner's address.
  ParticipantsLabel = new wxStaticText(sessionBox, wxID_ANY, "Participants");
  ParticipantsLabel->Wrap(-1);
  sessionInner->Add(ParticipantsLabel, 0, wxALL, 5);
  // A report list shows its rows through columns, and none are inserted at this point, so columns
  // have to exist before the first row is added.
  ParticipantsList = new wxListCtrl(sessionBox, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_VRULES);
  ParticipantsList->SetMinSize(wxSize(-1, 80));
  // With the minimum above, the height stays between 80 and 100 pixels whatever the window size;
  // the width is left free on both calls.
  ParticipantsList->SetMaxSize(wxSize(-1, 100));
  sessionInner->Add(ParticipantsList, 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
  DisconnectButton = new wxButton(sessionBox, wxID_ANY, "Disconnect");
  sessionInner->Add(DisconnectButton, 0, wxALIGN_RIGHT | wxALL, 5);
  SessionBoxSizer->Add(sessionInner, 1, wxEXPAND, 5);

  // "Who may connect", under the Session box: the listen policy, and the
  // last refused invitation with the command that adds its host.
  ListenBoxSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Who may connect"), wxVERTICAL);
  wxStaticBox* listenBox = ListenBoxSizer->GetStaticBox();
  // The position in this array is the selection number: 0 anyone, 1 peers in the directory, 2
  // nobody. Reordering the texts changes which policy a number stands for, and the count 3 passed
  // to the constructor must match the array's length.
  wxString policies[] = {"Anyone", "Peers in my directory", "Nobody"};
  ListenPolicyChoice =
      new wxChoice(listenBox, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, policies, 0);
  // Selecting from code sends no choice event, so this does not run OnListenPolicyChoice. Code
  // that sets another policy later must likewise act on it itself.
  ListenPolicyChoice->SetSelection(0);
  ListenBoxSizer->Add(ListenPolicyChoice, 0, wxALL, 5);
  wxBoxSizer* refusalSizer = new wxBoxSizer(wxHORIZONTAL);
  // A text too long for the row is cut at its end with an ellipsis instead of running under the
  // button beside it.
  RefusalText = new wxStaticText(listenBox, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                 wxDefaultSize, wxST_ELLIPSIZE_END);
  // Proportion 1 gives the text all the width that the button leaves.
  refusalSizer->Add(RefusalText, 1, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  AddRefusedButton = new wxButton(listenBox, wxID_ANY, "Add to directory");
  // Hidden while nothing was refused; its place is kept, so that the boxes
  // do not move when it shows.
  AddRefusedButton->Hide();
  refusalSizer->Add(AddRefusedButton, 0, wxALL | wxRESERVE_SPACE_EVEN_IF_HIDDEN, 5);
  ListenBoxSizer->Add(refusalSizer, 0, wxEXPAND, 5);

  // The Session box takes the spare height of the right column, while the listen box below it
  // keeps its natural height.
  wxBoxSizer* rightSizer = new wxBoxSizer(wxVERTICAL);
  rightSizer->Add(SessionBoxSizer, 1, wxEXPAND, 5);
  rightSizer->Add(ListenBoxSizer, 0, wxEXPAND | wxTOP, 5);
  topSizer->Add(rightSizer, 1, wxEXPAND | wxALL, 5);

  // The frame now owns the whole sizer tree and deletes it with itself. Layout then places the
  // controls at once rather than at the first resize, so both calls come after the last Add.
  SetSizer(topSizer);
  Layout();

  // Makes this frame the receiver of the timer's events. It does not start the timer: no tick
  // comes until Start is called.
  RefreshTimer.SetOwner(this, wxID_ANY);

  MenuBar = new wxMenuBar(0);
  HelpMenu = new wxMenu();
  wxMenuItem* aboutItem = new wxMenuItem(HelpMenu, wxID_ANY, "About", wxEmptyString, wxITEM_NORMAL);
  HelpMenu->Append(aboutItem);
  // wxID_ANY lets the toolkit pick the item's number, so it is read back and kept. Both the
  // Connect below and the Disconnect in the destructor need this same number to find the item.
  AboutItemId = aboutItem->GetId();
  // Ownership passes upwards: the item to the menu, the menu to the bar and the bar to the frame.
  // None of them may be deleted separately.
  MenuBar->Append(HelpMenu, "Help");
  SetMenuBar(MenuBar);

  Centre(wxBOTH);

  // Handlers are attached last, when every control exists, so that nothing raised while the window
  // is being built reaches a handler that uses a control not yet made.
  Connect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(MainFrame::OnClose));
  // The last argument is the object the handler runs on. Without it the toolkit would call the
  // MainFrame method on the list box itself, which is not a MainFrame. The nullptr before it is
  // unused user data.
  SessionListBox->Connect(wxEVT_COMMAND_LISTBOX_SELECTED,
                          wxCommandEventHandler(MainFrame::OnSessionListClick), nullptr, this);
  SessionListBox->Connect(wxEVT_COMMAND_LISTBOX_DOUBLECLICKED,
                          wxCommandEventHandler(MainFrame::OnSessionListDblClick), nullptr, this);
  AddSessionButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                            wxCommandEventHandler(MainFrame::OnSessionAdd), nullptr, this);
  DeleteSessionButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                               wxCommandEventHandler(MainFrame::OnSessionDelete), nullptr, this);
  DirectoryListBox->Connect(wxEVT_COMMAND_LISTBOX_SELECTED,
                            wxCommandEventHandler(MainFrame::OnDirectoryListClick), nullptr, this);
  DirectoryListBox->Connect(wxEVT_COMMAND_LISTBOX_DOUBLECLICKED,
                            wxCommandEventHandler(MainFrame::OnDirectoryListBoxDblClick), nullptr,
                            this);
  AddPeerButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                         wxCommandEventHandler(MainFrame::OnDirectoryAdd), nullptr, this);
  DeletePeerButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                            wxCommandEventHandler(MainFrame::OnDirectoryDelete), nullptr, this);
  // Connect here is the toolkit's call that attaches an event handler, and has nothing to do with
  // connecting to a peer. The same goes for Disconnect in the destructor and the button of that
  // name.
  ConnectButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED, wxCommandEventHandler(MainFrame::OnConnect),
                         nullptr, this);
  AddFoundButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                          wxCommandEventHandler(MainFrame::OnFoundPeerAdd), nullptr, this);
  // Activation is a double click or Enter on a row. It arrives as a wxListEvent, hence the other
  // handler macro; the command macro would not fit the handler's parameter.
  FoundList->Connect(wxEVT_COMMAND_LIST_ITEM_ACTIVATED,
                     wxListEventHandler(MainFrame::OnFoundListActivated), nullptr, this);
  EnableCheck->Connect(wxEVT_COMMAND_CHECKBOX_CLICKED,
                       wxCommandEventHandler(MainFrame::OnEnableSession), nullptr, this);
  DisconnectButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                            wxCommandEventHandler(MainFrame::OnDisconnect), nullptr, this);
  ListenPolicyChoice->Connect(wxEVT_COMMAND_CHOICE_SELECTED,
                              wxCommandEventHandler(MainFrame::OnListenPolicyChoice), nullptr,
                              this);
  AddRefusedButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                            wxCommandEventHandler(MainFrame::OnRefusedPeerAdd), nullptr, this);
  // wxID_ANY accepts ticks from any timer owned by this frame. A second timer would also end up in
  // OnTimer, which would then have to tell them apart by id.
  Connect(wxID_ANY, wxEVT_TIMER, wxTimerEventHandler(MainFrame::OnTimer));
  // Attached to the menu rather than the frame, with the frame as the receiver; the id limits it
  // to the About item.
  HelpMenu->Connect(AboutItemId, wxEVT_COMMAND_MENU_SELECTED,
                    wxCommandEventHandler(MainFrame::OnAbout), nullptr, this);
}

// Undoes each Connect of the constructor. The controls are still alive here, because the base
// class destroys child windows only after this body, and events raised during that later teardown
// then find no handler in a half-destroyed frame. A Disconnect matches only when the event type,
// id, method and receiver are the same as in its Connect, so a change to one must be made in both
// places.
MainFrame::~MainFrame() {
  Disconnect(wxEVT_CLOSE_WINDOW, wxCloseEventHandler(MainFrame::OnClose));
  SessionListBox->Disconnect(wxEVT_COMMAND_LISTBOX_SELECTED,
                             wxCommandEventHandler(MainFrame::OnSessionListClick), nullptr, this);
  SessionListBox->Disconnect(wxEVT_COMMAND_LISTBOX_DOUBLECLICKED,
                             wxCommandEventHandler(MainFrame::OnSessionListDblClick), nullptr,
                             this);
  AddSessionButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                               wxCommandEventHandler(MainFrame::OnSessionAdd), nullptr, this);
  DeleteSessionButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                                  wxCommandEventHandler(MainFrame::OnSessionDelete), nullptr, this);
  DirectoryListBox->Disconnect(wxEVT_COMMAND_LISTBOX_SELECTED,
                               wxCommandEventHandler(MainFrame::OnDirectoryListClick), nullptr,
                               this);
  DirectoryListBox->Disconnect(wxEVT_COMMAND_LISTBOX_DOUBLECLICKED,
                               wxCommandEventHandler(MainFrame::OnDirectoryListBoxDblClick),
                               nullptr, this);
  AddPeerButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                            wxCommandEventHandler(MainFrame::OnDirectoryAdd), nullptr, this);
  DeletePeerButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                               wxCommandEventHandler(MainFrame::OnDirectoryDelete), nullptr, this);
  ConnectButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                            wxCommandEventHandler(MainFrame::OnConnect), nullptr, this);
  AddFoundButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                             wxCommandEventHandler(MainFrame::OnFoundPeerAdd), nullptr, this);
  FoundList->Disconnect(wxEVT_COMMAND_LIST_ITEM_ACTIVATED,
                        wxListEventHandler(MainFrame::OnFoundListActivated), nullptr, this);
  EnableCheck->Disconnect(wxEVT_COMMAND_CHECKBOX_CLICKED,
                          wxCommandEventHandler(MainFrame::OnEnableSession), nullptr, this);
  DisconnectButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                               wxCommandEventHandler(MainFrame::OnDisconnect), nullptr, this);
  ListenPolicyChoice->Disconnect(wxEVT_COMMAND_CHOICE_SELECTED,
                                 wxCommandEventHandler(MainFrame::OnListenPolicyChoice), nullptr,
                                 this);
  AddRefusedButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                               wxCommandEventHandler(MainFrame::OnRefusedPeerAdd), nullptr, this);
  Disconnect(wxID_ANY, wxEVT_TIMER, wxTimerEventHandler(MainFrame::OnTimer));
  // The menu is still valid here, since its menu bar goes with the frame's base class. AboutItemId
  // must be unchanged since the constructor, or nothing is matched.
  HelpMenu->Disconnect(AboutItemId, wxEVT_COMMAND_MENU_SELECTED,
                       wxCommandEventHandler(MainFrame::OnAbout), nullptr, this);
}

// --- Authentication fields -----------------------------------------------

wxStaticBoxSizer* BuildAuthBox(wxWindow* parent, const wxString& title, TAuthControls* controls) {
  // Builds the same group of fields for both dialogs and stores each control in *controls, which
  // must not be null. The returned sizer belongs to nobody yet: the caller has to add it to its
  // own sizer. No events are attached here, so the caller also binds the method choice, and only
  // after this call.
  wxStaticBoxSizer* box =
      new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, title), wxVERTICAL);
  wxWindow* inside = box->GetStaticBox();
  // In the order of AUTH_NONE, AUTH_SECRET, AUTH_USER.
  wxString methods[] = {"None", "Shared secret", "User name and password"};
  // ShowAuthSettings casts a method number to a selection and ChosenMethod casts it back, with no
  // table between them. A changed order here would therefore make the dialogs store a method other
  // than the one on screen.
  controls->Method =
      new wxChoice(inside, wxID_ANY, wxDefaultPosition, wxDefaultSize, 3, methods, 0);
  // Starts at None, yet all fields are still enabled: greying is left to EnableAuthFields, which
  // the session dialog calls from UpdateEditionBoxes.
  controls->Method->SetSelection(0);
  box->Add(controls->Method, 0, wxEXPAND | wxALL, 5);
  wxFlexGridSizer* grid = new wxFlexGridSizer(2, 2, 5, 5);
  // Only the second column stretches, so the text fields take extra width and the labels keep
  // theirs. The four items below fill the grid as label, field, label, field.
  grid->AddGrowableCol(1);
  controls->UserLabel = new wxStaticText(inside, wxID_ANY, "User name");
  grid->Add(controls->UserLabel, 0, wxALIGN_CENTER_VERTICAL);
  // No SetMaxLength on this field or the secret: that call counts characters, while
  // ReadAuthSettings checks the length in UTF-8 bytes. Ten letters é, for example, are 10
  // characters but 20 bytes.
  controls->User = new wxTextCtrl(inside, wxID_ANY, wxEmptyString);
  grid->Add(controls->User, 1, wxEXPAND);
  controls->SecretLabel = new wxStaticText(inside, wxID_ANY, "Secret or password");
  grid->Add(controls->SecretLabel, 0, wxALIGN_CENTER_VERTICAL);
  // wxTE_PASSWORD only masks what is drawn. GetValue still returns the plain text, which is why
  // TakeSecretText empties the field after reading it.
  controls->Secret = new wxTextCtrl(inside, wxID_ANY, wxEmptyString, wxDefaultPosition,
                                    wxDefaultSize, wxTE_PASSWORD);
  grid->Add(controls->Secret, 1, wxEXPAND);
  box->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
  return box;
}

// --- Session dialog ------------------------------------------------------

CAddSessionDialog::CAddSessionDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                     const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
  // This base class lays out the controls and wires them; the values live in
  // AddSessionDialog::Parameters. The derived constructor asks for GetBestSize right after this
  // one, which gives the needed height only because the sizer is set in here.
  SetSizeHints(wxDefaultSize, wxDefaultSize);
  wxBoxSizer* mainSizer = new wxBoxSizer(wxVERTICAL);

  wxStaticBoxSizer* modeSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Mode"), wxVERTICAL);
  // The position is the stored session mode: 0 for RTP-MIDI, 1 for NetUMP. AddSessionDialog casts
  // it both ways, so a further mode needs its text at the end, the count 2 raised, and the test
  // for Mode <= 1 in UpdateEditionBoxes widened.
  wxString modes[] = {"MIDI 1.0 / RTP-MIDI", "MIDI 1.0 / NetUMP"};
  ModeChoice = new wxChoice(modeSizer->GetStaticBox(), wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            2, modes, 0);
  ModeChoice->SetSelection(0);
  modeSizer->Add(ModeChoice, 0, wxEXPAND | wxALL, 5);
  JournalCheck = new wxCheckBox(modeSizer->GetStaticBox(), wxID_ANY, "Recovery journal");
  // Agrees with the default of RecoveryJournal in TSESSION_PARAMETERS; UpdateEditionBoxes replaces
  // it with the session's own value.
  JournalCheck->SetValue(true);
  modeSizer->Add(JournalCheck, 0, wxLEFT | wxRIGHT | wxBOTTOM, 5);
  mainSizer->Add(modeSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);

  wxStaticBoxSizer* nameSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Local name"), wxVERTICAL);
  SessionNameText = new wxTextCtrl(nameSizer->GetStaticBox(), wxID_ANY, wxEmptyString);
  // Limits typing to 40 characters, not bytes.
  SessionNameText->SetMaxLength(40);
  nameSizer->Add(SessionNameText, 0, wxEXPAND | wxALL, 5);
  mainSizer->Add(nameSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);

  wxStaticBoxSizer* portSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Local Port"), wxVERTICAL);
  LocalPortText = new wxTextCtrl(portSizer->GetStaticBox(), wxID_ANY, wxEmptyString);
  // Five characters are enough for 65535 but also admit 99999 or -1, so OnOKBtn still has to check
  // the range. An empty field is read as 0, which passes that check.
  LocalPortText->SetMaxLength(5);
  portSizer->Add(LocalPortText, 0, wxALL, 5);
  mainSizer->Add(portSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);

  // Proportion 0 keeps this box at its natural height while the other rows share what is spare.
  // The call also fills Auth, so it must come before Auth.Method is bound below.
  mainSizer->Add(BuildAuthBox(this, "Clients must authenticate (NetUMP)", &Auth), 0,
                 wxEXPAND | wxLEFT | wxRIGHT, 5);

  wxBoxSizer* buttonSizer = new wxBoxSizer(wxHORIZONTAL);
  buttonSizer->Add(0, 0, 1, wxEXPAND, 5);
  // With wxID_ANY instead of wxID_OK, the dialog's built-in OK handling does not apply. A click
  // goes to OnOKBtn alone, which can refuse the input and keep the dialog open.
  AcceptButton = new wxButton(this, wxID_ANY, "OK");
  buttonSizer->Add(AcceptButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  CancelButton = new wxButton(this, wxID_ANY, "Cancel");
  buttonSizer->Add(CancelButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  mainSizer->Add(buttonSizer, 1, wxEXPAND, 5);

  SetSizer(mainSizer);
  Layout();
  Centre(wxBOTH);

  // OnOKBtn is virtual, so although the base class is named here, the click runs the override in
  // AddSessionDialog. The same holds for the other three handlers.
  AcceptButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                        wxCommandEventHandler(CAddSessionDialog::OnOKBtn), nullptr, this);
  CancelButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                        wxCommandEventHandler(CAddSessionDialog::OnCancelBtn), nullptr, this);
  // Mode and method both decide which authentication fields are editable, so a change of either
  // leads to EnableAuthFields. Only a choice by the user sends this event; after SetSelection,
  // UpdateEditionBoxes makes that call itself.
  ModeChoice->Bind(wxEVT_CHOICE, &CAddSessionDialog::OnModeChoice, this);
  Auth.Method->Bind(wxEVT_CHOICE, &CAddSessionDialog::OnAuthChoice, this);
}

// Runs after the derived destructor, which has by then wiped the secret in Parameters. The buttons
// still exist, as child windows are destroyed later by the base class.
CAddSessionDialog::~CAddSessionDialog() {
  AcceptButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                           wxCommandEventHandler(CAddSessionDialog::OnOKBtn), nullptr, this);
  CancelButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                           wxCommandEventHandler(CAddSessionDialog::OnCancelBtn), nullptr, this);
}

// --- Peer dialog ---------------------------------------------------------

CAddRemoteDialog::CAddRemoteDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                   const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
  // Same build order as the session dialog: controls and sizers first, then SetSizer and Layout,
  // then the handlers, which need the control pointers to be set.
  SetSizeHints(wxDefaultSize, wxDefaultSize);
  wxBoxSizer* mainSizer = new wxBoxSizer(wxVERTICAL);

  wxStaticBoxSizer* nameSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Name"), wxVERTICAL);
  PeerNameText = new wxTextCtrl(nameSizer->GetStaticBox(), wxID_ANY, wxEmptyString);
  PeerNameText->SetMaxLength(30);
  nameSizer->Add(PeerNameText, 0, wxEXPAND | wxALL, 5);
  mainSizer->Add(nameSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);

  wxStaticBoxSizer* addressSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "IP address or host name"), wxVERTICAL);
  IPAddressText = new wxTextCtrl(addressSizer->GetStaticBox(), wxID_ANY, wxEmptyString);
  // The longest host name.
  IPAddressText->SetMaxLength(253);
  addressSizer->Add(IPAddressText, 0, wxEXPAND | wxALL, 5);
  mainSizer->Add(addressSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);

  wxStaticBoxSizer* portSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Port"), wxVERTICAL);
  PeerPortText = new wxTextCtrl(portSizer->GetStaticBox(), wxID_ANY, wxEmptyString);
  // Limits the length only: letters and numbers up to 99999 can still be typed, so the range has
  // to be checked when the field is read.
  PeerPortText->SetMaxLength(5);
  portSizer->Add(PeerPortText, 0, wxALL, 5);
  mainSizer->Add(portSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);

  wxStaticBoxSizer* optionsSizer =
      new wxStaticBoxSizer(new wxStaticBox(this, wxID_ANY, "Options"), wxVERTICAL);
  ListenerCheck = new wxCheckBox(optionsSizer->GetStaticBox(), wxID_ANY, "Session listener");
  optionsSizer->Add(ListenerCheck, 0, wxALL, 5);
  mainSizer->Add(optionsSizer, 1, wxEXPAND | wxLEFT | wxRIGHT, 5);

  // Uses this dialog's own Auth, separate from the one in the session dialog, so the two dialogs
  // share the layout but no controls.
  mainSizer->Add(BuildAuthBox(this, "When a NetUMP session must authenticate", &Auth), 0,
                 wxEXPAND | wxLEFT | wxRIGHT, 5);

  wxBoxSizer* buttonSizer = new wxBoxSizer(wxHORIZONTAL);
  // Pushes OK and Cancel to the right edge.
  buttonSizer->Add(0, 0, 1, wxEXPAND, 5);
  AcceptButton = new wxButton(this, wxID_ANY, "OK");
  buttonSizer->Add(AcceptButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  CancelButton = new wxButton(this, wxID_ANY, "Cancel");
  buttonSizer->Add(CancelButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  mainSizer->Add(buttonSizer, 1, wxEXPAND, 5);

  SetSizer(mainSizer);
  Layout();
  Centre(wxBOTH);

  AcceptButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                        wxCommandEventHandler(CAddRemoteDialog::OnOKBtn), nullptr, this);
  CancelButton->Connect(wxEVT_COMMAND_BUTTON_CLICKED,
                        wxCommandEventHandler(CAddRemoteDialog::OnCancelBtn), nullptr, this);
  // The tick matters to the authentication fields too: EnableAuthFields is meant to be given false
  // for a listener entry, which greys them all. Bind checks the handler's type when compiling,
  // without a macro.
  ListenerCheck->Bind(wxEVT_CHECKBOX, &CAddRemoteDialog::OnListenerCheck, this);
  Auth.Method->Bind(wxEVT_CHOICE, &CAddRemoteDialog::OnAuthChoice, this);
}

// Takes the same event types, methods and receiver as the two Connect calls of the constructor;
// otherwise no entry would match.
CAddRemoteDialog::~CAddRemoteDialog() {
  AcceptButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                           wxCommandEventHandler(CAddRemoteDialog::OnOKBtn), nullptr, this);
  CancelButton->Disconnect(wxEVT_COMMAND_BUTTON_CLICKED,
                           wxCommandEventHandler(CAddRemoteDialog::OnCancelBtn), nullptr, this);
}

// --- About box -----------------------------------------------------------

AboutDialogMac::AboutDialogMac(wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxPoint& pos, const wxSize& size, long style)
    : wxDialog(parent, id, title, pos, size, style) {
  SetSizeHints(wxDefaultSize, wxDefaultSize);

  // The order of creation is not the order on screen. The Add calls below decide that: the logo,
  // created after the title and the button, is shown first.
  TitleText = new wxStaticText(this, wxID_ANY, "RTP-MIDI / NetUMP Control Panel");
  TitleText->Wrap(-1);
  // The font is set before the sizer measures the label, so the row is made high and wide enough
  // for the larger bold text.
  TitleText->SetFont(wxFont(18, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
  BuiltWithText = new wxStaticText(this, wxID_ANY, "This application is built using wxWidgets 3.2");
  BuiltWithText->Wrap(-1);
  // wxID_CANCEL is handled by wxDialog itself, which closes the box on a click or on Escape. That
  // is why this dialog attaches no handler and has none to detach.
  CloseButton = new wxButton(this, wxID_CANCEL, "Close");
  // Starts with no picture. The explicit size of 278 by 253 keeps its place in the layout, which
  // an empty bitmap would not do by itself.
  LogoBitmap =
      new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxDefaultPosition, wxSize(278, 253), 0);
  AppVersionText = new wxStaticText(this, wxID_ANY, "Application Version");
  AppVersionText->Wrap(-1);
  DriverVersionText = new wxStaticText(this, wxID_ANY, "Driver Version");
  DriverVersionText->Wrap(-1);

  wxBoxSizer* outer = new wxBoxSizer(wxVERTICAL);
  wxBoxSizer* inner = new wxBoxSizer(wxVERTICAL);
  inner->Add(LogoBitmap, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  inner->Add(TitleText, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 10);
  // Centred by the width the label has at layout time. After a new version text is set, Layout has
  // to run again for it to be centred.
  inner->Add(AppVersionText, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 5);
  inner->Add(DriverVersionText, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 5);
  inner->Add(BuiltWithText, 0, wxALIGN_CENTER_HORIZONTAL | wxBOTTOM, 5);
  inner->Add(CloseButton, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  outer->Add(inner, 1, wxEXPAND, 5);

  // Sizes and places everything within the size passed by the caller; the dialog is not fitted to
  // its contents here.
  SetSizer(outer);
  Layout();
  Centre(wxBOTH);
}
