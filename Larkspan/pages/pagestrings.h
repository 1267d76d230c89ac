// Ids of the resource strings the pages and their flow show.
#pragma once

namespace PageText {
// Page 1
inline constexpr int Welcome = 10128;
inline constexpr int InsertCard = 10136;
inline constexpr int ClickNext = 10137;
// Page 2
inline constexpr int SelectDriveTitle = 10138;
inline constexpr int DriveListLabel = 10139;
inline constexpr int DriveColumn = 10140;
inline constexpr int InfoColumn = 10141;
// Ids do not run in order within a page: 10119 stands between 10141 and 10201 here. Check a new id
// against the whole list.
inline constexpr int Refresh = 10119;
inline constexpr int NoDrive = 10201;
// Page 3
inline constexpr int StartTitle = 10142;
inline constexpr int StartHint = 10143;
inline constexpr int SizeLabel = 10144;
inline constexpr int DriveLabel = 10145;
inline constexpr int EstimateLabel = 10146;
// The estimate needs both unit strings: if this one or SecondUnit cannot be loaded, a load error
// is shown and page 3 gets no times.
inline constexpr int MinuteUnit = 10147;
inline constexpr int SecondUnit = 10148;
inline constexpr int AvchdHint = 10233;
inline constexpr int NotNeeded = 10234;
inline constexpr int OptionGroup = 10239;
// Page 4
inline constexpr int Rescuing = 10149;
inline constexpr int FoundLabel = 10150;
inline constexpr int TimeRequiredLabel = 10151;
inline constexpr int ElapsedLabel = 10152;
inline constexpr int KeepCardIn = 10217;
// Page 5
inline constexpr int SelectAll = 10153;
inline constexpr int SelectNone = 10154;
inline constexpr int SelectedSizeLabel = 10155;
inline constexpr int SelectedCountLabel = 10156;
inline constexpr int TickTitle = 10157;
inline constexpr int NameColumn = 10158;
inline constexpr int SizeColumn = 10159;
inline constexpr int ReliabilityColumn = 10160;
inline constexpr int PreviewCaption = 10121;
inline constexpr int StopCaption = 10122;
inline constexpr int RenameItem = 10185;
// Page 6
inline constexpr int Browse = 10117;
inline constexpr int SavingTitle = 10161;
inline constexpr int ChooseLocation = 10162;
inline constexpr int SavedLabel = 10163;
inline constexpr int FolderNameLabel = 10164;
// Page 7
inline constexpr int ResultCompleted = 10165;
inline constexpr int ResultIncomplete = 10166;
inline constexpr int OpenFolderBox = 10167;
inline constexpr int ResultCannotSaveAll = 10168;
inline constexpr int ResultStopped = 10169;
inline constexpr int ResultStreamsNotPlaced = 10170;
inline constexpr int ResultCardCopiesKept = 10171;
inline constexpr int AvchdNote = 10235;
inline constexpr int OpenHelp = 10236;
inline constexpr int FolderNotShown = 10240;

// Messages
inline constexpr int RescueError = 10202;
inline constexpr int NoSavePath = 10203;
inline constexpr int NoSaveFolder = 10204;
inline constexpr int CannotSaveInFolder = 10205;
inline constexpr int CannotCreateFolder = 10207;
inline constexpr int SameDrive = 10208;
inline constexpr int NotEnoughSpace = 10209;
inline constexpr int SaveError = 10211;
// Shown once a cancelled rescue has stopped; the cancel flag is cleared and the button enabled
// after it.
inline constexpr int RescueCancelled = 10212;
// Asked on leaving page 5 or 6 while no save is running; only No stays on the page.
inline constexpr int StopWithoutSaving = 10213;
inline constexpr int SaveCancelled = 10215;
// Answers Next on page 2 when no drive is selected.
inline constexpr int SelectDrive = 10216;
// Asked by Next on page 5 when no file is ticked, unlike StopWithoutSaving, which belongs to
// leaving.
inline constexpr int QuitWithoutSaving = 10218;
// Asked from within the destination check; No ends the check without a further message.
inline constexpr int CreateFolderQuestion = 10219;
// Shown when the selected drive reports a capacity of 0.
inline constexpr int DriveNotReady = 10221;
inline constexpr int RemoteOrOptical = 10223;
inline constexpr int DestinationFull = 10224;
inline constexpr int PreviewNoSpace = 10225;
// Can appear on Next from pages 1, 2 and 3, as the work folder's space is checked again each time.
inline constexpr int TempSpaceLow = 10226;
inline constexpr int DestinationTooLong = 10237;
inline constexpr int AvchdDestinationFull = 10238;
}  // namespace PageText
