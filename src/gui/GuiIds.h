// The numeric ids of the desktop program's menu items, buttons and fields.
// 4100-4220 are the program's own; the others are the toolkit's stock ids.
#pragma once

#include <wx/defs.h>

namespace guiid {

inline constexpr int kOpenFolder = wxID_OPEN;       // 5000
inline constexpr int kQuit = wxID_EXIT;             // 5006
inline constexpr int kHelp = wxID_HELP;             // 5009
// This item takes the stock About id, which is why the About entry has an id of the program's own,
// kAbout (4220).
inline constexpr int kWebsite = wxID_ABOUT;         // 5014
inline constexpr int kPreferences = wxID_PREFERENCES; // 5022

// Both ends belong to the range, so 4100 to 4109 leaves room for ten ids; stretching it past 4119
// would run into kAccountFirst.
inline constexpr int kRecentFirst = 4100;
inline constexpr int kRecentLast = 4109;
// Twenty ids, 4120 to 4139, both ends included. A new single id must stay outside the range, or
// one number would stand for two items.
inline constexpr int kAccountFirst = 4120;
inline constexpr int kAccountLast = 4139;
inline constexpr int kLoginOk = 4200;
inline constexpr int kLoginCancel = 4201;
inline constexpr int kStartOnBoot = 4203;
inline constexpr int kOption3 = 4204;
inline constexpr int kChangePassword = 4205;
inline constexpr int kRemoveAccount = 4206;
inline constexpr int kPasswordChangeOk = 4207;
inline constexpr int kPasswordChangeCancel = 4208;
inline constexpr int kLaunchVBox = 4209;
inline constexpr int kLaunchVBoxCheck = 4210;
inline constexpr int kLogout = 4212;
inline constexpr int kAccountList = 4213;
inline constexpr int kYes = 4214;
inline constexpr int kNo = 4215;
inline constexpr int kPasswordField = 4217;
inline constexpr int kAckPage = 4218;
inline constexpr int kReportProblem = 4219;
inline constexpr int kAbout = 4220;

} // namespace guiid
