#pragma once

namespace halvern {

// Gives every window of the application, and every item of its menus, the title that the phrase
// lookup makes of its current title, so that titles follow a change of the interface language.
// The menus walked are the menu bars of main windows and the menus shown as windows of their own
// (the tray's), each item before its submenu; a title that is no catalogue key stays as it is.
// Called after every change of the language and once at launch; does nothing without a
// QApplication. GUI thread.
void retitleWindowsAndMenus();

} // namespace halvern
