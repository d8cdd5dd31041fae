#pragma once
// Which screen each tab of the shell shows in the application. Tabs whose screen is not part of
// this build get the shell's placeholder page.

#include "shell/home_shell.h"

struct AppContext;

// `context` must outlive every shell that uses the factory.
HomeShell::ScreenFactory tabScreenFactory(const AppContext* context);
