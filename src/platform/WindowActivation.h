#pragma once

class QWidget;

// Shows `window` un-minimised, raised and active, as far as the desktop lets a program do
// that itself. On Wayland a program cannot restore its own minimised window: the window
// is mapped anew, which the desktop then activates with the token a second start handed
// over (XDG_ACTIVATION_TOKEN).
void showAndActivate(QWidget* window);
