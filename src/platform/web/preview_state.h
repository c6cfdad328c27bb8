// The web backend's preview window lives as long as one conversion.
#pragma once

// Forgets the previous run's class and window, so that every conversion in
// the page starts as a new process would.
void forget_preview_window();
